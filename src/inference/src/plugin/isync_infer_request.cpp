// The tensor store of a device's inference request: one tensor per port, batches per input.
#include <sstream>

#include "quorvix/base/except.hpp"
#include "quorvix/core/layout.hpp"
#include "quorvix/core/node.hpp"
#include "quorvix/core/port_layout.hpp"
#include "quorvix/runtime/plugin/icompiled_model.hpp"
#include "quorvix/runtime/plugin/iinfer_request.hpp"

namespace qx {
namespace {

// "input 'x'" or, for a port without tensor names, "input 1 (node Add_3)".
std::string describe(const Output<const Node>& port, bool is_input, size_t index) {
    // Only a named port can be told apart by name; an unnamed one is shown by the index the caller
    // passes and by its node's friendly name.
    std::ostringstream text;
    text << (is_input ? "input " : "output ");
    if (!port.get_names().empty())
        text << "'" << port.get_any_name() << "'";
    else
        text << index << " (node " << port.get_node()->get_friendly_name() << ")";
    return text.str();
}

// The tensor a port starts with: its static shape allocated; a dynamic dimension counts 0, so a
// dynamic port starts without elements until its shape is known. A dynamic element type has no
// tensor yet.
Tensor default_tensor(const Output<const Node>& port) {
    // A dynamic element type yields an empty tensor, so such a port holds nothing until a tensor
    // is set for it.
    const element::Type& type = port.get_element_type();
    if (type.is_dynamic())
        return {};
    const PartialShape& pshape = port.get_partial_shape();
    // An unknown rank gives a rank-1 tensor of 0 elements.
    if (pshape.rank().is_dynamic())
        return Tensor(type, Shape{0});
    // Each dynamic dimension becomes 0, so for example {2,?,3} gives a {2,0,3} tensor with no
    // elements.
    Shape shape;
    for (const auto& dim : pshape)
        shape.push_back(dim.is_static() ? static_cast<size_t>(dim.get_length()) : 0);
    return Tensor(type, shape);
}

// Builds the errors that fits_port avoids building. An empty tensor fails the assert and a wrong
// element type throws, while a port of dynamic element type accepts any type. Shape is left to the
// caller.
void check_element_type(const Tensor& tensor, const Output<const Node>& port, const std::string& what) {
    QX_ASSERT(tensor, "An empty tensor cannot be set for ", what);
    const element::Type& expected = port.get_element_type();
    if (expected.is_dynamic())
        return;
    if (tensor.get_element_type() != expected)
        QX_THROW("The tensor for ", what, " has element type ", tensor.get_element_type(), ", expected ",
                 expected);
}

// Whether a tensor fits a port without any message being built: set_tensor runs on every
// inference call, and describing the port costs more than the checks.
bool fits_port(const Tensor& tensor, const Output<const Node>& port, bool check_shape) {
    if (!tensor)
        return false;
    const element::Type& expected = port.get_element_type();
    if (!expected.is_dynamic() && tensor.get_element_type() != expected)
        return false;
    const PartialShape& pshape = port.get_partial_shape();
    // Shapes are accepted unchecked when the caller asks for that or when the port's rank is
    // unknown.
    if (!check_shape || pshape.rank().is_dynamic())
        return true;
    const Shape& shape = tensor.get_shape();
    // The ranks must match and each dimension must be compatible. For example, a port of {?,3}
    // takes {5,3} but rejects {5,4} and {5,3,1}.
    if (shape.size() != pshape.size())
        return false;
    for (size_t i = 0; i < shape.size(); ++i)
        if (!pshape[i].compatible(Dimension(static_cast<int64_t>(shape[i]))))
            return false;
    return true;
}

// The batch axis of an input: the layout's N, else axis 0.
size_t batch_axis(const Output<const Node>& port, const std::string& what) {
    const PartialShape& pshape = port.get_partial_shape();
    // A scalar or a port of unknown rank has no axis to split a batch along.
    if (pshape.rank().is_dynamic() || pshape.rank().get_length() == 0)
        QX_THROW("A batch of tensors needs an input with a batch axis: ", what, " has shape ", pshape);
    const int64_t rank = pshape.rank().get_length();
    const Layout layout = layout::get_layout(port);
    // A layout without N uses axis 0. A negative index counts from the end, so -4 in rank 4 gives
    // axis 0.
    int64_t axis = layout::has_batch(layout) ? layout::batch_idx(layout) : 0;
    if (axis < 0)
        axis += rank;
    if (axis < 0 || axis >= rank)
        QX_THROW("The batch axis of layout ", layout.to_string(), " is outside the shape ", pshape, " of ", what);
    return static_cast<size_t>(axis);
}

}  // namespace

// Tensors are filled in the compiled model's port order, so index i of each vector always belongs
// to port i of get_inputs() or get_outputs(). Each input also gets an empty batch list.
ISyncInferRequest::ISyncInferRequest(const std::shared_ptr<const ICompiledModel>& compiled_model)
    : m_compiled_model(compiled_model), m_handover(0) {
    // The assert has to come before the loops, because get_inputs and get_outputs dereference the
    // model.
    QX_ASSERT(m_compiled_model, "An inference request needs a compiled model");
    for (const auto& port : get_inputs())
        m_input_tensors.push_back(default_tensor(port));
    for (const auto& port : get_outputs())
        m_output_tensors.push_back(default_tensor(port));
    // The handover is rebuilt with one entry per output, since the output count is only known at
    // this point.
    m_handover = OutputHandover(m_output_tensors.size());
    m_batched_inputs.resize(m_input_tensors.size());
}

ISyncInferRequest::~ISyncInferRequest() = default;

// Returns a reference into the compiled model, which stays valid while this request holds
// m_compiled_model.
const std::vector<Output<const Node>>& ISyncInferRequest::get_inputs() const {
    return m_compiled_model->inputs();
}

const std::vector<Output<const Node>>& ISyncInferRequest::get_outputs() const {
    return m_compiled_model->outputs();
}

// Ports are matched by identity first and then by any shared tensor name, with inputs searched
// before outputs each time. A name carried by both an input and an output therefore resolves to
// the input. Throws if nothing matches.
ISyncInferRequest::FoundPort ISyncInferRequest::find_port(const Output<const Node>& port) const {
    const auto& inputs = get_inputs();
    const auto& outputs = get_outputs();
    for (size_t i = 0; i < inputs.size(); ++i)
        if (inputs[i] == port)
            return {i, true};
    for (size_t i = 0; i < outputs.size(); ++i)
        if (outputs[i] == port)
            return {i, false};
    // A port of the source model (or of another compiled model of it) is known by its names.
    const auto& names = port.get_names();
    auto shares_name = [&](const Output<const Node>& own) {
        for (const auto& name : own.get_names())
            if (names.count(name))
                return true;
        return false;
    };
    // An unnamed foreign port cannot match by name, so it falls straight through to the error.
    if (!names.empty()) {
        for (size_t i = 0; i < inputs.size(); ++i)
            if (shares_name(inputs[i]))
                return {i, true};
        for (size_t i = 0; i < outputs.size(); ++i)
            if (shares_name(outputs[i]))
                return {i, false};
    }
    std::ostringstream text;
    text << "The compiled model has no port ";
    if (names.empty()) {
        text << "for output " << port.get_index() << " of node " << port.get_node()->get_friendly_name()
             << " (a port without tensor names is found only by identity)";
    } else {
        text << "with tensor names {";
        const char* sep = "";
        for (const auto& name : names) {
            text << sep << name;
            sep = ", ";
        }
        text << "}";
    }
    QX_THROW(text.str());
}

// When an output's memory was handed over and the caller still holds it, reclaim first gives the
// output memory of its own with a copy of the result. Writes through the returned tensor then do
// not reach the caller's view.
Tensor ISyncInferRequest::get_tensor(const Output<const Node>& port) {
    const FoundPort found = find_port(port);
    if (found.is_input)
        return m_input_tensors[found.index];
    m_handover.reclaim(found.index, m_output_tensors[found.index]);
    return m_output_tensors[found.index];
}

void ISyncInferRequest::set_tensor(const Output<const Node>& port, const Tensor& tensor) {
    const FoundPort found = find_port(port);
    const auto& own = found.is_input ? get_inputs()[found.index] : get_outputs()[found.index];
    const PartialShape& expected = own.get_partial_shape();
    // An output of a dynamic shape takes whatever shape the run gives it, so any tensor will do.
    const bool check_shape = found.is_input || expected.is_static();
    // fits_port builds no message, so the usual case stays cheap. Only on failure is the port
    // described and the checks redone to throw a specific error.
    if (!fits_port(tensor, own, check_shape)) {
        const std::string what = describe(own, found.is_input, found.index);
        check_element_type(tensor, own, what);
        if (check_shape && !expected.compatible(PartialShape(tensor.get_shape())))
            QX_THROW("The tensor for ", what, " has shape ", tensor.get_shape(),
                     ", which does not fit the port's shape ", expected);
    }
    // Replacing a tensor also resets its side state: an input's batch is dropped, so
    // input_for_infer uses the new tensor as it is, and an output's handover entry is forgotten.
    if (found.is_input) {
        m_input_tensors[found.index] = tensor;
        m_batched_inputs[found.index].clear();
    } else {
        m_output_tensors[found.index] = tensor;
        m_handover.forget(found.index);
    }
}

// Inputs are never handed over. An empty result, for an input or for an output the handover
// refuses, means no view was given.
Tensor ISyncInferRequest::hand_over_output(const Output<const Node>& port) {
    const FoundPort found = find_port(port);
    return found.is_input ? Tensor() : m_handover.hand_over(found.index, m_output_tensors[found.index]);
}

// Each output whose handed-over memory is still held elsewhere is moved onto a spare or onto fresh
// memory without a copy. What the caller holds is then left alone by later writes.
void ISyncInferRequest::renew_handed_over_outputs() {
    for (size_t i = 0; i < m_output_tensors.size(); ++i)
        m_handover.renew(i, m_output_tensors[i]);
}

// Outputs, and inputs set with a single tensor, give an empty list.
std::vector<Tensor> ISyncInferRequest::get_tensors(const Output<const Node>& port) const {
    const FoundPort found = find_port(port);
    return found.is_input ? m_batched_inputs[found.index] : std::vector<Tensor>{};
}

void ISyncInferRequest::set_tensors(const Output<const Node>& port, const std::vector<Tensor>& tensors) {
    const FoundPort found = find_port(port);
    const auto& own = found.is_input ? get_inputs()[found.index] : get_outputs()[found.index];
    // The port is described once up front, because every check below may need the description.
    const std::string what = describe(own, found.is_input, found.index);
    QX_ASSERT(found.is_input, "A batch of tensors can be set for inputs only, not for ", what);
    QX_ASSERT(!tensors.empty(), "A batch of tensors for ", what, " needs at least one tensor");
    // A single tensor goes through set_tensor with its plain shape checks instead of the batch
    // rules.
    if (tensors.size() == 1) {
        set_tensor(port, tensors[0]);
        return;
    }
    const PartialShape& expected = own.get_partial_shape();
    const size_t axis = batch_axis(own, what);
    const auto& batch_dim = expected[axis];
    // For example, a batch dimension of 4 takes exactly 4 tensors, ? takes any count, and 8
    // tensors against 4 throw.
    if (!batch_dim.compatible(Dimension(static_cast<int64_t>(tensors.size()))))
        QX_THROW("The batch of ", tensors.size(), " tensors does not fit the batch dimension ", batch_dim, " of ", what);

    // If the first tensor is empty, check_element_type's assert rejects it on the first pass,
    // before its shape is compared.
    const Shape item_shape = tensors[0] ? tensors[0].get_shape() : Shape{};
    for (size_t i = 0; i < tensors.size(); ++i) {
        check_element_type(tensors[i], own, what);
        const Shape& shape = tensors[i].get_shape();
        // Each item must match the port's rank and have 1 on the batch axis. For example, a port
        // of {?,3,224,224} takes items of {1,3,224,224}.
        if (shape.size() != static_cast<size_t>(expected.rank().get_length()) || shape[axis] != 1)
            QX_THROW("Tensor ", i, " of the batch for ", what, " has shape ", shape, ": each needs the rank of ",
                     expected, " and 1 on the batch axis ", axis);
        if (shape != item_shape)
            QX_THROW("The tensors of the batch for ", what, " differ in shape: ", item_shape, " and ", shape);
    }
    // Four items of {1,3,224,224} join to {4,3,224,224}, and that joined shape is checked against
    // the port once more.
    Shape joined_shape = item_shape;
    joined_shape[axis] = tensors.size();
    if (!expected.compatible(PartialShape(joined_shape)))
        QX_THROW("The joined batch of shape ", joined_shape, " does not fit the shape ", expected, " of ", what);

    // Only the joined tensor is allocated here. The items are kept and copied in by
    // input_for_infer, so their data at that call is what gets used.
    m_input_tensors[found.index] = Tensor(tensors[0].get_element_type(), joined_shape);
    m_batched_inputs[found.index] = tensors;
}

Tensor ISyncInferRequest::input_for_infer(size_t index) {
    // at() throws for an index outside the inputs, and that check happens before m_batched_inputs
    // is indexed.
    Tensor& joined = m_input_tensors.at(index);
    const auto& batch = m_batched_inputs[index];
    if (batch.empty())
        return joined;
    // The items were checked when set; copy each into its slice of the batch axis.
    const Shape& shape = joined.get_shape();
    // An empty description is passed because set_tensors has already found this axis.
    const size_t axis = batch_axis(get_inputs()[index], "");
    // For joined {4,3,2} on axis 0, item 2 gets begin {2,0,0} and end {3,3,2}.
    Coordinate begin(shape.size(), 0);
    Coordinate end(shape.begin(), shape.end());
    for (size_t i = 0; i < batch.size(); ++i) {
        begin[axis] = i;
        end[axis] = i + 1;
        // Each item is copied into the [i, i+1) range of joined's batch axis.
        Tensor slice(joined, begin, end);
        batch[i].copy_to(slice);
    }
    return joined;
}

}  // namespace qx
