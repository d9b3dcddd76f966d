/*
 * Uses tables to check which interpreter version strings match a required major.minor, and which
 * pairs of binding and core build versions count as compatible.
 */
#include <gtest/gtest.h>

#include "startup_checks.hpp"

using Common::interpreter_version_compatible;
using Common::versions_compatible;

TEST(StartupChecks, InterpreterVersion) {
    struct Case {
        const char* interpreter;
        bool accepted;
    };
    // A match needs "3.15" followed by the end, a dot, "+" or a space; "3.150.1" fails on the
    // extra digit, and "3.1" is only a prefix of the requirement.
    for (const auto& c : {Case{"3.15.0 (main, Oct  1 2026)", true}, Case{"3.15+", true},
                          Case{"3.15 experimental", true}, Case{"3.15", true},
                          Case{"3.14.2", false}, Case{"3.16.0", false}, Case{"3.150.1", false},
                          Case{"3.1", false}, Case{"", false}}) {
        EXPECT_EQ(interpreter_version_compatible("3.15", c.interpreter), c.accepted)
            << c.interpreter;
    }
}

TEST(StartupChecks, BuildVersions) {
    struct Case {
        const char* binding;
        const char* core;
        bool accepted;
    };
    // An empty version, or one that begins with "custom_", is accepted on either side; otherwise
    // the two strings must be identical, so a single differing or missing character is refused.
    for (const auto& c : {Case{"", "2026.1.0-7-abc-main", true},
                          Case{"2026.1.0-7-abc-main", "", true},
                          Case{"custom_dev", "2026.1.0-7-abc-main", true},
                          Case{"2026.1.0-7-abc-main", "custom_x", true},
                          Case{"2026.1.0-7-abc-main", "2026.1.0-7-abc-main", true},
                          Case{"2026.1.0-7-abc-main", "2026.1.0-8-abc-main", false},
                          Case{"2026.1.0-7-abc-main", "2026.1.0-7-abc-mai", false},
                          Case{"x_custom_dev", "2026.1.0", false}}) {
        EXPECT_EQ(versions_compatible(c.binding, c.core), c.accepted)
            << c.binding << " / " << c.core;
    }
}
