#pragma once
// qx::frontend::IDecoder: the common base of the decoders through which a front end reads a graph
// that lives in another framework (a traced module, a graph iterator's nodes). Each framework
// derives its own interface from it; a decoder reaches a front end inside a held value, as a
// std::shared_ptr<IDecoder>.
//
// qx::frontend::DecoderBase: one node of a graph that a GraphIterator walks (graph_iterator.hpp).
// Decoders keep no state this header relies on; a decoder written in another language answers
// through overrides of these operations.
//
// visited_decoders: what a graph decoder's visit_subgraph hands over, checked before use.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "quorvix/base/any.hpp"
#include "quorvix/frontend/exception.hpp"

namespace qx::frontend {

class IDecoder {
public:
    using Ptr = std::shared_ptr<IDecoder>;
    virtual ~IDecoder();
};

class DecoderBase : public IDecoder {
public:
    using Ptr = std::shared_ptr<DecoderBase>;
    ~DecoderBase() override;

    virtual Any get_attribute(const std::string& name) const = 0;
    virtual size_t get_input_size() const = 0;
    // Where input `input_port_idx` comes from: the producing node's name, its output port's name
    // and index.
    virtual void get_input_producer(size_t input_port_idx,
                                    std::string& producer_name,
                                    std::string& producer_output_port_name,
                                    size_t& producer_output_port_index) const = 0;
    virtual const std::string& get_op_type() const = 0;
    virtual const std::string& get_op_name() const = 0;
};

// The decoder of type D that the first held value of a model description carries, or nullptr.
template <class D>
std::shared_ptr<D> decoder_of(const std::vector<Any>& variants) {
    if (variants.empty() || !variants[0].is<std::shared_ptr<IDecoder>>())
        return nullptr;
    return std::dynamic_pointer_cast<D>(variants[0].as<std::shared_ptr<IDecoder>>());
}

// The decoders `graph.visit_subgraph` hands its visitor, in order. They are collected first and
// checked after, so that a failure leaves the framework's visit intact and reaches the caller as
// it is; an empty decoder (None from Python) is a GeneralFailure naming `graph_name`.
template <class D>
std::vector<std::shared_ptr<D>> visited_decoders(const D& graph, const std::string& graph_name) {
    std::vector<std::shared_ptr<D>> decoders;
    graph.visit_subgraph([&decoders](std::shared_ptr<D> decoder) { decoders.push_back(std::move(decoder)); });
    for (size_t i = 0; i < decoders.size(); ++i)
        FRONT_END_GENERAL_CHECK(decoders[i], "The visit of ", graph_name, " gave no decoder (None) for node ", i);
    return decoders;
}

}  // namespace qx::frontend
