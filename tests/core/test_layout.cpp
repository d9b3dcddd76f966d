/*
 * Tests for qx::Layout, which parses a layout text into dimension names with an optional "..." for
 * axes of unknown count. Each parsed layout is checked in several ways: it prints back as a
 * canonical text, its names are looked up to get positions, it is compared with other layouts, and
 * it is used to find or apply a permutation between two layouts. Bad texts and missing names throw
 * qx::AssertFailure, and the tests match the error text. Free helpers in qx::layout build on a
 * Layout to find the standard batch, channel, depth, height and width axes.
 */
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "quorvix/base/except.hpp"
#include "quorvix/core/layout.hpp"

using qx::Layout;

// Each case gives a text, its expected canonical print, the positions of some names, and names
// that must be missing. A name placed after "..." gets a negative index counted from the end: in
// "N...HW", H is -2 and W is -1.
TEST(Layout, ParsesValidTexts) {
    struct Case {
        const char* text;
        const char* canonical;  // what to_string writes
        std::vector<std::pair<const char*, int64_t>> indices;
        std::vector<const char*> absent;
    };
    // Canonical forms seen here: names are upper-cased. Single-letter names print without
    // brackets, and any longer name keeps the bracketed, comma-joined form, as in
    // "[BATCH,CHANNELS,...]". A layout that holds only "..." prints as "", the same as the empty
    // text. "[]" stays "[]" because it stands for a scalar, which is not the same as an unknown
    // rank.
    const std::vector<Case> cases = {
        {"NCHW", "NCHW", {{"N", 0}, {"C", 1}, {"H", 2}, {"W", 3}}, {"D", "?", ""}},
        {"nchw", "NCHW", {{"n", 0}, {"N", 0}, {"w", 3}}, {}},
        {"N?HW", "N?HW", {{"N", 0}, {"H", 2}, {"W", 3}}, {"?"}},
        {"[N,C,H,W]", "NCHW", {{"N", 0}, {"W", 3}}, {}},
        {"[ N , ? ,C ]", "N?C", {{"N", 0}, {"C", 2}}, {}},
        {"NC...", "NC...", {{"N", 0}, {"C", 1}}, {"H"}},
        {"...C", "...C", {{"C", -1}}, {"N"}},
        {"N...HW", "N...HW", {{"N", 0}, {"H", -2}, {"W", -1}}, {}},
        {"[batch, channels, ...]", "[BATCH,CHANNELS,...]", {{"batch", 0}, {"Channels", 1}}, {"N"}},
        {"[batch,...,x_1]", "[BATCH,...,X_1]", {{"BATCH", 0}, {"X_1", -1}}, {}},
        {"[?,?]", "??", {}, {"?"}},
        {"?", "?", {}, {"?"}},
        {"[]", "[]", {}, {}},
        {"[ ]", "[]", {}, {}},
        {"", "", {}, {"N"}},
        {"...", "", {}, {}},
        {"[...]", "", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const Layout layout(c.text);
        EXPECT_EQ(layout.to_string(), c.canonical);
        // The canonical text reads back as the same layout.
        EXPECT_EQ(Layout(layout.to_string()), layout);
        // Lookup ignores case: "n" and "N" both give 0, and "Channels" finds the name spelled
        // "channels".
        for (const auto& [name, index] : c.indices) {
            EXPECT_TRUE(layout.has_name(name)) << name;
            EXPECT_EQ(layout.get_index_by_name(name), index) << name;
        }
        // "?" and "" never count as names, even in a layout written with "?". A missing name
        // throws rather than returning a sentinel index.
        for (const char* name : c.absent) {
            EXPECT_FALSE(layout.has_name(name)) << name;
            EXPECT_THROW(layout.get_index_by_name(name), qx::AssertFailure) << name;
        }
    }
}

// Messages are matched as substrings, so only some cases spell out the full "Layout '<text>'"
// prefix. Positions count from zero: in "N C" the space is at position 1, and in "NC.." the first
// dot is at position 2. Duplicate names are found after upper-casing, so "[batch,Batch]" reports
// 'BATCH'.
TEST(Layout, RefusesInvalidTexts) {
    struct Case {
        const char* text;
        const char* message;
    };
    for (const auto& c : {
             Case{"N C", "Layout 'N C' has an invalid character ' ' at position 1"},
             Case{"N.C", "has an invalid character '.' at position 1"},
             Case{"NC..", "has an invalid character '.' at position 2"},
             Case{"N,C", "has an invalid character ','"},
             Case{"N]", "has an invalid character ']'"},
             Case{"[N,C", "Layout '[N,C' has no closing ']'"},
             Case{"[N]C", "has text after the closing ']'"},
             Case{"[N]]", "has text after the closing ']'"},
             Case{"[N,,C]", "has an empty dimension name"},
             Case{"[N,]", "has an empty dimension name"},
             Case{"[,]", "has an empty dimension name"},
             Case{"[N-1]", "has an invalid dimension name 'N-1'"},
             Case{"[N C]", "has an invalid dimension name 'N C'"},
             Case{"[[N]", "has an invalid dimension name '[N'"},
             Case{"NCHN", "Layout 'NCHN' names dimension 'N' more than once"},
             Case{"N...n", "names dimension 'N' more than once"},
             Case{"[batch,Batch]", "names dimension 'BATCH' more than once"},
             Case{"N......", "Layout 'N......' has more than one '...'"},
             Case{"[...,N,...]", "has more than one '...'"},
         }) {
        SCOPED_TRACE(c.text);
        // A text that parses is a failure, reported with its parsed form. Only AssertFailure is
        // caught, so any other exception type also fails the test.
        try {
            Layout layout(c.text);
            ADD_FAILURE() << "parsed as " << layout;
        } catch (const qx::AssertFailure& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

// Equality ignores case and bracket spelling. A default Layout equals "...", and scalar() equals
// "[]".
TEST(Layout, EqualityFollowsMeaningNotSpelling) {
    EXPECT_EQ(Layout("nchw"), Layout("[N,C,H,W]"));
    EXPECT_EQ(Layout(), Layout("..."));
    EXPECT_EQ(Layout::scalar(), Layout("[]"));
    // Each pair differs in meaning: axis order, a known rank against "...", which side of "..." a
    // name sits on, or a "?" that still takes up an axis.
    for (const auto& [a, b] : std::vector<std::pair<const char*, const char*>>{
             {"NCHW", "NHWC"},    // order
             {"NC", "NC..."},     // known against unknown rank
             {"N...C", "NC..."},  // side of "..."
             {"N?", "N"},         // an unnamed axis still counts
             {"[]", ""},          // scalar against any rank
         }) {
        EXPECT_NE(Layout(a), Layout(b)) << a << " vs " << b;
    }
}

// empty() holds only when there are no dimensions and the rank is unknown. A scalar, a lone "?"
// and "...C" all count as non-empty.
TEST(Layout, EmptyAndScalar) {
    EXPECT_TRUE(Layout().empty());
    EXPECT_TRUE(Layout("...").empty());
    EXPECT_FALSE(Layout::scalar().empty());
    EXPECT_FALSE(Layout("?").empty());
    EXPECT_FALSE(Layout("...C").empty());
    EXPECT_EQ(Layout::scalar().to_string(), "[]");
}

TEST(Layout, StandardAxisHelpers) {
    const Layout ncdhw("NCDHW");
    EXPECT_TRUE(qx::layout::has_batch(ncdhw));
    EXPECT_EQ(qx::layout::batch_idx(ncdhw), 0);
    EXPECT_EQ(qx::layout::channels_idx(ncdhw), 1);
    EXPECT_EQ(qx::layout::depth_idx(ncdhw), 2);
    EXPECT_EQ(qx::layout::height_idx(ncdhw), 3);
    EXPECT_EQ(qx::layout::width_idx(ncdhw), 4);

    // Every named axis sits after "...", so each helper returns an index counted from the end.
    // Only N, which comes before it, stays at 0.
    const Layout nhwc("N...HWC");
    EXPECT_EQ(qx::layout::batch_idx(nhwc), 0);
    EXPECT_EQ(qx::layout::height_idx(nhwc), -3);
    EXPECT_EQ(qx::layout::width_idx(nhwc), -2);
    EXPECT_EQ(qx::layout::channels_idx(nhwc), -1);
    EXPECT_FALSE(qx::layout::has_depth(nhwc));
    EXPECT_THROW(qx::layout::depth_idx(nhwc), qx::AssertFailure);

    const Layout none;
    // The helpers are taken as plain function pointers. A default layout has none of the five
    // standard axes.
    for (auto has : {qx::layout::has_batch, qx::layout::has_channels, qx::layout::has_depth,
                     qx::layout::has_height, qx::layout::has_width})
        EXPECT_FALSE(has(none));
}

// order[i] is the source axis that goes to destination position i. For NHWC to NCHW, the
// destination N, C, H, W sit at source 0, 3, 1, 2, which gives {0,3,1,2}.
TEST(Layout, PermutationBetweenLayouts) {
    struct Case {
        const char* src;
        int64_t rank;
        const char* dst;
        std::vector<int64_t> order;
    };
    // With "N...C" at rank 5, the source axes are N,_,_,_,C and the destination is N,C,_,_,_. The
    // unnamed axes 1..3 keep their order after C, which gives {0,4,1,2,3}.
    const std::vector<Case> cases = {
        {"NHWC", 4, "NCHW", {0, 3, 1, 2}},
        {"NCHW", 4, "NHWC", {0, 2, 3, 1}},
        {"NCHW", 4, "NCHW", {0, 1, 2, 3}},
        {"N...C", 5, "NC...", {0, 4, 1, 2, 3}},  // "..." axes are unnamed and keep their order
        {"?C?", 3, "??C", {0, 2, 1}},
        {"[batch,seq,hidden]", 3, "[seq,batch,hidden]", {1, 0, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.src) + " -> " + c.dst);
        const auto order = qx::layout::find_permutation(Layout(c.src), c.rank, Layout(c.dst));
        EXPECT_EQ(order, c.order);
        // Transposing by the order turns the source layout into the destination one.
        EXPECT_EQ(qx::layout::apply_permutation(Layout(c.src), order).axis_names(c.rank),
                  Layout(c.dst).axis_names(c.rank));
    }
    EXPECT_EQ(qx::layout::apply_permutation(Layout("NHWC"), {0, 3, 1, 2}), Layout("NCHW"));
    // axis_names expands "..." to empty strings so the list reaches the given rank: rank 4 gives
    // N,"","",C.
    EXPECT_EQ(Layout("N...C").axis_names(4), (std::vector<std::string>{"N", "", "", "C"}));

    // Layouts that do not fit the rank or name different axes.
    EXPECT_THROW(qx::layout::find_permutation(Layout("NCHW"), 3, Layout("NHWC")), qx::AssertFailure);
    // "NC...HW" names four axes, so it cannot fit rank 3.
    EXPECT_THROW(qx::layout::find_permutation(Layout("NC...HW"), 3, Layout("N...")), qx::AssertFailure);
    // "NCDW" names D, which the source lacks.
    EXPECT_THROW(qx::layout::find_permutation(Layout("NCHW"), 4, Layout("NCDW")), qx::AssertFailure);
    // A repeated index (0 twice) and an index equal to the rank (4) are both refused.
    EXPECT_THROW(qx::layout::apply_permutation(Layout("NCHW"), {0, 0, 1, 2}), qx::AssertFailure);
    EXPECT_THROW(qx::layout::apply_permutation(Layout("NCHW"), {0, 4, 1, 2}), qx::AssertFailure);
}
