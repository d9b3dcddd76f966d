// The helpers every binding uses: paths and model arguments, GIL-safe holders of Python
// objects, warnings, the conditional keep-alive call policy, and the one converter each way
// between Python objects and held values (qx::Any).

#include "utils/utils.hpp"

#include <pthread.h>

#include <mutex>
#include <optional>
#include <stdexcept>

#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include "quorvix/base/except.hpp"
#include "quorvix/core/model.hpp"
#include "quorvix/core/node_output.hpp"
#include "quorvix/base/partial_shape.hpp"
#include "quorvix/base/symbol.hpp"
#include "quorvix/frontend/decoder.hpp"
#include "quorvix/frontend/graph_iterator.hpp"
#include "quorvix/frontend/type_tags.hpp"
#include "quorvix/runtime/properties.hpp"
#include "quorvix/base/tensor.hpp"

namespace Common {
namespace utils {

// --- arguments, holders, warnings ----------------------------------------------------------

std::filesystem::path fs_path_from_py_object(const py::object& obj) {
    // Only str, bytes and pathlib.Path are accepted; any other object, e.g. the int 5, gets the
    // does-not-exist message built from its str() text.
    const auto path_class = py::module_::import("pathlib").attr("Path");
    if (!py::isinstance(obj, path_class) && !py::isinstance<py::str>(obj) &&
        !py::isinstance<py::bytes>(obj)) {
        QX_THROW("Path: '",
                 std::string(py::str(obj)),
                 "'",
                 " does not exist. Please provide valid model's path either as a string, bytes or "
                 "pathlib.Path. Examples:\n(1) '/home/user/models/model.onnx'\n(2) "
                 "Path('/home/user/models/model/model.onnx')");
    }
    // When the library's path conversion fails, os.fspath recovers the raw text so the error can
    // say why: a NUL character gives ValueError, anything else TypeError.
    try {
        return obj.cast<std::filesystem::path>();
    } catch (const py::cast_error&) {
        const py::object raw = py::module_::import("os").attr("fspath")(obj);  // str or bytes
        const std::string text = py::isinstance<py::bytes>(raw) ? raw.cast<std::string>() : py::str(raw).cast<std::string>();
        if (text.find('\0') != std::string::npos)
            throw py::value_error("the path holds a NUL character, which no file name can");
        throw py::type_error("the path cannot be read as a file-system path");
    }
}

// Converts without wrapping: 2**63 overflows and throws std::overflow_error such as "the value
// 9223372036854775808 is outside the range of a 64-bit signed integer", with `what` naming the
// value's role.
int64_t int64_from_py_int(const py::handle& value, const char* what) {
    int overflow = 0;
    const long long result = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow != 0)
        throw std::overflow_error(std::string(what) + " " + py::str(value).cast<std::string>() +
                                  " is outside the range of a 64-bit signed integer");
    // A -1 result is also the C API's failure signal, so the pending Python error decides, e.g.
    // for an object without __index__.
    if (result == -1 && PyErr_Occurred())
        throw py::error_already_set();
    return result;
}

// Also true before the interpreter starts; the preprocessor picks the public finalizing test on
// newer Python and the underscore-prefixed one on older versions.
bool python_is_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return !Py_IsInitialized() || Py_IsFinalizing();
#else
    return !Py_IsInitialized() || _Py_IsFinalizing();
#endif
}

namespace {
// Python states of ended core threads, deleted under the GIL by the next CoreThreadGil. Never
// destroyed: threads end during static destruction too.
struct EndedThreadStates {
    // Guards the queue, since states are added by ending threads and taken by whichever core
    // thread next holds the GIL.
    std::mutex mutex;
    std::vector<PyThreadState*> states;
};

// Created by ended_thread_states, replaced in a forked child, and only ever read through that
// function.
EndedThreadStates* g_ended_thread_states = nullptr;

EndedThreadStates& ended_thread_states() {
    // The function-local static runs this once, even under concurrent first calls, so the queue is
    // made and the child-side fork handler registered a single time.
    static const bool ready = [] {
        g_ended_thread_states = new EndedThreadStates;
        // A forked child starts afresh: the interpreter deletes the states of the parent's other
        // threads itself, and the mutex may have been held by one of them.
        pthread_atfork(nullptr, nullptr, [] { g_ended_thread_states = new EndedThreadStates; });
        return true;
    }();
    (void)ready;
    return *g_ended_thread_states;
}

// The Python state that CoreThreadGil made for this thread and keeps until the thread ends.
struct KeptThreadState {
    PyThreadState* state = nullptr;
    // Runs at thread exit, when the GIL may not be held, so the state is only queued here and
    // deleted later.
    ~KeptThreadState() {
        if (!state)
            return;
        auto& ended = ended_thread_states();
        std::lock_guard<std::mutex> lock(ended.mutex);
        ended.states.push_back(state);
    }
};
// thread_local, so each thread remembers only the state made for it and its destructor queues that
// state when the thread ends.
thread_local KeptThreadState t_kept;

// Called only from CoreThreadGil with the GIL held; the queue is swapped out under the mutex and
// the Python work done after unlocking, so ending threads are not held up by it.
void delete_ended_thread_states() {
    auto& ended = ended_thread_states();
    std::vector<PyThreadState*> states;
    {
        std::lock_guard<std::mutex> lock(ended.mutex);
        if (ended.states.empty())
            return;
        states.swap(ended.states);
    }
    for (PyThreadState* state : states) {
        PyThreadState_Clear(state);
        PyThreadState_Delete(state);
    }
}
}  // namespace

// Chooses one of three modes from the thread's Python state: already holding the GIL, a thread
// Python knows of (ensure and release), or a core thread whose state is made once and then swapped
// in and out on each use.
CoreThreadGil::CoreThreadGil() {
    PyThreadState* own = PyGILState_GetThisThreadState();
    // get_thread_state_unchecked is the state now holding the GIL; when it is this thread's own,
    // the GIL is held already and the destructor must not release it.
    if (own && own == py::detail::get_thread_state_unchecked()) {  // the current holder of the GIL
        m_mode = Mode::held_before;
        return;
    }
    // A state this class made earlier on the same thread: reattaching it avoids creating a new
    // state on every call.
    if (own && own == t_kept.state) {
        PyEval_RestoreThread(own);
        m_mode = Mode::kept_state;
    } else if (own) {
        m_ensured = PyGILState_Ensure();  // a Python thread's own state
        m_mode = Mode::ensured;
        // Returns before the cleanup below, so only core threads delete queued states.
        return;
    } else {
        PyGILState_Ensure();  // never released: the state stays with the thread
        // Remembered so later uses on this thread reattach it, and so the thread-exit destructor
        // can queue it.
        t_kept.state = PyThreadState_Get();
        m_mode = Mode::kept_state;
    }
    // The GIL is held here in both remaining modes, as deleting thread states needs.
    delete_ended_thread_states();
}

// held_before does nothing, leaving the GIL with its earlier holder; kept_state detaches the
// thread but keeps its state for the next use.
CoreThreadGil::~CoreThreadGil() {
    if (m_mode == Mode::kept_state)
        PyEval_SaveThread();
    else if (m_mode == Mode::ensured)
        PyGILState_Release(m_ensured);
}

namespace {
// Owns one Python reference; the deleter may run on any thread.
template <typename Handle>
std::shared_ptr<Handle> make_gil_safe_holder(Handle&& handle) {
    // Moving a handle to the heap leaves the reference count alone, so this step makes no Python
    // call.
    auto* heap_handle = new Handle(std::move(handle));
    // Only the deleter takes the GIL, since dropping the reference may run Python code and the
    // last copy may be released on any thread.
    return std::shared_ptr<Handle>(heap_handle, [](Handle* h) {
        if (python_is_finalizing())
            return;  // the interpreter releases its objects itself
        py::gil_scoped_acquire gil;
        delete h;
    });
}
}  // namespace

std::shared_ptr<py::function> make_gil_safe_function_holder(py::function&& func) {
    return make_gil_safe_holder(std::move(func));
}

std::shared_ptr<py::object> make_gil_safe_object_holder(py::object&& obj) {
    return make_gil_safe_holder(std::move(obj));
}

// The Python error is set before throwing so error_already_set captures it and Python sees
// NotImplementedError.
void raise_not_implemented() {
    PyErr_SetString(PyExc_NotImplementedError, "This function is not implemented.");
    throw py::error_already_set();
}

std::shared_ptr<qx::Model> model_from_py_object(const py::object& obj) {
    const py::object package_model = py::module_::import("quorvix").attr("Model");
    // Only an instance of the package's Model class is accepted.
    if (!py::isinstance(obj, package_model))
        throw py::type_error("Incompatible `model` argument. Please provide a valid quorvix.Model instance.");
    // `_Model__model` is the name Python gives a `__model` attribute set inside class Model; when
    // it holds no model the cast gives an empty pointer and AttributeError follows.
    auto model = obj.attr("_Model__model").cast<std::shared_ptr<qx::Model>>();
    if (!model)
        throw py::attribute_error(
            "Invalid quorvix.Model instance. It cannot be None. Please make sure it is not used outside "
            "of its context.");
    return model;
}

void deprecation_warning(const std::string& function_name,
                         const std::string& version,
                         const std::string& message,
                         int stacklevel) {
    // Builds e.g. "f is deprecated. Use g" from ("f", "", "Use g"); a version, when given, adds
    // the removal clause before the message.
    std::string text = function_name + " is deprecated";
    if (!version.empty())
        text += " and will be removed in version " + version;
    if (!message.empty())
        text += ". " + message;
    // PyErr_WarnEx returns nonzero when a warnings filter turns the warning into an exception,
    // which is then raised from here.
    if (PyErr_WarnEx(PyExc_DeprecationWarning, text.c_str(), stacklevel) != 0)
        throw py::error_already_set();
}

void runtime_warning(const char* text) {
    if (PyErr_WarnEx(PyExc_RuntimeWarning, text, 1) != 0)
        throw py::error_already_set();
}

// Null when no class is bound for the type in this interpreter, which callers treat as no match.
PyTypeObject* bound_class_of(const std::type_info& native_type) {
    auto* info = py::detail::get_type_info(native_type);
    return info ? info->type : nullptr;
}

namespace {

using py::detail::function_call;

// Argument `n` of the call as for keep_alive: 0 the result, 1 self/first argument.
py::handle call_argument(size_t n, function_call& call, py::handle ret) {
    // Index 0 is the result and 1 the instance under construction when the call is a constructor,
    // whose self is not in args; other indices map to args[n-1], and one past the end gives a null
    // handle.
    if (n == 0)
        return ret;
    if (n == 1 && call.init_self)
        return call.init_self;
    if (n <= call.args.size())
        return call.args[n - 1];
    return py::handle();
}
}  // namespace

// keep_alive applied only when argument `condition` is exactly True: with nurse 1, patient 2,
// condition 3, f(a, b, True) keeps b alive as long as a, while f(a, b, False) keeps nothing.
void conditional_keep_alive_impl(size_t nurse,
                                 size_t patient,
                                 size_t condition,
                                 py::detail::function_call& call,
                                 py::handle ret) {
    py::handle flag = call_argument(condition, call, ret);
    // The flag must be a real bool, so 1 or a missing argument fails the call rather than counting
    // as true.
    if (!flag || !PyBool_Check(flag.ptr()) || Py_TYPE(flag.ptr()) != &PyBool_Type)
        py::pybind11_fail("Could not activate conditional_keep_alive!");
    if (flag.ptr() != Py_True)
        return;
    py::handle nurse_handle = call_argument(nurse, call, ret);
    py::handle patient_handle = call_argument(patient, call, ret);
    if (!nurse_handle || !patient_handle)
        py::pybind11_fail("Could not activate keep_alive!");
    py::detail::keep_alive_impl(nurse_handle, patient_handle);
}

// --- Python objects to held values: one chain of type tests, the first match decides ---------

namespace {

// The containers being converted on this thread, outermost first. A dict nests by recursion,
// so its depth is bounded and a container that holds itself is refused before the stack goes.
constexpr size_t max_value_depth = 64;
thread_local std::vector<PyObject*> t_open_containers;

class OpenContainer {
public:
    // Containers are compared by identity, so after l = []; l.append(l) converting l finds l
    // already open and throws; with 64 containers open a 65th is refused.
    explicit OpenContainer(const py::handle& container) {
        for (PyObject* open : t_open_containers)
            if (open == container.ptr())
                QX_THROW("Cannot convert a ", Py_TYPE(container.ptr())->tp_name,
                         " that contains itself to a value");
        if (t_open_containers.size() >= max_value_depth)
            QX_THROW("Cannot convert a value nested deeper than ", max_value_depth, " levels");
        t_open_containers.push_back(container.ptr());
    }
    // Pops on every exit, exceptions included, keeping the stack matched to the nesting of
    // conversions.
    ~OpenContainer() { t_open_containers.pop_back(); }
    OpenContainer(const OpenContainer&) = delete;
    OpenContainer& operator=(const OpenContainer&) = delete;
};

// Refuses a list or set that holds itself or one of the containers around it.
template <class Container>
void check_no_cycle(const Container& items) {
    // Lists and dicts held directly are each opened and closed at once, just to test them against
    // the open stack; a set cannot hold a list or dict, so it needs no such test.
    const OpenContainer open(items);
    for (const auto& item : items) {
        if (PyList_Check(item.ptr()) || PyDict_Check(item.ptr())) {
            const OpenContainer inner(item);
        }
    }
}

enum ElementKind : int {
    kind_none = 0,
    kind_str = 1,
    kind_int = 2,
    kind_float = 3,
    kind_bool = 4,
    kind_partial_shape = 5,
    kind_distribution_policy = 6,
};

// bool is tested before int because Python's bool subclasses int: [True] is kind_bool, [1]
// kind_int.
int item_kind(const py::handle& item) {
    if (py::isinstance<py::str>(item))
        return kind_str;
    if (PyBool_Check(item.ptr()))
        return kind_bool;
    if (PyLong_Check(item.ptr()))
        return kind_int;
    if (PyFloat_Check(item.ptr()))
        return kind_float;
    if (is_instance_of<qx::PartialShape>(item))
        return kind_partial_shape;
    if (is_instance_of<qx::hint::ModelDistributionPolicy>(item))
        return kind_distribution_policy;
    return kind_none;
}

template <class Container>
int container_kind(const Container& items) {
    // Items of no kind are skipped, so [None, 1] is kind_int and the cast then decides; two
    // different kinds throw, e.g. [1, 2.0]; an empty container stays kind_none.
    int kind = kind_none;
    for (const auto& item : items) {
        const int kind_of_item = item_kind(item);
        if (kind_of_item == kind_none)
            continue;
        if (kind != kind_none && kind != kind_of_item)
            QX_THROW("Incorrect attribute. Mixed types in the container are not allowed.");
        kind = kind_of_item;
    }
    return kind;
}

qx::Any from_list(const py::list& list) {
    // The cycle test comes first, so a list holding itself gets its own message rather than a kind
    // or cast error.
    check_no_cycle(list);
    const int kind = list_element_kind(list);
    // Empty is checked after the scan and gives EmptyList, as no element type can be chosen.
    if (list.empty())
        return EmptyList{};
    // A list of distribution policies, or of items with no kind, reaches the assert below.
    switch (kind) {
    case kind_str:
        return list.cast<std::vector<std::string>>();
    case kind_int:
        return list.cast<std::vector<int64_t>>();
    case kind_float:
        return list.cast<std::vector<double>>();
    case kind_bool:
        return list.cast<std::vector<bool>>();
    case kind_partial_shape:
        return list.cast<std::vector<qx::PartialShape>>();
    }
    QX_ASSERT(false, "Unsupported attribute type.");
}

qx::Any from_set(const py::set& set) {
    const int kind = set_element_kind(set);
    if (set.empty())
        return EmptyList{};
    // Partial shapes have no set form here, so a set of them, like one of items with no kind,
    // reaches the assert.
    switch (kind) {
    case kind_str:
        return set.cast<std::set<std::string>>();
    case kind_int:
        return set.cast<std::set<int64_t>>();
    case kind_float:
        return set.cast<std::set<double>>();
    case kind_bool:
        return set.cast<std::set<bool>>();
    case kind_distribution_policy:
        return set.cast<std::set<qx::hint::ModelDistributionPolicy>>();
    }
    QX_ASSERT(false, "Unsupported attribute type.");
}

// Pairs and triples only, each item as unsigned int: (1, 2) gives a two-element tuple, while (1,)
// or a four-tuple throws.
qx::Any from_tuple(const py::tuple& tuple) {
    if (tuple.size() == 2)
        return tuple_from_py_tuple<unsigned int, unsigned int>(tuple);
    if (tuple.size() == 3)
        return tuple_from_py_tuple<unsigned int, unsigned int, unsigned int>(tuple);
    QX_THROW("Unsupported tuple size");
}

qx::Any from_enum_member(const py::object& member) {
    // The member's value is stored, not the member: an int value as int64, a str value as text.
    const py::object value = member.attr("value");
    if (PyLong_Check(value.ptr()))
        return value.cast<int64_t>();
    if (py::isinstance<py::str>(value))
        return value.cast<std::string>();
    QX_THROW("Unsupported enum type.");
}

// A copy of the native value when `obj` is an instance of the class bound for one of Ts.
template <class... Ts>
std::optional<qx::Any> copy_of_bound(const py::object& obj) {
    std::optional<qx::Any> result;
    ((is_instance_of<Ts>(obj) && (result = qx::Any(obj.cast<Ts>()), true)) || ...);
    return result;
}

template <class Map>
Map map_from_py_dict(const py::object& py_obj) {
    QX_ASSERT(py_object_is_any_map(py_obj), "Unsupported attribute type.");
    // Opened before iterating, so a dict holding itself is refused when the nested conversion
    // opens it again, and each dict level counts toward the depth limit.
    const OpenContainer open(py_obj);
    Map map;
    for (const auto& [key, value] : py::reinterpret_borrow<py::dict>(py_obj)) {
        const auto value_object = py::reinterpret_borrow<py::object>(value);
        // Str-keyed dict values become nested maps; everything else, including dicts with other
        // keys, goes through the general chain.
        map[py::cast<std::string>(key)] = py_object_is_any_map(value_object)
                                           ? qx::Any(any_map_from_py_dict(value_object))
                                           : any_from_py_object(value_object);
    }
    return map;
}

}  // namespace

int list_element_kind(const py::list& list) {
    return container_kind(list);
}

int set_element_kind(const py::set& set) {
    return container_kind(set);
}

bool py_object_is_any_map(const py::object& obj) {
    if (!py::isinstance<py::dict>(obj))
        return false;
    for (const auto& item : py::reinterpret_borrow<py::dict>(obj)) {
        if (!py::isinstance<py::str>(item.first))
            return false;
    }
    return true;
}

qx::AnyMap any_map_from_py_dict(const py::object& py_obj) {
    return map_from_py_dict<qx::AnyMap>(py_obj);
}

std::unordered_map<std::string, qx::Any> unordered_any_map_from_py_dict(const py::object& py_obj) {
    return map_from_py_dict<std::unordered_map<std::string, qx::Any>>(py_obj);
}

qx::Any any_from_py_object(const py::object& obj) {
    const auto numpy_float32 = py::module_::import("numpy").attr("float32");
    const auto path_class = py::module_::import("pathlib").attr("Path");

    if (py::isinstance<py::str>(obj) || py::isinstance(obj, path_class))
        return py::str(obj).cast<std::string>();
    if (PyBool_Check(obj.ptr()))
        return obj.cast<bool>();
    if (py::isinstance<py::bytes>(obj))
        return obj.cast<std::string>();
    // float is tested before numpy.float32, which is not a float subclass, so a Python float gives
    // double and a numpy.float32 gives float.
    if (PyFloat_Check(obj.ptr()))
        return obj.cast<double>();
    if (py::isinstance(obj, numpy_float32))
        return obj.cast<float>();
    // Range-checked: an int outside int64 raises std::overflow_error, which property_value_from_py
    // relabels with the property name.
    if (PyLong_Check(obj.ptr()))
        return int64_from_py_int(obj, "the value");
    if (obj.is_none())
        return qx::Any();
    // An IntEnum member is an int and was taken above as its integer; other Enum members go by
    // their value.
    if (py::isinstance(obj, py::module_::import("enum").attr("Enum")))
        return from_enum_member(obj);
    if (py::isinstance<py::list>(obj))
        return from_list(obj);
    if (py::isinstance<py::tuple>(obj))
        return from_tuple(obj);
    // A dict with any non-str key is not a map here and ends in the Python-object holder at the
    // end.
    if (py_object_is_any_map(obj))
        return any_map_from_py_dict(obj);
    if (is_instance_of<qx::Any>(obj))
        return obj.cast<qx::Any>();
    if (auto value = copy_of_bound<qx::element::Type, qx::PartialShape, qx::hint::Priority,
                                   qx::hint::PerformanceMode, qx::zorlan_auto::SchedulePolicy,
                                   qx::hint::SchedulingCoreType>(obj))
        return *value;
    if (PySet_Check(obj.ptr()))
        return from_set(obj);
    if (auto value = copy_of_bound<qx::hint::ExecutionMode, qx::log::Level,
                                   qx::zorlan_cpu::KvtPartitioner, qx::device::Type,
                                   qx::streams::Num, qx::WorkloadType,
                                   qx::zorlan_npu::CompilerType>(obj))
        return *value;
    if (is_instance_of<qx::Tensor>(obj))
        return obj.cast<qx::Tensor>();
    if (is_instance_of<qx::Output<qx::Node>>(obj))
        return obj.cast<qx::Output<qx::Node>>();
    // Decoders and iterators written in Python stay alive while the core holds them.
    if (is_instance_of<qx::frontend::IDecoder>(obj))
        return native_keeping_owner<qx::frontend::IDecoder>(obj);
    if (is_instance_of<qx::frontend::GraphIterator>(obj))
        return native_keeping_owner<qx::frontend::GraphIterator>(obj);
    namespace type = qx::frontend::type;
    if (auto value = copy_of_bound<type::Tensor, type::Complex, type::List, type::Str, type::PyNone, type::PyScalar>(obj))
        return *value;
    // Anything unmatched keeps the Python object itself in a holder released under the GIL;
    // py_object_from_any returns that same object.
    return make_gil_safe_object_holder(py::object(obj));
}

// --- held values to Python objects: one chain of type tests, the first match decides ---------

namespace {

// The Python form of the held value when it is one of Ts, by the binding library's conversion.
template <class... Ts>
std::optional<py::object> cast_first_held(const qx::Any& any) {
    std::optional<py::object> result;
    ((any.is<Ts>() && (result = py::cast(any.as<Ts>()), true)) || ...);
    return result;
}

// Built from data and size so embedded NULs are kept; text that is not valid UTF-8 raises instead.
py::str text_to_py(const std::string& text) {
    return py::str(text.data(), text.size());
}

// Maps each property name to its mutability text "RO", "RW" or "WO"; any other mutability throws.
py::dict property_names_to_py(const std::vector<qx::PropertyName>& names) {
    py::dict result;
    for (const auto& name : names) {
        switch (name.mutability()) {
        case qx::PropertyMutability::RO:
            result[text_to_py(name)] = "RO";
            break;
        case qx::PropertyMutability::RW:
            result[text_to_py(name)] = "RW";
            break;
        case qx::PropertyMutability::WO:
            result[text_to_py(name)] = "WO";
            break;
        default:
            throw std::runtime_error("Unknown mutability type");
        }
    }
    return result;
}

py::list any_vector_to_py(const std::vector<qx::Any>& values) {
    py::list result;
    for (const auto& value : values)
        result.append(py_object_from_any(value));
    return result;
}

// A Meta is read through its map view so the rt_info converters treat it like an AnyMap; any other
// value gives null.
const qx::AnyMap* map_of(const qx::Any& any) {
    if (any.is<std::shared_ptr<qx::Meta>>())
        return &any.as<std::shared_ptr<qx::Meta>>()->as_map();
    if (any.is<qx::AnyMap>())
        return &any.as<qx::AnyMap>();
    return nullptr;
}

}  // namespace

py::object py_object_from_any(const qx::Any& any) {
    if (any.empty())
        return py::none();
    // Holders made by any_from_py_object come back as the very object that was stored.
    if (any.is<std::shared_ptr<py::object>>())
        return *any.as<std::shared_ptr<py::object>>();
    // Held text reaches Python whole, embedded NULs included.
    if (any.is<std::string>())
        return text_to_py(any.as<std::string>());
    // A held stream count answers to int and reads as its number.
    if (any.is<int>())
        return py::int_(any.read_any_as<int>());
    // Each group is tried in order, and the first held type that matches is converted by the
    // binding library.
    if (auto value = cast_first_held<int64_t, unsigned int, uint64_t, float, double, bool,
                                     std::vector<std::string>, std::vector<int>,
                                     std::vector<int64_t>, std::vector<unsigned int>,
                                     std::vector<float>, std::vector<double>>(any))
        return *value;
    if (any.is<std::vector<qx::Any>>())
        return any_vector_to_py(any.as<std::vector<qx::Any>>());
    if (auto value = cast_first_held<std::tuple<unsigned int, unsigned int>,
                                     std::tuple<unsigned int, unsigned int, unsigned int>,
                                     std::map<std::string, std::string>,
                                     std::map<std::string, unsigned int>,
                                     std::map<std::string, int>, std::map<std::string, uint64_t>,
                                     std::map<std::string, std::map<unsigned int, float>>,
                                     std::map<qx::element::Type, float>>(any))
        return *value;
    if (any.is<qx::AnyMap>())
        return any_map_to_py_dict(any.as<qx::AnyMap>());
    if (any.is<std::vector<qx::PropertyName>>())
        return property_names_to_py(any.as<std::vector<qx::PropertyName>>());
    if (any.is<std::shared_ptr<qx::Meta>>())
        return any_map_to_py_dict(any.as<std::shared_ptr<qx::Meta>>()->as_map());
    if (auto value = cast_first_held<std::shared_ptr<qx::Symbol>, qx::element::Type,
                                     qx::hint::Priority, qx::hint::PerformanceMode,
                                     qx::zorlan_auto::SchedulePolicy, qx::hint::SchedulingCoreType,
                                     std::set<qx::hint::ModelDistributionPolicy>>(any))
        return *value;
    // The binding works with non-const models, so the held const pointer has its const cast away
    // to reach Python.
    if (any.is<std::shared_ptr<const qx::Model>>())
        return py::cast(std::const_pointer_cast<qx::Model>(any.as<std::shared_ptr<const qx::Model>>()));
    if (auto value = cast_first_held<qx::hint::ExecutionMode, qx::log::Level,
                                     qx::zorlan_cpu::KvtPartitioner, qx::device::Type,
                                     qx::WorkloadType, qx::CacheMode>(any))
        return *value;
    if (any.is<qx::device::UUID>() || any.is<qx::device::LUID>())
        return py::str(qx::util::any_to_text(any));
    if (auto value = cast_first_held<qx::device::PCIInfo, qx::zorlan_npu::CompilerType>(any))
        return *value;
    namespace type = qx::frontend::type;
    if (auto value = cast_first_held<type::List, type::Tensor, type::Complex, type::Str, type::PyNone, type::PyScalar>(any))
        return *value;
    if (any.is<qx::Tensor>())
        return py::cast(any.as<qx::Tensor>());
    // A pointer reaches Python as its address, an int that handle_from_py_object accepts back.
    if (any.is<void*>())
        return py::int_(reinterpret_cast<uint64_t>(any.as<void*>()));
    throw py::type_error("Failed to convert parameter to Python representation!");
}

py::dict any_map_to_py_dict(const qx::AnyMap& map) {
    py::dict result;
    for (const auto& [key, value] : map)
        result[text_to_py(key)] = py_object_from_any(value);
    return result;
}

// Values that are maps or Metas become nested dicts through rt_info_value_to_py_object; others use
// the binding library's conversion of qx::Any.
py::dict rt_info_map_to_py_dict(const qx::Any& map_or_meta) {
    const qx::AnyMap* map = map_of(map_or_meta);
    if (!map)
        QX_THROW("Only qx::AnyMap or qx::Meta are expected here.");
    py::dict result;
    for (const auto& [key, value] : *map)
        result[text_to_py(key)] = rt_info_value_to_py_object(value);
    return result;
}

py::object rt_info_value_to_py_object(const qx::Any& value) {
    if (map_of(value))
        return rt_info_map_to_py_dict(value);
    return py::cast(value);
}

}  // namespace utils
}  // namespace Common
