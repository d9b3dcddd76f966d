/*
 * Registers Symbol, held by std::shared_ptr. The default constructor makes a new symbol, and
 * equality is delegated to qx::symbol::are_equal. The hash is the pointer hash of
 * ancestor_of(self), so symbols that share an ancestor hash alike.
 */
#include "graph/symbol.hpp"

#include <functional>
#include <memory>

#include "quorvix/base/symbol.hpp"

void regclass_graph_Symbol(py::module m) {
    using SymbolPtr = std::shared_ptr<qx::Symbol>;
    py::class_<qx::Symbol, SymbolPtr> symbol(m, "Symbol", "quorvix.Symbol wraps qx::Symbol");

    symbol.def(py::init([] { return std::make_shared<qx::Symbol>(); }));
    symbol.def(
        "__eq__",
        [](const SymbolPtr& self, const SymbolPtr& other) {
            return qx::symbol::are_equal(self, other);
        },
        py::is_operator());
    symbol.def(
        "__bool__",
        [](const SymbolPtr& self) { return self != nullptr; },
        "Check whether the symbol is meaningful");
    // Symbols of one set share their ancestor, so they land on the same hash.
    symbol.def("__hash__", [](const SymbolPtr& self) -> size_t {
        return std::hash<SymbolPtr>()(qx::symbol::ancestor_of(self));
    });
}
