#pragma once
// qx::op::v0::Constant: a fixed tensor of values in a graph (weights, shapes, indices).
//
// Storage. The values live in one buffer, held as std::shared_ptr<AlignedBuffer>:
//   - owned: allocated by the constant (string constants own their std::string objects);
//   - shared: a buffer made by the caller over memory owned elsewhere (SharedBuffer<T> keeps the
//     owner alive), or the memory of a runtime tensor (Constant(const Tensor&)).
// Copies of a constant (the copy constructor, clone_with_new_inputs, the new-shape
// constructor, get_tensor_view and evaluate) share the buffer, so the memory lives as long as
// any of them. Element types of 8 bits or more are dense row-major; the packed types
// (u1, u2, u3, u4, u6, i4, nf4, f4e2m1) follow type/packed.hpp and occupy get_byte_size() =
// ceil(bits * count / 8) bytes. A constant's values never change through the graph API, but
// shared memory may be written by its owner (and the bindings' buffer is writable).
//
// Literals. Constant(type, shape, values) converts the values to the element type with the
// rules of element_convert.hpp (saturating integers, rounding reals). One value fills every
// element; otherwise the count must equal the shape's element count (NodeValidationFailure).
// Value types: bool, char (a character code, 0..255), signed/unsigned char, short, int, long,
// long long and their unsigned forms, float, double, float16, bfloat16, the f8 classes,
// nfloat4, float4_e2m1, and std::string (string constants only).
//
// Attributes: "element_type", "shape", then "value": the raw bytes through
// AttributeAdapter<std::shared_ptr<AlignedBuffer>> (a ValueAccessor<void*> whose memory a reader
// may fill, or replace with a buffer of its own through set()), or for string constants the
// strings as a std::vector<std::string>. Visiting a new element type or shape reallocates the
// storage (zeroed) and revalidates.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "quorvix/base/aligned_buffer.hpp"
#include "quorvix/core/attribute_adapter.hpp"
#include "quorvix/base/element_dispatch.hpp"
#include "quorvix/base/strides.hpp"
#include "quorvix/op/op.hpp"
#include "quorvix/base/tensor.hpp"

namespace qx {

namespace op::v0::detail {

// The element type whose storage is exactly T (for literals and cast_vector).
template <class T>
constexpr element::Type value_element_type() {
    using element::Type_t;
    if constexpr (std::is_same_v<T, char> || std::is_same_v<T, unsigned char>)
        return Type_t::u8;
    else if constexpr (std::is_same_v<T, signed char>)
        return Type_t::i8;
    else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
        constexpr bool s = std::is_signed_v<T>;
        if constexpr (sizeof(T) == 1)
            return s ? Type_t::i8 : Type_t::u8;
        else if constexpr (sizeof(T) == 2)
            return s ? Type_t::i16 : Type_t::u16;
        else if constexpr (sizeof(T) == 4)
            return s ? Type_t::i32 : Type_t::u32;
        else
            return s ? Type_t::i64 : Type_t::u64;
    } else if constexpr (std::is_same_v<T, float>)
        return Type_t::f32;
    else if constexpr (std::is_same_v<T, double>)
        return Type_t::f64;
    else if constexpr (std::is_same_v<T, float16>)
        return Type_t::f16;
    else if constexpr (std::is_same_v<T, bfloat16>)
        return Type_t::bf16;
    else if constexpr (std::is_same_v<T, float8_e4m3>)
        return Type_t::f8e4m3;
    else if constexpr (std::is_same_v<T, float8_e5m2>)
        return Type_t::f8e5m2;
    else if constexpr (std::is_same_v<T, float8_e8m0>)
        return Type_t::f8e8m0;
    else
        static_assert(sizeof(T) == 0, "no element type stores this value type");
}

}  // namespace op::v0::detail

namespace op::v0 {

class Constant : public Op {
public:
    QX_OP("Constant", "opset1");

    // Element type dynamic, shape [], no storage (a reader fills it through visit_attributes).
    Constant() = default;
    // Uses the tensor's memory and keeps it alive; a tensor that is not dense is copied.
    explicit Constant(const Tensor& tensor);
    // Copies get_byte_size() bytes from `data` (for string: shape_size std::string objects);
    // the unused high bits of a packed type's last byte are cleared.
    Constant(const element::Type& type, const Shape& shape, const void* data);
    // Uses `data`, which must hold at least get_byte_size() bytes (not for string).
    Constant(const element::Type& type, const Shape& shape, const std::shared_ptr<AlignedBuffer>& data);
    // Zero-filled storage (empty strings).
    Constant(const element::Type& type, const Shape& shape);
    // Literals, see the header comment.
    template <class T>
    Constant(const element::Type& type, const Shape& shape, const std::vector<T>& values);
    template <class T>
    Constant(const element::Type& type, const Shape& shape, std::initializer_list<T> values)
        : Constant(type, shape, std::vector<T>(values)) {}
    // One number for every element (also keeps a literal 0 from passing for a null pointer).
    template <class T>
        requires std::is_arithmetic_v<T>
    Constant(const element::Type& type, const Shape& shape, T value)
        : Constant(type, shape, std::vector<T>{value}) {}
    // The data of `other` (shared) under a shape with the same element count.
    Constant(const Constant& other, const Shape& new_shape);
    // A new node sharing the data of `other` (names and runtime information are not copied).
    Constant(const Constant& other);
    Constant& operator=(const Constant&) = delete;
    ~Constant() override;

    template <class T>
    static std::shared_ptr<Constant> create(const element::Type& type,
                                            const Shape& shape,
                                            const std::vector<T>& values) {
        return std::make_shared<Constant>(type, shape, values);
    }
    template <class T>
    static std::shared_ptr<Constant> create(const element::Type& type,
                                            const Shape& shape,
                                            std::initializer_list<T> values) {
        return std::make_shared<Constant>(type, shape, std::vector<T>(values));
    }

    bool visit_attributes(AttributeVisitor& visitor) override;
    void validate_and_infer_types() override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool has_evaluate() const override;
    // An empty output receives a view of the data; a given one a copy.
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    // Both bounds are the values.
    bool evaluate_lower(TensorVector& output_values) const override;
    bool evaluate_upper(TensorVector& output_values) const override;

    // --- reading -------------------------------------------------------------------------------
    const element::Type& get_element_type() const { return m_element_type; }
    const Shape& get_shape() const { return m_shape; }
    // Bytes of the values (packed for sub-byte types).
    size_t get_byte_size() const;
    // Byte strides of the dense row-major layout; empty for the packed types, which have none.
    const Strides& get_strides() const { return m_byte_strides; }
    // A host tensor over the data that shares the buffer's ownership (it never dangles).
    Tensor get_tensor_view() const;
    const std::shared_ptr<AlignedBuffer>& get_buffer() const { return m_data; }

    const void* get_data_ptr() const { return m_data ? m_data->get_ptr() : nullptr; }
    // The data as T; refuses ("Buffer over-read") a T wider than the element, which would read
    // past the end of the buffer.
    template <class T>
    const T* get_data_ptr() const {
        QX_ASSERT(sizeof(T) <= m_element_type.size() || shape_size(m_shape) <= 0, "Buffer over-read");
        return static_cast<const T*>(get_data_ptr());
    }
    // The data as the storage type of ET, which must be the element type.
    template <element::Type_t ET>
    const element::fundamental_type_for<ET>* get_data_ptr() const {
        QX_ASSERT(m_element_type == ET, "get_data_ptr<", element::Type(ET), "> of a ", m_element_type,
                  " constant");
        return static_cast<const element::fundamental_type_for<ET>*>(get_data_ptr());
    }

    // `num_elements` values (all when negative; at most all) converted to T with the rules of
    // element_convert.hpp: bool, char (a truth byte, 0 or 1), the fixed-width integers, float,
    // double, float16, bfloat16, or std::string (get_value_strings).
    template <class T>
    std::vector<T> cast_vector(int64_t num_elements = -1) const;
    // The element count cast_vector(num_elements) reads.
    size_t get_num_elements_to_cast(int64_t num_elements) const;

    // The strings of a string constant; for other types each value as text ("1", "0.5", "-inf").
    std::vector<std::string> get_value_strings() const;

private:
    // Allocates storage for the shape, zeroed when asked (string elements are always empty).
    Constant(bool memset_allocation, const element::Type& type, const Shape& shape);

    void allocate(bool memset_allocation);
    void update_strides();
    void* get_data_ptr_nc() { return m_data ? m_data->get_ptr() : nullptr; }
    // The literal count check of the typed constructors.
    void check_literal_count(size_t values_size) const;
    // Converts `count` values (1: fills every element) of `values_type` into the storage.
    void write_values(const void* values, element::Type values_type, size_t count);
    void write_strings(const std::string* values, size_t count);
    void cast_into(void* dst, element::Type dst_type, size_t count) const;

    element::Type m_element_type;
    Shape m_shape;
    Strides m_byte_strides;
    std::shared_ptr<AlignedBuffer> m_data;
};

template <class T>
Constant::Constant(const element::Type& type, const Shape& shape, const std::vector<T>& values)
    : Constant(false, type, shape) {
    check_literal_count(values.size());
    if constexpr (std::is_same_v<T, std::string>) {
        write_strings(values.data(), values.size());
    } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, nfloat4> ||
                         std::is_same_v<T, float4_e2m1>) {
        // No contiguous storage (vector<bool>) or no unpacked element type: go through float.
        std::vector<float> converted(values.begin(), values.end());
        write_values(converted.data(), element::f32, converted.size());
    } else {
        write_values(values.data(), detail::value_element_type<T>(), values.size());
    }
    constructor_validate_and_infer_types();
}

template <class T>
std::vector<T> Constant::cast_vector(int64_t num_elements) const {
    if constexpr (std::is_same_v<T, std::string>) {
        auto strings = get_value_strings();
        strings.resize(get_num_elements_to_cast(num_elements));
        return strings;
    } else if constexpr (std::is_same_v<T, bool>) {
        const auto bytes = cast_vector<char>(num_elements);
        return std::vector<bool>(bytes.begin(), bytes.end());
    } else {
        const size_t count = get_num_elements_to_cast(num_elements);
        std::vector<T> result(count);
        const element::Type type =
            std::is_same_v<T, char> ? element::boolean : detail::value_element_type<T>();
        cast_into(result.data(), type, count);
        return result;
    }
}

}  // namespace op::v0

namespace op::util {
// Whether the node is a Constant.
bool is_constant(const Node* node);
inline bool is_constant(const std::shared_ptr<Node>& node) {
    return is_constant(node.get());
}
// The constant read as one float: true when it holds at least one element and all of them are
// equal (NaN equals NaN here), `value` then set. False, `value` untouched, for strings and, with
// `check_value_range`, for a finite value beyond the range of float (without it, that value
// reads as an infinity of its sign).
bool get_single_value(const std::shared_ptr<v0::Constant>& constant, float& value, bool check_value_range = true);
}  // namespace op::util

// The raw bytes of a constant, for visitors that read or write weights. set() replaces the
// buffer (e.g. by one over a mapped weights file); Constant checks its size afterwards.
template <>
class AttributeAdapter<std::shared_ptr<AlignedBuffer>> : public ValueAccessor<void*> {
public:
    QX_RTTI("AttributeAdapter<std::shared_ptr<AlignedBuffer>>");
    explicit AttributeAdapter(std::shared_ptr<AlignedBuffer>& value) : m_ref(value) {}

    void* get_ptr() override { return m_ref ? m_ref->get_ptr() : nullptr; }
    size_t size() override { return m_ref ? m_ref->size() : 0; }
    const std::shared_ptr<AlignedBuffer>& get() const { return m_ref; }
    void set(const std::shared_ptr<AlignedBuffer>& buffer) { m_ref = buffer; }

private:
    std::shared_ptr<AlignedBuffer>& m_ref;
};

}  // namespace qx
