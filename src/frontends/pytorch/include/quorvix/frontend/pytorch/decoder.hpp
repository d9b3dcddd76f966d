#pragma once
// qx::frontend::pytorch::TorchDecoder: how the PyTorch front end reads a PyTorch graph. One decoder
// describes one node, or a whole graph whose nodes it visits; usually it is written in Python
// (pybridge_torch) and reached through a std::shared_ptr<IDecoder> in a held value.
//
// Operations returning a reference hand out a value the decoder keeps until the same operation
// is called again on the same thread; callers copy it before then. Types of values are reported
// as element types or as the tags of type_tags.hpp inside a qx::Any.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "quorvix/base/any.hpp"
#include "quorvix/base/partial_shape.hpp"
#include "quorvix/core/node.hpp"
#include "quorvix/frontend/decoder.hpp"
#include "quorvix/frontend/manager.hpp"
#include "quorvix/frontend/node_context.hpp"

namespace qx::frontend::pytorch {

class QX_FRONTEND_API TorchDecoder : public IDecoder {
public:
    using NodeVisitor = std::function<void(std::shared_ptr<TorchDecoder>)>;
    ~TorchDecoder() override;

    virtual Any const_input(size_t index) const = 0;
    virtual const std::vector<size_t>& inputs() const = 0;
    virtual const std::string& get_input_debug_name(size_t index) const = 0;
    virtual const std::string& get_input_signature_name(size_t index) const = 0;
    virtual PartialShape get_input_shape(size_t index) const = 0;
    virtual const std::vector<size_t>& get_input_strides(size_t index) const = 0;
    virtual Any get_input_type(size_t index) const = 0;
    virtual const std::string& get_output_debug_name(size_t index) const = 0;
    virtual PartialShape get_output_shape(size_t index) const = 0;
    virtual Any get_output_type(size_t index) const = 0;
    virtual bool input_is_none(size_t index) const = 0;
    virtual OutputVector try_decode_get_attr() const = 0;
    virtual OutputVector as_constant() const = 0;
    virtual const std::string& as_string() const = 0;
    virtual const std::string& get_op_type() const = 0;
    virtual const std::string& get_schema() const = 0;
    virtual size_t num_of_outputs() const = 0;
    virtual size_t output_list_size() const = 0;
    virtual const std::vector<size_t>& outputs() const = 0;
    virtual size_t output(size_t index) const = 0;
    // Lets the decoder record what it knows on a node the front end made for it.
    virtual std::shared_ptr<Node> mark_node(std::shared_ptr<Node> node) const = 0;
    virtual size_t get_subgraph_size() const = 0;
    virtual void visit_subgraph(NodeVisitor node_visitor) const = 0;
    virtual std::shared_ptr<TorchDecoder> get_subgraph_decoder(size_t index) const = 0;
    virtual bool may_produce_alias(size_t in_index, size_t out_index) const = 0;
    virtual bool is_input_inlined(size_t index) const = 0;
    virtual std::shared_ptr<TorchDecoder> get_inlined_input_decoder(size_t index) const = 0;
    virtual Any get_attribute(const std::string& name) const = 0;
    virtual size_t get_named_input(const std::string& name) const = 0;
    virtual const std::string& decoder_type_name() const = 0;
    virtual std::unordered_map<std::string, Any> get_rt_info() const = 0;
    virtual bool has_converter() const = 0;
    // The decoder's own conversion of its node, when has_converter() says it has one.
    virtual OutputVector convert(const NodeContext* context) const = 0;
    // Inputs that form sequences: a first input index to the indices of the whole sequence.
    // None by default.
    virtual std::map<size_t, std::vector<size_t>> get_input_sequences() const;
};

}  // namespace qx::frontend::pytorch
