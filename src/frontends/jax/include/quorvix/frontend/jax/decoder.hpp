#pragma once
// qx::frontend::jax::JaxDecoder: how the JAX front end reads a JAX graph. One decoder describes one
// equation, or a whole graph whose equations it visits; usually it is written in Python
// (pybridge_jax) and reached through a std::shared_ptr<IDecoder> in a held value.
//
// Operations returning a reference hand out a value the decoder keeps until the same operation
// is called again on the same thread; callers copy it before then.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quorvix/base/any.hpp"
#include "quorvix/base/partial_shape.hpp"
#include "quorvix/core/node.hpp"
#include "quorvix/frontend/decoder.hpp"
#include "quorvix/frontend/manager.hpp"

namespace qx::frontend::jax {

class QX_FRONTEND_API JaxDecoder : public IDecoder {
public:
    using NodeVisitor = std::function<void(std::shared_ptr<JaxDecoder>)>;
    ~JaxDecoder() override;

    virtual OutputVector as_constant() const = 0;
    virtual std::string get_op_type() const = 0;
    virtual const std::vector<size_t>& inputs() const = 0;
    virtual const std::string& get_input_signature_name(size_t index) const = 0;
    virtual PartialShape get_input_shape(size_t index) const = 0;
    virtual Any get_input_type(size_t index) const = 0;
    virtual size_t get_named_param(const std::string& name) const = 0;
    virtual OutputVector get_named_param_as_constant(const std::string& name) const = 0;
    virtual const std::vector<std::string>& get_param_names() const = 0;
    virtual const std::string& get_output_name(size_t index) const = 0;
    virtual PartialShape get_output_shape(size_t index) const = 0;
    virtual Any get_output_type(size_t index) const = 0;
    virtual size_t num_inputs() const = 0;
    virtual size_t num_outputs() const = 0;
    virtual const std::vector<size_t>& outputs() const = 0;
    virtual size_t output(size_t index) const = 0;
    virtual void visit_subgraph(NodeVisitor node_visitor) const = 0;
};

}  // namespace qx::frontend::jax
