#pragma once
// qx::descriptor::Tensor: what the graph knows about the value an output produces.
//
// Every output port of a node refers to one descriptor through a shared pointer. Usually each
// output has its own; a Result's output refers to the descriptor of the output it consumes, so
// the names of a model output are the names of the value that feeds it.
//
// A descriptor holds:
//   - the element type and partial shape (set by the node's validate_and_infer_types);
//   - tensor names: an ordered set, so get_any_name() is the first name in lexicographical order;
//   - runtime information of the value;
//   - value bounds (lower/upper tensors) and value symbols, filled by bound evaluation and
//     cleared by invalidate_values().
// Descriptors are not synchronised: read them from several threads, edit them from one.

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "quorvix/base/any.hpp"
#include "quorvix/base/element_type.hpp"
#include "quorvix/base/partial_shape.hpp"
#include "quorvix/base/shape.hpp"

namespace qx {

class Model;
class Symbol;
// The runtime tensor (quorvix/base/tensor.hpp); only declared here.
class Tensor;

// One symbol per element of a (small, shape-like) value; empty entries are unknown.
using TensorSymbol = std::vector<std::shared_ptr<Symbol>>;
using TensorSymbolVector = std::vector<TensorSymbol>;
using TensorNames = std::set<std::string>;

namespace descriptor {

class Tensor {
public:
    Tensor(const element::Type& element_type,
           const PartialShape& partial_shape,
           const TensorNames& names = {});
    Tensor(const Tensor&) = delete;
    Tensor& operator=(const Tensor&) = delete;
    ~Tensor();

    const TensorNames& get_names() const { return m_names; }
    void set_names(const TensorNames& names) { m_names = names; }
    void add_names(const TensorNames& names) { m_names.insert(names.begin(), names.end()); }
    // The first name in lexicographical order; qx::Exception when there is none.
    const std::string& get_any_name() const;

    const element::Type& get_element_type() const { return m_element_type; }
    const PartialShape& get_partial_shape() const { return m_partial_shape; }
    // The static shape; qx::Exception when the partial shape is dynamic.
    const Shape& get_shape() const;
    // Bytes the value occupies (packed for sub-byte types); qx::Exception for a dynamic shape.
    size_t size() const;

    void set_tensor_type(const element::Type& element_type, const PartialShape& partial_shape);
    void set_element_type(const element::Type& element_type);
    void set_partial_shape(const PartialShape& partial_shape);

    AnyMap& get_rt_info() { return m_rt_info; }
    const AnyMap& get_rt_info() const { return m_rt_info; }

    // Value bounds. The accessors are templates so that this header needs only a declaration
    // of qx::Tensor; call them as get_lower_value() with quorvix/base/tensor.hpp included.
    // An unknown bound reads as an empty tensor.
    template <class T = qx::Tensor>
    const T& get_lower_value() const {
        return value_or_empty<T>(m_lower_value);
    }
    template <class T = qx::Tensor>
    const T& get_upper_value() const {
        return value_or_empty<T>(m_upper_value);
    }
    template <class T = qx::Tensor>
    void set_lower_value(const T& value) {
        m_lower_value = make_value<T>(value);
    }
    template <class T = qx::Tensor>
    void set_upper_value(const T& value) {
        m_upper_value = make_value<T>(value);
    }
    bool has_lower_value() const { return m_lower_value != nullptr; }
    bool has_upper_value() const { return m_upper_value != nullptr; }

    const TensorSymbol& get_value_symbol() const { return m_value_symbol; }
    // An all-empty list counts as no symbols at all.
    void set_value_symbol(const TensorSymbol& value_symbol);

    // Forgets bounds and value symbols (after the producer or its inputs changed).
    void invalidate_values();

private:
    // Model::reshape saves and restores whole descriptors.
    friend class qx::Model;

    template <class T>
    static const T& value_or_empty(const std::shared_ptr<qx::Tensor>& value) {
        static_assert(std::is_same_v<T, qx::Tensor>, "bounds are runtime tensors");
        static const T empty{};
        return value ? *value : empty;
    }
    template <class T>
    static std::shared_ptr<qx::Tensor> make_value(const T& value) {
        static_assert(std::is_same_v<T, qx::Tensor>, "bounds are runtime tensors");
        return std::make_shared<T>(value);
    }

    element::Type m_element_type;
    PartialShape m_partial_shape;
    // Kept in step with m_partial_shape while it is static, so get_shape can hand out a
    // reference.
    Shape m_shape;
    TensorNames m_names;
    AnyMap m_rt_info;
    std::shared_ptr<qx::Tensor> m_lower_value;
    std::shared_ptr<qx::Tensor> m_upper_value;
    TensorSymbol m_value_symbol;
};

// Free forms of the setters, for callers that edit a descriptor they were handed.
void set_element_type(Tensor& tensor, const element::Type& element_type);
void set_tensor_type(Tensor& tensor, const element::Type& element_type, const PartialShape& partial_shape);

// "Tensor(names[a, b] f32[1,?])"
std::ostream& operator<<(std::ostream& s, const Tensor& tensor);

}  // namespace descriptor
}  // namespace qx
