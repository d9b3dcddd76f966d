/*
 * Checks slice_geometry, which turns a start, stride, part size, end and axis length into a first
 * index, a step and a part count. It then builds small Loop and TensorIterator models and
 * evaluates them. The Loop test shows that a clone holds its own body. The TensorIterator test
 * shows that sliced inputs and concatenated outputs give back the input planes on two axes,
 * walking in either direction.
 */
#include <gtest/gtest.h>

#include "quorvix/core/model.hpp"
#include "quorvix/op/add.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/loop.hpp"
#include "quorvix/op/parameter.hpp"
#include "quorvix/op/result.hpp"
#include "quorvix/op/tensor_iterator.hpp"
#include "quorvix/base/tensor.hpp"

using namespace qx;
using op::util::slice_geometry;

namespace {

// The first line holds the inputs to slice_geometry; the second holds the begin, step and count it
// should return.
struct GeometryCase {
    int64_t start, stride, part_size, end, length;
    int64_t begin, step, count;
};

class SliceGeometry : public ::testing::TestWithParam<GeometryCase> {};

}  // namespace

TEST_P(SliceGeometry, PlacesEveryPart) {
    const auto& c = GetParam();
    const auto g = slice_geometry(c.start, c.stride, c.part_size, c.end, c.length);
    EXPECT_EQ(g.begin, c.begin);
    EXPECT_EQ(g.step, c.step);
    EXPECT_EQ(g.count, c.count);
}

// With length 5, a start of -1 resolves to 4 and an end of -1 reaches the last element; an end of
// 3 from start 1 gives two parts, at indices 1 and 2; a range of two elements cannot hold a part
// of three, so its count is 0.
INSTANTIATE_TEST_SUITE_P(Cases, SliceGeometry,
                         ::testing::Values(GeometryCase{0, 1, 1, -1, 5, 0, 1, 5},    // whole axis, forwards
                                           GeometryCase{-1, -1, 1, 0, 5, 4, -1, 5},  // whole axis, backwards
                                           GeometryCase{0, 2, 2, -1, 6, 0, 2, 3},    // parts of two
                                           GeometryCase{0, 2, 1, -1, 5, 0, 2, 3},    // every other element
                                           GeometryCase{1, 1, 1, 3, 5, 1, 1, 2},     // inner range
                                           GeometryCase{0, 1, 3, 2, 5, 0, 1, 0},     // part longer than range
                                           GeometryCase{0, 1, 1, -1, 0, 0, 1, 0}));  // empty axis

TEST(SliceGeometry, RefusesWhatDoesNotFit) {
    EXPECT_THROW(slice_geometry(0, 0, 1, -1, 5), Exception);   // no stride
    EXPECT_THROW(slice_geometry(0, 1, 0, -1, 5), Exception);   // no part size
    EXPECT_THROW(slice_geometry(0, 1, 1, 9, 5), Exception);    // end beyond the axis
    EXPECT_THROW(slice_geometry(3, 1, 1, 1, 5), Exception);    // against the stride
    EXPECT_THROW(slice_geometry(-9, 1, 1, -1, 5), Exception);  // start before the axis
}

// A clone owns its own body: changing the clone's body leaves the original computing as before.
TEST(Loop, CloneOwnsItsBody) {
    auto x = std::make_shared<op::v0::Parameter>(element::f32, PartialShape{1});
    auto acc = std::make_shared<op::v0::Parameter>(element::f32, PartialShape{1});
    auto one = op::v0::Constant::create(element::f32, Shape{1}, std::vector<float>{1.f});
    auto next = std::make_shared<op::v0::Result>(std::make_shared<op::v1::Add>(acc, one));
    auto again = std::make_shared<op::v0::Result>(op::v0::Constant::create(element::boolean, Shape{}, std::vector<char>{1}));
    // The trip count is 3 and the initial condition is true, so the body runs three times while
    // its own condition output stays true.
    auto loop = std::make_shared<op::v5::Loop>(op::v0::Constant::create(element::i64, Shape{}, std::vector<int64_t>{3}),
                                               op::v0::Constant::create(element::boolean, Shape{}, std::vector<char>{1}));
    loop->set_function(std::make_shared<Model>(ResultVector{next, again}, ParameterVector{acc}));
    // The second value, 1, picks result again, the constant true, as the port that decides whether
    // the loop goes on.
    loop->set_special_body_ports({-1, 1});
    // acc starts from the loop input x, and each later iteration takes the previous iteration's
    // next, so three iterations add 1 three times.
    loop->set_merged_input(acc, x, next);
    auto out = loop->get_iter_value(next);
    EXPECT_EQ(loop->get_num_iterations(), 3);

    // Cloning with the same input values must still give a separate body Model; otherwise the
    // rewiring below would change the original as well.
    auto copy = std::static_pointer_cast<op::v5::Loop>(loop->clone_with_new_inputs(loop->input_values()));
    ASSERT_NE(copy->get_function(), loop->get_function());
    // Rewires the clone's first result straight to its acc parameter, so the clone's body no
    // longer adds 1.
    copy->get_function()->get_results()[0]->input(0).replace_source_output(
        copy->get_function()->get_parameters()[0]->output(0));

    Tensor input(element::f32, Shape{1});
    input.data<float>()[0] = 10.f;
    TensorVector outputs;
    // Only the original loop is evaluated: starting from 10, three additions of 1 give 13.
    Model(OutputVector{out}, ParameterVector{x}).evaluate(outputs, {input});
    EXPECT_EQ(outputs.at(0).data<float>()[0], 13.f);
}

// Slices of the leading axis reach the body as regions of the input, others as copies: a body that
// passes its slice on unchanged (as a concatenated output, and into a running sum) gives the
// input's planes, whichever way it walks them.
TEST(TensorIterator, BodyValuesOfSlicesStayTheirPlanes) {
    for (const int64_t axis : {0, 1})
        for (const int64_t stride : {1, -1}) {
            SCOPED_TRACE(::testing::Message() << "axis " << axis << " stride " << stride);
            const Shape shape = axis == 0 ? Shape{3, 2, 2} : Shape{2, 3, 2};
            Shape part = shape;
            part[static_cast<size_t>(axis)] = 1;
            auto x = std::make_shared<op::v0::Parameter>(element::f32, shape);
            auto slice = std::make_shared<op::v0::Parameter>(element::f32, part);
            auto sum = std::make_shared<op::v0::Parameter>(element::f32, part);
            auto same = std::make_shared<op::v0::Result>(slice);
            auto next = std::make_shared<op::v0::Result>(std::make_shared<op::v1::Add>(sum, slice));
            auto ti = std::make_shared<op::v0::TensorIterator>();
            ti->set_function(std::make_shared<Model>(ResultVector{same, next}, ParameterVector{slice, sum}));
            // A positive stride walks from index 0 to the last plane; a negative stride walks from
            // the last plane back to 0.
            const int64_t start = stride > 0 ? 0 : -1, end = stride > 0 ? -1 : 0;
            ti->set_sliced_input(slice, x, start, stride, 1, end, axis);
            auto first = std::make_shared<op::v0::Parameter>(element::f32, part);
            // sum starts from first and then takes the previous iteration's next, so it
            // accumulates every plane.
            ti->set_merged_input(sum, first, next);
            // Concatenating same with the slicing's own start, stride and end puts each plane back
            // where it came from, so the output equals x.
            auto planes = ti->get_concatenated_slices(same, start, stride, 1, end, axis);
            // The -1 selects next from the last iteration, which holds the full running sum.
            auto total = ti->get_iter_value(next, -1);

            std::vector<float> values(shape_size(shape)), init(shape_size(part), 100.f);
            for (size_t i = 0; i < values.size(); ++i)
                values[i] = static_cast<float>(i);
            Tensor input(element::f32, shape, values.data()), start_value(element::f32, part, init.data());
            TensorVector outputs;
            Model(OutputVector{planes, total}, ParameterVector{x, first}).evaluate(outputs, {input, start_value});
            EXPECT_EQ(std::vector<float>(outputs[0].data<float>(), outputs[0].data<float>() + values.size()), values);
            // The planes summed along the axis, plus the first value.
            const size_t inner = axis == 0 ? 4 : 2, outer = axis == 0 ? 1 : 2;
            // For axis 1 the shape is {2,3,2}, so outer and inner are both 2; at o=1, i=0 the
            // planes hold the values 6, 8 and 10, so the expected value is 124.
            for (size_t o = 0; o < outer; ++o)
                for (size_t i = 0; i < inner; ++i) {
                    float want = 100.f;
                    for (size_t k = 0; k < 3; ++k)
                        want += values[(o * 3 + k) * inner + i];
                    EXPECT_EQ(outputs[1].data<float>()[o * inner + i], want);
                }
        }
}
