#pragma once
// The geometry that carries pruning masks across a Reshape. A Reshape either splits each input
// dimension into a run of consecutive output dimensions or merges runs of input dimensions into
// one; these helpers group the dimensions of one shape by the extents of the other, and turn a set
// of indices of a merged dimension (row-major flat indices within the run's extents) into the
// indices of the run's member dimensions whose whole slices the set holds.
//
// Pure functions of their arguments; no graph access.

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "quorvix/base/shape.hpp"

namespace qx::pass::mask_propagation {

using DimGroups = std::vector<std::vector<uint64_t>>;

// Where a member dimension sits in its run: the product of the extents after it (inner) and
// before it (outer), and its own extent.
struct DimAttrs {
    uint64_t inner = 1;
    uint64_t outer = 1;
    uint64_t extent = 1;
};

struct IndexDecomposition {
    std::set<uint64_t> covered;                        // merged indices lying in fully held slices
    std::map<uint64_t, std::set<uint64_t>> per_dim;    // member -> indices whose slices are fully held
    bool uncovered = false;                            // some merged index lies in no fully held slice
};

// Group j lists the consecutive source dimensions whose extents multiply to target[j], starting
// where group j - 1 ended. Grouping ends at the first target extent no run matches; a target
// extent of 1 met once the source is used up gets an empty group.
DimGroups group_reshape_dims(const Shape& target, const Shape& source);
// One record per source dimension that a group covers, in source order.
std::vector<DimAttrs> collect_dim_attrs(const DimGroups& groups, const Shape& source);
// The source extents of each group's members.
std::vector<Shape> gather_dim_groups(const Shape& source, const DimGroups& groups);
// The members' indices whose slices `indices` holds whole. Indices at or past the product of
// `sub_shape` name no element and are dropped.
IndexDecomposition decompose_merged_indices(const std::set<uint64_t>& indices, const std::vector<uint64_t>& group,
                                            const std::vector<DimAttrs>& records, const Shape& sub_shape);

// The runtime-information key marking the target GroupConvolutionReshape computes ([-1, 1, o, h, w]
// from the old target, given before anything is known to be cut): ShrinkWeights puts the old
// target back where no group was cut, so a model with nothing to prune keeps its graph.
inline constexpr const char* group_target_key = "pruning_group_reshape_target";

}  // namespace qx::pass::mask_propagation
