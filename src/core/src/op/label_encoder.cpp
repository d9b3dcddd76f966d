// LabelEncoder: the position of each element's key is found first (a sorted copy of the keys,
// searched), then the values are gathered by position, the default standing for "no key".
#include "quorvix/op/label_encoder.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "quorvix/base/element_dispatch.hpp"
#include "quorvix/reference/binary_elementwise.hpp"
#include "quorvix/op/util/elementwise_args.hpp"

namespace qx::op::internal {
namespace {

using label_types = element::type_list<element::Type_t::string, element::Type_t::i16, element::Type_t::i32,
                                       element::Type_t::i64, element::Type_t::f32, element::Type_t::f64>;

// A strict order in which NaN is one value, above every other.
template <class T>
bool key_less(const T& a, const T& b) {
    // For floating-point keys, any comparison involving NaN is decided here. A value is less than
    // NaN only when it is not NaN itself, so key_less(1.0, NaN) is true and key_less(NaN, NaN) is
    // false. This keeps the order strict, which sort and lower_bound need, and places every NaN
    // key in one run at the end.
    if constexpr (std::is_floating_point_v<T>) {
        if (std::isnan(a) || std::isnan(b))
            return !std::isnan(a) && std::isnan(b);
    }
    // Strings, integers and NaN-free floats use their own operator<.
    return a < b;
}

// Per element of x, the position of its key in keys, or -1.
template <class T>
std::vector<int64_t> key_positions(const Tensor& x, const Tensor& keys) {
    const T* key = keys.data<const T>();
    // order holds key indices sorted by key value, so the keys tensor itself is never reordered;
    // for keys {5, 2, 5} it becomes {1, 0, 2}.
    std::vector<size_t> order(keys.get_size());
    std::iota(order.begin(), order.end(), size_t{0});
    // The stable sort keeps equal keys in index order, so lower_bound lands on the lowest index of
    // a duplicated key: with keys {5, 2, 5}, an input of 5 gets position 0, not 2.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return key_less(key[a], key[b]); });
    const T* data = x.data<const T>();
    // Every position starts at -1, which is also the result for all elements when keys is empty.
    std::vector<int64_t> positions(x.get_size(), -1);
    for (size_t i = 0; i < positions.size(); ++i) {
        const auto it = std::lower_bound(order.begin(), order.end(), data[i],
                                         [&](size_t k, const T& value) { return key_less(key[k], value); });
        // lower_bound already ensures the found key is not below data[i], so not being above it
        // means equal. An input of 3 against {5, 2, 5} stops at key 5 and stays -1.
        if (it != order.end() && !key_less(data[i], key[*it]))
            positions[i] = static_cast<int64_t>(*it);
    }
    return positions;
}

}  // namespace

LabelEncoder::LabelEncoder(const Output<Node>& x,
                           const Output<Node>& keys,
                           const Output<Node>& values,
                           const Output<Node>& fallback)
    : Op({x, keys, values, fallback}) {
    constructor_validate_and_infer_types();
}
LabelEncoder::~LabelEncoder() = default;

void LabelEncoder::validate_and_infer_types() {
    const auto& x_type = get_input_element_type(0);
    const auto& key_type = get_input_element_type(1);
    const auto& value_type = get_input_element_type(2);
    // compatible lets a dynamic type pass these checks; concrete types are compared again in
    // evaluate.
    NODE_VALIDATION_CHECK(this, x_type.compatible(key_type), "The keys (", key_type,
                          ") must have the element type of the input (", x_type, ").");
    NODE_VALIDATION_CHECK(this, value_type.compatible(get_input_element_type(3)),
                          "The default must have the element type of the values (", value_type, ").");
    for (const auto& type : {x_type, key_type, value_type})
        NODE_VALIDATION_CHECK(this, type.is_dynamic() || reference::contains(label_types{}, type),
                              "The element type ", type, " is not supported.");
    const auto& keys = get_input_partial_shape(1);
    const auto& values = get_input_partial_shape(2);
    NODE_VALIDATION_CHECK(this, keys.rank().compatible(1) && values.rank().compatible(1),
                          "The keys and the values must be 1-D. Got: ", keys, " and ", values, ".");
    // The counts are compared only when both ranks are known.
    NODE_VALIDATION_CHECK(this, keys.rank().is_dynamic() || values.rank().is_dynamic() || keys[0].compatible(values[0]),
                          "There must be as many values as keys. Got: ", values, " and ", keys, ".");
    NODE_VALIDATION_CHECK(this, get_input_partial_shape(3).compatible(PartialShape{}),
                          "The default must be a scalar. Got: ", get_input_partial_shape(3), ".");
    // The output takes the element type of the values and the shape of x, one value per element of
    // x.
    set_output_type(0, value_type, get_input_partial_shape(0));
}
bool LabelEncoder::visit_attributes(AttributeVisitor&) {
    return true;
}
std::shared_ptr<Node> LabelEncoder::clone_with_new_inputs(const OutputVector& inputs) const {
    util::check_new_inputs_count(this, inputs.size(), 4);
    return std::make_shared<LabelEncoder>(inputs[0], inputs[1], inputs[2], inputs[3]);
}
bool LabelEncoder::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    // Returns false before touching outputs when the input count, the paired element types, the
    // key and value counts or the one-element default do not hold.
    if (inputs.size() != 4 || inputs[0].get_element_type() != inputs[1].get_element_type() ||
        inputs[2].get_element_type() != inputs[3].get_element_type() ||
        inputs[1].get_size() != inputs[2].get_size() || inputs[3].get_size() != 1)
        return false;
    const Tensor x = reference::dense(inputs[0]), keys = reference::dense(inputs[1]);
    std::vector<int64_t> positions;
    if (!dispatch_element_type(label_types{}, x.get_element_type(),
                               [&]<class T>() { positions = key_positions<T>(x, keys); }))
        return false;
    const Tensor values = reference::dense(inputs[2]);
    return dispatch_element_type(label_types{}, values.get_element_type(), [&]<class T>() {
        const T* value = values.data<const T>();
        // The default is read as the first element of the fourth input, which holds exactly one.
        const T& fallback = inputs[3].data<const T>()[0];
        T* out = reference::prepare_output(outputs, 0, values.get_element_type(), x.get_shape()).template data<T>();
        // A position of -1 selects the default; any other position indexes values, which has as
        // many entries as keys.
        for (size_t i = 0; i < positions.size(); ++i)
            out[i] = positions[i] < 0 ? fallback : value[positions[i]];
    });
}

}  // namespace qx::op::internal
