#pragma once
// Ready-made predicates of pattern nodes.
//
// shape_matches(notation): the value's shape against a comma-separated list of dimensions,
// optionally in square brackets, white space ignored:
//   a non-negative integer   a static dimension of that length
//   ?                        any dimension
//   ...                      any number of dimensions (once at most)
//   a name                   any dimension that is static or carries a symbol; the name is bound
//                            in the symbol map (an integer for a static dimension, the symbol
//                            otherwise), and a name met again, in this shape or elsewhere in the
//                            pattern, must meet an equal value.
// Without "..." the rank must be static and equal the number of entries. A malformed notation
// raises qx::Exception when the predicate is made.
//
// attrs_match(map): the node's attributes (read by qx::AttributeReader) have the given values.
// Numbers compare by value whatever their C++ types (an int64 4 equals a uint32 4 and a double
// 4.0), number vectors element by element, texts exactly, an element type by its name ("f32"),
// a partial shape with a list of lengths (-1 for a dynamic dimension) or its text ("[1,?,3]").

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "quorvix/base/any.hpp"
#include "quorvix/base/dimension.hpp"
#include "quorvix/base/element_type.hpp"
#include "quorvix/pass/pattern/op/pattern.hpp"

namespace qx::pass::pattern {

op::Predicate consumers_count(size_t n);
op::Predicate has_static_dim(size_t pos);
op::Predicate has_static_dims(const std::vector<size_t>& dims);
op::Predicate has_static_shape();
op::Predicate has_static_rank();
op::Predicate rank_equals(const Dimension& expected_rank);
op::Predicate rank_more_than(const Dimension& expected_rank);
op::Predicate type_matches(const element::Type& type);
op::Predicate type_matches_any(const std::vector<element::Type>& types);
op::Predicate shape_matches(const std::string& shape_notation);
op::Predicate attrs_match(const std::unordered_map<std::string, Any>& expected_attrs);

}  // namespace qx::pass::pattern
