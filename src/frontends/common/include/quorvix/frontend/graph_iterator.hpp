#pragma once
// qx::frontend::GraphIterator: walks the nodes of a graph described outside the toolkit (reset,
// next until is_end), hands out a decoder per node, the iterators of body graphs by name, and
// the names of the graph's inputs and outputs. What a position means is settled between the
// iterator and the front end that drives it; the class keeps no state of its own. Iterators are
// shared (std::shared_ptr) and reach a front end inside a held value.

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quorvix/core/runtime_attribute.hpp"
#include "quorvix/frontend/decoder.hpp"

namespace qx::frontend {

class GraphIterator : public RuntimeAttribute {
public:
    QX_RTTI("GraphIterator", "0", RuntimeAttribute);
    using Ptr = std::shared_ptr<GraphIterator>;
    ~GraphIterator() override;

    virtual size_t size() const = 0;
    virtual void reset() = 0;
    virtual void next() = 0;
    virtual bool is_end() const = 0;
    // The decoder of the current node; nullptr when there is none.
    virtual std::shared_ptr<DecoderBase> get_decoder() const = 0;
    // The iterator of the body graph `func_name`; nullptr when there is none.
    virtual std::shared_ptr<GraphIterator> get_body_graph_iterator(const std::string& func_name) const = 0;
    virtual std::vector<std::string> get_input_names() const = 0;
    virtual std::vector<std::string> get_output_names() const = 0;
    // Graph input and output names as the framework and the model's signature call them.
    virtual std::map<std::string, std::string> get_input_names_map() const = 0;
    virtual std::map<std::string, std::string> get_output_names_map() const = 0;
};

}  // namespace qx::frontend
