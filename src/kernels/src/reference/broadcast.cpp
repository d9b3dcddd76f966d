/*
 * Builds a broadcast plan for elementwise kernels. Each input shape is first aligned to the output
 * shape by the numpy, pdpd or exact-match rule. Output axes of length 1 are then dropped and
 * neighbouring axes merged, and every input gets one stride per merged dim, which is 0 where that
 * input is broadcast. On an empty list or incompatible shapes it returns false and leaves
 * out_shape and plan untouched.
 */
#include "quorvix/reference/broadcast.hpp"

#include <algorithm>

namespace qx::reference {

namespace {

// Each shape padded with leading 1s to the common rank; the numpy result in `out`.
bool align_numpy(const std::vector<Shape>& shapes, std::vector<Shape>& aligned, Shape& out) {
    size_t rank = 0;
    for (const Shape& s : shapes)
        rank = std::max(rank, s.size());
    out.assign(rank, 1);
    for (const Shape& s : shapes) {
        // For {2,3} and {3}, the second is padded to {1,3} and out becomes {2,3}. A conflicting
        // length fails only once out already holds a non-1 length, so {2,3} with {4} fails.
        Shape padded(rank - s.size(), 1);
        padded.insert(padded.end(), s.begin(), s.end());
        for (size_t k = 0; k < rank; ++k) {
            if (padded[k] == 1 || padded[k] == out[k])
                continue;
            if (out[k] != 1)
                return false;
            out[k] = padded[k];
        }
        aligned.push_back(std::move(padded));
    }
    return true;
}

// Every later shape placed onto the first (see attr_types.hpp), which is the result.
bool align_pdpd(const std::vector<Shape>& shapes, int64_t axis, std::vector<Shape>& aligned, Shape& out) {
    out = shapes.front();
    aligned.push_back(out);
    const auto rank = static_cast<int64_t>(out.size());
    for (size_t i = 1; i < shapes.size(); ++i) {
        const Shape& s = shapes[i];
        auto length = static_cast<int64_t>(s.size());
        const int64_t start = axis == -1 ? rank - length : axis;
        // start comes from the untrimmed length, and trailing 1s are dropped afterwards. With out
        // {2,3,4,5} and axis 1, {3,4} becomes {1,3,4,1}. With axis -1, {4,1} starts at 2 and only
        // its 4 is checked against out[2].
        while (length > 0 && s[length - 1] == 1)
            --length;
        if (start < 0 || start + length > rank)
            return false;
        Shape placed(out.size(), 1);
        for (int64_t k = 0; k < length; ++k) {
            if (s[k] != 1 && s[k] != out[start + k])
                return false;
            placed[start + k] = s[k];
        }
        aligned.push_back(std::move(placed));
    }
    return true;
}

bool align_equal(const std::vector<Shape>& shapes, std::vector<Shape>& aligned, Shape& out) {
    out = shapes.front();
    for (const Shape& s : shapes)
        if (s != out)
            return false;
    aligned = shapes;
    return true;
}

}  // namespace

bool make_broadcast_plan(const std::vector<Shape>& shapes,
                         const op::AutoBroadcastSpec& spec,
                         Shape& out_shape,
                         BroadcastPlan& plan) {
    if (shapes.empty())
        return false;
    std::vector<Shape> aligned;
    Shape out;
    bool ok = false;
    switch (spec.m_type) {
    case op::AutoBroadcastType::NUMPY:
        ok = align_numpy(shapes, aligned, out);
        break;
    case op::AutoBroadcastType::PDPD:
        ok = align_pdpd(shapes, spec.m_axis, aligned, out);
        break;
    case op::AutoBroadcastType::NONE:
    case op::AutoBroadcastType::EXPLICIT:
        ok = align_equal(shapes, aligned, out);
        break;
    }
    if (!ok)
        return false;

    const size_t inputs = shapes.size();
    plan = BroadcastPlan{};
    plan.out_size = shape_size(out);
    // Axes of length 1 play no part; neighbouring axes merge while every input keeps being
    // broadcast (or not) across them.
    std::vector<std::vector<bool>> moves(inputs);
    for (size_t k = 0; k < out.size(); ++k) {
        if (out[k] == 1)
            continue;
        std::vector<bool> active(inputs);
        for (size_t i = 0; i < inputs; ++i)
            active[i] = aligned[i][k] == out[k];
        // An axis merges into the previous dim only if every input keeps the same moves flag. For
        // example, out {4,5,6} with inputs {4,5,6} and {1,1,6} gives dims {20,6}.
        bool merges = !plan.dims.empty();
        for (size_t i = 0; merges && i < inputs; ++i)
            merges = moves[i].back() == active[i];
        if (merges) {
            plan.dims.back() *= out[k];
        } else {
            plan.dims.push_back(out[k]);
            for (size_t i = 0; i < inputs; ++i)
                moves[i].push_back(active[i]);
        }
    }
    // Every output axis is 1, or the output is a scalar: the plan gets one dim of 1 that no input
    // moves along, so every stride is 0.
    if (plan.dims.empty()) {
        plan.dims.push_back(1);
        for (auto& m : moves)
            m.push_back(false);
    }
    plan.strides.assign(inputs, std::vector<size_t>(plan.dims.size(), 0));
    for (size_t i = 0; i < inputs; ++i) {
        size_t run = 1;
        // Strides accumulate from the innermost dim outwards, over only the dims the input moves
        // along. For out {2,3} with inputs {2,3} and {1,3}, dims are {2,3} and the strides are
        // {3,1} and {0,1}.
        for (size_t axis = plan.dims.size(); axis-- > 0;) {
            if (moves[i][axis]) {
                plan.strides[i][axis] = run;
                run *= plan.dims[axis];
            }
        }
    }
    out_shape = std::move(out);
    return true;
}

}  // namespace qx::reference
