/*
 * Implements the Convert node, which changes a tensor's element type and keeps its shape.
 * Validation allows any pair of types except string to non-string or back, and a dynamic type on
 * either side passes. Evaluate copies when the input is a string or already has the destination
 * type. Otherwise it converts element by element, in parallel chunks when both types are whole
 * bytes, with a vectorisable loop for f32 to u8 or i8. Bound evaluation runs evaluate on the
 * input's lower or upper bound tensor and then puts back the maximum marker in upper bounds.
 * Symbol evaluation passes value symbols through between integral types.
 */
#include "quorvix/op/convert.hpp"

#include <limits>

#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/base/element_convert.hpp"
#include "quorvix/base/element_dispatch.hpp"
#include "quorvix/core/evaluate.hpp"
#include "quorvix/core/opset.hpp"
#include "quorvix/base/parallel.hpp"

namespace qx::op::v0 {

namespace {

// f32 to an 8-bit integer by the rules of element::convert_elements (truncation toward zero,
// saturation, NaN to 0) in a loop the compiler vectorises: the last step of quantizing.
template <class To>
void f32_to_byte(const float* in, To* out, size_t n) {
    // The limits are held as float, so the comparisons happen in float. For u8, low is 0 and high
    // 255, so -3.7 gives 0, 300.2 gives 255 and 12.9 truncates to 12. For i8, -5.6 gives -5 and
    // -200 gives -128.
    constexpr float low = std::numeric_limits<To>::min(), high = std::numeric_limits<To>::max();
    for (size_t i = 0; i < n; ++i) {
        const float v = in[i];
        // v != v is true only for NaN, which maps to 0. Both bounds are tested before the cast, so
        // only in-range values reach static_cast.
        out[i] = v != v ? To(0) : v <= low ? To(low) : v >= high ? To(high) : static_cast<To>(v);
    }
}

// Takes the fast loop for f32 to u8 or i8 and leaves every other pair to
// element::convert_elements; both convert n elements starting at the given byte pointers.
void convert_range(const char* in, const element::Type& from, char* out, const element::Type& to, size_t n) {
    if (from == element::f32 && to == element::u8)
        f32_to_byte(reinterpret_cast<const float*>(in), reinterpret_cast<uint8_t*>(out), n);
    else if (from == element::f32 && to == element::i8)
        f32_to_byte(reinterpret_cast<const float*>(in), reinterpret_cast<int8_t*>(out), n);
    else
        element::convert_elements(in, from, out, to, n);
}

// Whole-byte elements convert in parallel chunks; packed ones start mid-byte, so in one pass.
void convert_in_parallel(const Tensor& input, Tensor& output, const element::Type& to) {
    const auto& from = input.get_element_type();
    const auto* in = static_cast<const char*>(input.data());
    auto* out = static_cast<char*>(output.data());
    // An element of a sub-byte type, such as a 4-bit one, may start mid-byte, so the whole tensor
    // goes through one call.
    if (from.bitwidth() % 8 != 0 || to.bitwidth() % 8 != 0) {
        element::convert_elements(in, from, out, to, input.get_size());
        return;
    }
    const size_t in_size = from.size(), out_size = to.size();
    // Chunks use a grain of 16384 elements. Each chunk's byte offset is its first element times
    // the type's size: for f32 to u8, the chunk starting at element 16384 reads from byte 65536
    // and writes from byte 16384.
    parallel_for(input.get_size(), size_t{1} << 14, [&](size_t begin, size_t end) {
        convert_range(in + begin * in_size, from, out + begin * out_size, to, end - begin);
    });
}

// string converts only to string; dynamic fits anything.
bool convertible(const element::Type& from, const element::Type& to) {
    // For example, string to string gives true, string to f32 false, and dynamic to string true.
    return from.is_dynamic() || to.is_dynamic() || (from == element::string) == (to == element::string);
}

// Where the source holds its type's largest value (an unbounded upper bound), the destination
// gets its own type's largest value instead of the converted number.
void keep_unbounded(const Tensor& source, Tensor& destination) {
    // The integral types are dispatched for both source and destination, so each pair S, D
    // compares raw source elements with S's maximum. For example, an i64 bound at the i64 maximum
    // becomes the i32 maximum in an i32 result.
    dispatch_element_type(element::integral_types{}, source.get_element_type(), [&]<class S>() {
        dispatch_element_type(element::integral_types{}, destination.get_element_type(), [&]<class D>() {
            const S* from = source.data<const S>();
            D* to = destination.data<D>();
            for (size_t i = 0, n = source.get_size(); i < n; ++i)
                if (from[i] == std::numeric_limits<S>::max())
                    to[i] = std::numeric_limits<D>::max();
        });
    });
}

}  // namespace

Convert::Convert(const Output<Node>& arg, const element::Type& destination_type)
    : Op({arg}),
      m_destination_type(destination_type) {
    // Runs validate_and_infer_types at once, so converting a string to a number fails at
    // construction.
    constructor_validate_and_infer_types();
}

Convert::~Convert() = default;

bool Convert::visit_attributes(AttributeVisitor& visitor) {
    visitor.on_attribute("destination_type", m_destination_type);
    return true;
}

void Convert::validate_and_infer_types() {
    NODE_VALIDATION_CHECK(this, get_input_size() == 1, "Convert takes one input; ", get_input_size(), " given.");
    const element::Type& input_type = get_input_element_type(0);
    NODE_VALIDATION_CHECK(this, convertible(input_type, m_destination_type), "Cannot convert ", input_type,
                          " to ", m_destination_type, ": strings convert only to strings.");
    // The partial shape passes through unchanged, dynamic dimensions included; only the element
    // type changes.
    set_output_type(0, m_destination_type, get_input_partial_shape(0));
}

std::shared_ptr<Node> Convert::clone_with_new_inputs(const OutputVector& inputs) const {
    NODE_VALIDATION_CHECK(this, inputs.size() == 1, "Convert takes one input; ", inputs.size(), " given.");
    return std::make_shared<Convert>(inputs[0], m_destination_type);
}

bool Convert::has_evaluate() const {
    // Evaluate also returns false for a dynamic destination, since it has no concrete type to
    // allocate.
    return m_destination_type.is_static();
}

bool Convert::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    // Returns false, without throwing, on a wrong input count, an empty input tensor, a dynamic
    // destination or a string mismatch.
    if (inputs.size() != 1 || !inputs[0] || m_destination_type.is_dynamic() ||
        !convertible(inputs[0].get_element_type(), m_destination_type))
        return false;
    // An empty output vector gets one slot; prepare_output then gives it the destination type and
    // the input's shape.
    if (outputs.empty())
        outputs.resize(1);
    Tensor input = inputs[0];
    Tensor& output = qx::prepare_output(outputs[0], m_destination_type, input.get_shape());
    // Strings and same-type inputs need no conversion, only a copy into the prepared output.
    if (input.get_element_type() == element::string || input.get_element_type() == m_destination_type) {
        input.copy_to(output);
        return true;
    }
    // The conversion reads data() as one flat run of elements. So a non-continuous view of a type
    // of 8 bits or more is first copied into a dense tensor of the same type and shape.
    if (input.get_element_type().bitwidth() >= 8 && !input.is_continuous()) {
        Tensor dense(input.get_element_type(), input.get_shape());
        input.copy_to(dense);
        input = dense;
    }
    convert_in_parallel(input, output, m_destination_type);
    return true;
}

bool Convert::evaluate_bound(TensorVector& output_values, bool upper) const {
    const auto& tensor = get_input_tensor(0);
    // The bound tensor has the input's own element type, so converting it gives the matching bound
    // of the output.
    const Tensor& bound = upper ? tensor.get_upper_value() : tensor.get_lower_value();
    if (!bound)
        return false;
    // Conversion to boolean is not monotone (-1 and 1 give true, 0 false).
    if (m_destination_type == element::boolean && bound.get_element_type() != element::boolean)
        return false;
    // Evaluate fills output_values with the converted bound, or reports failure for any case it
    // rejects.
    if (!evaluate(output_values, {bound}))
        return false;
    // Only upper bounds treat the type maximum as a marker; lower bounds are used exactly as
    // converted.
    if (upper)
        keep_unbounded(bound, output_values[0]);
    return true;
}

bool Convert::evaluate_lower(TensorVector& output_values) const {
    return evaluate_bound(output_values, false);
}

bool Convert::evaluate_upper(TensorVector& output_values) const {
    return evaluate_bound(output_values, true);
}

bool Convert::evaluate_symbol(TensorSymbolVector& output_symbols) const {
    const auto& input = get_input_tensor(0);
    // Symbols carry over only from an integral type to an integral type, and only when the input
    // has a value symbol.
    if (!input.get_element_type().is_integral_number() || !m_destination_type.is_integral_number() ||
        input.get_value_symbol().empty())
        return false;
    output_symbols.resize(1);
    output_symbols[0] = input.get_value_symbol();
    return true;
}

QX_REGISTER_OPERATION(Convert, 1);

}  // namespace qx::op::v0
