/*
 * Exercises op::v0::Constant. The cases cover how literals of many C++ types convert to the
 * element type and how packed sub-byte types lay out their bits. They also cover string constants,
 * literal-count and buffer-size errors, typed data-pointer checks, memory shared with tensors and
 * buffers, evaluate, and a round trip of the weights through an AttributeVisitor. bytes_of exposes
 * the raw storage, padding bits included, and WeightsVisitor both records and replays attributes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "error_checks.hpp"
#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/base/except.hpp"
#include "quorvix/base/shared_buffer.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/parameter.hpp"

using qx::Shape;
using qx::Tensor;
using qx::op::v0::Constant;
namespace element = qx::element;

namespace {

using qx::test::expect_error;

// Copies exactly get_byte_size bytes, so for packed types the unused bits of the last byte are
// compared too.
std::vector<uint8_t> bytes_of(const Constant& c) {
    const auto* p = static_cast<const uint8_t*>(c.get_data_ptr());
    return std::vector<uint8_t>(p, p + c.get_byte_size());
}

}  // namespace

TEST(Constant, LiteralsConvertToTheElementType) {
    // One value fills every element; otherwise each value converts on its own.
    EXPECT_EQ(Constant(element::f32, Shape{2, 2}, {1.5f}).cast_vector<float>(),
              (std::vector<float>{1.5f, 1.5f, 1.5f, 1.5f}));
    // int64_t literals are narrowed to the i32 element type.
    EXPECT_EQ(Constant(element::i32, Shape{3}, std::vector<int64_t>{1, -2, 3}).cast_vector<int32_t>(),
              (std::vector<int32_t>{1, -2, 3}));
    // Doubles keep their precision in an f64 constant.
    EXPECT_EQ(Constant(element::f64, Shape{}, {0.1}).cast_vector<double>(), std::vector<double>{0.1});
    // Integers saturate, reals truncate toward zero.
    EXPECT_EQ(Constant(element::u8, Shape{3}, {-1, 300, 7}).cast_vector<int>(), (std::vector<int>{0, 255, 7}));
    EXPECT_EQ(Constant(element::i8, Shape{2}, {-1.7f, 2.9f}).cast_vector<int8_t>(),
              (std::vector<int8_t>{-1, 2}));
    // Characters are codes 0..255, also those a signed char holds as negative numbers.
    EXPECT_EQ(Constant(element::i32, Shape{3}, std::vector<char>{'a', 'b', static_cast<char>(0xE9)})
                  .cast_vector<int32_t>(),
              (std::vector<int32_t>{97, 98, 233}));
    EXPECT_EQ(Constant(element::boolean, Shape{3}, std::vector<bool>{true, false, true}).cast_vector<bool>(),
              (std::vector<bool>{true, false, true}));
    // The 8-bit float rounds to its nearest even code: 464 is halfway and becomes 448.
    EXPECT_EQ(Constant(element::f8e4m3, Shape{}, {464.0f}).cast_vector<float>(), std::vector<float>{448.0f});
    // A bare scalar literal, not a list, is also spread over both elements.
    EXPECT_EQ(Constant(element::i32, Shape{2}, 0).cast_vector<int32_t>(), (std::vector<int32_t>{0, 0}));
    EXPECT_EQ(Constant(element::f16, Shape{2}, std::vector<qx::float16>{qx::float16(0.5f), qx::float16(2.0f)})
                  .cast_vector<double>(),
              (std::vector<double>{0.5, 2.0}));
}

// Elements fill each byte from its low bits. For u4 {1,2,15}, 1 and 2 pack into 0x21 and 15 goes
// alone into 0x0f. For i4, -1 is nibble 0xf under 3, giving 0x3f. For u2, 0,1,2,3 give 0b11100100
// = 0xe4. For u3, 5 starts at bit 6 and crosses into the next byte: 0x47, 0x01.
TEST(Constant, PackedTypesFollowTheBitOrder) {
    struct Case {
        element::Type type;
        Shape shape;
        std::vector<int> values;
        std::vector<uint8_t> bytes;
    };
    const std::vector<Case> cases = {
        {element::u4, {3}, {1, 2, 15}, {0x21, 0x0f}},
        {element::i4, {2}, {-1, 3}, {0x3f}},
        {element::u1, {10}, {1}, {0xff, 0x03}},  // filled; unused high bits stay zero
        {element::u2, {4}, {0, 1, 2, 3}, {0xe4}},
        {element::u3, {3}, {7, 0, 5}, {0x47, 0x01}},
    };
    for (const auto& c : cases) {
        const Constant constant(c.type, c.shape, c.values);
        EXPECT_EQ(bytes_of(constant), c.bytes) << c.type;
        EXPECT_EQ(constant.get_byte_size(), c.bytes.size()) << c.type;
        // Packed constants report no strides.
        EXPECT_TRUE(constant.get_strides().empty()) << c.type;
        // A single literal fills every element, so cast_vector would not equal the one-value list.
        if (c.values.size() > 1) {
            EXPECT_EQ(constant.cast_vector<int>(), c.values) << c.type;
        }
    }
}

TEST(Constant, CopiedPackedDataHasNoStrayBits) {
    // Three u4 elements use 12 bits; the copy clears the top nibble of the second byte, while
    // sixteen u1 elements use every bit and stay as given.
    const uint8_t data[2] = {0x21, 0xff};  // three u4 elements; the high nibble is padding
    EXPECT_EQ(bytes_of(Constant(element::u4, Shape{3}, data)), (std::vector<uint8_t>{0x21, 0x0f}));
    EXPECT_EQ(bytes_of(Constant(element::u1, Shape{16}, data)), (std::vector<uint8_t>{0x21, 0xff}));
}

TEST(Constant, LiteralCountMustFitTheShape) {
    expect_error([] { (void)Constant(element::i32, Shape{3}, {1, 2}); },
                 "Did not get the expected number of literals for a constant of shape [3] (got 2, expected 1 or 3).");
    expect_error([] { (void)Constant(element::i32, Shape{1}, {1, 2}); }, "(got 2, expected 1).");
    expect_error([] { (void)Constant(element::i32, Shape{2}, std::vector<char>{}); }, "(got 0, expected 1 or 2).");
    // Nothing to fill or copy for a shape without elements.
    EXPECT_EQ(Constant(element::f32, Shape{0, 3}, {1.0f}).get_byte_size(), 0u);
    EXPECT_EQ(Constant(element::f32, Shape{0}, std::vector<char>{}).get_byte_size(), 0u);
}

TEST(Constant, StringConstants) {
    // An empty string is kept as an element, not dropped.
    const Constant strings(element::string, Shape{3}, std::vector<std::string>{"a", "bcd", ""});
    EXPECT_EQ(strings.get_value_strings(), (std::vector<std::string>{"a", "bcd", ""}));
    const Constant filled(element::string, Shape{2}, std::vector<std::string>{"x"});
    EXPECT_EQ(filled.get_value_strings(), (std::vector<std::string>{"x", "x"}));
    // Copied from a pointer to strings; copies of the node share them.
    const std::string source[2] = {"p", "q"};
    // Built from a plain array of two std::string values; the count comes from the shape.
    auto copied = std::make_shared<Constant>(element::string, Shape{2}, source);
    EXPECT_EQ(Constant(*copied).get_value_strings(), (std::vector<std::string>{"p", "q"}));
    // Number literals, string literals and raw buffers are each refused for the wrong element
    // type.
    expect_error([] { (void)Constant(element::string, Shape{1}, {1}); }, "A string constant takes strings");
    expect_error([] { (void)Constant(element::i32, Shape{1}, std::vector<std::string>{"1"}); }, "takes numbers");
    expect_error([] { (void)Constant(element::string, Shape{1}, std::make_shared<qx::AlignedBuffer>(64)); },
                 "cannot use a raw buffer");
}

TEST(Constant, ValueStringsOfNumbers) {
    // Floats print in their shortest form, so 0.1f gives "0.1", not its full binary expansion.
    // Infinity prints as "inf".
    EXPECT_EQ(Constant(element::f32, Shape{3}, {0.1f, -2.0f, INFINITY}).get_value_strings(),
              (std::vector<std::string>{"0.1", "-2", "inf"}));
    EXPECT_EQ(Constant(element::f64, Shape{1}, {0.1}).get_value_strings(), std::vector<std::string>{"0.1"});
    // All 64 bits print as an unsigned decimal.
    EXPECT_EQ(Constant(element::u64, Shape{1}, std::vector<uint64_t>{~0ull}).get_value_strings(),
              std::vector<std::string>{"18446744073709551615"});
    // -8 and 7 are the ends of the i4 range.
    EXPECT_EQ(Constant(element::i4, Shape{2}, {-8, 7}).get_value_strings(), (std::vector<std::string>{"-8", "7"}));
    // A boolean built from 5 reads back as 1.
    EXPECT_EQ(Constant(element::boolean, Shape{2}, {0, 5}).get_value_strings(),
              (std::vector<std::string>{"0", "1"}));
}

TEST(Constant, CastVector) {
    const Constant c(element::f32, Shape{4}, {-0.5f, 0.0f, 2.0f, NAN});
    // char reads truth bytes, so -0.5 and NaN count as true.
    EXPECT_EQ(c.cast_vector<char>(), (std::vector<char>{1, 0, 1, 1}));
    // Only the first 2 elements are cast: -0.5 and 0.0 both truncate to 0.
    EXPECT_EQ(c.cast_vector<int64_t>(2), (std::vector<int64_t>{0, 0}));
    // A count above the element count stops at all 4 elements, as does -1.
    EXPECT_EQ(c.cast_vector<float>(10).size(), 4u);
    EXPECT_EQ(c.get_num_elements_to_cast(-1), 4u);
    EXPECT_EQ(Constant(element::i32, Shape{2}, {3, 4}).cast_vector<std::string>(),
              (std::vector<std::string>{"3", "4"}));
}

TEST(Constant, DataPointerRefusesOverRead) {
    // Two f16 elements take 4 bytes.
    const Constant half(element::f16, Shape{2}, {1.0f});
    EXPECT_NE(half.get_data_ptr<uint16_t>(), nullptr);
    EXPECT_NE(half.get_data_ptr<element::Type_t::f16>(), nullptr);
    // Two floats would need 8 bytes from the 4 that exist.
    expect_error([&] { half.get_data_ptr<float>(); }, "Buffer over-read");
    // The element-type overload demands an exact type match rather than only comparing sizes.
    expect_error([&] { half.get_data_ptr<element::Type_t::f32>(); }, "get_data_ptr<f32> of a f16 constant");
    // Nothing can be over-read when there are no elements.
    EXPECT_NO_THROW(Constant(element::f16, Shape{0}).get_data_ptr<double>());
}

TEST(Constant, LayoutAndZeroFill) {
    // With no values given, the data is zero-filled.
    const Constant c(element::f32, Shape{2, 3});
    // A row holds 3 floats of 4 bytes, so the strides are 12 and 4 bytes and the total is 24.
    EXPECT_EQ(c.get_strides(), qx::Strides({12, 4}));
    EXPECT_EQ(c.get_byte_size(), 24u);
    EXPECT_EQ(c.cast_vector<float>(), std::vector<float>(6, 0.0f));
    EXPECT_EQ(c.get_output_element_type(0), element::f32);
    EXPECT_EQ(c.get_output_partial_shape(0), qx::PartialShape({2, 3}));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(c.get_data_ptr()) % qx::AlignedBuffer::default_alignment, 0u);
    // Five 4-bit elements need 20 bits, rounded up to 3 bytes.
    EXPECT_EQ(Constant(element::i4, Shape{5}).get_byte_size(), 3u);
}

TEST(Constant, SharesTheTensorItIsMadeFrom) {
    std::shared_ptr<Constant> c;
    Tensor view;
    {
        Tensor t(element::i32, Shape{2, 2});
        std::fill_n(t.data<int32_t>(), 4, 7);
        // The constant holds the tensor's memory, not a copy of it.
        c = std::make_shared<Constant>(t);
        EXPECT_EQ(c->get_data_ptr(), t.data());
        t.data<int32_t>()[1] = 9;  // seen through the constant
        // The view is taken while the tensor still exists and must keep the memory alive after
        // both handles go.
        view = c->get_tensor_view();
    }
    // Neither the tensor handle nor the constant is needed to keep the memory.
    EXPECT_EQ(c->cast_vector<int32_t>(), (std::vector<int32_t>{7, 9, 7, 7}));
    const void* data = c->get_data_ptr();
    c.reset();
    EXPECT_EQ(view.data(), data);
    EXPECT_EQ(view.data<int32_t>()[1], 9);
    // Two int32 columns give a row stride of 8 bytes.
    EXPECT_EQ(view.get_strides(), qx::Strides({8, 4}));
}

TEST(Constant, RegionOfATensorIsCopiedDense) {
    Tensor t(element::f32, Shape{2, 3});
    for (int i = 0; i < 6; ++i)
        t.data<float>()[i] = static_cast<float>(i);
    // The region holds columns 1 and 2 of both rows, values 1,2 and 4,5.
    const Tensor region(t, qx::Coordinate{0, 1}, qx::Coordinate{2, 3});
    const Constant c(region);
    EXPECT_EQ(c.get_shape(), Shape({2, 2}));
    EXPECT_EQ(c.cast_vector<float>(), (std::vector<float>{1, 2, 4, 5}));
    // The copy is dense, so its rows are 8 bytes apart with no gap.
    EXPECT_EQ(c.get_strides(), qx::Strides({8, 4}));
}

TEST(Constant, SharedBufferKeepsItsOwnerUntilTheLastHolder) {
    // The deleter of owner sets this flag, which shows when the last holder lets go.
    auto released = std::make_shared<bool>(false);
    std::vector<float> storage{1, 2, 3, 4};
    {
        std::shared_ptr<void> owner(nullptr, [released](void*) { *released = true; });
        auto buffer = std::make_shared<qx::SharedBuffer<std::shared_ptr<void>>>(
            storage.data(), storage.size() * sizeof(float), owner);
        auto c = std::make_shared<Constant>(element::f32, Shape{4}, buffer);
        EXPECT_EQ(c->get_data_ptr(), storage.data());
        // Copies, new shapes, clones and views all hold the same buffer.
        auto copy = std::make_shared<Constant>(*c);
        auto reshaped = std::make_shared<Constant>(*c, Shape{2, 2});
        auto clone = c->clone_with_new_inputs({});
        // The view keeps the reshaped shape {2,2} over the same bytes.
        Tensor view = reshaped->get_tensor_view();
        owner.reset();
        buffer.reset();
        c.reset();
        copy.reset();
        clone.reset();
        reshaped.reset();
        // The view still holds the buffer after every other handle is reset.
        EXPECT_FALSE(*released);
        EXPECT_EQ(view.data(), storage.data());
        EXPECT_EQ(view.get_shape(), Shape({2, 2}));
    }
    // Leaving the scope destroys the view, the last holder.
    EXPECT_TRUE(*released);
    // Five floats need 20 bytes.
    expect_error([&] { (void)Constant(element::f32, Shape{5}, std::make_shared<qx::AlignedBuffer>(16)); },
                 "A buffer of 16 bytes is too small");
    // A reshape must keep 4 elements, and {5} has 5.
    expect_error([] { (void)Constant(Constant(element::f32, Shape{4}), Shape{5}); }, "the element counts differ");
}

TEST(Constant, Evaluate) {
    const Constant c(element::i64, Shape{3}, {1, 2, 3});
    EXPECT_TRUE(c.has_evaluate());
    qx::TensorVector outputs(1);
    ASSERT_TRUE(c.evaluate(outputs, {}));
    // A default tensor is given a view of the constant's data rather than a copy.
    EXPECT_EQ(outputs[0].data(), c.get_data_ptr());  // an empty output receives a view
    Tensor given(element::i64, Shape{0});
    outputs = {given};
    ASSERT_TRUE(c.evaluate(outputs, {}));
    // A given tensor of the right type is resized from {0} to {3} and filled with a copy.
    EXPECT_EQ(given.get_shape(), Shape({3}));
    EXPECT_NE(given.data(), c.get_data_ptr());
    EXPECT_EQ(given.data<int64_t>()[2], 3);
    outputs = {Tensor(element::f32, Shape{3})};
    // An f32 output cannot take i64 values.
    expect_error([&] { c.evaluate(outputs, {}); }, "cannot receive i64 values");
}

TEST(Constant, IsConstant) {
    auto c = std::make_shared<Constant>(element::f32, Shape{});
    auto p = std::make_shared<qx::op::v0::Parameter>(element::f32, qx::PartialShape{});
    EXPECT_TRUE(qx::op::util::is_constant(c));
    EXPECT_FALSE(qx::op::util::is_constant(p));
    // A null node is reported as not constant.
    EXPECT_FALSE(qx::op::util::is_constant(nullptr));
}

namespace {

// Writes attributes into a map of texts and raw bytes, or reads them back from one.
class WeightsVisitor : public qx::AttributeVisitor {
public:
    using AttributeVisitor::on_adapter;
    // When false, each handler stores the attribute; when true, it writes the stored value back.
    bool reading = false;
    std::map<std::string, std::string> texts;
    std::map<std::string, std::vector<std::string>> string_lists;
    // One buffer for every raw attribute, because the handler ignores the name.
    std::vector<char> weights;

    // Other attribute kinds are only noted by name with a "?" and are never read back.
    void on_adapter(const std::string& name, qx::ValueAccessor<void>&) override { texts[name] = "?"; }
    void on_adapter(const std::string& name, qx::ValueAccessor<std::string>& adapter) override {
        if (reading)
            adapter.set(texts.at(name));
        else
            texts[name] = adapter.get();
    }
    // Each value becomes one char of the text and turns back into one value when read.
    void on_adapter(const std::string& name, qx::ValueAccessor<std::vector<int64_t>>& adapter) override {
        if (reading) {
            adapter.set(std::vector<int64_t>(texts.at(name).begin(), texts.at(name).end()));
        } else {
            const auto& values = adapter.get();
            texts[name] = std::string(values.begin(), values.end());
        }
    }
    void on_adapter(const std::string& name, qx::ValueAccessor<std::vector<std::string>>& adapter) override {
        if (reading)
            adapter.set(string_lists.at(name));
        else
            string_lists[name] = adapter.get();
    }
    void on_adapter(const std::string&, qx::ValueAccessor<void*>& adapter) override {
        auto* data = static_cast<char*>(adapter.get_ptr());
        if (reading) {
            // On a size mismatch, ASSERT_EQ returns from the handler before anything is copied.
            ASSERT_EQ(adapter.size(), weights.size());
            std::copy(weights.begin(), weights.end(), data);
        } else {
            weights.assign(data, data + adapter.size());
        }
    }
};

}  // namespace

TEST(Constant, AttributesCarryTheWeights) {
    // Both a dense f32 constant and a packed u4 one must round trip byte for byte.
    for (const auto& original : {Constant(element::f32, Shape{2, 2}, {1.0f, 2.0f, 3.0f, 4.0f}),
                                 Constant(element::u4, Shape{3}, {1, 2, 15})}) {
        WeightsVisitor visitor;
        // The loop variable is const, but visit_attributes needs a mutable node.
        const_cast<Constant&>(original).visit_attributes(visitor);
        EXPECT_EQ(visitor.texts.at("element_type"), original.get_element_type().get_type_name());
        // The raw attribute carries the stored bytes, 2 for three u4 elements.
        EXPECT_EQ(visitor.weights.size(), original.get_byte_size());
        visitor.reading = true;
        // A default Constant takes its type, shape and bytes solely from the replayed attributes.
        Constant restored;
        restored.visit_attributes(visitor);
        EXPECT_EQ(restored.get_output_element_type(0), original.get_element_type());
        EXPECT_EQ(restored.get_output_partial_shape(0), qx::PartialShape(original.get_shape()));
        EXPECT_EQ(bytes_of(restored), bytes_of(original));
    }
    WeightsVisitor visitor;
    Constant strings(element::string, Shape{2}, std::vector<std::string>{"ab", ""});
    strings.visit_attributes(visitor);
    // String constants travel as a string list named "value" instead of raw bytes.
    EXPECT_EQ(visitor.string_lists.at("value"), (std::vector<std::string>{"ab", ""}));
    visitor.reading = true;
    Constant restored;
    restored.visit_attributes(visitor);
    EXPECT_EQ(restored.get_value_strings(), (std::vector<std::string>{"ab", ""}));
}
