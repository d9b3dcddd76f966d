/*
 * Holds helpers shared by shape and data-movement operations. They read integer inputs known
 * during validation as int64, either exactly from a constant or element by element from value
 * bounds. They check the element type and rank of index-like inputs, normalise signed axes, and
 * compute Python-style slice ranges and the length interval of a sliced dimension. They also
 * derive a node's bounds and value symbols by running the node's own evaluate on substitute
 * inputs; this needs every non-data input to have equal lower and upper values.
 */
#include "shape_ops_util.hpp"

#include <algorithm>
#include <limits>
#include <sstream>

#include "quorvix/core/axes.hpp"
#include "quorvix/core/bound_evaluate.hpp"
#include "quorvix/base/element_convert.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/reference/data_movement.hpp"

namespace qx::op::shape_ops {
namespace {

// The exact value of input `index` when its bounds pin it down.
Tensor known_value(const Node* node, size_t index) {
    const auto& tensor = node->get_input_tensor(index);
    if (!tensor.has_lower_value() || !tensor.has_upper_value())
        return {};
    const Tensor& lower = tensor.get_lower_value();
    // Equal bounds mean the input is fully known. Otherwise the empty tensor makes evaluate_bound
    // and evaluate_symbols return false.
    return qx::util::tensors_equal(lower, tensor.get_upper_value()) ? lower : Tensor{};
}

}  // namespace

std::string to_text(const std::vector<int64_t>& values) {
    std::ostringstream text;
    text << "[";
    for (size_t i = 0; i < values.size(); ++i)
        text << (i ? "," : "") << values[i];
    text << "]";
    return text.str();
}

std::vector<int64_t> values_i64(const Tensor& given) {
    const Tensor tensor = reference::dense(given);
    return element::cast_elements<int64_t>(tensor.data(), tensor.get_element_type(), tensor.get_size());
}

std::optional<std::vector<int64_t>> constant_input(const Node* node, size_t index) {
    const auto constant = qx::util::get_constant_from_source(node->input_value(index));
    // A non-integral constant, such as a float one, gives nothing rather than truncated values.
    if (!constant || !constant->get_element_type().is_integral())
        return std::nullopt;
    return constant->cast_vector<int64_t>();
}

std::optional<std::vector<BoundedValue>> bounded_values(const Node* node, size_t index) {
    const Output<Node> value = node->input_value(index);
    const element::Type& type = value.get_element_type();
    if (!type.is_integral_number())
        return std::nullopt;
    const auto [lower, upper] = qx::util::evaluate_both_bounds(value);
    // Only scalar or 1-D bounds are accepted, because each element becomes one BoundedValue.
    if (!lower || !upper || lower.get_shape().size() > 1)
        return std::nullopt;
    const auto lows = values_i64(lower), highs = values_i64(upper);
    // The largest value of the type stands for "unbounded".
    const size_t bits = type.bitwidth();
    // Examples: signed i32 gives (1<<31)-1 = 2147483647, u8 gives (1<<8)-1 = 255, and any 64-bit
    // type gives the int64 maximum. The 63-bit unsigned case also takes the int64 maximum, because
    // shifting by 63 would overflow.
    const int64_t unbounded = bits >= 64 || (bits == 63 && !type.is_signed())
                                  ? std::numeric_limits<int64_t>::max()
                                  : (int64_t{1} << (type.is_signed() ? bits - 1 : bits)) - 1;
    const TensorSymbol& symbols = value.get_tensor().get_value_symbol();
    std::vector<BoundedValue> values;
    for (size_t i = 0; i < lows.size(); ++i) {
        // The dimension clamps a negative lower bound to 0, but `value` and `exact` below still
        // use the raw bound.
        const int64_t low = std::max<int64_t>(lows[i], 0);
        // -1 marks an open upper end for the Dimension constructed below.
        const int64_t high = highs[i] < 0 || highs[i] >= unbounded ? -1 : highs[i];
        // An inverted interval becomes fully dynamic. For example, a lower bound of 5 with an
        // upper bound of 3 gives a dynamic dimension.
        Dimension dim = high != -1 && low > high ? Dimension::dynamic() : Dimension(low, high);
        if (i < symbols.size() && symbols[i])
            dim.set_symbol(symbols[i]);
        // `exact` compares the raw bounds, so a value whose bounds are -2 and -2 is exact even
        // though its dimension reads as [0, ?).
        values.push_back({lows[i] == highs[i], lows[i], dim});
    }
    return values;
}

int64_t normalize_axis(const Node* node, int64_t axis, int64_t rank) {
    // The accepted range is [-rank, rank-1], as the message states. Anything else fails validation
    // instead of returning.
    NODE_VALIDATION_CHECK(node, qx::util::axis_in_range(axis, rank), "Axis ", axis,
                          " is out of the tensor rank range [", -rank, ", ", rank - 1, "].");
    return qx::util::normalize(axis, rank);
}

std::vector<int64_t> normalize_axes(const Node* node, const std::vector<int64_t>& axes, int64_t rank) {
    std::vector<int64_t> out;
    out.reserve(axes.size());
    for (int64_t axis : axes)
        out.push_back(normalize_axis(node, axis, rank));
    return out;
}

void check_integer_list(const Node* node, size_t index, const char* what, bool allow_scalar) {
    const element::Type& type = node->get_input_element_type(index);
    // A dynamic element type passes this check.
    NODE_VALIDATION_CHECK(node, type.is_dynamic() || type.is_integral_number(), "Input '", what,
                          "' must have an integer element type; it has ", type, ".");
    const Dimension rank = node->get_input_partial_shape(index).rank();
    // Compatibility lets a dynamic rank pass. `allow_scalar` adds rank 0 to rank 1.
    NODE_VALIDATION_CHECK(node, rank.compatible(1) || (allow_scalar && rank.compatible(0)), "Input '", what,
                          "' must be ", allow_scalar ? "a scalar or " : "", "a 1-D tensor; its rank is ", rank, ".");
}

void check_integer_scalar(const Node* node, size_t index, const char* what) {
    const element::Type& type = node->get_input_element_type(index);
    NODE_VALIDATION_CHECK(node, type.is_dynamic() || type.is_integral_number(), "Input '", what,
                          "' must have an integer element type; it has ", type, ".");
    const PartialShape& shape = node->get_input_partial_shape(index);
    // Compatibility with the empty shape admits a true scalar and also any shape that is still
    // dynamic.
    NODE_VALIDATION_CHECK(node, shape.compatible(PartialShape{}), "Input '", what, "' must be a scalar; its shape is ",
                          shape, ".");
}

SliceRange slice_range(int64_t length, int64_t start, int64_t stop, int64_t step) {
    auto clamp = [&](int64_t v, int64_t low, int64_t high) {
        // A negative index counts from the end. An index below -length maps to -1 before clamping,
        // so for a negative step it reads as "before element 0".
        if (v < 0)
            v = v < -length ? -1 : v + length;
        return std::clamp(v, low, high);
    };
    if (step > 0) {
        const int64_t first = clamp(start, 0, length), last = clamp(stop, 0, length);
        // Ceiling division. For example, length 5, start -2, stop 10 and step 2 give first = 3,
        // last = 5, and (5-3+2-1)/2 = 1 element.
        return {first, last > first ? (last - first + step - 1) / step : 0};
    }
    // With a negative step, -1 is a valid clamped position meaning "past the front". For example,
    // length 5, start -1, stop -6 and step -1 give first = 4 and last = -1.
    const int64_t first = clamp(start, -1, length - 1), last = clamp(stop, -1, length - 1);
    // Ceiling division by -step. Continuing the example, (4+1+1-1)/1 = 5 elements, which is the
    // whole axis reversed.
    return {first, first > last ? (first - last - step - 1) / -step : 0};
}

Dimension slice_dimension(const Dimension& dim, int64_t start, int64_t stop, int64_t step) {
    auto length_at = [&](int64_t d) { return slice_range(d, start, stop, step).length; };
    if (dim.is_static()) {
        Dimension out(length_at(dim.get_length()));
        // The symbol carries over only when the length is unchanged, that is, when the slice takes
        // the whole axis.
        if (out == dim)
            out.set_symbol(dim.get_symbol());
        return out;
    }
    // The length is piecewise linear in the axis length, with corners where start or stop
    // meet the clamping; its extremes lie at those corners or at the ends of the interval.
    // Values beyond `far` stand for "the end of any axis".
    constexpr int64_t far = int64_t{1} << 40;
    const int64_t low = dim.get_min_length();
    const bool bounded = dim.get_interval().has_upper_bound();
    int64_t high = bounded ? dim.get_interval().get_max_val() : low;
    std::vector<int64_t> corners{low};
    // Start or stop values beyond ±far add no corners; they clamp to an end of the axis and so add
    // no corner in that range.
    for (int64_t v : {start, stop}) {
        if (v > -far && v < far)
            for (int64_t c : {v - 1, v, v + 1, -v - 1, -v, -v + 1})
                corners.push_back(c);
    }
    // For an unbounded dimension, the sampled range extends 2 past every corner so that all
    // corners fall inside it.
    if (!bounded) {
        for (int64_t c : corners)
            high = std::max(high, c + 2);
    }
    corners.push_back(high);
    int64_t min_length = length_at(low), max_length = min_length;
    for (int64_t c : corners) {
        // Corners outside [low, high] are skipped, and that includes the negative mirrors.
        if (c < low || c > high)
            continue;
        min_length = std::min(min_length, length_at(c));
        max_length = std::max(max_length, length_at(c));
    }
    // Past every corner the length stays constant or keeps growing with the axis.
    const bool grows = !bounded && length_at(high + 1) > length_at(high);
    return Dimension(min_length, grows ? -1 : max_length);
}

bool evaluate_bound(const Node* node, TensorVector& outputs, bool upper, const std::vector<size_t>& data_inputs) {
    TensorVector inputs;
    for (size_t i = 0; i < node->get_input_size(); ++i) {
        const auto& tensor = node->get_input_tensor(i);
        Tensor value;
        // Data inputs take the requested bound, and every other input must be known exactly. Any
        // missing value makes the whole call return false.
        if (std::find(data_inputs.begin(), data_inputs.end(), i) != data_inputs.end())
            value = upper ? (tensor.has_upper_value() ? tensor.get_upper_value() : Tensor{})
                          : (tensor.has_lower_value() ? tensor.get_lower_value() : Tensor{});
        else
            value = known_value(node, i);
        if (!value)
            return false;
        inputs.push_back(value);
    }
    outputs.resize(node->get_output_size());
    // The bounds are whatever the node's own evaluate produces from these substitute inputs.
    return node->evaluate(outputs, inputs);
}

bool evaluate_symbols(const Node* node, TensorSymbolVector& symbols, const std::vector<size_t>& data_inputs) {
    // Number the symbols of the data inputs 1..n (0 for none), move the numbers with the node's
    // own evaluate, and read the symbols back. Values without symbols (weights) cost nothing.
    const bool none = std::all_of(data_inputs.begin(), data_inputs.end(), [&](size_t i) {
        return node->get_input_tensor(i).get_value_symbol().empty();
    });
    // Returns false early when no data input carries symbols, which skips building any tensors.
    if (none)
        return false;
    TensorSymbol table;
    bool any = false;
    TensorVector inputs;
    for (size_t i = 0; i < node->get_input_size(); ++i) {
        Tensor value;
        if (std::find(data_inputs.begin(), data_inputs.end(), i) != data_inputs.end()) {
            const PartialShape& shape = node->get_input_partial_shape(i);
            // Building the numbered tensor needs a static shape.
            if (!shape.is_static())
                return false;
            const TensorSymbol& in = node->get_input_tensor(i).get_value_symbol();
            value = Tensor(element::i64, shape.get_shape());
            for (size_t k = 0; k < value.get_size(); ++k) {
                const bool known = k < in.size() && in[k];
                any = any || known;
                table.push_back(known ? in[k] : nullptr);
                // Each element gets its position in `table` plus one, and elements without a
                // symbol get 0. For example, symbols [A, null, B] give table [A, null, B] and
                // values [1, 0, 3].
                value.data<int64_t>()[k] = known ? static_cast<int64_t>(table.size()) : 0;
            }
        } else {
            value = known_value(node, i);
        }
        if (!value)
            return false;
        inputs.push_back(value);
    }
    TensorVector outputs(node->get_output_size());
    // `any` is false when every element lacked a symbol. Then there is nothing to move, and the
    // call returns false.
    if (!any || !node->evaluate(outputs, inputs))
        return false;
    symbols.assign(outputs.size(), {});
    for (size_t o = 0; o < outputs.size(); ++o)
        for (int64_t n : values_i64(outputs[o]))
            symbols[o].push_back(n > 0 && static_cast<size_t>(n) <= table.size() ? table[n - 1] : nullptr);
    return true;
}

}  // namespace qx::op::shape_ops
