#include "kernel.hpp"

#include "quorvix/core/except.hpp"
#include "quorvix/runtime/tensor.hpp"

namespace qx::cpu::plan {

Kernel::~Kernel() = default;

namespace {

// The operation's own evaluate (its reference implementation).
class ReferenceKernel final : public Kernel {
public:
    explicit ReferenceKernel(const Node& node) : m_node(node) {}

    void execute(TensorVector& outputs, const TensorVector& inputs, const EvaluationContext& context) const override {
        if (m_node.evaluate(outputs, inputs, context))
            return;
        if (!m_node.has_evaluate())
            QX_THROW("Cannot evaluate ", m_node.get_type_name(), " '", m_node.get_friendly_name(),
                     "': the operation has no evaluate");
        QX_THROW("Evaluation of ", m_node.get_type_name(), " '", m_node.get_friendly_name(), "' failed");
    }
    const char* name() const override { return "ref"; }

private:
    const Node& m_node;
};

}  // namespace

std::unique_ptr<Kernel> make_kernel(const Node& node) {
    return std::make_unique<ReferenceKernel>(node);
}

}  // namespace qx::cpu::plan
