/*
 * Symbols form a union-find forest. set_equal joins the roots of two symbols by rank, are_equal
 * compares roots, and ancestor_of returns the root. A single mutex guards every parent link. Null
 * symbols are never equal, and set_equal ignores them.
 */
#include "quorvix/base/symbol.hpp"

#include <mutex>
#include <utility>

namespace qx {

namespace {
// Path compression rewrites parent links even on reads, so every walk takes this lock. It is
// never held while anything outside this unit runs.
std::mutex& symbol_mutex() {
    static std::mutex m;
    return m;
}
}  // namespace

Symbol::~Symbol() = default;

// Requires the caller to hold symbol_mutex. The first walk finds the root, and the second points
// every node on the path straight at it, so later walks are shorter.
std::shared_ptr<Symbol> Symbol::root_locked(const std::shared_ptr<Symbol>& s) {
    auto root = s;
    while (root->m_parent)
        root = root->m_parent;
    for (auto node = s; node != root;) {
        auto next = node->m_parent;
        node->m_parent = root;
        node = next;
    }
    return root;
}

namespace symbol {

std::shared_ptr<Symbol> ancestor_of(const std::shared_ptr<Symbol>& s) {
    if (!s)
        return nullptr;
    std::lock_guard<std::mutex> lock(symbol_mutex());
    return Symbol::root_locked(s);
}

bool are_equal(const std::shared_ptr<Symbol>& lhs, const std::shared_ptr<Symbol>& rhs) {
    if (!lhs || !rhs)
        return false;
    // The same pointer is equal to itself without taking the lock.
    if (lhs == rhs)
        return true;
    std::lock_guard<std::mutex> lock(symbol_mutex());
    return Symbol::root_locked(lhs) == Symbol::root_locked(rhs);
}

void set_equal(const std::shared_ptr<Symbol>& lhs, const std::shared_ptr<Symbol>& rhs) {
    if (!lhs || !rhs)
        return;
    std::lock_guard<std::mutex> lock(symbol_mutex());
    auto lhs_root = Symbol::root_locked(lhs);
    auto rhs_root = Symbol::root_locked(rhs);
    if (lhs_root == rhs_root)
        return;
    // Union by rank: the lower-ranked root is hung under the higher one, and a root's rank grows
    // only when the two were equal, which keeps the trees shallow.
    if (lhs_root->m_rank < rhs_root->m_rank)
        std::swap(lhs_root, rhs_root);
    rhs_root->m_parent = lhs_root;
    if (lhs_root->m_rank == rhs_root->m_rank)
        ++lhs_root->m_rank;
}

}  // namespace symbol
}  // namespace qx
