// Data-movement operations: Transpose, Concat, Split, VariadicSplit, Gather, Tile, Slice,
// StridedSlice, Pad, Broadcast; shapes, values and every element type.

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

#include "quorvix/core/bound_evaluate.hpp"
#include "quorvix/core/ir_reader.hpp"
#include "quorvix/core/model.hpp"
#include "quorvix/core/serialize.hpp"
#include "quorvix/core/opset.hpp"
#include "quorvix/base/type/packed.hpp"
#include "quorvix/op/broadcast.hpp"
#include "quorvix/op/concat.hpp"
#include "quorvix/op/fake_convert.hpp"
#include "quorvix/op/fake_quantize.hpp"
#include "quorvix/op/gather.hpp"
#include "quorvix/op/pad.hpp"
#include "quorvix/op/reshape.hpp"
#include "quorvix/op/shape_of.hpp"
#include "quorvix/op/slice.hpp"
#include "quorvix/op/split.hpp"
#include "quorvix/op/squeeze.hpp"
#include "quorvix/op/strided_slice.hpp"
#include "quorvix/op/tile.hpp"
#include "quorvix/op/transpose.hpp"
#include "quorvix/op/variadic_split.hpp"
#include "shape_ops_test_util.hpp"

using namespace qx;
using namespace qx::test;
using op::PadMode;
using op::v0::Concat;
using op::v0::Constant;
using op::v0::ShapeOf;
using op::v0::Tile;
using op::v1::Split;
using op::v1::StridedSlice;
using op::v1::Transpose;
using op::v1::VariadicSplit;
using op::v8::Slice;

namespace {

// The expectations below use "?" for an unknown length, "a..b" and "a.." for bounds, and "[...]"
// for an unknown rank.
PartialShape ps(const std::string& text) {
    return PartialShape(text);
}

// Element i of a tensor of any type, as text: the code of a packed element, the bytes of
// another, the string itself.
std::string element_at(const Tensor& t, size_t i) {
    // Gives each element a comparable string. Strings get the prefix "s:" and types under 8 bits
    // "c:" with their unpacked code. Other types give their type.size() raw bytes, compared with
    // the explicit length, so zero bytes count.
    const element::Type& type = t.get_element_type();
    if (type == element::string)
        return "s:" + t.data<const std::string>()[i];
    if (type.bitwidth() < 8)
        return "c:" + std::to_string(element::read_packed(t.data(), type.bitwidth(), i));
    return std::string(static_cast<const char*>(t.data()) + i * type.size(), type.size());
}

// A tensor of `type` whose elements all differ (as far as the type allows).
Tensor distinct_elements(const element::Type& type, const Shape& shape) {
    // n is the element count, not the byte count, since packed types fit several elements in a
    // byte.
    Tensor t(type, shape);
    const size_t n = t.get_size();
    if (type == element::string) {
        for (size_t i = 0; i < n; ++i)
            t.data<std::string>()[i] = "element " + std::to_string(i);
    } else if (type.bitwidth() < 8) {
        // The buffer is zeroed first so that bits no element uses have a known value.
        std::memset(t.data(), 0, t.get_byte_size());
        for (size_t i = 0; i < n; ++i)
            element::write_packed(t.data(), type.bitwidth(), i, static_cast<uint8_t>((i * 5 + 1) % (1u << type.bitwidth())));
    } else {
        auto* bytes = static_cast<uint8_t*>(t.data());
        for (size_t b = 0; b < t.get_byte_size(); ++b)
            bytes[b] = static_cast<uint8_t>(b * 7 + 3);
    }
    return t;
}

// Checks that output element i is input element source[i], or a zero element for -1.
void expect_moved(const Tensor& out, const Tensor& in, const std::vector<int64_t>& source) {
    // Gather out of range and constant Pad produce zero elements, so -1 in source stands for a
    // zero of the input's type.
    ASSERT_EQ(out.get_size(), source.size());
    const Tensor zero(in.get_element_type(), Shape{1});
    // String elements are objects, not raw bytes, so they are not zero-filled.
    if (in.get_element_type() != element::string)
        std::memset(zero.data(), 0, zero.get_byte_size());
    for (size_t i = 0; i < source.size(); ++i)
        EXPECT_EQ(element_at(out, i), source[i] < 0 ? element_at(zero, 0) : element_at(in, source[i])) << "element " << i;
}

}  // namespace

TEST(DataMovement, EveryElementTypeMovesUnchanged) {
    // Dynamic element types have no layout to move, so they are skipped.
    for (const element::Type& type : element::all_types()) {
        if (type.is_dynamic())
            continue;
        SCOPED_TRACE(type.to_string());
        auto x = param(type, ps("[2,3]"));
        const Tensor in = distinct_elements(type, {2, 3});
        // Transpose: [[0,1,2],[3,4,5]] -> [[0,3],[1,4],[2,5]].
        expect_moved(run(std::make_shared<Transpose>(x, i64s({1, 0})), {{x, in}}), in, {0, 3, 1, 4, 2, 5});
        // Concat along axis 1 with itself.
        expect_moved(run(std::make_shared<Concat>(OutputVector{x, x}, -1), {{x, in}}), in,
                     {0, 1, 2, 0, 1, 2, 3, 4, 5, 3, 4, 5});
        // Gather with an index out of range gives a zero element.
        expect_moved(run(std::make_shared<op::v8::Gather>(x, i64s({2, -3, 5}), scalar(1)), {{x, in}}), in,
                     {2, 0, -1, 5, 3, -1});
        // Split keeps the rows apart.
        auto split = std::make_shared<Split>(x, scalar(0), 2);
        // Split has several outputs, so they are evaluated together. Part 1 is row 1.
        const auto parts = evaluate_outputs(split->outputs(), {{x, in}});
        expect_moved(parts[1], in, {3, 4, 5});
        // Constant padding with zeros, and reflection.
        expect_moved(run(std::make_shared<op::v1::Pad>(x, i64s({0, 1}), i64s({0, 0}), PadMode::CONSTANT), {{x, in}}),
                     in, {-1, 0, 1, 2, -1, 3, 4, 5});
        // REFLECT mirrors without repeating the edge. Row [0,1,2] with 2 before and 1 after
        // becomes [2,1,0,1,2,1].
        expect_moved(run(std::make_shared<op::v1::Pad>(x, i64s({0, 2}), i64s({0, 1}), PadMode::REFLECT), {{x, in}}),
                     in, {2, 1, 0, 1, 2, 1, 5, 4, 3, 4, 5, 4});
        // Strided slice with a negative stride.
        expect_moved(run(std::make_shared<StridedSlice>(x, i64s({1, -1}), i64s({0, 0}), i64s({1, -2}),
                                                        std::vector<int64_t>{1, 0}, std::vector<int64_t>{1, 1}),
                         {{x, in}}),
                     in, {2, 0, 5, 3});
        // Tile twice along the rows.
        expect_moved(run(std::make_shared<Tile>(x, i64s({2, 1})), {{x, in}}), in, {0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 5});
    }
}

// The region covers rows 1..2 and columns 1..2 of a 3 x 4 iota, so it holds 5, 6, 9, 10 with row
// stride 4. Transpose and Concat must read it through those strides.
TEST(DataMovement, RegionsOfOtherTensorsAreRead) {
    // A region of a larger tensor has the larger tensor's strides.
    const Tensor whole = iota_f32({3, 4});
    const Tensor region(whole, Coordinate{1, 1}, Coordinate{3, 3});
    ASSERT_FALSE(region.is_continuous());
    auto x = param(element::f32, ps("[2,2]"));
    EXPECT_EQ(values_of<float>(run(std::make_shared<Transpose>(x, i64s({1, 0})), {{x, region}})),
              (std::vector<float>{5, 9, 6, 10}));
    EXPECT_EQ(values_of<float>(run(std::make_shared<Concat>(OutputVector{x, x}, 0), {{x, region}})),
              (std::vector<float>{5, 6, 9, 10, 5, 6, 9, 10}));
}

TEST(Transpose, ShapesAndValues) {
    auto x = param(element::f32, ps("[2,?,4]"));
    EXPECT_EQ(std::make_shared<Transpose>(x, i64s({2, 0, 1}))->get_output_partial_shape(0), ps("[4,2,?]"));
    // An empty permutation reverses the axes.
    EXPECT_EQ(std::make_shared<Transpose>(x, i64s({}))->get_output_partial_shape(0), ps("[4,?,2]"));
    // The permutation's values are unknown but its length fixes the rank at 3.
    EXPECT_EQ(std::make_shared<Transpose>(x, param(element::i64, ps("[3]")))->get_output_partial_shape(0),
              ps("[?,?,?]"));
    // An input of unknown rank takes its rank from the length of the permutation.
    EXPECT_EQ(std::make_shared<Transpose>(param(element::f32, PartialShape::dynamic()), param(element::i32, ps("[2]")))
                  ->get_output_partial_shape(0),
              ps("[?,?]"));
    // The invalid permutations are the wrong length, a repeated axis, an axis past the rank and a
    // negative axis.
    for (const auto& bad : std::vector<std::vector<int64_t>>{{0, 1}, {0, 0, 1}, {0, 1, 3}, {-1, 0, 1}})
        expect_error([&] { std::make_shared<Transpose>(x, i64s(bad)); },
                     "Permutation " + to_text(bad) + " is not valid for an input of rank 3");

    auto y = param(element::f32, ps("[2,3,4]"));
    // Iota fills row-major, so in[i][j][k] = 12i + 4j + k.
    const Tensor out = run(std::make_shared<Transpose>(y, i64s({2, 0, 1})), {{y, iota_f32({2, 3, 4})}});
    EXPECT_EQ(out.get_shape(), Shape({4, 2, 3}));
    const auto v = values_of<float>(out);
    // out[k][i][j] = in[i][j][k] = 12i + 4j + k
    for (size_t k = 0; k < 4; ++k)
        for (size_t i = 0; i < 2; ++i)
            for (size_t j = 0; j < 3; ++j)
                EXPECT_EQ(v[k * 6 + i * 3 + j], 12 * i + 4 * j + k);
}

// Concat rows: the lengths along the axis add up and the other axes merge. 2 + ? + 1..2 gives 3
// and up. An input of unknown rank adds an unknown length of at least 0.
TEST(Concat, ShapesAxisAndBounds) {
    struct Case {
        std::vector<std::string> shapes;
        int64_t axis;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{"[2,3]", "[4,3]"}, 0, "[6,3]"},
        {{"[2,3]", "[2,5]"}, -1, "[2,8]"},
        {{"[2,?]", "[?,3]", "[1..2,3]"}, 0, "[3..,3]"},
        {{"[...]", "[2,3]"}, 1, "[2,3..]"},
        {{"[...]", "[...]"}, 0, "[...]"},
        {{"[2,3]", "[2,4]"}, 0, "Argument shapes are inconsistent"},
        {{"[2,3]", "[2,3,1]"}, 0, "Argument shapes are inconsistent"},
        {{"[]", "[]"}, 0, "Scalars cannot be concatenated"},
        {{"[2]", "[2]"}, 1, "Axis 1 is out of the tensor rank range [-1, 0]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        auto make = [&] {
            OutputVector args;
            for (const auto& s : c.shapes)
                args.push_back(param(element::f32, ps(s)));
            return std::make_shared<Concat>(args, c.axis);
        };
        // Text beginning with '[' is an expected shape; anything else is an error fragment.
        if (c.expected[0] == '[')
            EXPECT_EQ(make()->get_output_partial_shape(0), ps(c.expected));
        else
            expect_error(make, c.expected);
    }
    expect_error([] { std::make_shared<Concat>(OutputVector{param(element::f32, ps("[1]")), param(element::i32, ps("[1]"))}, 0); },
                 "Argument element types are inconsistent");
    expect_error([] { std::make_shared<Concat>(OutputVector{}, 0); }, "At least one argument required");

    auto concat = std::make_shared<Concat>(OutputVector{param(element::f32, ps("[2,3]")), param(element::f32, ps("[2,3]"))}, -2);
    // get_axis keeps the axis as given, while get_concatenation_axis normalises it against rank 2.
    EXPECT_EQ(concat->get_axis(), -2);
    EXPECT_EQ(concat->get_concatenation_axis(), 0);
    concat->set_axis(1);
    // set_axis takes effect only when validation runs again, which here gives [2,6].
    concat->validate_and_infer_types();
    EXPECT_EQ(concat->get_output_partial_shape(0), ps("[2,6]"));

    // Shapes joined with constants keep their bounds.
    auto x = param(element::f32, ps("[1..8,3]"));
    // The result is evaluated as a shape value, not as a tensor. The constant 5 and the bounded
    // 1..8 from ShapeOf both come through.
    auto joined = std::make_shared<Concat>(OutputVector{i64s({5}), std::make_shared<ShapeOf>(x)}, 0);
    PartialShape value;
    ASSERT_TRUE(util::evaluate_as_partial_shape(joined, value));
    EXPECT_EQ(value, ps("[5,1..8,3]"));
}

TEST(Split, ShapesAndValues) {
    auto x = param(element::f32, ps("[6,?,2..8]"));
    // Splitting 2..8 in two gives 1..4.
    auto split = std::make_shared<Split>(x, scalar(-1), 2);
    ASSERT_EQ(split->get_output_size(), 2u);
    EXPECT_EQ(split->get_output_partial_shape(1), ps("[6,?,1..4]"));
    EXPECT_EQ(std::make_shared<Split>(x, scalar(0), 3)->get_output_partial_shape(0), ps("[2,?,2..8]"));
    // An axis whose value is unknown keeps the rank but makes every length unknown.
    EXPECT_EQ(std::make_shared<Split>(x, param(element::i32, ps("[]")), 3)->get_output_partial_shape(0), ps("[?,?,?]"));
    // 6 does not divide into 4 parts.
    expect_error([&] { std::make_shared<Split>(x, scalar(0), 4); },
                 "Dimension of data input shape along 'axis': 6 must be evenly divisible by 'num_splits' attribute value: 4");
    expect_error([&] { std::make_shared<Split>(x, scalar(0), 0); }, "Attribute 'num_splits' must be greater than zero");
    expect_error([&] { std::make_shared<Split>(x, i64s({0}), 2); }, "Input 'axis' must be a scalar");

    auto y = param(element::f32, ps("[2,4]"));
    // The columns are split: row 0 is 0..3 and row 1 is 4..7, so each half takes two columns of
    // each row.
    const auto parts = evaluate_outputs(std::make_shared<Split>(y, scalar(1), 2)->outputs(), {{y, iota_f32({2, 4})}});
    EXPECT_EQ(values_of<float>(parts[0]), (std::vector<float>{0, 1, 4, 5}));
    EXPECT_EQ(values_of<float>(parts[1]), (std::vector<float>{2, 3, 6, 7}));
}

TEST(VariadicSplit, ShapesAndValues) {
    auto x = param(element::f32, ps("[2,10]"));
    // The single -1 takes what is left: 10 - 3 - 2 = 5.
    auto split = std::make_shared<VariadicSplit>(x, scalar(1), i64s({3, -1, 2}));
    ASSERT_EQ(split->get_output_size(), 3u);
    EXPECT_EQ(split->get_output_partial_shape(1), ps("[2,5]"));
    // 4..12 minus 3 gives 1..9 for the -1 part.
    auto dynamic = std::make_shared<VariadicSplit>(param(element::f32, ps("[2,4..12]")), scalar(1), i64s({3, -1}));
    EXPECT_EQ(dynamic->get_output_partial_shape(1), ps("[2,1..9]"));
    // The split lengths are unknown but there are two of them, so there are 2 outputs and the
    // split axis is unknown.
    auto unknown = std::make_shared<VariadicSplit>(x, scalar(1), param(element::i64, ps("[2]")));
    EXPECT_EQ(unknown->get_output_partial_shape(0), ps("[2,?]"));
    expect_error([&] { std::make_shared<VariadicSplit>(x, scalar(1), i64s({3, 3})); },
                 "Total length of splits: 6 must match the length of the chosen axis: 10");
    expect_error([&] { std::make_shared<VariadicSplit>(x, scalar(1), i64s({-1, -1})); },
                 "Cannot infer split with multiple -1 values");
    expect_error([&] { std::make_shared<VariadicSplit>(x, scalar(1), param(element::i64, ps("[?]"))); },
                 "The length of 'split_lengths' must be known");

    const auto parts = evaluate_outputs(split->outputs(), {{x, iota_f32({2, 10})}});
    // The first part is columns 0..2 of both rows, and the third is columns 8 and 9.
    EXPECT_EQ(values_of<float>(parts[0]), (std::vector<float>{0, 1, 2, 10, 11, 12}));
    EXPECT_EQ(values_of<float>(parts[2]), (std::vector<float>{8, 9, 18, 19}));
}

// The result is data[:axis] + indices[batch_dims:] + data[axis + 1:]. For [5,4,3], [2,2] and axis
// 1 this is [5,2,2,3]. A scalar index removes the axis. batch_dims -1 counts from the indices'
// rank 2, giving 1.
TEST(Gather, ShapesWithBatchDims) {
    struct Case {
        std::string data, indices;
        int64_t axis, batch_dims;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"[5,4,3]", "[2,2]", 1, 0, "[5,2,2,3]"},
        {"[5,4,3]", "[]", -1, 0, "[5,4]"},
        {"[2,4,3]", "[2,7]", 1, 1, "[2,7,3]"},
        {"[2,4,3]", "[?,7]", 2, -1, "[2,4,7]"},
        {"[...]", "[2]", 0, 0, "[...]"},
        {"[2,4,3]", "[3,7]", 1, 1, "The first 1 dimensions of data"},
        {"[2,4,3]", "[2,7]", 0, 1, "The axis must be >= batch_dims; axis: 0, batch_dims: 1"},
        {"[2,4,3]", "[2,7]", 1, 3, "batch_dims 3 is out of range for indices of rank 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data + " " + c.indices);
        auto make = [&] {
            return std::make_shared<op::v8::Gather>(param(element::f32, ps(c.data)), param(element::i32, ps(c.indices)),
                                                    scalar(c.axis), c.batch_dims);
        };
        // Text beginning with '[' is an expected shape; anything else is an error fragment.
        if (c.expected[0] == '[')
            EXPECT_EQ(make()->get_output_partial_shape(0), ps(c.expected));
        else
            expect_error(make, c.expected);
    }
    // With the axis unknown, only the rank is known: 2 + 1 - 1 = 2.
    auto unknown_axis = std::make_shared<op::v1::Gather>(param(element::f32, ps("[2,3]")), param(element::i32, ps("[4]")),
                                                         param(element::i64, ps("[]")));
    EXPECT_EQ(unknown_axis->get_output_partial_shape(0), ps("[?,?]"));
    // Indices must have an integer type, and f32 is rejected.
    expect_error([] { std::make_shared<op::v1::Gather>(param(element::f32, ps("[2]")), param(element::f32, ps("[2]")), scalar(0)); },
                 "Indices must have an integer element type");
}

TEST(Gather, ValuesNegativeIndicesAndBatches) {
    auto data = param(element::f32, ps("[2,3]"));
    auto indices = param(element::i64, ps("[2,2]"));
    const Tensor in = iota_f32({2, 3});
    // Along axis 1 of length 3, -1 means 2 and -3 means 0.
    const Tensor idx = tensor(element::i64, {2, 2}, std::vector<int64_t>{2, -1, 0, -3});
    // v8: negative indices count from the end of the axis.
    EXPECT_EQ(values_of<float>(run(std::make_shared<op::v8::Gather>(data, indices, scalar(1)), {{data, in}, {indices, idx}})),
              (std::vector<float>{2, 2, 0, 0, 5, 5, 3, 3}));
    // With one batch dimension each row picks from its own row.
    EXPECT_EQ(values_of<float>(run(std::make_shared<op::v8::Gather>(data, indices, scalar(1), 1), {{data, in}, {indices, idx}})),
              (std::vector<float>{2, 2, 3, 3}));
    // v1 refuses indices outside the axis.
    expect_error([&] { run(std::make_shared<op::v1::Gather>(data, indices, scalar(1)), {{data, in}, {indices, idx}}); },
                 "Gather index -1 is out of range [0, 3) of axis 1");
    // v1 Gather of index 1 along axis 0 returns row 1.
    EXPECT_EQ(values_of<float>(run(std::make_shared<op::v1::Gather>(data, i64s({1}), scalar(0)), {{data, in}})),
              (std::vector<float>{3, 4, 5}));
}

TEST(Tile, ShapesAndValues) {
    // Repeats line up with the trailing axes, so {3} scales only the unknown last length.
    EXPECT_EQ(std::make_shared<Tile>(param(element::f32, ps("[2,?]")), i64s({3}))->get_output_partial_shape(0),
              ps("[2,?]"));
    // Three repeats raise the rank to 3, and 1..3 times 2 gives 2..6.
    EXPECT_EQ(std::make_shared<Tile>(param(element::f32, ps("[2,1..3]")), i64s({2, 1, 2}))->get_output_partial_shape(0),
              ps("[2,2,2..6]"));
    // Unknown repeats of length 3 give rank 3 with every length unknown.
    EXPECT_EQ(std::make_shared<Tile>(param(element::f32, ps("[2,3]")), param(element::i64, ps("[3]")))
                  ->get_output_partial_shape(0),
              ps("[?,?,?]"));
    expect_error([] { std::make_shared<Tile>(param(element::f32, ps("[2]")), i64s({-1})); }, "Repeats must be non-negative");

    auto x = param(element::f32, ps("[2]"));
    // A rank-1 input with two repeats gains a leading axis: [2] becomes [2, 4].
    const Tensor out = run(std::make_shared<Tile>(x, i64s({2, 2})), {{x, iota_f32({2})}});
    EXPECT_EQ(out.get_shape(), Shape({2, 4}));
    EXPECT_EQ(values_of<float>(out), (std::vector<float>{0, 1, 0, 1, 0, 1, 0, 1}));
    // A repeat of 0 gives an empty tensor.
    EXPECT_EQ(run(std::make_shared<Tile>(x, i64s({0})), {{x, iota_f32({2})}}).get_shape(), Shape{0});
}

// Start, stop and step clamp like Python slicing. [1:8:3] on 10 gives 1, 4, 7. Running backwards
// from big to -big - 1 covers all 10. Axis 0 from 5 down to 1 in steps of 2 gives 2 elements, and
// axis 1 from 2 to 100 in steps of 5 on 20 gives 4. A start past the stop gives 0.
TEST(Slice, ShapesFollowPythonSlicing) {
    struct Case {
        std::string in;
        std::vector<int64_t> start, stop, step, axes;
        std::string expected;
    };
    constexpr int64_t big = std::numeric_limits<int64_t>::max();
    // For 1..100, [-3:5] gives 1 at length 1, 3 at length 5 and 0 at length 100, so 0..3.
    const std::vector<Case> cases = {
        {"[10,20]", {1}, {8}, {3}, {}, "[3,20]"},
        {"[10,20]", {-3}, {big}, {1}, {1}, "[10,3]"},
        {"[10,20]", {big}, {-big - 1}, {-1}, {0}, "[10,20]"},
        {"[10,20]", {5, 2}, {1, 100}, {-2, 5}, {0, 1}, "[2,4]"},
        {"[10,20]", {4}, {2}, {1}, {0}, "[0,20]"},
        // Dynamic axes give every length the slice can have.
        {"[?,20]", {-3}, {big}, {1}, {0}, "[0..3,20]"},
        {"[?,20]", {1}, {big}, {1}, {0}, "[?,20]"},
        {"[2..10,20]", {0}, {-1}, {1}, {0}, "[1..9,20]"},
        {"[1..100,20]", {-3}, {5}, {1}, {0}, "[0..3,20]"},
        {"[10,20]", {0}, {1}, {0}, {}, "Step value must not be zero"},
        {"[10,20]", {0, 0}, {1, 1}, {1, 1}, {1, 1}, "Values in 'axes' must be unique"},
        {"[10,20]", {0}, {1, 2}, {1}, {}, "start, stop and step must have one length"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in + " " + to_text(c.start) + to_text(c.stop) + to_text(c.step));
        auto make = [&]() -> std::shared_ptr<Node> {
            auto x = param(element::f32, ps(c.in));
            if (c.axes.empty())
                return std::make_shared<Slice>(x, i64s(c.start), i64s(c.stop), i64s(c.step));
            return std::make_shared<Slice>(x, i64s(c.start), i64s(c.stop), i64s(c.step), i64s(c.axes));
        };
        // Text beginning with '[' is an expected shape; anything else is an error fragment.
        if (c.expected[0] == '[')
            EXPECT_EQ(make()->get_output_partial_shape(0), ps(c.expected));
        else
            expect_error(make, c.expected);
    }
    auto start = param(element::i64, ps("[1]"));
    // With the start value unknown, the expected lengths keep only the input's upper bounds.
    EXPECT_EQ(std::make_shared<Slice>(param(element::f32, ps("[10,2..5]")), start, i64s({3}), i64s({1}))
                  ->get_output_partial_shape(0),
              ps("[0..10,0..5]"));
}

TEST(Slice, ValuesAndBoundsOfShapes) {
    auto x = param(element::f32, ps("[4,5]"));
    const Tensor out =
        run(std::make_shared<Slice>(x, i64s({3, 1}), i64s({0, 5}), i64s({-2, 2}), i64s({0, 1})), {{x, iota_f32({4, 5})}});
    EXPECT_EQ(out.get_shape(), Shape({2, 2}));
    EXPECT_EQ(values_of<float>(out), (std::vector<float>{16, 18, 6, 8}));

    // The trailing dimensions of a shape, sliced off a ShapeOf.
    auto y = param(element::f32, ps("[?,3,2..4]"));
    // The result is computed as a shape value, so the bounded 2..4 survives slicing.
    auto tail = std::make_shared<Slice>(std::make_shared<ShapeOf>(y), i64s({1}), i64s({3}), i64s({1}));
    PartialShape value;
    ASSERT_TRUE(util::evaluate_as_partial_shape(tail, value));
    EXPECT_EQ(value, ps("[3,2..4]"));
}

// Each list has one entry per slice-spec position over the data [4,5,6]. A new axis inserts a 1
// and uses no data axis. A shrink removes its axis. An ellipsis covers the axes the other entries
// leave. A mask entry of 1 ignores that begin or end. For example, the ellipsis row slices only
// axis 2, over 1..4 in steps of 2, giving [4,5,2].
TEST(StridedSlice, MasksShapeTheOutput) {
    struct Case {
        std::vector<int64_t> begin, end, strides, begin_mask, end_mask, new_axis, shrink, ellipsis;
        std::string expected;
    };
    // Data [4,5,6].
    const std::vector<Case> cases = {
        {{1, 0}, {3, 2}, {1, 1}, {}, {}, {}, {}, {}, "[2,2,6]"},
        {{1, 0}, {3, 2}, {1, 1}, {1, 0}, {0, 1}, {}, {}, {}, "[3,5,6]"},
        {{0, 2}, {0, 3}, {1, 1}, {}, {}, {1, 0}, {}, {}, "[1,1,5,6]"},
        {{2, 1}, {0, 0}, {1, 1}, {}, {0, 1}, {}, {1, 0}, {}, "[4,6]"},
        {{0, 1}, {0, 4}, {1, 2}, {}, {}, {}, {}, {1, 0}, "[4,5,2]"},
        {{0, 0, 0}, {0, 0, 0}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {0, 1, 0}, {}, {1, 0, 0}, "[4,5,1,6]"},
        {{-1}, {0}, {1}, {}, {}, {}, {1}, {}, "[5,6]"},
        {{0, 0}, {0, 0}, {1, 1}, {}, {}, {}, {}, {1, 1}, "At most one ellipsis is allowed"},
        {{0, 0, 0, 0}, {1, 1, 1, 1}, {1, 1, 1, 1}, {}, {}, {}, {}, {}, "The slice spec uses more axes than the data's rank 3"},
        {{0}, {1}, {0}, {}, {}, {}, {}, {}, "Stride value must not be zero"},
        {{7}, {0}, {1}, {}, {}, {}, {1}, {}, "Index 7 is out of range of axis 0 of length 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        auto make = [&] {
            return std::make_shared<StridedSlice>(param(element::f32, ps("[4,5,6]")), i64s(c.begin), i64s(c.end),
                                                  i64s(c.strides), c.begin_mask, c.end_mask, c.new_axis, c.shrink,
                                                  c.ellipsis);
        };
        // Text beginning with '[' is an expected shape; anything else is an error fragment.
        if (c.expected[0] == '[')
            EXPECT_EQ(make()->get_output_partial_shape(0), ps(c.expected));
        else
            expect_error(make, c.expected);
    }
    // Unknown begin and end: the rank is still known from the masks.
    auto unknown = std::make_shared<StridedSlice>(param(element::f32, ps("[4,?]")), param(element::i64, ps("[3]")),
                                                  param(element::i64, ps("[3]")), std::vector<int64_t>{},
                                                  std::vector<int64_t>{}, std::vector<int64_t>{0, 1, 0},
                                                  std::vector<int64_t>{1, 0, 0});
    // Axis 0 is shrunk away, a new axis of 1 is inserted, and the third entry slices axis 1 with
    // unknown bounds, so the result is [1,?].
    EXPECT_EQ(unknown->get_output_partial_shape(0), ps("[1,?]"));
}

TEST(StridedSlice, Values) {
    auto x = param(element::f32, ps("[3,4]"));
    // x[1, ::-2] and x[None, :2, 1]
    EXPECT_EQ(values_of<float>(run(std::make_shared<StridedSlice>(x, i64s({1, 0}), i64s({0, 0}), i64s({1, -2}),
                                                                   std::vector<int64_t>{0, 1}, std::vector<int64_t>{0, 1},
                                                                   std::vector<int64_t>{}, std::vector<int64_t>{1, 0}),
                                   {{x, iota_f32({3, 4})}})),
              (std::vector<float>{7, 5}));
    // There is no strides input, and every step is 1 here. A new axis comes first, rows 0..2 are
    // kept, and column 1 is shrunk away, giving [1,2] with 1, 5.
    const Tensor out = run(std::make_shared<StridedSlice>(x, i64s({0, 0, 1}), i64s({0, 2, 0}), std::vector<int64_t>{},
                                                          std::vector<int64_t>{}, std::vector<int64_t>{1, 0, 0},
                                                          std::vector<int64_t>{0, 0, 1}),
                           {{x, iota_f32({3, 4})}});
    EXPECT_EQ(out.get_shape(), Shape({1, 2}));
    EXPECT_EQ(values_of<float>(out), (std::vector<float>{1, 5}));
}

TEST(Pad, ModesAndNegativePads) {
    auto x = param(element::f32, ps("[3]"));
    const Tensor in = iota_f32({3});
    auto pad = [&](PadMode mode, std::vector<int64_t> b, std::vector<int64_t> e) {
        return values_of<float>(run(std::make_shared<op::v12::Pad>(x, i64s(b), i64s(e), mode), {{x, in}}));
    };
    // The input is [0,1,2]. EDGE repeats the border element. SYMMETRIC mirrors including the
    // border, so 3 before gives 2, 1, 0.
    EXPECT_EQ(pad(PadMode::CONSTANT, {2}, {1}), (std::vector<float>{0, 0, 0, 1, 2, 0}));
    EXPECT_EQ(pad(PadMode::EDGE, {2}, {1}), (std::vector<float>{0, 0, 0, 1, 2, 2}));
    EXPECT_EQ(pad(PadMode::REFLECT, {2}, {2}), (std::vector<float>{2, 1, 0, 1, 2, 1, 0}));
    EXPECT_EQ(pad(PadMode::SYMMETRIC, {3}, {1}), (std::vector<float>{2, 1, 0, 0, 1, 2, 2}));
    // A negative pad crops first: [1,2] reflected twice at the end adds 1, 0.
    EXPECT_EQ(pad(PadMode::REFLECT, {-1}, {2}), (std::vector<float>{1, 2, 1, 0}));
    // Cropping 2 and 1 from a length of 3 leaves 0.
    EXPECT_EQ(pad(PadMode::CONSTANT, {-2}, {-1}), (std::vector<float>{}));
    auto value = std::make_shared<Constant>(element::f32, Shape{}, std::vector<float>{9});
    EXPECT_EQ(values_of<float>(run(std::make_shared<op::v1::Pad>(x, i64s({1}), i64s({0}), value, PadMode::CONSTANT),
                                   {{x, in}})),
              (std::vector<float>{9, 0, 1, 2}));

    // 2..5 plus 2 gives 4..7, and 4 - 2 gives 2.
    EXPECT_EQ(std::make_shared<op::v12::Pad>(param(element::f32, ps("[2..5,4]")), i64s({1, -2}), i64s({1, 0}),
                                             PadMode::CONSTANT)
                  ->get_output_partial_shape(0),
              ps("[4..7,2]"));
    // With pads_begin unknown, the lower bound stays 2 and the upper bound is open.
    EXPECT_EQ(std::make_shared<op::v1::Pad>(param(element::f32, ps("[2..5]")), param(element::i64, ps("[1]")), i64s({1}),
                                            PadMode::EDGE)
                  ->get_output_partial_shape(0),
              ps("[2..]"));
    // v1 rejects negative pads, which v12 accepts.
    expect_error([&] { std::make_shared<op::v1::Pad>(x, i64s({-1}), i64s({0}), PadMode::CONSTANT); },
                 "Pads must be non-negative");
    // REFLECT may pad at most length - 1 = 2 on each side, and SYMMETRIC at most the length 3.
    expect_error([&] { std::make_shared<op::v12::Pad>(x, i64s({3}), i64s({0}), PadMode::REFLECT); },
                 "REFLECT mode pads of axis 0 (3, 0) must not exceed its length minus one (2)");
    expect_error([&] { std::make_shared<op::v12::Pad>(x, i64s({4}), i64s({0}), PadMode::SYMMETRIC); },
                 "SYMMETRIC mode pads of axis 0 (4, 0) must not exceed its length (3)");
    // -2 and -2 on a length of 3 would leave -1.
    expect_error([&] { std::make_shared<op::v12::Pad>(x, i64s({-2}), i64s({-2}), PadMode::CONSTANT); },
                 "leave it a negative length");
    expect_error([&] { std::make_shared<op::v1::Pad>(x, i64s({1, 1}), i64s({0}), PadMode::CONSTANT); },
                 "must have one entry per data axis");
    expect_error([&] { std::make_shared<op::v1::Pad>(x, i64s({1}), i64s({0}), i64s({1}), PadMode::CONSTANT); },
                 "pad_value must have the data's element type");
}

// NUMPY aligns the data with the target's trailing axes. EXPLICIT maps each data axis to the
// listed target axis. PDPD with axis 1 aligns the data starting at target axis 1. BIDIRECTIONAL
// takes the larger length of both shapes per axis: [2,1,5] with [3,1] gives [2,3,5]. Data of
// unknown rank gives the target shape.
TEST(Broadcast, ModesShapes) {
    using op::BroadcastType;
    struct Case {
        std::string data;
        std::vector<int64_t> target;
        op::BroadcastModeSpec mode;
        std::vector<int64_t> axes;  // explicit mode
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"[3,1]", {2, 3, 4}, BroadcastType::NUMPY, {}, "[2,3,4]"},
        {"[?,1]", {2, 3, 4}, BroadcastType::NUMPY, {}, "[2,3,4]"},
        {"[3]", {3, 2}, {BroadcastType::EXPLICIT}, {0}, "[3,2]"},
        {"[3,1]", {2, 3, 4}, {BroadcastType::PDPD, 1}, {}, "[2,3,4]"},
        {"[2,1,5]", {3, 1}, BroadcastType::BIDIRECTIONAL, {}, "[2,3,5]"},
        {"[...]", {3, 1}, BroadcastType::NUMPY, {}, "[3,1]"},
        {"[3,2]", {2, 3, 4}, BroadcastType::NUMPY, {}, "does not broadcast to the target shape [2,3,4]"},
        {"[2,3,4,5]", {3, 4}, BroadcastType::NUMPY, {}, "The data's rank 4 does not fit the target shape's rank 2"},
        {"[3,2]", {3, 2}, {BroadcastType::EXPLICIT}, {1, 0}, "must be increasing axes of the target shape"},
        {"[3]", {3, 2}, {BroadcastType::EXPLICIT}, {0, 1}, "must have one entry per data axis"},
        {"[3,2]", {4, 1}, BroadcastType::BIDIRECTIONAL, {}, "do not broadcast"},
        {"[3]", {-1}, BroadcastType::NUMPY, {}, "Target shape values must be non-negative"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data + " " + to_text(c.target));
        auto make = [&]() -> std::shared_ptr<Node> {
            auto x = param(element::f32, ps(c.data));
            // Only EXPLICIT mode takes the axes input.
            if (c.mode.m_type == BroadcastType::EXPLICIT)
                return std::make_shared<op::v3::Broadcast>(x, i64s(c.target), i64s(c.axes), c.mode);
            return std::make_shared<op::v3::Broadcast>(x, i64s(c.target), c.mode);
        };
        // Text beginning with '[' is an expected shape; anything else is an error fragment.
        if (c.expected[0] == '[')
            EXPECT_EQ(make()->get_output_partial_shape(0), ps(c.expected));
        else
            expect_error(make, c.expected);
    }
    // A target computed from another shape keeps its bounds.
    auto like = param(element::f32, ps("[2..4,5]"));
    // The target comes from ShapeOf, so its bound 2..4 passes into the output shape.
    auto b = std::make_shared<op::v3::Broadcast>(param(element::f32, ps("[1]")), std::make_shared<ShapeOf>(like));
    EXPECT_EQ(b->get_output_partial_shape(0), ps("[2..4,5]"));
    // Explicit mode built without axes_mapping is rejected at construction.
    expect_error([] { std::make_shared<op::v3::Broadcast>(param(element::f32, ps("[1]")), i64s({2}),
                                                          op::BroadcastModeSpec(op::BroadcastType::EXPLICIT)); },
                 "Broadcast in mode explicit takes data, target_shape and axes_mapping; it has 2 inputs");
}

TEST(Broadcast, Version1TakesAutoBroadcastModes) {
    auto x = param(element::f32, ps("[3]"));
    // With no mode given, [3] is aligned as the trailing axis of [2,3].
    auto numpy = std::make_shared<op::v1::Broadcast>(x, i64s({2, 3}));
    EXPECT_EQ(numpy->get_output_partial_shape(0), ps("[2,3]"));
    // PDPD with axis 0 aligns the data with target axis 0, so each value repeats along axis 1.
    auto pdpd = std::make_shared<op::v1::Broadcast>(x, i64s({3, 2}),
                                                    op::AutoBroadcastSpec(op::AutoBroadcastType::PDPD, 0));
    EXPECT_EQ(values_of<float>(run(pdpd, {{x, iota_f32({3})}})), (std::vector<float>{0, 0, 1, 1, 2, 2}));
    // Passing axes_mapping makes the mode EXPLICIT.
    auto explicit_mode = std::make_shared<op::v1::Broadcast>(x, i64s({3, 2}), i64s({0}));
    EXPECT_EQ(explicit_mode->get_broadcast_mode().m_type, op::AutoBroadcastType::EXPLICIT);
    EXPECT_EQ(values_of<float>(run(explicit_mode, {{x, iota_f32({3})}})), (std::vector<float>{0, 0, 1, 1, 2, 2}));
    expect_error([&] { std::make_shared<op::v1::Broadcast>(x, i64s({3}), op::AutoBroadcastSpec(op::AutoBroadcastType::NONE)); },
                 "Broadcast needs a mode other than none");
    // Opset 2 creates v1 Broadcast and opset 3 creates v3.
    EXPECT_EQ(get_opset(2).create("Broadcast")->get_type_info(), op::v1::Broadcast::get_type_info_static());
    EXPECT_EQ(get_opset(3).create("Broadcast")->get_type_info(), op::v3::Broadcast::get_type_info_static());
}

TEST(Broadcast, Values) {
    auto x = param(element::f32, ps("[3,1]"));
    const Tensor in = iota_f32({3, 1});
    // The [3,1] column repeats along the new last axis of 2, and the whole block repeats twice
    // along the new first axis.
    EXPECT_EQ(values_of<float>(run(std::make_shared<op::v3::Broadcast>(x, i64s({2, 3, 2})), {{x, in}})),
              (std::vector<float>{0, 0, 1, 1, 2, 2, 0, 0, 1, 1, 2, 2}));
    // BIDIRECTIONAL with [1,4] widens [3,1] to [3,4].
    EXPECT_EQ(values_of<float>(run(std::make_shared<op::v3::Broadcast>(x, i64s({1, 4}), op::BroadcastType::BIDIRECTIONAL),
                                   {{x, in}})),
              (std::vector<float>{0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2}));
    auto row = param(element::f32, ps("[3]"));
    // Mapping data axis 0 to target axis 0 repeats each value along axis 1.
    EXPECT_EQ(values_of<float>(run(std::make_shared<op::v3::Broadcast>(row, i64s({3, 2}), i64s({0})), {{row, iota_f32({3})}})),
              (std::vector<float>{0, 0, 1, 1, 2, 2}));
}

TEST(DataMovement, AttributesRoundTripThroughIRFiles) {
    // One chain over most attributes of the family; a lost attribute changes the numbers or shapes.
    auto x = param(element::f32, ps("[2,3,4]"));
    auto shape = std::make_shared<op::v3::ShapeOf>(x, element::i32);
    auto first = std::make_shared<op::v8::Gather>(shape, i64s({0}), scalar(0), 0);
    auto minus_one = std::make_shared<Constant>(element::i32, Shape{1}, std::vector<int32_t>{-1});
    auto flat = std::make_shared<op::v1::Reshape>(x, std::make_shared<Concat>(OutputVector{first, minus_one}, 0), true);
    auto turned = std::make_shared<Transpose>(flat, i64s({1, 0}));
    auto sliced = std::make_shared<StridedSlice>(turned, i64s({0, -1}), i64s({10, 0}), i64s({2, -1}),
                                                 std::vector<int64_t>{0, 0}, std::vector<int64_t>{0, 1},
                                                 std::vector<int64_t>{0, 0, 0}, std::vector<int64_t>{0, 0});
    auto padded = std::make_shared<op::v12::Pad>(sliced, i64s({1, -1}), i64s({2, 1}), PadMode::REFLECT);
    auto f32 = [](std::vector<float> v, Shape s) { return std::make_shared<Constant>(element::f32, s, v); };
    auto quantized = std::make_shared<op::v0::FakeQuantize>(padded, f32({0}, {}), f32({20}, {}), f32({0, 1}, {2}),
                                                            f32({9, 30}, {2}), 7,
                                                            op::AutoBroadcastSpec(op::AutoBroadcastType::PDPD, 1));
    auto converted = std::make_shared<op::v13::FakeConvert>(quantized, f32({0.7f}, {}), "f8e5m2");
    auto wide = std::make_shared<op::v3::Broadcast>(converted, i64s({2, 1, 1}), op::BroadcastType::BIDIRECTIONAL);
    auto squeezed = std::make_shared<op::v15::Squeeze>(wide, i64s({1, 2}), true);
    auto tiled = std::make_shared<Tile>(squeezed, i64s({1, 2}));
    auto model = std::make_shared<Model>(OutputVector{tiled}, ParameterVector{x});

    std::ostringstream xml, bin;
    // The graph goes to the XML stream and the constant data to the binary stream.
    serialize(*model, xml, bin);
    const std::string bytes = bin.str();
    // The binary stream is copied into a u8 tensor, which read_ir takes as the weights.
    Tensor weights(element::u8, Shape{bytes.size()});
    std::copy(bytes.begin(), bytes.end(), static_cast<char*>(weights.data()));
    const auto back = read_ir(xml.str(), weights);
    EXPECT_EQ(back->output(0).get_partial_shape(), model->output(0).get_partial_shape());

    TensorVector expected, computed;
    // Both models run on the same input. Equal values show that no attribute was lost on the round
    // trip.
    model->evaluate(expected, {iota_f32({2, 3, 4})});
    back->evaluate(computed, {iota_f32({2, 3, 4})});
    ASSERT_EQ(expected.at(0).get_shape(), Shape({2, 8, 4}));
    EXPECT_EQ(computed.at(0).get_shape(), expected[0].get_shape());
    EXPECT_EQ(values_of<float>(computed[0]), values_of<float>(expected[0]));
}
