// Mask: index sets per dimension, their links and the callback chain (see pruning_mask.hpp).
#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "quorvix/base/type_info.hpp"
#include "quorvix/offline/pruning_mask.hpp"

namespace qx {
namespace {

// Built once from the printed type info and cached; it is the rt_info key under which masks are
// read and written.
const std::string& mask_key() {
    static const std::string key = [] {
        static const DiscreteTypeInfo info{"Mask", "0"};
        std::ostringstream text;
        text << info;
        return text.str();
    }();
    return key;
}

// Walks the last min(count) dimensions of a and b together, from the back.
template <class F>
void for_tail_pairs(size_t a_count, size_t b_count, F&& f) {
    // Example: with counts 4 and 2, f is called with (3,1) and then (2,0).
    const size_t steps = std::min(a_count, b_count);
    for (size_t k = 1; k <= steps; ++k)
        f(a_count - k, b_count - k);
}

}  // namespace

void throw_bad_subscript() {
    throw std::out_of_range("invalid vector subscript");
}

void throw_bad_key() {
    throw std::out_of_range("invalid map<K, T> key");
}

void throw_too_long() {
    throw std::length_error("vector too long");
}

// Bounds-checked access; plain operator[] does no check.
std::set<uint64_t>& Mask::dim(size_t i) {
    if (i >= size())
        throw_bad_subscript();
    return (*this)[i];
}

const std::set<uint64_t>& Mask::dim(size_t i) const {
    if (i >= size())
        throw_bad_subscript();
    return (*this)[i];
}

bool Mask::all_empty() const {
    return std::all_of(begin(), end(), [](const auto& s) { return s.empty(); });
}

// Callbacks are keyed by the partner's address, so a second attach for the same partner replaces
// the callback but adds the partner to m_dependencies again.
bool Mask::attach_callback(const Callback& callback, const Ptr& partner) {
    m_callbacks[partner.get()] = callback;
    m_dependencies.push_back(partner);
    return true;
}

// Recomputes this mask from the partner that changed, then passes any change on to every other
// dependency and finally back to the partner. The recursion ends where a callback leaves its mask
// unchanged. It returns false at the first failing callback and throws if the partner has no
// callback.
bool Mask::run_callback_chain(const Ptr& partner) {
    // A snapshot taken to detect whether the callback changed this mask.
    const std::vector<std::set<uint64_t>> before(*this);
    const auto found = m_callbacks.find(partner.get());
    if (found == m_callbacks.end())
        throw_bad_key();
    const Callback callback = found->second;  // the callback may relink this mask
    if (!callback(shared_from_this()))
        return false;
    if (!m_force_propagation && static_cast<const std::vector<std::set<uint64_t>>&>(*this) == before)
        return true;
    // A forced propagation is used once and then cleared.
    m_force_propagation = false;
    const auto self = shared_from_this();
    // Copied because the recursive calls can attach further dependencies while the loop runs.
    const auto dependencies = m_dependencies;
    for (const auto& weak : dependencies) {
        const auto dependency = weak.lock();
        if (!dependency || dependency == partner)
            continue;
        if (!dependency->run_callback_chain(self))
            return false;
    }
    return partner->run_callback_chain(self);
}

// The result takes the larger rank, and its dims are aligned to the trailing dims. For sizes 3 and
// 2, the pairs (2,1) and (1,0) fill result[2] and result[1], and result[0] stays empty.
Mask::Ptr Mask::intersect_tail(const Mask* other) const {
    auto result = std::make_shared<Mask>(std::max(size(), other->size()));
    const size_t offset = result->size();
    for_tail_pairs(size(), other->size(), [&](size_t i, size_t j) {
        auto& out = (*result)[offset - (size() - i)];
        for (const auto x : (*this)[i])
            if ((*other)[j].count(x))
                out.insert(x);
    });
    return result;
}

// Aligned the same way as intersect_tail; leading dims present in only one mask stay empty rather
// than being copied.
Mask::Ptr Mask::unite_tail(const Mask* other) const {
    auto result = std::make_shared<Mask>(std::max(size(), other->size()));
    const size_t offset = result->size();
    for_tail_pairs(size(), other->size(), [&](size_t i, size_t j) {
        auto& out = (*result)[offset - (size() - i)];
        out.insert((*this)[i].begin(), (*this)[i].end());
        out.insert((*other)[j].begin(), (*other)[j].end());
    });
    return result;
}

// Aligned from the front; the address check skips a dim that would be copied onto itself.
void Mask::copy_from_head(const Mask* other) {
    const size_t steps = std::min(size(), other->size());
    for (size_t i = 0; i < steps; ++i)
        if (&(*this)[i] != &(*other)[i])
            (*this)[i] = (*other)[i];
}

void Mask::copy_from_tail(const Mask* other) {
    copy_from_tail_where(other, {}, false);
}

// Copies trailing dim i only where membership of i in `dims` equals `flag`, so an empty set with
// false copies every paired dim.
void Mask::copy_from_tail_where(const Mask* other, const std::set<int64_t>& dims, bool flag) {
    for_tail_pairs(size(), other->size(), [&](size_t i, size_t j) {
        if ((dims.count(static_cast<int64_t>(i)) != 0) == flag && &(*this)[i] != &(*other)[j])
            (*this)[i] = (*other)[j];
    });
}

// On `axis`, only indices in [begin, end) are kept, shifted down by begin. For example, begin 2
// and end 5 turn {1,3,4,6} into {1,2}. Every other dim is copied whole.
void Mask::copy_sliced_from(const Mask* other, uint64_t axis, uint64_t begin, uint64_t end) {
    if (size() < other->size())
        resize(other->size());
    for (size_t i = 0; i < size(); ++i) {
        const auto& source = other->dim(i);
        if (i != axis) {
            (*this)[i] = source;
            continue;
        }
        std::set<uint64_t> sliced;
        for (const auto x : source)
            if (x >= begin && x < end)
                sliced.insert(x - begin);
        (*this)[i] = std::move(sliced);
    }
}

void Mask::clear_dims() {
    for (auto& s : *this)
        s.clear();
}

// nullptr when the output carries no mask.
Mask::Ptr read_mask_attribute(const Output<Node>& output) {
    const AnyMap& info = static_cast<const Output<Node>&>(output).get_rt_info();
    const auto found = info.find(mask_key());
    if (found == info.end())
        return nullptr;
    return found->second.as<Mask::Ptr>();
}

void write_mask_attribute(Output<Node> output, const Mask::Ptr& mask) {
    output.get_rt_info()[mask_key()] = Any(mask);
}

void write_mask_attribute(Input<Node>& input, const Mask::Ptr& mask) {
    input.get_rt_info()[mask_key()] = Any(mask);
}

// Pads with leading ones, so {3,4} at rank 4 becomes {1,1,3,4}; a rank below the shape's own rank
// throws.
Shape broadcast_shape_to_rank(Shape shape, uint64_t rank) {
    if (rank < shape.size())
        throw_too_long();
    Shape result(rank - shape.size(), 1);
    result.insert(result.end(), shape.begin(), shape.end());
    return result;
}

// Throws when dim is out of range; otherwise returns a copy of the shape with that extent set to
// 1.
Shape shape_with_unit_dim(const Shape& shape, uint64_t dim) {
    if (dim >= shape.size())
        throw_bad_subscript();
    Shape result = shape;
    result[dim] = 1;
    return result;
}

AxisSet all_axes_of(Shape shape) {
    // A scalar shape yields the fixed set {0,1,2,3} rather than an empty set.
    if (shape.empty())
        return AxisSet{0, 1, 2, 3};
    AxisSet axes;
    for (size_t i = 0; i < shape.size(); ++i)
        axes.insert(i);
    return axes;
}

}  // namespace qx
