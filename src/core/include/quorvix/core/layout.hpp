#pragma once
// Layouts: the meaning of each axis of a tensor (batch, channels, height, ...).
//
// Text syntax:
//   compact   "NCHW", "N?HW", "NC...", "...C", "N...C": one character per axis
//   brackets  "[N,C,H,W]", "[batch, ?, ...]": comma-separated names, blanks around them ignored
// A name is made of letters, digits and '_', and is case-insensitive (kept upper-case); "?" is
// an axis without a name; "..." (at most once) stands for any number of axes, so the rank is
// unknown. "" is the default layout (any rank, nothing named) and "[]" the scalar layout (rank 0).
//
// Indices: axes before "..." count from 0, axes after it from the end (-1 is the last axis).
// to_string writes the compact form when every name is a single character, else the bracket form.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace qx {

class Layout {
public:
    // The default layout: any rank, no named axes.
    Layout() = default;
    // Throws qx::AssertFailure for text that does not follow the syntax above.
    Layout(const std::string& layout_str);
    Layout(const char* layout_str) : Layout(std::string(layout_str)) {}

    // The layout of a rank-0 tensor.
    static Layout scalar();

    bool has_name(const std::string& dimension_name) const;
    // Throws qx::AssertFailure when the layout has no axis of that name.
    int64_t get_index_by_name(const std::string& dimension_name) const;

    std::string to_string() const;

    // True for the default layout.
    bool empty() const;

    // The name of every axis of a tensor of `rank` ("" for an unnamed axis; "..." expands to
    // unnamed axes). Throws qx::AssertFailure when the layout cannot describe that rank.
    std::vector<std::string> axis_names(int64_t rank) const;

    bool operator==(const Layout& other) const;
    bool operator!=(const Layout& other) const;

private:
    void add_axis(const std::string& token, const std::string& layout_str);

    // Axis names before "..." (all of them when the rank is known) and after it; "" is an
    // unnamed axis.
    std::vector<std::string> m_left;
    std::vector<std::string> m_right;
    bool m_dynamic = true;
};

std::ostream& operator<<(std::ostream& s, const Layout& layout);

// Queries for the standard axes: batch "N", channels "C", depth "D", height "H", width "W".
// The *_idx functions throw qx::AssertFailure when the layout lacks the axis.
namespace layout {

bool has_batch(const Layout& layout);
int64_t batch_idx(const Layout& layout);
bool has_channels(const Layout& layout);
int64_t channels_idx(const Layout& layout);
bool has_depth(const Layout& layout);
int64_t depth_idx(const Layout& layout);
bool has_height(const Layout& layout);
int64_t height_idx(const Layout& layout);
bool has_width(const Layout& layout);
int64_t width_idx(const Layout& layout);

// The transpose order that turns a tensor of `rank` laid out as `src` into one laid out as
// `dst`: result[i] is the axis of `src` that becomes axis i. Both layouts must fit the rank and
// name the same axes; unnamed axes keep their relative order. Throws qx::AssertFailure otherwise.
std::vector<int64_t> find_permutation(const Layout& src, int64_t rank, const Layout& dst);
// The layout that `order` (a transpose order) makes of `layout` for a tensor of that rank.
Layout apply_permutation(const Layout& layout, const std::vector<int64_t>& order);

}  // namespace layout

}  // namespace qx
