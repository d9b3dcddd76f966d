/*
 * Computes one bound, lower or upper, of a two-input element-wise arithmetic output from the lower
 * and upper value tensors of its inputs. evaluate_elementwise_bound broadcasts x against y with a
 * row plan. For each output element it asks integer_bounds or real_bounds for both ends and stores
 * the requested one. Integers are widened to __int128, so an overflow is detected instead of
 * wrapping. Any element whose bound is unknown makes the whole result unknown.
 */
#include "elementwise_bounds.hpp"

#include <algorithm>
#include <limits>

#include "quorvix/reference/binary_elementwise.hpp"

namespace qx::op::util {

namespace {

using Wide = __int128;

// Example: 200 does not fit int8_t, whose max is 127, so a bound of 200 becomes unknown.
template <class T>
bool in_range(Wide value) {
    return value >= static_cast<Wide>(std::numeric_limits<T>::lowest()) &&
           value <= static_cast<Wide>(std::numeric_limits<T>::max());
}

// [lo, hi] of the rule over x in [xl, xu] and y in [yl, yu]; false when unknown. Integers treat
// their largest value as unbounded (see the header).
template <class T>
bool integer_bounds(BoundRule rule, T xl, T xu, T yl, T yu, T& lo, T& hi) {
    // The unbounded marker is tested on the narrow upper values before any arithmetic, so it
    // survives the widening.
    constexpr T inf = std::numeric_limits<T>::max();
    const Wide wxl = xl, wxu = xu, wyl = yl, wyu = yu;
    Wide l = 0, h = 0;
    switch (rule) {
    case BoundRule::add:
        l = wxl + wyl;
        // Example for int8 with x in [1, 100] and y in [1, 50]: h = 150 is out of range, so the
        // bound is unknown. If xu were 127 (unbounded), h would stay 127.
        h = (xu == inf || yu == inf) ? Wide(inf) : wxu + wyu;
        break;
    case BoundRule::subtract:
        if (yu == inf) {
            // An unbounded subtrahend leaves no lower bound but the type's own, and only where
            // the difference cannot wrap around.
            if (!std::is_signed_v<T> || wxl < 0)
                return false;
            // With xl >= 0 and y <= max, x - y is at least -max, which is never below lowest, so
            // lowest is a valid lower bound.
            l = std::numeric_limits<T>::lowest();
        } else {
            // An unsigned difference that would go negative fails in_range and gives unknown. For
            // example, u8 with x in [3, 5] and y in [4, 6] gives l = -3.
            l = wxl - wyu;
        }
        h = xu == inf ? Wide(inf) : wxu - wyl;
        break;
    case BoundRule::multiply:
        // Only non-negative ranges are handled, because negative operands make the product's order
        // depend on signs.
        if (wxl < 0 || wyl < 0)
            return false;
        l = wxl * wyl;
        // A zero upper on either side pins the upper product at 0 even when the other side is
        // unbounded, as with x in [0, 0] and y in [0, max].
        if (xu == 0 || yu == 0)
            h = 0;
        else
            h = (xu == inf || yu == inf) ? Wide(inf) : wxu * wyu;
        break;
    case BoundRule::divide:
        // Requires a positive divisor, so no division by zero occurs. Example: x in [7, 9] and y
        // in [2, 3] give [7 / 3, 9 / 2] = [2, 4], and an unbounded divisor gives a lower bound of
        // 0.
        if (wxl < 0 || wyl <= 0)
            return false;
        l = yu == inf ? 0 : wxl / wyu;
        h = xu == inf ? Wide(inf) : wxu / wyl;
        break;
    case BoundRule::maximum:
        l = std::max(wxl, wyl);
        h = std::max(wxu, wyu);
        break;
    case BoundRule::minimum:
        l = std::min(wxl, wyl);
        h = std::min(wxu, wyu);
        break;
    }
    // Also catches products of two finite uppers above max and lower bounds below lowest.
    if (!in_range<T>(l) || !in_range<T>(h))
        return false;
    lo = static_cast<T>(l);
    hi = static_cast<T>(h);
    return true;
}

// Reals: infinities carry unboundedness themselves; rounding is monotonic, so the rules hold
// for the rounded results too.
template <class C>
bool real_bounds(BoundRule rule, C xl, C xu, C yl, C yu, C& lo, C& hi) {
    switch (rule) {
    case BoundRule::add:
        lo = xl + yl, hi = xu + yu;
        return true;
    case BoundRule::subtract:
        lo = xl - yu, hi = xu - yl;
        return true;
    case BoundRule::multiply:
        // The negated test also turns a NaN lower bound into unknown.
        if (!(xl >= 0 && yl >= 0))
            return false;
        lo = xl * yl;
        // Avoids 0 * inf, which is NaN, when one side is pinned at zero and the other side is
        // unbounded.
        hi = (xu == 0 || yu == 0) ? C(0) : xu * yu;
        return true;
    case BoundRule::maximum:
        lo = std::max(xl, yl), hi = std::max(xu, yu);
        return true;
    case BoundRule::minimum:
        lo = std::min(xl, yl), hi = std::min(xu, yu);
        return true;
    case BoundRule::divide:
        // Divide is not derived for real types and falls through to unknown.
        break;
    }
    return false;
}

}  // namespace

bool evaluate_elementwise_bound(const Node* node,
                                BoundRule rule,
                                bool upper,
                                const AutoBroadcastSpec& spec,
                                TensorVector& output_values) {
    const descriptor::Tensor& a = node->get_input_tensor(0);
    const descriptor::Tensor& b = node->get_input_tensor(1);
    const Tensor xl = a.get_lower_value(), xu = a.get_upper_value();
    const Tensor yl = b.get_lower_value(), yu = b.get_upper_value();
    // All four bound tensors are needed, and they must share one element type. Each input's lower
    // and upper must share a shape, because the same index reads both of them.
    if (!xl || !xu || !yl || !yu)
        return false;
    const element::Type type = xl.get_element_type();
    if (xu.get_element_type() != type || yl.get_element_type() != type || yu.get_element_type() != type ||
        xl.get_shape() != xu.get_shape() || yl.get_shape() != yu.get_shape())
        return false;
    Shape out_shape;
    reference::BroadcastPlan plan;
    if (!reference::make_broadcast_plan({xl.get_shape(), yl.get_shape()}, spec, out_shape, plan))
        return false;
    // The pointers below index each tensor as a packed array, which is why dense forms are taken
    // first.
    const Tensor dxl = reference::dense(xl), dxu = reference::dense(xu);
    const Tensor dyl = reference::dense(yl), dyu = reference::dense(yu);
    Tensor result(type, out_shape);
    bool known = true;
    // Only arithmetic element types are dispatched, and any other type leaves dispatched false.
    // Integral T is bounded in T itself, while other types compute in compute_t<T> and cast the
    // chosen end back.
    const bool dispatched = dispatch_element_type(reference::arithmetic_types{}, type, [&]<class T>() {
        using C = reference::compute_t<T>;
        const auto* pxl = static_cast<const T*>(dxl.data());
        const auto* pxu = static_cast<const T*>(dxu.data());
        const auto* pyl = static_cast<const T*>(dyl.data());
        const auto* pyu = static_cast<const T*>(dyu.data());
        T* out = static_cast<T*>(result.data());
        // The per-element step of each input within a row, while offsets give each row's starting
        // element.
        const size_t sa = plan.row_moves(0), sb = plan.row_moves(1);
        reference::for_each_row(plan, [&](const size_t* offsets, size_t out_offset, size_t count) {
            // known is part of the loop condition, so after the first unknown element no further
            // elements are computed in this row or any later row.
            for (size_t k = 0; known && k < count; ++k) {
                const size_t i = offsets[0] + k * sa, j = offsets[1] + k * sb;
                if constexpr (std::is_integral_v<T>) {
                    T lo{}, hi{};
                    known = integer_bounds<T>(rule, pxl[i], pxu[i], pyl[j], pyu[j], lo, hi);
                    out[out_offset + k] = upper ? hi : lo;
                } else {
                    C lo{}, hi{};
                    known = real_bounds<C>(rule, C(pxl[i]), C(pxu[i]), C(pyl[j]), C(pyu[j]), lo, hi);
                    out[out_offset + k] = static_cast<T>(upper ? hi : lo);
                }
            }
        });
    });
    // The output is written only when every element is known, so on failure output_values is left
    // untouched.
    if (!dispatched || !known)
        return false;
    // An empty vector gets one tensor, which is then prepared for type and out_shape before the
    // copy.
    if (output_values.empty())
        output_values.resize(1);
    qx::prepare_output(output_values[0], type, out_shape);
    result.copy_to(output_values[0]);
    return true;
}

}  // namespace qx::op::util
