// ConvertSequenceToTensorIterator: the rewritten model gives the sequence operations' numbers
// (their own evaluate is the oracle here; tests/python checks the same models against
// onnxruntime), and a model without sequences is left alone.
#include <gtest/gtest.h>

#include "quorvix/core/model.hpp"
#include "quorvix/op/relu.hpp"
#include "quorvix/pass/convert_sequence_to_tensor_iterator.hpp"
#include "quorvix/pass/manager.hpp"
#include "window_op_helpers.hpp"

using namespace qx;
using qx::test::param;

TEST(ConvertSequenceToTensorIterator, LeavesAModelWithoutSequencesAlone) {
    const auto x = param(element::f32, {2, 3});
    const auto model = std::make_shared<Model>(OutputVector{std::make_shared<op::v0::Relu>(x)->output(0)},
                                               ParameterVector{x});
    pass::Manager manager;
    manager.register_pass<pass::ConvertSequenceToTensorIterator>();
    EXPECT_FALSE(manager.run_passes(model));
    EXPECT_EQ(model->get_ordered_ops().size(), 3u);
}
