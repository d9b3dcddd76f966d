#pragma once
// Channel masks of the pruning passes.
//
// A Mask holds, per dimension of the tensor it describes, the set of indices to remove. Masks of
// related tensors are linked in pairs: attach_callback gives a mask the rule that recomputes it
// from one partner, and run_callback_chain recomputes a mask and carries any change on to its
// partners until nothing changes any more.
//
// Ownership: runtime information (write_mask_attribute) owns masks. Partners are held weakly,
// both in a mask's dependency list and in the callbacks the rules write (they capture
// std::weak_ptr), so a mask that was dropped or replaced is skipped instead of read after it died.
// Masks are used on one thread at a time; nothing is locked.
//
// Errors: pruning raises standard exceptions with fixed texts, all made by the three helpers
// below (Python sees IndexError for the first two, ValueError for the third).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "quorvix/base/axis_set.hpp"
#include "quorvix/base/shape.hpp"
#include "quorvix/core/node.hpp"

namespace qx {

[[noreturn]] void throw_bad_subscript();  // std::out_of_range "invalid vector subscript"
[[noreturn]] void throw_bad_key();        // std::out_of_range "invalid map<K, T> key"
[[noreturn]] void throw_too_long();       // std::length_error "vector too long"

class Mask : public std::vector<std::set<uint64_t>>, public std::enable_shared_from_this<Mask> {
public:
    using Ptr = std::shared_ptr<Mask>;
    using Callback = std::function<bool(Ptr)>;

    Mask() = default;
    explicit Mask(uint64_t dims, bool adjust_values = false)
        : std::vector<std::set<uint64_t>>(dims), m_adjust_values(adjust_values) {}
    explicit Mask(const Shape& shape) : std::vector<std::set<uint64_t>>(shape.size()) {}
    Mask(const Mask& other)
        : std::vector<std::set<uint64_t>>(other),
          std::enable_shared_from_this<Mask>(),
          m_adjust_values(other.m_adjust_values),
          m_callbacks(other.m_callbacks),
          m_dependencies(other.m_dependencies),
          m_force_propagation(other.m_force_propagation) {}

    // Bounds-checked dimension access: std::out_of_range "invalid vector subscript".
    std::set<uint64_t>& dim(size_t i);
    const std::set<uint64_t>& dim(size_t i) const;

    bool adjust_values() const { return m_adjust_values; }
    bool force_propagation() const { return m_force_propagation; }
    void set_force_propagation(bool value) { m_force_propagation = value; }
    bool all_empty() const;

    // Links this mask to `partner`: `callback` recomputes this mask from it (replacing an earlier
    // callback for the same partner). The partner is appended to the dependencies. Always true.
    bool attach_callback(const Callback& callback, const Ptr& partner);
    // Recomputes this mask from `partner` and, when it changed (or propagation is forced), every
    // other live dependency from this mask, then `partner` last. False as soon as a callback
    // refuses. std::out_of_range "invalid map<K, T> key" when no callback is kept for `partner`.
    bool run_callback_chain(const Ptr& partner);

    Ptr intersect_tail(const Mask* other) const;
    Ptr unite_tail(const Mask* other) const;
    void copy_from_head(const Mask* other);
    void copy_from_tail(const Mask* other);
    // copy_from_tail, limited to the dimensions i of this mask with (i in dims) == flag.
    void copy_from_tail_where(const Mask* other, const std::set<int64_t>& dims, bool flag);
    // A copy of `other` that keeps on `axis` only the indices in [begin, end), shifted by -begin.
    void copy_sliced_from(const Mask* other, uint64_t axis, uint64_t begin, uint64_t end);
    void clear_dims();

private:
    bool m_adjust_values = false;
    std::map<const Mask*, Callback> m_callbacks;
    std::vector<std::weak_ptr<Mask>> m_dependencies;
    bool m_force_propagation = true;
};

// The mask in the output's runtime information, or empty.
Mask::Ptr read_mask_attribute(const Output<Node>& output);
void write_mask_attribute(Output<Node> output, const Mask::Ptr& mask);
void write_mask_attribute(Input<Node>& input, const Mask::Ptr& mask);

// 1s put in front of `shape` up to `rank`; std::length_error "vector too long" below its rank.
Shape broadcast_shape_to_rank(Shape shape, uint64_t rank);
// `shape` with dimension `dim` set to 1; std::out_of_range "invalid vector subscript" past the rank.
Shape shape_with_unit_dim(const Shape& shape, uint64_t dim);
// Every axis of `shape`; {0, 1, 2, 3} for a scalar.
AxisSet all_axes_of(Shape shape);

}  // namespace qx
