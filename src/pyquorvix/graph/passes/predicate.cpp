// Predicate and PatternSymbolValue, and the bridge from a Python callable to a core predicate.

#include <pybind11/operators.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include "graph/passes/passes.hpp"
#include "quorvix/base/symbol.hpp"
#include "utils/utils.hpp"

namespace {

using qx::pass::pattern::PatternSymbolMap;
using qx::pass::pattern::PatternSymbolValue;
using qx::pass::pattern::op::Predicate;

using ValuePredicate = py::typing::Callable<bool(const qx::Output<qx::Node>&)>;
using SymbolPredicate = py::typing::Callable<bool(const py::dict&, const qx::Output<qx::Node>&)>;

// Two or more positional parameters without defaults, and no *args.
bool takes_symbol_map(const py::function& callable) {
    // Examples: lambda symbols, value: ... has two required positional parameters and takes the
    // symbol map; lambda value, extra=0: ... has one and takes the value alone; def f(*args) takes
    // the value alone. Keyword-only parameters are never counted.
    py::object signature;
    try {
        signature = py::module_::import("inspect").attr("signature")(callable);
    } catch (const py::error_already_set&) {
        return false;  // a callable without a signature (some builtins) takes the value alone
    }
    const py::object parameter_class = py::module_::import("inspect").attr("Parameter");
    size_t required = 0;
    // signature.parameters is a read-only mapping; copy() returns a dict, which can then be
    // iterated as py::dict.
    for (const auto& item : py::reinterpret_borrow<py::dict>(signature.attr("parameters").attr("copy")())) {
        const py::object parameter = py::reinterpret_borrow<py::object>(item.second);
        const py::object kind = parameter.attr("kind");
        if (kind.is(parameter_class.attr("VAR_POSITIONAL")))
            return false;
        const bool positional = kind.is(parameter_class.attr("POSITIONAL_ONLY")) ||
                                kind.is(parameter_class.attr("POSITIONAL_OR_KEYWORD"));
        if (positional && parameter.attr("default").is(parameter_class.attr("empty")))
            ++required;
    }
    return required >= 2;
}

// Builds a new dict on every predicate call, casting each value to a Python PatternSymbolValue.
// Changes made in Python to this dict do not reach the core map.
py::dict symbols_to_py(const PatternSymbolMap& symbols) {
    py::dict result;
    for (const auto& [name, value] : symbols)
        result[py::str(name)] = py::cast(value);
    return result;
}

}  // namespace

namespace Common::passes {

// The signature is inspected once, when the predicate is built, not on each call. Overload
// resolution in the Python constructors therefore does not decide which form is used.
Predicate predicate_from_callable(const py::function& callable) {
    const bool two_arguments = takes_symbol_map(callable);
    auto holder = Common::utils::make_gil_safe_function_holder(py::function(callable));
    if (two_arguments)
        return Predicate([holder](PatternSymbolMap& symbols, const qx::Output<qx::Node>& value) {
            // The GIL is taken before any Python object is touched, because the call comes from
            // core matching code.
            py::gil_scoped_acquire gil;
            return (*holder)(symbols_to_py(symbols), qx::Output<qx::Node>(value)).cast<bool>();
        });
    return Predicate([holder](const qx::Output<qx::Node>& value) {
        py::gil_scoped_acquire gil;
        return (*holder)(qx::Output<qx::Node>(value)).cast<bool>();
    });
}

}  // namespace Common::passes

void regclass_graph_passes_Predicate(py::module_ m) {
    py::class_<Predicate, std::shared_ptr<Predicate>> predicate(m, "Predicate");
    predicate.doc() = "quorvix.passes.Predicate wraps qx::pass::pattern::op::Predicate";
    predicate.def(py::init<>(), R"(
                  Create default Predicate which always returns true.
                  )");
    // The value form is registered first, and pybind11 does not check a callable's signature, so
    // this overload receives every callable. Either way, predicate_from_callable chooses the form
    // by signature.
    predicate.def(py::init([](const ValuePredicate& function) {
                      return Common::passes::predicate_from_callable(function);
                  }),
                  py::arg("predicate"),
                  R"(
                  Create Predicate from a given function.

                  :param predicate: function (Output<Node> -> bool)
                  :type predicate: Callable
                  )");
    predicate.def(py::init([](const SymbolPredicate& function) {
                      return Common::passes::predicate_from_callable(function);
                  }),
                  py::arg("predicate"),
                  R"(
                  Create Predicate from a given function.

                  :param predicate: function (PatternSymbolMap&, Output<Node> -> bool)
                  :type predicate: Callable
                  )");
    // PatternSymbolValue is registered from inside the Predicate registration, so the module's
    // single Predicate call covers both.
    regclass_graph_passes_PatternSymbolValue(m);
}

void regclass_graph_passes_PatternSymbolValue(py::module_ m) {
    py::class_<PatternSymbolValue, std::shared_ptr<PatternSymbolValue>> value(m, "PatternSymbolValue");
    value.doc() = "quorvix.passes.PatternSymbolValue wraps qx::pass::pattern::PatternSymbolValue";
    // None is no symbol: refused here, and by every other form.
    value.def(py::init([](const std::shared_ptr<qx::Symbol>& symbol) { return PatternSymbolValue(symbol); }),
              py::arg("value").none(false), R"(
              Create PatternSymbolValue.

              :param value: symbol to keep as pattern value
              :type value: quorvix.Symbol
              )");
    // The integer form comes before the float form. A Python int therefore becomes an integer
    // value, and a float, which the int64 caster refuses, falls through to the double form.
    value.def(py::init([](int64_t integer) { return PatternSymbolValue(integer); }), py::arg("value"), R"(
              Create PatternSymbolValue.

              :param value: integer to keep as a pattern value
              :type value: int
              )");
    value.def(py::init([](double real) { return PatternSymbolValue(real); }), py::arg("value"), R"(
              Create PatternSymbolValue.

              :param value: float to keep as a pattern value
              :type value: float
              )");
    // A group is a list of values that are already PatternSymbolValue objects.
    value.def(py::init([](const std::vector<PatternSymbolValue>& group) { return PatternSymbolValue(group); }),
              py::arg("value"), R"(
              Create PatternSymbolValue.

              :param value: list of values representing a group of pattern values
              :type value: List[PatternSymbolValue]
              )");
    value.def("is_dynamic", &PatternSymbolValue::is_dynamic);
    value.def("is_static", &PatternSymbolValue::is_static);
    value.def("is_group", &PatternSymbolValue::is_group);
    value.def("is_integer", &PatternSymbolValue::is_integer);
    value.def("is_double", &PatternSymbolValue::is_double);
    value.def("i", &PatternSymbolValue::i);
    value.def("d", &PatternSymbolValue::d);
    value.def("s", &PatternSymbolValue::s);
    value.def("g", [](const PatternSymbolValue& self) { return self.g(); });
    // Exposes the core equality as Python ==.
    value.def(py::self == py::self);
}
