#pragma once
// Symbols: tokens that mark dimensions (and values) known to be equal.
//
// Symbols form disjoint sets (union-find). `symbol::set_equal` joins the sets of two symbols;
// every symbol of a set reports the same ancestor, and two symbols are equal exactly when their
// ancestors are the same. The functions below are safe to call from several threads at once.

#include <memory>

namespace qx {

class Symbol;

namespace symbol {
// The representative of the symbol's set; an empty reference for an empty reference.
std::shared_ptr<Symbol> ancestor_of(const std::shared_ptr<Symbol>& s);
// True when both references are non-empty and belong to one set. An empty reference equals
// nothing, not even another empty reference.
bool are_equal(const std::shared_ptr<Symbol>& lhs, const std::shared_ptr<Symbol>& rhs);
// Joins the sets of both symbols; does nothing when either reference is empty.
void set_equal(const std::shared_ptr<Symbol>& lhs, const std::shared_ptr<Symbol>& rhs);
}  // namespace symbol

class Symbol {
public:
    Symbol() = default;
    Symbol(const Symbol&) = delete;
    Symbol& operator=(const Symbol&) = delete;
    ~Symbol();

private:
    friend std::shared_ptr<Symbol> symbol::ancestor_of(const std::shared_ptr<Symbol>&);
    friend bool symbol::are_equal(const std::shared_ptr<Symbol>&, const std::shared_ptr<Symbol>&);
    friend void symbol::set_equal(const std::shared_ptr<Symbol>&, const std::shared_ptr<Symbol>&);

    // The representative of the set of `s`; links on the way are pointed straight at it.
    // The caller holds the lock of the symbol unit.
    static std::shared_ptr<Symbol> root_locked(const std::shared_ptr<Symbol>& s);

    // Empty for the representative of a set.
    std::shared_ptr<Symbol> m_parent;
    // Union by rank keeps parent chains logarithmic, so releasing a set never recurses deeply.
    unsigned m_rank{0};
};

}  // namespace qx
