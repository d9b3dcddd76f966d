#pragma once
// qx::frontend::FrameworkNode: a framework operation kept as it is by a partial conversion or a
// decode. It records the operation's type, domain and attributes (as text) and declares its
// outputs; their types and shapes are dynamic unless the front end sets them. A model holding
// one cannot run; FrontEnd::convert(model) replaces them.

#include <map>
#include <string>

#include "quorvix/op/op.hpp"

namespace qx::frontend {

class FrameworkNode : public op::Op {
public:
    QX_OP("FrameworkNode", "util");
    FrameworkNode() = default;
    FrameworkNode(const OutputVector& inputs, size_t output_size, std::string op_type, std::string domain = {});
    ~FrameworkNode() override;

    const std::string& get_op_type() const { return m_op_type; }
    const std::string& get_domain() const { return m_domain; }
    const std::map<std::string, std::string>& get_attrs() const { return m_attrs; }
    void set_attrs(std::map<std::string, std::string> attrs) { m_attrs = std::move(attrs); }

    void validate_and_infer_types() override;
    bool visit_attributes(AttributeVisitor& visitor) override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;

protected:
    // Copies what this base holds into a clone made by a derived class.
    void copy_into(FrameworkNode& clone) const;

private:
    std::string m_op_type;
    std::string m_domain;
    std::map<std::string, std::string> m_attrs;
    size_t m_output_size = 1;
};

}  // namespace qx::frontend
