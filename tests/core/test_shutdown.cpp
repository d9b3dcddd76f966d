/*
 * Checks that qx::shutdown runs registered release functions newest first, holds any registered
 * during a run for the next shutdown, and runs each only once.
 */
#include <gtest/gtest.h>

#include <string>

#include "quorvix/core/shutdown.hpp"

TEST(Shutdown, RunsReleaseFunctionsNewestFirstAndOnlyOnce) {
    std::string calls;
    qx::detail::on_shutdown([&] { calls += "a"; });
    qx::detail::on_shutdown([&] {
        calls += "b";
        // Registered while shutting down: kept for the next shutdown.
        qx::detail::on_shutdown([&] { calls += "c"; });
    });
    qx::shutdown();
    EXPECT_EQ(calls, "ba");
    qx::shutdown();
    EXPECT_EQ(calls, "bac");
    qx::shutdown();
    EXPECT_EQ(calls, "bac");
}
