#pragma once
// qx::op::Sink: operations that a model runs for their effect (Assign writes a variable) and
// keeps in its sink list, though no result depends on them.

#include "quorvix/op/op.hpp"

namespace qx::op {

class Sink : public Op {
public:
    QX_OP("Sink", "util");
    ~Sink() override;

protected:
    Sink() = default;
    explicit Sink(const OutputVector& arguments) : Op(arguments) {}
};

}  // namespace qx::op

namespace qx {
using SinkVector = std::vector<std::shared_ptr<op::Sink>>;
}
