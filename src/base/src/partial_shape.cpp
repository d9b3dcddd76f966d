/*
 * Represents a shape whose rank may be unknown and whose dimensions may be dynamic, as a
 * static-rank flag beside a vector of Dimension. A dynamic-rank shape keeps no dimensions, and
 * resize, push_back and insert each turn the rank static again. Comparisons and merges first
 * settle the cases where either rank is dynamic, then pair dimensions position by position through
 * Dimension's own compatible, same_scheme, relaxes and merge rules. Parsing and printing share the
 * bracketed form, and "[...]" stands for a dynamic rank.
 */
#include "quorvix/base/partial_shape.hpp"

#include <algorithm>
#include <ostream>
#include <sstream>

#include "quorvix/base/except.hpp"
#include "text_parse.hpp"

namespace qx {

namespace {
// A bare "?" or a list holding only "..." means any rank. Otherwise each listed item goes to
// Dimension's constructor, which decides whether that item is readable.
PartialShape parse_partial_shape(const std::string& text) {
    const auto trimmed = text::trim(text);
    const auto items = text::split_list(trimmed);
    // The dynamic-rank forms are tested before the list error, so "?" is accepted without
    // brackets.
    if (trimmed == "?" || (items && items->size() == 1 && items->front() == "..."))
        return PartialShape::dynamic();
    if (!items)
        QX_THROW("Cannot read '", text, "' as a partial shape: expected a form like [1,?,3..5].");
    std::vector<Dimension> dimensions;
    dimensions.reserve(items->size());
    for (const auto item : *items)
        dimensions.emplace_back(item);
    return PartialShape(std::move(dimensions));
}

// Every dimension of `a` paired with the one of `b` at the same position satisfies `pred`.
template <class Pred>
bool all_pairs(const PartialShape& a, const PartialShape& b, Pred pred) {
    // Lengths are compared first because three-iterator std::equal would read past the end of a
    // shorter `b`.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), pred);
}
}  // namespace

PartialShape::PartialShape(const std::vector<Dimension::value_type>& dimensions)
    : m_dimensions(dimensions.begin(), dimensions.end()) {}

// Every length of a concrete Shape becomes one Dimension, so the result always has static rank.
PartialShape::PartialShape(const Shape& shape) {
    m_dimensions.reserve(shape.size());
    for (const auto length : shape)
        m_dimensions.emplace_back(static_cast<Dimension::value_type>(length));
}

PartialShape::PartialShape(const std::string& text) : PartialShape(parse_partial_shape(text)) {}

// A static rank gives that many default-constructed Dimensions; for example, dynamic(Dimension(3))
// holds three. A dynamic rank gives an empty vector with the rank flag cleared.
PartialShape PartialShape::dynamic(Dimension rank) {
    if (rank.is_static())
        return PartialShape(std::vector<Dimension>(static_cast<size_t>(rank.get_length())));
    PartialShape shape;
    shape.m_rank_is_static = false;
    return shape;
}

Dimension PartialShape::rank() const {
    return m_rank_is_static ? Dimension(static_cast<Dimension::value_type>(size()))
                            : Dimension::dynamic();
}

// Both the rank and every dimension must be static, so an empty static-rank shape counts as static
// and a dynamic-rank shape never does.
bool PartialShape::is_static() const {
    return m_rank_is_static && std::all_of(begin(), end(), [](const Dimension& d) {
               return d.is_static();
           });
}

// Dynamic dimensions pass, and a dynamic-rank shape has no dimensions, so it yields true.
bool PartialShape::all_non_negative() const {
    return std::all_of(begin(), end(), [](const Dimension& d) {
        return d.is_dynamic() || d.get_length() >= 0;
    });
}

// An unknown rank is compatible with any shape. Otherwise the ranks must be equal and every pair
// of dimensions must be compatible.
bool PartialShape::compatible(const PartialShape& s) const {
    if (!m_rank_is_static || !s.m_rank_is_static)
        return true;
    return all_pairs(*this, s, [](const Dimension& a, const Dimension& b) {
        return a.compatible(b);
    });
}

// Two dynamic-rank shapes share a scheme, while a dynamic-rank shape and a static-rank one never
// do.
bool PartialShape::same_scheme(const PartialShape& s) const {
    if (!m_rank_is_static || !s.m_rank_is_static)
        return m_rank_is_static == s.m_rank_is_static;
    return all_pairs(*this, s, [](const Dimension& a, const Dimension& b) {
        return a.same_scheme(b);
    });
}

// The test is one-sided: a dynamic-rank `this` relaxes every shape, and a static-rank `this` never
// relaxes a dynamic-rank `s`.
bool PartialShape::relaxes(const PartialShape& s) const {
    if (!m_rank_is_static)
        return true;
    if (!s.m_rank_is_static)
        return false;
    return all_pairs(*this, s, [](const Dimension& a, const Dimension& b) {
        return a.relaxes(b);
    });
}

// Rank is handled as in same_scheme; for static ranks the dimensions are compared with Dimension's
// ==.
bool PartialShape::operator==(const PartialShape& s) const {
    if (!m_rank_is_static || !s.m_rank_is_static)
        return m_rank_is_static == s.m_rank_is_static;
    return m_dimensions == s.m_dimensions;
}

// Takes each dimension's interval lower bound as a size_t, and throws for a dynamic rank, which
// has no dimensions to read.
Shape PartialShape::get_min_shape() const {
    if (!m_rank_is_static)
        QX_THROW("A shape of dynamic rank has no min shape.");
    Shape shape;
    shape.reserve(size());
    for (const auto& d : m_dimensions)
        shape.push_back(static_cast<size_t>(d.get_interval().get_min_val()));
    return shape;
}

Shape PartialShape::get_max_shape() const {
    if (!m_rank_is_static)
        QX_THROW("A shape of dynamic rank has no max shape.");
    Shape shape;
    shape.reserve(size());
    for (const auto& d : m_dimensions)
        shape.push_back(static_cast<size_t>(d.get_interval().get_max_val()));
    return shape;
}

// Once is_static holds, the min shape is returned as the shape.
Shape PartialShape::get_shape() const {
    if (!is_static())
        QX_THROW("to_shape was called on the dynamic shape ", *this, ".");
    return get_min_shape();
}

// A negative index counts from the end: with 3 dimensions, -1 gives 2, while -4 and 3 both throw.
// A dynamic-rank shape has size 0, so every index throws.
size_t PartialShape::checked_index(std::ptrdiff_t index) const {
    const auto count = static_cast<std::ptrdiff_t>(size());
    const auto position = index < 0 ? index + count : index;
    if (position < 0 || position >= count)
        QX_THROW("Index ", index, " is out of range for the shape ", *this, ".");
    return static_cast<size_t>(position);
}

Dimension& PartialShape::operator[](std::ptrdiff_t index) {
    return m_dimensions[checked_index(index)];
}

const Dimension& PartialShape::operator[](std::ptrdiff_t index) const {
    return m_dimensions[checked_index(index)];
}

// Growing appends default-constructed Dimensions, and even resize(0) makes the rank static.
void PartialShape::resize(size_t count) {
    m_rank_is_static = true;
    m_dimensions.resize(count);
}

void PartialShape::push_back(const Dimension& dimension) {
    m_rank_is_static = true;
    m_dimensions.push_back(dimension);
}

PartialShape::iterator PartialShape::insert(const_iterator position, const Dimension& dimension) {
    m_rank_is_static = true;
    return m_dimensions.insert(position, dimension);
}

// A dynamic-rank shape takes a static rank by becoming dynamic(rank). A static-rank shape is left
// unchanged and succeeds only if `rank` is dynamic or equals its size.
bool PartialShape::merge_rank(const Dimension& rank) {
    if (!m_rank_is_static) {
        if (rank.is_static())
            *this = dynamic(rank);
        return true;
    }
    return !rank.is_static() || rank.get_length() == static_cast<Dimension::value_type>(size());
}

// A dynamic-rank `src` leaves `dst` unchanged, and a dynamic-rank `dst` becomes a copy of `src`.
// Otherwise the ranks must match and every position must merge under Dimension::merge.
bool PartialShape::merge_into(PartialShape& dst, const PartialShape& src) {
    if (!src.m_rank_is_static)
        return true;
    if (!dst.m_rank_is_static) {
        dst = src;
        return true;
    }
    if (dst.size() != src.size())
        return false;
    // The merge goes into a copy, so `dst` stays as it was if any dimension fails.
    PartialShape merged = dst;
    for (size_t i = 0; i < src.size(); ++i) {
        if (!Dimension::merge(merged.m_dimensions[i], dst.m_dimensions[i], src.m_dimensions[i]))
            return false;
    }
    dst = std::move(merged);
    return true;
}

// If either rank is dynamic, `dst` becomes dynamic rank and the call succeeds. Because results
// collect in `result`, a failure leaves `dst` unchanged.
bool PartialShape::broadcast_merge_into(PartialShape& dst, const PartialShape& src) {
    if (!dst.m_rank_is_static || !src.m_rank_is_static) {
        dst = dynamic();
        return true;
    }
    // Align at the last dimension; the shorter shape counts as padded with 1s in front.
    const size_t rank = std::max(dst.size(), src.size());
    std::vector<Dimension> result(rank);
    for (size_t i = 0; i < rank; ++i) {
        // For dst [2,3] and src [4,1,3], rank is 3 and dst reads as [1,2,3], so the pairs (1,4),
        // (2,1) and (3,3) go to Dimension::broadcast_merge.
        const auto pick = [&](const PartialShape& s) {
            const size_t pad = rank - s.size();
            return i < pad ? Dimension(1) : s.m_dimensions[i - pad];
        };
        if (!Dimension::broadcast_merge(result[i], pick(dst), pick(src)))
            return false;
    }
    dst = PartialShape(std::move(result));
    return true;
}

std::string PartialShape::to_string() const {
    std::ostringstream ss;
    ss << *this;
    return ss.str();
}

std::ostream& operator<<(std::ostream& s, const PartialShape& shape) {
    if (!shape.rank_is_static())
        return s << "[...]";
    s << "[";
    const char* separator = "";
    for (const auto& d : shape) {
        s << separator << d;
        separator = ",";
    }
    return s << "]";
}

}  // namespace qx
