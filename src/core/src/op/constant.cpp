/*
 * Stores tensor values as a graph node with no inputs. AlignedBuffer over-allocates raw memory and
 * shifts its start to an aligned address. Constant keeps its bytes in m_data, which is either such
 * a buffer or a SharedBuffer built around a Tensor, and keeps row-major byte strides that
 * update_strides recomputes whenever the type or shape changes. String constants hold std::string
 * objects and take separate copy paths, while types under eight bits have no strides and are
 * written bit by bit. get_tensor_view exposes the stored data to evaluate and to the bound
 * methods.
 */
#include "quorvix/op/constant.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <charconv>
#include <cstring>

#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/base/element_convert.hpp"
#include "quorvix/core/evaluate.hpp"
#include "quorvix/base/memory_guard.hpp"
#include "quorvix/core/opset.hpp"
#include "quorvix/base/shared_buffer.hpp"
#include "quorvix/base/type/packed.hpp"

namespace qx {

// --- AlignedBuffer -------------------------------------------------------------------------------

AlignedBuffer::AlignedBuffer(size_t byte_size, size_t alignment) : m_byte_size(byte_size) {
    // x & (x - 1) clears the lowest set bit, so it is zero only for powers of two: 8 & 7 is 0,
    // while 12 & 11 is 8.
    QX_ASSERT(alignment > 0 && (alignment & (alignment - 1)) == 0, "Alignment ", alignment,
              " is not a power of two");
    ensure_memory_for(byte_size);
    // The extra alignment bytes leave room to move the start forward to an aligned address.
    m_allocated_buffer = new char[byte_size + alignment];
    const auto address = reinterpret_cast<uintptr_t>(m_allocated_buffer);
    // Address 1005 with alignment 16 gives (16 - 13) % 16 = 3, so the data starts at 1008; an
    // already aligned address gets (16 - 0) % 16 = 0.
    m_aligned_buffer = m_allocated_buffer + ((alignment - address % alignment) % alignment);
}

AlignedBuffer::~AlignedBuffer() {
    // Frees the original allocation, not the shifted aligned pointer.
    delete[] m_allocated_buffer;
}

namespace op {

namespace util {
// Succeeds only when every element equals the first, with NaN counting as equal to NaN; empty and
// string constants give false.
bool get_single_value(const std::shared_ptr<v0::Constant>& constant, float& value, bool check_value_range) {
    if (!constant || constant->get_element_type() == element::string)
        return false;
    const auto values = constant->cast_vector<double>();
    if (values.empty())
        return false;
    const double first = values.front();
    const auto same = [first](double v) { return v == first || (std::isnan(v) && std::isnan(first)); };
    if (!std::all_of(values.begin(), values.end(), same))
        return false;
    // A finite value beyond the float range, such as 1e39, becomes an infinity of the same sign,
    // or fails when check_value_range is set.
    const bool beyond = std::isfinite(first) && std::fabs(first) > std::numeric_limits<float>::max();
    if (beyond && check_value_range)
        return false;
    value = beyond ? std::copysign(std::numeric_limits<float>::infinity(), static_cast<float>(first))
                   : static_cast<float>(first);
    return true;
}

bool is_constant(const Node* node) {
    return is_type<v0::Constant>(node);
}
}  // namespace util

namespace v0 {

namespace {

// Types under eight bits share bytes, so they get no byte strides and are written bit by bit.
bool is_packed(const element::Type& type) {
    return type.bitwidth() < 8;
}

// Bytes of `shape` elements of `type`, refusing shapes whose size overflows.
size_t checked_byte_size(const element::Type& type, const Shape& shape) {
    // A zero-length dimension means zero bytes and skips the overflow checks; otherwise both the
    // element count and the bit count are checked before element::byte_size is called.
    size_t count = 1;
    for (size_t length : shape)
        if (length == 0)
            return 0;
    for (size_t length : shape)
        QX_ASSERT(!__builtin_mul_overflow(count, length, &count), "Constant shape ", shape,
                  " has too many elements");
    size_t bits = 0;
    QX_ASSERT(!__builtin_mul_overflow(count, std::max<size_t>(type.bitwidth(), 1), &bits),
              "Constant of shape ", shape, " and type ", type, " is too large");
    return element::byte_size(type, count);
}

template <class T>
std::string number_text(T value) {
    // std::to_chars without a precision writes the shortest text that reads back as the same
    // value; 64 characters hold any of the types used here.
    std::array<char, 64> text;
    const auto result = std::to_chars(text.data(), text.data() + text.size(), value);
    return std::string(text.data(), result.ptr);
}

// A visitor's view of the strings of a string constant.
class StringValuesAdapter : public ValueAccessor<std::vector<std::string>> {
public:
    QX_RTTI("AttributeAdapter<ConstantStrings>");
    StringValuesAdapter(std::string* data, size_t count) : m_data(data), m_count(count) {}
    // The strings are copied into m_buffer on each call, and the returned reference stays valid
    // until the next call.
    const std::vector<std::string>& get() override {
        m_buffer.assign(m_data, m_data + m_count);
        return m_buffer;
    }
    void set(const std::vector<std::string>& values) override {
        // Writing back needs exactly one string per element.
        QX_ASSERT(values.size() == m_count, "A string constant of ", m_count, " elements got ",
                  values.size(), " strings");
        std::copy(values.begin(), values.end(), m_data);
    }

private:
    std::string* m_data;
    size_t m_count;
    std::vector<std::string> m_buffer;
};

}  // namespace

// Allocates the storage and sets the strides without validating; callers validate after filling
// the data.
Constant::Constant(bool memset_allocation, const element::Type& type, const Shape& shape)
    : m_element_type(type),
      m_shape(shape) {
    allocate(memset_allocation);
    update_strides();
}

Constant::Constant(const element::Type& type, const Shape& shape) : Constant(true, type, shape) {
    constructor_validate_and_infer_types();
}

Constant::Constant(const Tensor& tensor) {
    QX_ASSERT(tensor, "Cannot make a constant from an empty tensor");
    m_element_type = tensor.get_element_type();
    m_shape = tensor.get_shape();
    Tensor dense = tensor;
    // Packed tensors are kept as they are; other non-contiguous tensors are first copied into a
    // dense one.
    if (!is_packed(m_element_type) && !tensor.is_continuous()) {
        dense = Tensor(m_element_type, m_shape);
        tensor.copy_to(dense);
    }
    // A view is pinned to the memory the tensor has now, whatever the tensor does later.
    Tensor view = dense.view();
    m_data = std::make_shared<SharedBuffer<Tensor>>(view.data(), view.get_byte_size(), view);
    update_strides();
    constructor_validate_and_infer_types();
}

Constant::Constant(const element::Type& type, const Shape& shape, const void* data)
    : Constant(false, type, shape) {
    const size_t bytes = get_byte_size();
    QX_ASSERT(data || bytes == 0, "Cannot copy constant values from a null pointer");
    if (m_element_type == element::string) {
        const auto* strings = static_cast<const std::string*>(data);
        // String elements are objects, so they are copied by assignment rather than by memcpy.
        std::copy_n(strings, shape_size(m_shape), static_cast<std::string*>(get_data_ptr_nc()));
    } else if (bytes > 0) {
        std::memcpy(get_data_ptr_nc(), data, bytes);
        // Equal values then have equal bytes.
        if (const size_t used_bits = (m_element_type.bitwidth() * shape_size(m_shape)) % 8)
            static_cast<uint8_t*>(get_data_ptr_nc())[bytes - 1] &= static_cast<uint8_t>((1u << used_bits) - 1);
    }
    constructor_validate_and_infer_types();
}

Constant::Constant(const element::Type& type,
                   const Shape& shape,
                   const std::shared_ptr<AlignedBuffer>& data)
    : m_element_type(type),
      m_shape(shape),
      m_data(data) {
    QX_ASSERT(type != element::string,
              "A string constant cannot use a raw buffer: its elements are string objects");
    const size_t bytes = checked_byte_size(type, shape);
    // A missing buffer is accepted only for zero bytes, in which case an empty buffer is
    // allocated; otherwise the buffer must hold at least the computed size.
    if (!m_data && bytes == 0)
        allocate(false);
    QX_ASSERT(m_data && m_data->size() >= bytes, "A buffer of ", (m_data ? m_data->size() : 0),
              " bytes is too small for a constant of type ", type, " and shape ", shape, " (",
              bytes, " bytes)");
    update_strides();
    constructor_validate_and_infer_types();
}

// Shares other's buffer under a new shape; the element counts must match.
Constant::Constant(const Constant& other, const Shape& new_shape)
    : Op(),
      m_element_type(other.m_element_type),
      m_shape(new_shape),
      m_data(other.m_data) {
    QX_ASSERT(shape_size(new_shape) == shape_size(other.m_shape), "Cannot give a constant of shape ",
              other.m_shape, " the shape ", new_shape, ": the element counts differ");
    update_strides();
    constructor_validate_and_infer_types();
}

// Shares the buffer and copies the strides, so no values are duplicated.
Constant::Constant(const Constant& other)
    : Op(),
      m_element_type(other.m_element_type),
      m_shape(other.m_shape),
      m_byte_strides(other.m_byte_strides),
      m_data(other.m_data) {
    constructor_validate_and_infer_types();
}

Constant::~Constant() = default;

// String constants get their storage from a Tensor that is wrapped with its byte size; other types
// get an AlignedBuffer.
void Constant::allocate(bool memset_allocation) {
    const size_t bytes = checked_byte_size(m_element_type, m_shape);
    if (m_element_type == element::string) {
        // A tensor constructs and destroys the string objects.
        Tensor strings(element::string, m_shape);
        m_data = std::make_shared<SharedBuffer<Tensor>>(strings.data(), bytes, strings);
        return;
    }
    m_data = std::make_shared<AlignedBuffer>(bytes);
    // Packed writes keep the neighbouring bits, so they need defined bytes to start from.
    if (memset_allocation || is_packed(m_element_type))
        std::memset(m_data->get_ptr(), 0, bytes);
}

// Row-major byte strides: f32 with shape [2, 3] gives [12, 4].
void Constant::update_strides() {
    m_byte_strides.clear();
    if (is_packed(m_element_type))
        return;
    m_byte_strides.resize(m_shape.size());
    size_t stride = m_element_type.size();
    for (size_t axis = m_shape.size(); axis-- > 0;) {
        m_byte_strides[axis] = stride;
        stride *= m_shape[axis];
    }
}

void Constant::check_literal_count(size_t values_size) const {
    const size_t this_shape_size = shape_size(m_shape);
    const bool has_single_value = values_size == 1;
    // One literal fills the whole shape; any other count must equal the element count.
    NODE_VALIDATION_CHECK(this, has_single_value || values_size == this_shape_size,
                          "Did not get the expected number of literals for a constant of shape ",
                          m_shape, " (got ", values_size, ", expected ",
                          (this_shape_size == 1 ? "" : "1 or "), this_shape_size, ").");
}

// A count equal to the element count converts every value; any other nonzero count uses only
// values[0], for every element.
void Constant::write_values(const void* values, element::Type values_type, size_t count) {
    QX_ASSERT(m_element_type != element::string, "A string constant takes strings, not ",
              values_type, " values");
    const size_t size = shape_size(m_shape);
    if (count == 0 || size == 0)
        return;
    void* data = get_data_ptr_nc();
    if (count == size) {
        element::convert_elements(values, values_type, data, m_element_type, count);
        return;
    }
    // One value for every element: convert it once, then repeat its bits.
    std::array<unsigned char, 16> one{};
    element::convert_elements(values, values_type, one.data(), m_element_type, 1);
    if (is_packed(m_element_type)) {
        const size_t bits = m_element_type.bitwidth();
        const uint8_t code = element::read_packed(one.data(), bits, 0);
        for (size_t i = 0; i < size; ++i)
            element::write_packed(data, bits, i, code);
        return;
    }
    auto* bytes = static_cast<char*>(data);
    const size_t total = get_byte_size();
    size_t filled = m_element_type.size();
    std::memcpy(bytes, one.data(), filled);
    // The filled prefix is copied onto the rest and doubles each time: a 4-byte element in 40
    // bytes fills 4, 8, 16, 32, then 40.
    while (filled < total) {
        const size_t n = std::min(filled, total - filled);
        std::memcpy(bytes + filled, bytes, n);
        filled += n;
    }
}

// One string fills every element; otherwise the first min(count, size) elements are copied and the
// rest keep their values.
void Constant::write_strings(const std::string* values, size_t count) {
    QX_ASSERT(m_element_type == element::string, "A constant of type ", m_element_type,
              " takes numbers, not strings");
    auto* data = static_cast<std::string*>(get_data_ptr_nc());
    const size_t size = shape_size(m_shape);
    if (count == 1)
        std::fill_n(data, size, values[0]);
    else
        std::copy_n(values, std::min(count, size), data);
}

size_t Constant::get_byte_size() const {
    return element::byte_size(m_element_type, shape_size(m_shape));
}

Tensor Constant::get_tensor_view() const {
    QX_ASSERT(m_data, "The constant has no data");
    // The view is built over the constant's own memory with its strides, and m_data is passed
    // along with the pointer.
    return Tensor(m_element_type, m_shape, const_cast<void*>(get_data_ptr()), m_byte_strides, m_data);
}

size_t Constant::get_num_elements_to_cast(int64_t num_elements) const {
    const size_t size = shape_size(m_shape);
    // A negative request means every element; larger requests are capped at the element count.
    return num_elements < 0 ? size : std::min(size, static_cast<size_t>(num_elements));
}

void Constant::cast_into(void* dst, element::Type dst_type, size_t count) const {
    if (count > 0)
        element::convert_elements(get_data_ptr(), m_element_type, dst, dst_type, count);
}

std::vector<std::string> Constant::get_value_strings() const {
    const size_t size = shape_size(m_shape);
    if (m_element_type == element::string) {
        const auto* strings = static_cast<const std::string*>(get_data_ptr());
        return std::vector<std::string>(strings, strings + size);
    }
    std::vector<std::string> texts;
    texts.reserve(size);
    // f64 prints through double and other real types through float; signed integers go through
    // int64_t and the rest through uint64_t.
    if (m_element_type == element::f64) {
        for (double value : cast_vector<double>())
            texts.push_back(number_text(value));
    } else if (m_element_type.is_real()) {
        // Every narrower real type is exact as a float, and prints shortest that way.
        for (float value : cast_vector<float>())
            texts.push_back(number_text(value));
    } else if (m_element_type.is_signed()) {
        for (int64_t value : cast_vector<int64_t>())
            texts.push_back(number_text(value));
    } else {
        for (uint64_t value : cast_vector<uint64_t>())
            texts.push_back(number_text(value));
    }
    return texts;
}

bool Constant::visit_attributes(AttributeVisitor& visitor) {
    // Reading may change the type or shape; the data is then reallocated, zeroed, and the strides
    // recomputed before any values are read into it.
    const element::Type old_type = m_element_type;
    const Shape old_shape = m_shape;
    visitor.on_attribute("element_type", m_element_type);
    visitor.on_attribute("shape", m_shape);
    const bool retyped = m_element_type != old_type || m_shape != old_shape;
    if (!m_data || retyped) {
        allocate(true);
        update_strides();
    }
    // String values go through StringValuesAdapter because their storage holds objects, not raw
    // bytes.
    if (m_element_type == element::string) {
        StringValuesAdapter adapter(static_cast<std::string*>(get_data_ptr_nc()), shape_size(m_shape));
        visitor.start_structure("value");
        visitor.on_adapter(visitor.get_name_with_context(), adapter);
        visitor.finish_structure();
    } else {
        visitor.on_attribute("value", m_data);
        // Numeric values replace m_data, so the incoming buffer has to be checked for size.
        QX_ASSERT(m_data && m_data->size() >= get_byte_size(), "The weights given to a constant of type ",
                  m_element_type, " and shape ", m_shape, " are too small");
    }
    // A changed type or shape must be carried into the output description.
    if (retyped)
        validate_and_infer_types();
    return true;
}

void Constant::validate_and_infer_types() {
    NODE_VALIDATION_CHECK(this, get_input_size() == 0, "Constant takes no inputs.");
    set_output_type(0, m_element_type, m_shape);
}

std::shared_ptr<Node> Constant::clone_with_new_inputs(const OutputVector& inputs) const {
    NODE_VALIDATION_CHECK(this, inputs.empty(), "Constant takes no inputs; ", inputs.size(), " given.");
    // The copy shares the buffer rather than copying the values.
    return std::make_shared<Constant>(*this);
}

bool Constant::has_evaluate() const {
    return true;
}

bool Constant::evaluate(TensorVector& outputs, const TensorVector&) const {
    if (outputs.empty())
        outputs.resize(1);
    // An empty output receives a view of the constant's memory; an allocated one is resized and
    // filled by a copy.
    if (!outputs[0]) {
        outputs[0] = get_tensor_view();
    } else {
        qx::prepare_output(outputs[0], m_element_type, m_shape);
        get_tensor_view().copy_to(outputs[0]);
    }
    return true;
}

bool Constant::evaluate_lower(TensorVector& output_values) const {
    output_values.resize(1);
    output_values[0] = get_tensor_view();
    return true;
}

// A constant is its own lower and upper bound; both are views of the same data.
bool Constant::evaluate_upper(TensorVector& output_values) const {
    return evaluate_lower(output_values);
}

// Registers the constant in opset 1.
QX_REGISTER_OPERATION(Constant, 1);

}  // namespace v0
}  // namespace op
}  // namespace qx
