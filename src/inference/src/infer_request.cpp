// The InferRequest handle: finds ports by name and index, then forwards to the device's request.
#include "quorvix/runtime/infer_request.hpp"

#include "core_handle.hpp"
#include "quorvix/base/except.hpp"
#include "quorvix/runtime/compiled_model.hpp"
#include "quorvix/runtime/plugin/icompiled_model.hpp"
#include "quorvix/runtime/plugin/iinfer_request.hpp"
#include "quorvix/runtime/plugin/ivariable_state.hpp"

namespace qx {
namespace {

// Checks the index before using it; kind only shapes the message, e.g. index 3 with 2 inputs gives
// "input index 3 is out of range: the model has 2 inputs", and with exactly 1 port the plural s is
// dropped.
const Output<const Node>& port_at(const std::vector<Output<const Node>>& ports, size_t idx, const char* kind) {
    if (idx >= ports.size())
        QX_THROW(kind, " index ", idx, " is out of range: the model has ", ports.size(), " ", kind,
                 ports.size() == 1 ? "" : "s");
    return ports[idx];
}

// Serves the overloads without an index or name, which are unambiguous only with exactly one port
// of that kind, so zero ports throws just as two do.
const Output<const Node>& single_port(const std::vector<Output<const Node>>& ports, const char* kind) {
    if (ports.size() != 1)
        QX_THROW("Without an index, the model must have exactly one ", kind, "; this one has ", ports.size());
    return ports[0];
}

}  // namespace

InferRequest::InferRequest(std::shared_ptr<IAsyncInferRequest> impl, std::shared_ptr<void> so)
    : m_impl(std::move(impl)),
      m_so(std::move(so)) {
    // A handle is never constructed without a request; every forwarding call reaches the request
    // through m_impl via QX_REQUEST.
    QX_ASSERT(m_impl, "InferRequest was not initialized");
}

// Destruction goes through release, so it waits and tears down in the same order as move
// assignment.
InferRequest::~InferRequest() {
    release();
}

// Copy-then-move: the copy takes its own shares first, and the move assignment then releases the
// old request through release.
InferRequest& InferRequest::operator=(const InferRequest& other) {
    if (this != &other) {
        InferRequest copy(other);
        *this = std::move(copy);
    }
    return *this;
}

InferRequest& InferRequest::operator=(InferRequest&& other) {
    if (this != &other) {
        // The old request is released (and may be waited on) before the new one is taken; the self
        // check stops a self-move from dropping the request it is about to take.
        release();
        m_impl = std::move(other.m_impl);
        m_so = std::move(other.m_so);
    }
    return *this;
}

// Can run more than once: after the first call both pointers are empty, so the wait is skipped.
void InferRequest::release() noexcept {
    // The last handle lets a running job finish first (the job itself holds one more share).
    if (m_impl && m_impl.use_count() <= 2)
        m_impl->wait_quietly();
    // The request goes before the library that holds its code.
    m_impl.reset();
    m_so.reset();
}

// Every forwarding call below passes m_impl and the name "InferRequest" to detail::handle_impl and
// uses its result as the request.
#define QX_REQUEST() detail::handle_impl(m_impl, "InferRequest")

namespace {
// Inputs are searched before outputs, and the first port whose name set contains the name wins, so
// a name shared by an input and an output resolves to the input; no match throws.
Output<const Node> find_by_name(const IAsyncInferRequest& request, const std::string& tensor_name) {
    for (const auto* ports : {&request.get_inputs(), &request.get_outputs()})
        for (const auto& port : *ports)
            if (port.get_names().count(tensor_name))
                return port;
    QX_THROW("The model has no input or output with the tensor name '", tensor_name, "'");
}
}  // namespace

void InferRequest::set_tensor(const std::string& tensor_name, const Tensor& tensor) {
    auto& request = QX_REQUEST();
    request.set_tensor(find_by_name(request, tensor_name), tensor);
}

void InferRequest::set_tensor(const Output<const Node>& port, const Tensor& tensor) {
    QX_REQUEST().set_tensor(port, tensor);
}

// The non-const port is converted to the const-node port type that the request interface takes.
void InferRequest::set_tensor(const Output<Node>& port, const Tensor& tensor) {
    QX_REQUEST().set_tensor(Output<const Node>(port), tensor);
}

void InferRequest::set_tensors(const std::string& tensor_name, const std::vector<Tensor>& tensors) {
    auto& request = QX_REQUEST();
    request.set_tensors(find_by_name(request, tensor_name), tensors);
}

void InferRequest::set_tensors(const Output<const Node>& port, const std::vector<Tensor>& tensors) {
    QX_REQUEST().set_tensors(port, tensors);
}

// The index is checked and turned into a port here, before the request's set_tensor takes its
// hold; an index past the end throws without touching the request.
void InferRequest::set_input_tensor(size_t idx, const Tensor& tensor) {
    auto& request = QX_REQUEST();
    request.set_tensor(port_at(request.get_inputs(), idx, "input"), tensor);
}

void InferRequest::set_input_tensor(const Tensor& tensor) {
    auto& request = QX_REQUEST();
    request.set_tensor(single_port(request.get_inputs(), "input"), tensor);
}

void InferRequest::set_input_tensors(const std::vector<Tensor>& tensors) {
    auto& request = QX_REQUEST();
    request.set_tensors(single_port(request.get_inputs(), "input"), tensors);
}

void InferRequest::set_input_tensors(size_t idx, const std::vector<Tensor>& tensors) {
    auto& request = QX_REQUEST();
    request.set_tensors(port_at(request.get_inputs(), idx, "input"), tensors);
}

void InferRequest::set_output_tensor(size_t idx, const Tensor& tensor) {
    auto& request = QX_REQUEST();
    request.set_tensor(port_at(request.get_outputs(), idx, "output"), tensor);
}

void InferRequest::set_output_tensor(const Tensor& tensor) {
    auto& request = QX_REQUEST();
    request.set_tensor(single_port(request.get_outputs(), "output"), tensor);
}

Tensor InferRequest::get_tensor(const std::string& tensor_name) {
    auto& request = QX_REQUEST();
    return request.get_tensor(find_by_name(request, tensor_name));
}

Tensor InferRequest::get_tensor(const Output<const Node>& port) {
    return QX_REQUEST().get_tensor(port);
}

Tensor InferRequest::hand_over_output(const Output<const Node>& port) {
    return QX_REQUEST().hand_over_output(port);
}

Tensor InferRequest::get_tensor(const Output<Node>& port) {
    return QX_REQUEST().get_tensor(Output<const Node>(port));
}

Tensor InferRequest::get_input_tensor(size_t idx) {
    auto& request = QX_REQUEST();
    return request.get_tensor(port_at(request.get_inputs(), idx, "input"));
}

Tensor InferRequest::get_input_tensor() {
    auto& request = QX_REQUEST();
    return request.get_tensor(single_port(request.get_inputs(), "input"));
}

Tensor InferRequest::get_output_tensor(size_t idx) {
    auto& request = QX_REQUEST();
    return request.get_tensor(port_at(request.get_outputs(), idx, "output"));
}

Tensor InferRequest::get_output_tensor() {
    auto& request = QX_REQUEST();
    return request.get_tensor(single_port(request.get_outputs(), "output"));
}

// Returns the request's hold; while it lives, calls from other threads get "Infer Request is
// busy", and it ends when the returned object is destroyed.
RequestHold InferRequest::hold() const {
    return QX_REQUEST().hold();
}

void InferRequest::infer() {
    QX_REQUEST().infer();
}

// Returns once the job is queued; wait, wait_for or the callback report its outcome.
void InferRequest::start_async() {
    QX_REQUEST().start_async();
}

void InferRequest::wait() {
    QX_REQUEST().wait();
}

bool InferRequest::wait_for(std::chrono::milliseconds timeout) {
    return QX_REQUEST().wait_for(timeout);
}

void InferRequest::cancel() {
    QX_REQUEST().cancel();
}

void InferRequest::set_callback(std::function<void(std::exception_ptr)> callback) {
    QX_REQUEST().set_callback(std::move(callback));
}

std::vector<ProfilingInfo> InferRequest::get_profiling_info() const {
    return QX_REQUEST().get_profiling_info();
}

// Each device state is paired with m_so, the same library share that get_compiled_model passes
// along.
std::vector<VariableState> InferRequest::query_state() {
    std::vector<VariableState> states;
    for (auto& state : QX_REQUEST().query_state())
        states.emplace_back(state, m_so);
    return states;
}

// query_state's hold ends when it returns, so the resets in this loop run without a hold.
void InferRequest::reset_state() {
    for (auto& state : QX_REQUEST().query_state())
        state->reset();
}

const ThreadArena* InferRequest::run_threads() const {
    return QX_REQUEST().run_threads();
}

// The const compiled model is cast to non-const to fit the CompiledModel constructor and is paired
// with m_so.
CompiledModel InferRequest::get_compiled_model() {
    return CompiledModel(std::const_pointer_cast<ICompiledModel>(QX_REQUEST().get_compiled_model()), m_so);
}

}  // namespace qx
