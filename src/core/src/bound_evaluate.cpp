/*
 * Computes lower and upper value bounds, plus value symbols, for a node's outputs by walking the
 * graph above it without recursion. It then derives partial shapes, constants and equality checks
 * from those bounds. BoundEvaluator::run handles inputs before their consumers. Leaves are
 * finished directly. Other nodes first try their own bound evaluators, and only when that fails
 * have their inputs computed and try again with folding as a fallback. Bounds live on the output
 * tensor descriptors, which every walk shares, so each walk clears stale values before use and
 * releases intermediates afterwards. Each public helper runs a fresh walk.
 */
#include "quorvix/core/bound_evaluate.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "quorvix/base/element_convert.hpp"
#include "quorvix/core/evaluate.hpp"
#include "quorvix/base/except.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/parameter.hpp"
#include "quorvix/op/result.hpp"
#include "quorvix/op/sink.hpp"
#include "quorvix/op/util/variable.hpp"

namespace qx::util {

namespace {

// True only when the first count tensors exist and all are set. A vector shorter than count is
// incomplete.
bool complete(const TensorVector& values, size_t count) {
    return values.size() >= count &&
           std::all_of(values.begin(), values.begin() + count, [](const Tensor& t) { return bool(t); });
}

// Evaluates the node over one bound of each input (lower, upper, or the value when both are
// equal); false when a bound is unknown or the node cannot be evaluated.
bool evaluate_over_inputs(const Node& node, TensorVector& outputs, bool upper, bool require_equal) {
    TensorVector inputs;
    for (size_t i = 0; i < node.get_input_size(); ++i) {
        const auto& tensor = node.get_input_tensor(i);
        if (!tensor.has_lower_value() || !tensor.has_upper_value())
            return false;
        // For folding, an input whose two bounds differ has no single value, so the node cannot be
        // folded.
        if (require_equal && !tensors_equal(tensor.get_lower_value(), tensor.get_upper_value()))
            return false;
        inputs.push_back(upper ? tensor.get_upper_value() : tensor.get_lower_value());
    }
    outputs = make_output_tensors(node);
    // Both the evaluate call and every output tensor must succeed for the result to count.
    return node.evaluate(outputs, inputs, EvaluationContext{}) && complete(outputs, node.get_output_size());
}

// The node's evaluate over the known values of all its inputs. Bounds are best effort, so a
// node that throws on these values simply has unknown bounds.
bool fold(const Node& node, TensorVector& outputs) {
    // Nodes without inputs, sinks and nodes with a variable extension are never folded. A failed
    // evaluation, including one that throws, just leaves the bounds unknown.
    if (node.get_input_size() == 0 || is_type<op::Sink>(&node) ||
        dynamic_cast<const op::util::VariableExtension*>(&node))
        return false;
    try {
        return evaluate_over_inputs(node, outputs, true, true);
    } catch (const std::exception&) {
        return false;
    }
}

// Walks the inputs of one target node with an explicit stack. A node is marked done once its
// output descriptors hold this walk's bounds or have been invalidated.
class BoundEvaluator {
public:
    void run(Node* target) {
        // Each entry pairs a node with whether its inputs were already pushed. When an expanded
        // node comes back to the top, all its inputs are done and it is computed from them.
        std::vector<std::pair<Node*, bool>> stack{{target, false}};
        while (!stack.empty()) {
            const auto [node, expanded] = stack.back();
            // A node reached along several paths is computed once, and later stack entries for it
            // are dropped.
            if (m_done.count(node)) {
                stack.pop_back();
                continue;
            }
            if (is_leaf(node)) {
                finish_leaf(node);
                stack.pop_back();
                continue;
            }
            if (!expanded) {
                const std::vector<Node*> pending = pending_inputs(node);
                if (!pending.empty()) {
                    // Values stored by an earlier walk may be stale: they must read as unknown.
                    for (Node* input : pending)
                        for (size_t i = 0; i < input->get_output_size(); ++i)
                            input->get_output_tensor(i).invalidate_values();
                    // Before descending, the node's own bound evaluators are tried without
                    // folding. If they succeed, its pending inputs are never walked. Results store
                    // nothing of their own, so they always descend.
                    if (!is_type<op::v0::Result>(node) && store_bounds(node, false)) {
                        finish(node);
                        stack.pop_back();
                        continue;
                    }
                    // The node is marked expanded before its inputs are pushed. Once they finish,
                    // it falls through to the final computation below.
                    stack.back().second = true;
                    for (Node* input : pending)
                        stack.emplace_back(input, false);
                    continue;
                }
            }
            // When folding also fails, the outputs are invalidated so that no bound from an
            // earlier walk survives.
            if (!is_type<op::v0::Result>(node) && !store_bounds(node, true))
                for (size_t i = 0; i < node->get_output_size(); ++i)
                    node->get_output_tensor(i).invalidate_values();
            finish(node);
            stack.pop_back();
        }
        release_intermediates(target);
    }

private:
    static bool is_leaf(const Node* node) {
        return is_type<op::v0::Parameter>(node) || op::util::is_constant(node);
    }

    // Parameters keep the bounds set on them; constants are their own bounds.
    void finish_leaf(Node* node) {
        if (op::util::is_constant(node)) {
            // A constant's tensor view serves as both its lower and upper bound.
            const Tensor value = static_cast<op::v0::Constant*>(node)->get_tensor_view();
            auto& tensor = node->get_output_tensor(0);
            tensor.set_lower_value(value);
            tensor.set_upper_value(value);
        }
        m_done.insert(node);
    }

    // The inputs' nodes not computed yet; leaves are finished on the way.
    std::vector<Node*> pending_inputs(Node* node) {
        std::vector<Node*> pending;
        for (size_t i = 0; i < node->get_input_size(); ++i) {
            Node* input = node->get_input_node_ptr(i);
            // Skips inputs already done and repeats of one producer. For example, a node fed twice
            // by the same node gets that producer pushed only once.
            if (m_done.count(input) || std::find(pending.begin(), pending.end(), input) != pending.end())
                continue;
            if (is_leaf(input))
                finish_leaf(input);
            else
                pending.push_back(input);
        }
        return pending;
    }

    bool store_bounds(Node* node, bool allow_folding) {
        const size_t count = node->get_output_size();
        TensorVector lower = make_output_tensors(*node);
        TensorVector upper = make_output_tensors(*node);
        // evaluate_upper runs only when evaluate_lower succeeded, and both outputs must be
        // complete.
        bool known = node->evaluate_lower(lower) && node->evaluate_upper(upper) && complete(lower, count) &&
                     complete(upper, count);
        // Folding gives one exact value, which becomes both bounds.
        if (!known && allow_folding && fold(*node, lower)) {
            upper = lower;
            known = true;
        }
        if (!known)
            return false;
        for (size_t i = 0; i < count; ++i) {
            auto& tensor = node->get_output_tensor(i);
            tensor.set_lower_value(lower[i]);
            tensor.set_upper_value(upper[i]);
        }
        return true;
    }

    // Bounds stored on the way are never read again (each walk recomputes them), so only the
    // target keeps its own: intermediate values, folded weights among them, would hold memory.
    void release_intermediates(const Node* target) {
        // A Result shows its input's descriptor, which then belongs to the target too.
        std::unordered_set<const descriptor::Tensor*> kept;
        // Target descriptors keep their bounds, since the callers read them right after the walk.
        for (size_t i = 0; i < target->get_output_size(); ++i)
            kept.insert(&target->get_output_tensor(i));
        for (Node* node : m_computed) {
            for (size_t i = 0; i < node->get_output_size(); ++i) {
                auto& tensor = node->get_output_tensor(i);
                if (kept.count(&tensor))
                    continue;
                // invalidate_values also clears symbols. They are saved and restored around it, so
                // only the bound tensors are freed.
                const TensorSymbol symbols = tensor.get_value_symbol();
                tensor.invalidate_values();
                tensor.set_value_symbol(symbols);
            }
        }
    }

    void finish(Node* node) {
        if (!is_type<op::v0::Result>(node)) {
            TensorSymbolVector symbols(node->get_output_size());
            // Symbols are stored only when evaluate_symbol succeeds. Otherwise each output gets an
            // empty symbol, which set_value_symbol stores as cleared.
            const bool known = node->evaluate_symbol(symbols);
            for (size_t i = 0; i < node->get_output_size(); ++i)
                node->get_output_tensor(i).set_value_symbol(known && i < symbols.size() ? symbols[i]
                                                                                        : TensorSymbol{});
        }
        m_done.insert(node);
        m_computed.push_back(node);
    }

    // Every node handled by this walk, leaves included, so none is computed twice.
    std::unordered_set<const Node*> m_done;
    // Nodes other than leaves whose descriptors this walk wrote.
    std::vector<Node*> m_computed;
};

// The largest value of an integer type read as int64 (saturated for u64).
int64_t unbounded_value(const element::Type& type) {
    // u64 saturates at the int64 maximum. For signed types the maximum is 2^(bits-1)-1, such as
    // 2147483647 for i32. For other unsigned types it is 2^bits-1, such as 255 for u8.
    if (type == element::u64 || type == element::i64)
        return std::numeric_limits<int64_t>::max();
    if (type.is_signed())
        return (int64_t(1) << (type.bitwidth() - 1)) - 1;
    return type.bitwidth() >= 63 ? std::numeric_limits<int64_t>::max() : (int64_t(1) << type.bitwidth()) - 1;
}

std::vector<int64_t> as_int64(const Tensor& tensor) {
    Tensor dense = tensor;
    // Types narrower than a byte are passed as they are. Wider tensors that are not contiguous are
    // first copied into a dense tensor.
    if (tensor.get_element_type().bitwidth() >= 8 && !tensor.is_continuous()) {
        dense = Tensor(tensor.get_element_type(), tensor.get_shape());
        tensor.copy_to(dense);
    }
    return element::cast_elements<int64_t>(dense.data(), dense.get_element_type(), dense.get_size());
}

}  // namespace

std::pair<Tensor, Tensor> evaluate_both_bounds(const Output<Node>& output) {
    QX_ASSERT(output.get_node(), "Cannot evaluate the bounds of an empty output");
    BoundEvaluator().run(output.get_node());
    const auto& tensor = output.get_tensor();
    return {tensor.get_lower_value(), tensor.get_upper_value()};
}

Tensor evaluate_lower_bound(const Output<Node>& output) {
    return evaluate_both_bounds(output).first;
}

Tensor evaluate_upper_bound(const Output<Node>& output) {
    return evaluate_both_bounds(output).second;
}

bool evaluate_as_partial_shape(const Output<Node>& output, PartialShape& pshape) {
    const auto [lower, upper] = evaluate_both_bounds(output);
    // Only scalar or 1-D integer bounds can describe a shape. Any other case returns false and
    // leaves pshape unchanged.
    if (!lower || !upper || lower.get_shape().size() > 1 || !lower.get_element_type().is_integral_number() ||
        !upper.get_element_type().is_integral_number())
        return false;
    const std::vector<int64_t> lows = as_int64(lower);
    const std::vector<int64_t> highs = as_int64(upper);
    if (lows.size() != highs.size())
        return false;
    // An upper value at or above the type's maximum counts as unlimited.
    const int64_t unbounded = unbounded_value(upper.get_element_type());
    const TensorSymbol& symbols = output.get_tensor().get_value_symbol();
    std::vector<Dimension> dimensions;
    dimensions.reserve(lows.size());
    for (size_t i = 0; i < lows.size(); ++i) {
        // Within this loop, -1 marks an unlimited upper end. For example, an i32 upper of
        // 2147483647 or a negative upper both give an unbounded dimension.
        const int64_t high = highs[i] < 0 || highs[i] >= unbounded ? -1 : highs[i];
        // Negative lower values are clamped to 0, since a dimension length cannot be negative.
        const int64_t low = std::max<int64_t>(lows[i], 0);
        if (high != -1 && low > high)
            return false;
        Dimension dimension(low, high);
        // A symbol is attached only when one exists at the same position.
        if (i < symbols.size() && symbols[i])
            dimension.set_symbol(symbols[i]);
        dimensions.push_back(std::move(dimension));
    }
    pshape = PartialShape(std::move(dimensions));
    return true;
}

std::shared_ptr<op::v0::Constant> get_constant_from_source(const Output<Node>& output) {
    // A constant output is returned as it is, with no walk.
    if (auto constant = as_type_ptr<op::v0::Constant>(output.get_node_shared_ptr()))
        return constant;
    const auto [lower, upper] = evaluate_both_bounds(output);
    if (!lower || !upper || !tensors_equal(lower, upper))
        return nullptr;
    // A new constant is built only when both bounds exist and are equal.
    return std::make_shared<op::v0::Constant>(upper);
}

bool has_and_set_equal_bounds(const Output<Node>& output) {
    const auto [lower, upper] = evaluate_both_bounds(output);
    return lower && upper && tensors_equal(lower, upper);
}

bool default_lower_bound_evaluator(const Node* node, TensorVector& output_values) {
    return evaluate_over_inputs(*node, output_values, false, false);
}

bool default_upper_bound_evaluator(const Node* node, TensorVector& output_values) {
    return evaluate_over_inputs(*node, output_values, true, false);
}

// The same tensor is trivially equal. Otherwise element types and shapes must match before
// contents are compared.
bool tensors_equal(const Tensor& a, const Tensor& b) {
    if (a == b)
        return true;
    if (!a || !b || a.get_element_type() != b.get_element_type() || a.get_shape() != b.get_shape())
        return false;
    // Byte-wide or wider tensors that are not contiguous are copied so their elements lie in order
    // for the comparison below.
    auto dense = [](const Tensor& t) {
        if (t.get_element_type().bitwidth() < 8 || t.is_continuous())
            return t;
        Tensor copy(t.get_element_type(), t.get_shape());
        t.copy_to(copy);
        return copy;
    };
    const Tensor x = dense(a);
    const Tensor y = dense(b);
    // Strings are compared element by element, because their storage holds std::string objects
    // rather than raw text.
    if (x.get_element_type() == element::string)
        return std::equal(x.data<const std::string>(), x.data<const std::string>() + x.get_size(),
                          y.data<const std::string>());
    // Empty tensors of matching type and shape are equal.
    return x.get_byte_size() == 0 || std::memcmp(x.data(), y.data(), x.get_byte_size()) == 0;
}

}  // namespace qx::util
