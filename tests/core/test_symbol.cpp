#include <gtest/gtest.h>

#include <barrier>
#include <memory>
#include <thread>
#include <vector>

#include "quorvix/base/symbol.hpp"

using qx::Symbol;
using qx::symbol::ancestor_of;
using qx::symbol::are_equal;
using qx::symbol::set_equal;

TEST(Symbol, EmptyReferencesEqualNothing) {
    const auto a = std::make_shared<Symbol>();
    const std::shared_ptr<Symbol> none;
    EXPECT_FALSE(are_equal(none, none));
    EXPECT_FALSE(are_equal(a, none));
    EXPECT_FALSE(are_equal(none, a));
    EXPECT_EQ(ancestor_of(none), nullptr);
    set_equal(a, none);  // ignored
    EXPECT_EQ(ancestor_of(a), a);
}

TEST(Symbol, JoinedSetsShareOneAncestor) {
    std::vector<std::shared_ptr<Symbol>> s;
    for (int i = 0; i < 6; ++i)
        s.push_back(std::make_shared<Symbol>());
    EXPECT_TRUE(are_equal(s[0], s[0]));
    EXPECT_FALSE(are_equal(s[0], s[1]));

    set_equal(s[0], s[1]);
    set_equal(s[2], s[3]);
    EXPECT_TRUE(are_equal(s[1], s[0]));
    EXPECT_FALSE(are_equal(s[1], s[2]));

    // Joining two sets through any members joins every member, transitively.
    set_equal(s[3], s[1]);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(ancestor_of(s[i]), ancestor_of(s[0])) << i;
    EXPECT_TRUE(are_equal(s[0], s[2]));
    EXPECT_FALSE(are_equal(s[0], s[4]));
    set_equal(s[0], s[2]);  // already one set
    EXPECT_TRUE(are_equal(s[3], s[0]));
}

TEST(Symbol, ConcurrentJoinsFormOneSet) {
    constexpr int threads = 4, per_thread = 200;
    std::vector<std::shared_ptr<Symbol>> symbols(threads * per_thread);
    for (auto& s : symbols)
        s = std::make_shared<Symbol>();
    std::barrier start(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            start.arrive_and_wait();
            // Each thread chains its own slice and ties it to the first symbol, while others
            // walk and compress the same sets.
            for (int i = 1; i < per_thread; ++i) {
                set_equal(symbols[t * per_thread + i - 1], symbols[t * per_thread + i]);
                are_equal(symbols[0], symbols[t * per_thread + i]);
            }
            set_equal(symbols[0], symbols[t * per_thread]);
        });
    }
    for (auto& w : workers)
        w.join();
    const auto root = ancestor_of(symbols[0]);
    for (const auto& s : symbols)
        ASSERT_EQ(ancestor_of(s), root);
}

TEST(Symbol, LongJoinChainsReleaseSafely) {
    // Joining each new symbol to the previous one must not build one long parent chain:
    // releasing the symbols from the far end would then recurse once per link.
    constexpr int count = 1000000;
    std::vector<std::shared_ptr<Symbol>> symbols(count);
    symbols[0] = std::make_shared<Symbol>();
    for (int i = 1; i < count; ++i) {
        symbols[i] = std::make_shared<Symbol>();
        set_equal(symbols[i], symbols[i - 1]);
    }
    // Walking from the front would shorten the chain: look only at the newest link.
    EXPECT_TRUE(are_equal(symbols[count - 1], symbols[count - 2]));
    while (!symbols.empty())
        symbols.pop_back();
}
