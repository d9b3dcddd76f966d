// The recurrent operations: RNN, GRU and LSTM cells and sequences. Every one is described by a
// Form (its cell, its inputs by role, its directions), checked by one shape inference and
// evaluated by one kernel (quorvix/kernels/recurrent.hpp); a cell is a sequence of one step.
#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <optional>
#include <ostream>

#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/core/evaluate.hpp"
#include "quorvix/core/opset.hpp"
#include "quorvix/kernels/recurrent.hpp"
#include "quorvix/op/gru_cell.hpp"
#include "quorvix/op/gru_sequence.hpp"
#include "quorvix/op/lstm_cell.hpp"
#include "quorvix/op/lstm_sequence.hpp"
#include "quorvix/op/rnn_cell.hpp"
#include "quorvix/op/rnn_sequence.hpp"
#include "util/constant_input.hpp"
#include "util/eval.hpp"

namespace qx {

// Registers text names for the direction and LSTM weight-format enums, then describes each RNN,
// GRU and LSTM operation as a Form whose role string drives both validate_and_infer_types and
// evaluate. Inference checks the input count, hidden_size, clip and activations, merges element
// types, and merges every input's dimensions by role letter into one table from which the output
// shapes are built. Evaluation rebuilds that table from concrete shapes, fills a
// kernels::RecurrentConfig and dispatches on X's element type to run_recurrent. run_recurrent maps
// inputs to kernel pointers by role and allocates outputs in the order Y, Ho, Co. The
// QX_RECURRENT_COMMON macro gives every class the same three methods, so per-class code is limited
// to form_of, constructors, attribute visiting and cloning.
template <>
EnumNames<op::RecurrentSequenceDirection>& EnumNames<op::RecurrentSequenceDirection>::get() {
    using D = op::RecurrentSequenceDirection;
    // The table is built once on first call and returned by reference; as_string maps each
    // direction to one of these three strings.
    static auto names = EnumNames<D>(
        "op::RecurrentSequenceDirection",
        {{"forward", D::FORWARD}, {"reverse", D::REVERSE}, {"bidirectional", D::BIDIRECTIONAL}});
    return names;
}

template <>
EnumNames<op::LSTMWeightsFormat>& EnumNames<op::LSTMWeightsFormat>::get() {
    using F = op::LSTMWeightsFormat;
    // lstm_gates reads these strings letter by letter, so the position of f, i, c and o in each
    // name is the gate-block order the kernel is given; renaming an entry changes evaluation, not
    // just printing.
    static auto names = EnumNames<F>("op::LSTMWeightsFormat", {{"fico", F::FICO},
                                                                {"icof", F::ICOF},
                                                                {"ifco", F::IFCO},
                                                                {"ifoc", F::IFOC},
                                                                {"iofc", F::IOFC}});
    return names;
}

// Printing goes through as_string, which is how directions and formats appear inside validation
// messages and attribute dumps.
std::ostream& operator<<(std::ostream& s, const op::RecurrentSequenceDirection& direction) {
    return s << as_string(direction);
}

std::ostream& operator<<(std::ostream& s, const op::LSTMWeightsFormat& format) {
    return s << as_string(format);
}

namespace op {
namespace {

using kernels::RecurrentCell;
using Kind = kernels::RecurrentActivation::Kind;

// One recurrent operation as the shared inference and evaluation see it.
struct Form {
    // Selects the gate count, the activation count and whether a cell-state input and output
    // exist.
    RecurrentCell cell = RecurrentCell::rnn;
    // A sequence adds the S and D axes to the shapes and the Y output before the states.
    bool sequence = false;
    // One letter per input, in input order: X, H (initial hidden state), C (initial cell
    // state), L (sequence lengths), W, R, B (bias), P (peepholes). Inputs after R are optional.
    std::string roles;
    // Cells keep FORWARD, so directions() is 1 for them.
    RecurrentSequenceDirection direction = RecurrentSequenceDirection::FORWARD;
    // Adds one more hidden-size block to the bias length K.
    bool linear_before_reset = false;
    // Only the v0 LSTM forms set this and weights_format; every other form keeps the defaults
    // below.
    bool input_forget = false;
    LSTMWeightsFormat weights_format = LSTMWeightsFormat::FICO;

    // BIDIRECTIONAL gives 2, FORWARD and REVERSE give 1; this fixes the D dimension and
    // config.directions.
    size_t directions() const { return direction == RecurrentSequenceDirection::BIDIRECTIONAL ? 2 : 1; }
    // Every role string here contains 'R', so find never returns npos; for "XHCWRB" R sits at
    // index 4, giving 5 required inputs.
    size_t required() const { return roles.find('R') + 1; }
    // LSTMSequence gives 1 + 2 = 3 outputs (Y, Ho, Co), GRUCell gives 0 + 1 = 1 (Ho).
    size_t outputs() const { return (sequence ? 1 : 0) + (cell == RecurrentCell::lstm ? 2 : 1); }
};

// Used only in messages; at throws std::out_of_range for a letter outside the table, and every
// role string uses only these eight.
std::string role_name(char role) {
    static const std::map<char, std::string> names = {
        {'X', "X"}, {'H', "initial_hidden_state"}, {'C', "initial_cell_state"}, {'L', "sequence_lengths"},
        {'W', "W"}, {'R', "R"},                    {'B', "B"},                  {'P', "P"}};
    return names.at(role);
}

// The dimensions of an input by letter: B batch, S steps, I input size, D directions, N hidden
// size, G gates * N, K bias length, Q 3 * N (peepholes). Cells have no S and no D.
std::string dimension_letters(char role, bool sequence) {
    // Each string gives, axis by axis, which dimension letter that input's shape must match.
    static const std::map<char, std::string> letters = {{'X', "BSI"}, {'H', "BDN"}, {'C', "BDN"}, {'L', "B"},
                                                        {'W', "DGI"}, {'R', "DGN"}, {'B', "DK"},  {'P', "DQ"}};
    std::string result = letters.at(role);
    // For a cell, X "BSI" becomes "BI", H "BDN" becomes "BN", W "DGI" becomes "GI" and B "DK"
    // becomes "K", so cell ranks are one or two lower.
    if (!sequence)
        std::erase_if(result, [](char c) { return c == 'S' || c == 'D'; });
    return result;
}

// RNN takes 1 activation, GRU 2, and LSTM 3; the default constructors below set lists of exactly
// these lengths.
size_t required_activations(RecurrentCell cell) {
    return cell == RecurrentCell::rnn ? 1 : cell == RecurrentCell::gru ? 2 : 3;
}

// An activation by name, with its defaults and the given alpha and beta where there are some.
std::optional<kernels::RecurrentActivation> activation(const std::string& name, const std::vector<float>& alpha,
                                                       const std::vector<float>& beta, size_t index) {
    // The kind together with the alpha and beta used when the attributes supply none for that
    // position.
    struct Known {
        Kind kind;
        float alpha, beta;
    };
    // Keys are lowercase; activations_of lowercases each name before lookup, so "Tanh" and "TANH"
    // match too.
    static const std::map<std::string, Known> known = {
        {"sigmoid", {Kind::sigmoid, 0, 0}},         {"tanh", {Kind::tanh, 0, 0}},
        {"relu", {Kind::relu, 0, 0}},               {"affine", {Kind::affine, 1, 0}},
        {"leakyrelu", {Kind::leaky_relu, 0.01f, 0}}, {"thresholdedrelu", {Kind::thresholded_relu, 1, 0}},
        {"scaledtanh", {Kind::scaled_tanh, 1, 1}},  {"hardsigmoid", {Kind::hard_sigmoid, 0.2f, 0.5f}},
        {"elu", {Kind::elu, 1, 0}},                 {"softsign", {Kind::softsign, 0, 0}},
        {"softplus", {Kind::softplus, 0, 0}}};
    const auto it = known.find(name);
    if (it == known.end())
        return std::nullopt;
    // alpha and beta are indexed by the activation's position: with {"sigmoid", "leakyrelu"} and
    // alpha {0.5}, index 0 takes 0.5, while index 1 lies past the end of alpha and falls back to
    // 0.01.
    return kernels::RecurrentActivation{it->second.kind, index < alpha.size() ? alpha[index] : it->second.alpha,
                                        index < beta.size() ? beta[index] : it->second.beta};
}

// The activations, or a validation failure naming what is wrong.
std::array<kernels::RecurrentActivation, 3> activations_of(const Node& node,
                                                            const util::RNNCellBase& op,
                                                            RecurrentCell cell) {
    const auto& names = op.get_activations();
    const size_t count = required_activations(cell);
    // The count must be exact; an LSTM given two names fails here rather than filling in a
    // default.
    NODE_VALIDATION_CHECK(&node, names.size() == count, "The ", node.get_type_name(), " takes ", count,
                          " activation functions; ", names.size(), " are given.");
    // Slots beyond count stay value-initialized for RNN and GRU.
    std::array<kernels::RecurrentActivation, 3> result{};
    for (size_t i = 0; i < count; ++i) {
        std::string name = names[i];
        // The cast to unsigned char keeps std::tolower defined for bytes above 127.
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        const auto a = activation(name, op.get_activations_alpha(), op.get_activations_beta(), i);
        // The message quotes the name as written, not the lowercased form used for lookup.
        NODE_VALIDATION_CHECK(&node, a.has_value(), "Unsupported activation function: '", names[i], "'.");
        result[i] = *a;
    }
    return result;
}

// The dimensions every letter must have: known from the attributes, merged from the inputs.
std::map<char, Dimension> merge_dimensions(const Node& node,
                                           const util::RNNCellBase& op,
                                           const Form& form,
                                           const std::vector<PartialShape>& shapes) {
    // Attribute values fill the letters inputs cannot change; inputs can only confirm them or
    // fail.
    const auto hidden = static_cast<int64_t>(op.get_hidden_size());
    const auto gates = static_cast<int64_t>(kernels::recurrent_gates(form.cell));
    std::map<char, Dimension> dims = {{'B', Dimension::dynamic()},
                                      {'S', Dimension::dynamic()},
                                      {'I', Dimension::dynamic()},
                                      {'D', Dimension(static_cast<int64_t>(form.directions()))},
                                      {'N', Dimension(hidden)},
                                      {'G', Dimension(gates * hidden)},
                                      {'K', Dimension((gates + (form.linear_before_reset ? 1 : 0)) * hidden)},
                                      {'Q', Dimension(3 * hidden)}};
    // shapes[i] belongs to roles[i]; both callers check that there are no more shapes than roles
    // before calling.
    for (size_t i = 0; i < shapes.size(); ++i) {
        const char role = form.roles[i];
        const std::string letters = dimension_letters(role, form.sequence);
        const PartialShape& shape = shapes[i];
        // An input of dynamic rank constrains nothing and is skipped whole.
        if (shape.rank().is_dynamic())
            continue;
        // The rank comes from the role letters, so a cell's X must be rank 2 and a sequence's X
        // rank 3.
        NODE_VALIDATION_CHECK(&node, shape.size() == letters.size(), "Input '", role_name(role), "' must be of rank ",
                              letters.size(), "; its shape is ", shape, ".");
        for (size_t axis = 0; axis < letters.size(); ++axis) {
            // dim is a reference into the table, so each merge narrows it for later inputs: X with
            // batch 2 followed by H with batch 3 fails at H.
            Dimension& dim = dims[letters[axis]];
            NODE_VALIDATION_CHECK(&node, Dimension::merge(dim, dim, shape[axis]), "Dimension ", axis, " of input '",
                                  role_name(role), "' (shape ", shape, ") does not match ", dim, ".");
        }
    }
    return dims;
}

// Runs at construction through constructor_validate_and_infer_types and whenever
// validate_and_infer_types is called.
void infer_recurrent(Node& node, const util::RNNCellBase& op, const Form& form) {
    const size_t count = node.get_input_size();
    // The upper bound must hold before roles is indexed by input position below.
    NODE_VALIDATION_CHECK(&node, count >= form.required() && count <= form.roles.size(), "The ", node.get_type_name(),
                          " takes ", form.required(), " to ", form.roles.size(), " inputs; it has ", count, ".");
    NODE_VALIDATION_CHECK(&node, op.get_hidden_size() > 0, "The hidden_size must be positive.");
    NODE_VALIDATION_CHECK(&node, op.get_clip() >= 0.0f, "The clip must not be negative; it is ", op.get_clip(), ".");
    // Called only for its checks; the parsed activations are rebuilt at evaluation.
    activations_of(node, op, form.cell);
    // Accumulates the merged element type of every input except L; all outputs take it.
    element::Type type;
    std::vector<PartialShape> shapes;
    for (size_t i = 0; i < count; ++i) {
        const char role = form.roles[i];
        const auto& t = node.get_input_element_type(i);
        // Sequence lengths stay out of the type merge, so an integer L can sit beside float data.
        if (role == 'L') {
            NODE_VALIDATION_CHECK(&node, t.is_dynamic() || t.is_integral_number(),
                                  "The sequence_lengths must be integers; their type is ", t, ".");
        } else {
            NODE_VALIDATION_CHECK(&node, element::Type::merge(type, type, t),
                                  "The inputs differ in element type: input '", role_name(role), "' is ", t,
                                  ", an earlier one ", type, ".");
            NODE_VALIDATION_CHECK(&node, t.is_dynamic() || t.is_real(), "Input '", role_name(role),
                                  "' must be of a floating-point type; it is ", t, ".");
        }
        shapes.push_back(node.get_input_partial_shape(i));
    }
    auto dims = merge_dimensions(node, op, form, shapes);
    // Every output is built from merged letters, so a batch known only from H still shows up in Y.
    const PartialShape state = form.sequence ? PartialShape{dims['B'], dims['D'], dims['N']}
                                             : PartialShape{dims['B'], dims['N']};
    // Output order Y, Ho, Co matches Form::outputs and run_recurrent.
    size_t out = 0;
    if (form.sequence)
        node.set_output_type(out++, type, PartialShape{dims['B'], dims['D'], dims['S'], dims['N']});
    node.set_output_type(out++, type, state);
    if (form.cell == RecurrentCell::lstm)
        node.set_output_type(out++, type, state);
}

// Where each of f, i, c and o sits among the gate blocks.
std::array<size_t, 4> lstm_gates(LSTMWeightsFormat format) {
    const std::string order = as_string(format);
    return {order.find('f'), order.find('i'), order.find('c'), order.find('o')};
}

template <class T>
bool run_recurrent(const Node& node, const Form& form, kernels::RecurrentConfig config, TensorVector& outputs,
                   const TensorVector& inputs) {
    // X's type is the reference; any later non-L input of another type makes evaluation decline.
    const element::Type type = inputs[0].get_element_type();
    std::vector<eval::Input<T>> in;
    std::map<char, const T*> data;
    std::vector<int64_t> lengths;
    // These handles are passed to the kernel with the weight pointers as w_owner and r_owner.
    std::pair<std::shared_ptr<const void>, std::shared_ptr<const void>> owners;  // of W and R
    // Reserving keeps earlier Input objects in place as more are added, so the pointers stored in
    // data are not left pointing at moved elements.
    in.reserve(inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
        const char role = form.roles[i];
        // Lengths are read as int64 whatever their integer type, and each must lie in [0, seq];
        // with seq 5, 5 is accepted and 6 fails.
        if (role == 'L') {
            lengths = eval::read_integers(inputs[i]);
            for (const int64_t length : lengths)
                NODE_VALIDATION_CHECK(&node, length >= 0 && static_cast<size_t>(length) <= config.seq,
                                      "A sequence length of ", length, " is outside [0, ", config.seq, "].");
            continue;
        }
        // Returns false instead of throwing, so evaluation is declined and the caller can handle
        // it.
        if (inputs[i].get_element_type() != type)
            return false;
        in.emplace_back(inputs[i]);
        data[role] = in.back().data();
        // Only the float path sends W and R through util::constant_f32, passing the owner slot for
        // that role.
        if constexpr (std::is_same_v<T, float>) {
            if (role == 'W' || role == 'R')
                util::constant_f32(node, i, inputs[i], role == 'W' ? owners.first : owners.second);
        }
    }
    const Shape state = form.sequence ? Shape{config.batch, config.directions, config.hidden}
                                      : Shape{config.batch, config.hidden};
    // Sized from the form, so a caller's tensor vector of any length ends up with exactly the
    // outputs this operation has.
    outputs.resize(form.outputs());
    size_t out = 0;
    std::optional<eval::Output<T>> y, ho, co;
    if (form.sequence)
        y.emplace(qx::prepare_output(outputs[out++], type,
                                       Shape{config.batch, config.directions, config.seq, config.hidden}));
    ho.emplace(qx::prepare_output(outputs[out++], type, state));
    if (form.cell == RecurrentCell::lstm)
        co.emplace(qx::prepare_output(outputs[out++], type, state));

    kernels::RecurrentTensors<T> t;
    // An absent optional role reads as null, because map operator[] value-initializes the missing
    // pointer.
    t.x = data['X'], t.h0 = data['H'], t.c0 = data['C'];
    t.w = data['W'], t.r = data['R'], t.b = data['B'], t.p = data['P'];
    t.w_owner = owners.first, t.r_owner = owners.second;
    // Null when there is no L input, which is always the case for cells.
    t.lengths = lengths.empty() ? nullptr : lengths.data();
    t.y = y ? y->data() : nullptr;
    t.ho = ho->data();
    t.co = co ? co->data() : nullptr;
    kernels::recurrent(config, t);
    // Outputs are committed only after the kernel has filled them; absent ones (Y for cells, Co
    // outside LSTM) are skipped.
    for (auto* o : {&y, &ho, &co})
        if (*o)
            (*o)->commit();
    return true;
}

bool evaluate_recurrent(const Node& node, const util::RNNCellBase& op, const Form& form, TensorVector& outputs,
                        const TensorVector& inputs) {
    // A wrong input count declines evaluation rather than failing validation.
    if (inputs.size() < form.required() || inputs.size() > form.roles.size())
        return false;
    std::vector<PartialShape> shapes;
    for (const auto& input : inputs)
        shapes.emplace_back(input.get_shape());
    auto dims = merge_dimensions(node, op, form, shapes);
    kernels::RecurrentConfig config;
    config.cell = form.cell;
    config.batch = static_cast<size_t>(dims['B'].get_length());
    // A cell runs as a sequence of one step.
    config.seq = form.sequence ? static_cast<size_t>(dims['S'].get_length()) : 1;
    config.input = static_cast<size_t>(dims['I'].get_length());
    config.hidden = op.get_hidden_size();
    config.directions = form.directions();
    config.reverse = form.direction == RecurrentSequenceDirection::REVERSE;
    // Parsed again from the attributes, so evaluation matches any changes made since inference.
    config.activations = activations_of(node, op, form.cell);
    config.clip = op.get_clip();
    config.linear_before_reset = form.linear_before_reset;
    config.input_forget = form.input_forget;
    config.lstm_gates = lstm_gates(form.weights_format);
    const auto type = inputs[0].get_element_type();
    // Types accepted by is_float_computed run in float, f64 runs in double, and any other type is
    // declined.
    if (eval::is_float_computed(type))
        return run_recurrent<float>(node, form, config, outputs, inputs);
    if (type == element::f64)
        return run_recurrent<double>(node, form, config, outputs, inputs);
    return false;
}

// Mirrors the dispatch in evaluate_recurrent, judged by input 0's element type.
bool has_recurrent_evaluate(const Node& node) {
    const auto& type = node.get_input_element_type(0);
    return eval::is_float_computed(type) || type == element::f64;
}

// Everything not set here keeps its default: FORWARD, FICO and both flags false.
Form cell_form(RecurrentCell cell, const std::string& roles) {
    Form f;
    f.cell = cell;
    f.roles = roles;
    return f;
}

Form sequence_form(RecurrentCell cell, const std::string& roles, RecurrentSequenceDirection direction) {
    Form f = cell_form(cell, roles);
    f.sequence = true;
    f.direction = direction;
    return f;
}

}  // namespace

// --- the shared base ---------------------------------------------------------------------------

namespace util {

// clip comes before the activation lists here, and every derived constructor passes its arguments
// in this order.
RNNCellBase::RNNCellBase(const OutputVector& args,
                         size_t hidden_size,
                         float clip,
                         std::vector<std::string> activations,
                         std::vector<float> activations_alpha,
                         std::vector<float> activations_beta)
    : Op(args),
      m_hidden_size(hidden_size),
      m_activations(std::move(activations)),
      m_activations_alpha(std::move(activations_alpha)),
      m_activations_beta(std::move(activations_beta)),
      m_clip(clip) {}

RNNCellBase::~RNNCellBase() = default;

// Derived classes call this first and then visit their own attributes, so the shared names come
// first.
bool RNNCellBase::visit_attributes(AttributeVisitor& visitor) {
    visitor.on_attribute("hidden_size", m_hidden_size);
    visitor.on_attribute("activations", m_activations);
    visitor.on_attribute("activations_alpha", m_activations_alpha);
    visitor.on_attribute("activations_beta", m_activations_beta);
    visitor.on_attribute("clip", m_clip);
    return true;
}

}  // namespace util

// --- the operations ----------------------------------------------------------------------------
// Each has its Form; inference and evaluation are shared.

namespace {

// Each role string lists the inputs in positional order, and merge_dimensions and run_recurrent
// identify inputs only by these positions.
Form form_of(const v0::RNNCell&) {
    return cell_form(RecurrentCell::rnn, "XHWRB");
}
Form form_of(const v3::GRUCell& op) {
    Form f = cell_form(RecurrentCell::gru, "XHWRB");
    f.linear_before_reset = op.get_linear_before_reset();
    return f;
}
Form form_of(const v4::LSTMCell&) {
    return cell_form(RecurrentCell::lstm, "XHCWRB");
}
// The v0 LSTM adds peepholes P as an optional last input, and passes its weight format and
// input_forget to the kernel.
Form form_of(const v0::LSTMCell& op) {
    Form f = cell_form(RecurrentCell::lstm, "XHCWRBP");
    f.weights_format = op.get_weights_format();
    f.input_forget = op.get_input_forget();
    return f;
}
// In sequences L follows the initial states, so it counts among the required inputs before R.
Form form_of(const v5::RNNSequence& op) {
    return sequence_form(RecurrentCell::rnn, "XHLWRB", op.get_direction());
}
Form form_of(const v5::GRUSequence& op) {
    Form f = sequence_form(RecurrentCell::gru, "XHLWRB", op.get_direction());
    f.linear_before_reset = op.get_linear_before_reset();
    return f;
}
// This form keeps FICO and input_forget false, since v5 LSTMSequence carries neither attribute.
Form form_of(const v5::LSTMSequence& op) {
    return sequence_form(RecurrentCell::lstm, "XHCLWRB", op.get_direction());
}
Form form_of(const v0::LSTMSequence& op) {
    Form f = sequence_form(RecurrentCell::lstm, "XHCLWRBP", op.get_direction());
    f.weights_format = op.get_weights_format();
    f.input_forget = op.get_input_forget();
    return f;
}

}  // namespace

// form_of is rebuilt on every call, so each method sees the node's current attributes.
#define QX_RECURRENT_COMMON(NS, NAME)                                                   \
    NS::NAME::~NAME() = default;                                                        \
    void NS::NAME::validate_and_infer_types() {                                         \
        infer_recurrent(*this, *this, form_of(*this));                                  \
    }                                                                                   \
    bool NS::NAME::evaluate(TensorVector& outputs, const TensorVector& inputs) const {  \
        return evaluate_recurrent(*this, *this, form_of(*this), outputs, inputs);       \
    }                                                                                   \
    bool NS::NAME::has_evaluate() const {                                               \
        return has_recurrent_evaluate(*this);                                           \
    }

QX_RECURRENT_COMMON(v0, RNNCell)
QX_RECURRENT_COMMON(v3, GRUCell)
QX_RECURRENT_COMMON(v4, LSTMCell)
QX_RECURRENT_COMMON(v0, LSTMCell)
QX_RECURRENT_COMMON(v5, RNNSequence)
QX_RECURRENT_COMMON(v5, GRUSequence)
QX_RECURRENT_COMMON(v5, LSTMSequence)
QX_RECURRENT_COMMON(v0, LSTMSequence)

#undef QX_RECURRENT_COMMON

namespace v0 {

// The default constructor sets only the activation list; the other attributes are expected to be
// filled by visit_attributes.
RNNCell::RNNCell() {
    m_activations = {"tanh"};
}

RNNCell::RNNCell(const OutputVector& inputs,
                 size_t hidden_size,
                 const std::vector<std::string>& activations,
                 const std::vector<float>& activations_alpha,
                 const std::vector<float>& activations_beta,
                 float clip)
    : RNNCellBase(inputs, hidden_size, clip, activations, activations_alpha, activations_beta) {
    // Runs infer_recurrent on the given inputs, so a bad configuration fails at construction.
    constructor_validate_and_infer_types();
}

// Copies every attribute, so the clone passes the same checks on its new inputs.
std::shared_ptr<Node> RNNCell::clone_with_new_inputs(const OutputVector& inputs) const {
    return std::make_shared<RNNCell>(inputs, m_hidden_size, m_activations, m_activations_alpha, m_activations_beta,
                                     m_clip);
}

LSTMCell::LSTMCell() {
    // Three names, matching required_activations for LSTM; the v4 and v0 LSTM classes use the same
    // defaults.
    m_activations = {"sigmoid", "tanh", "tanh"};
}

LSTMCell::LSTMCell(const OutputVector& inputs,
                   size_t hidden_size,
                   LSTMWeightsFormat weights_format,
                   const std::vector<std::string>& activations,
                   const std::vector<float>& activations_alpha,
                   const std::vector<float>& activations_beta,
                   float clip,
                   bool input_forget)
    : RNNCellBase(inputs, hidden_size, clip, activations, activations_alpha, activations_beta),
      m_weights_format(weights_format),
      m_input_forget(input_forget) {
    constructor_validate_and_infer_types();
}

// weights_format and input_forget are visited after the shared attributes.
bool LSTMCell::visit_attributes(AttributeVisitor& visitor) {
    RNNCellBase::visit_attributes(visitor);
    visitor.on_attribute("weights_format", m_weights_format);
    visitor.on_attribute("input_forget", m_input_forget);
    return true;
}

std::shared_ptr<Node> LSTMCell::clone_with_new_inputs(const OutputVector& inputs) const {
    return std::make_shared<LSTMCell>(inputs, m_hidden_size, m_weights_format, m_activations, m_activations_alpha,
                                      m_activations_beta, m_clip, m_input_forget);
}

LSTMSequence::LSTMSequence() {
    m_activations = {"sigmoid", "tanh", "tanh"};
}

// direction comes before weights_format here, matching the v0 LSTMSequence clone call below.
LSTMSequence::LSTMSequence(const OutputVector& inputs,
                           size_t hidden_size,
                           RecurrentSequenceDirection direction,
                           LSTMWeightsFormat weights_format,
                           const std::vector<std::string>& activations,
                           const std::vector<float>& activations_alpha,
                           const std::vector<float>& activations_beta,
                           float clip,
                           bool input_forget)
    : RNNCellBase(inputs, hidden_size, clip, activations, activations_alpha, activations_beta),
      m_direction(direction),
      m_weights_format(weights_format),
      m_input_forget(input_forget) {
    constructor_validate_and_infer_types();
}

bool LSTMSequence::visit_attributes(AttributeVisitor& visitor) {
    RNNCellBase::visit_attributes(visitor);
    visitor.on_attribute("direction", m_direction);
    visitor.on_attribute("weights_format", m_weights_format);
    visitor.on_attribute("input_forget", m_input_forget);
    return true;
}

std::shared_ptr<Node> LSTMSequence::clone_with_new_inputs(const OutputVector& inputs) const {
    return std::make_shared<LSTMSequence>(inputs, m_hidden_size, m_direction, m_weights_format, m_activations,
                                          m_activations_alpha, m_activations_beta, m_clip, m_input_forget);
}

}  // namespace v0

namespace v3 {

// Two names, one per GRU activation slot.
GRUCell::GRUCell() {
    m_activations = {"sigmoid", "tanh"};
}

GRUCell::GRUCell(const OutputVector& inputs,
                 size_t hidden_size,
                 const std::vector<std::string>& activations,
                 const std::vector<float>& activations_alpha,
                 const std::vector<float>& activations_beta,
                 float clip,
                 bool linear_before_reset)
    : RNNCellBase(inputs, hidden_size, clip, activations, activations_alpha, activations_beta),
      m_linear_before_reset(linear_before_reset) {
    // linear_before_reset is already set at this point, so the bias length K checked during
    // inference includes it.
    constructor_validate_and_infer_types();
}

bool GRUCell::visit_attributes(AttributeVisitor& visitor) {
    RNNCellBase::visit_attributes(visitor);
    visitor.on_attribute("linear_before_reset", m_linear_before_reset);
    return true;
}

std::shared_ptr<Node> GRUCell::clone_with_new_inputs(const OutputVector& inputs) const {
    return std::make_shared<GRUCell>(inputs, m_hidden_size, m_activations, m_activations_alpha, m_activations_beta,
                                     m_clip, m_linear_before_reset);
}

}  // namespace v3

namespace v4 {

// v4 LSTMCell has no weights_format, input_forget or peepholes, and uses the shared
// visit_attributes.
LSTMCell::LSTMCell() {
    m_activations = {"sigmoid", "tanh", "tanh"};
}

LSTMCell::LSTMCell(const OutputVector& inputs,
                   size_t hidden_size,
                   const std::vector<std::string>& activations,
                   const std::vector<float>& activations_alpha,
                   const std::vector<float>& activations_beta,
                   float clip)
    : RNNCellBase(inputs, hidden_size, clip, activations, activations_alpha, activations_beta) {
    constructor_validate_and_infer_types();
}

std::shared_ptr<Node> LSTMCell::clone_with_new_inputs(const OutputVector& inputs) const {
    return std::make_shared<LSTMCell>(inputs, m_hidden_size, m_activations, m_activations_alpha, m_activations_beta,
                                      m_clip);
}

}  // namespace v4

namespace v5 {

// One activation, as for the RNN cell.
RNNSequence::RNNSequence() {
    m_activations = {"tanh"};
}

RNNSequence::RNNSequence(const OutputVector& inputs,
                         size_t hidden_size,
                         RecurrentSequenceDirection direction,
                         const std::vector<std::string>& activations,
                         const std::vector<float>& activations_alpha,
                         const std::vector<float>& activations_beta,
                         float clip)
    : RNNCellBase(inputs, hidden_size, clip, activations, activations_alpha, activations_beta),
      m_direction(direction) {
    // The direction must be stored before inference, because it sets D in every shape.
    constructor_validate_and_infer_types();
}

bool RNNSequence::visit_attributes(AttributeVisitor& visitor) {
    RNNCellBase::visit_attributes(visitor);
    visitor.on_attribute("direction", m_direction);
    return true;
}

std::shared_ptr<Node> RNNSequence::clone_with_new_inputs(const OutputVector& inputs) const {
    return std::make_shared<RNNSequence>(inputs, m_hidden_size, m_direction, m_activations, m_activations_alpha,
                                         m_activations_beta, m_clip);
}

GRUSequence::GRUSequence() {
    m_activations = {"sigmoid", "tanh"};
}

GRUSequence::GRUSequence(const OutputVector& inputs,
                         size_t hidden_size,
                         RecurrentSequenceDirection direction,
                         const std::vector<std::string>& activations,
                         const std::vector<float>& activations_alpha,
                         const std::vector<float>& activations_beta,
                         float clip,
                         bool linear_before_reset)
    : RNNCellBase(inputs, hidden_size, clip, activations, activations_alpha, activations_beta),
      m_direction(direction),
      m_linear_before_reset(linear_before_reset) {
    constructor_validate_and_infer_types();
}

// direction and linear_before_reset are both read by form_of, so both must round-trip for an equal
// clone.
bool GRUSequence::visit_attributes(AttributeVisitor& visitor) {
    RNNCellBase::visit_attributes(visitor);
    visitor.on_attribute("direction", m_direction);
    visitor.on_attribute("linear_before_reset", m_linear_before_reset);
    return true;
}

std::shared_ptr<Node> GRUSequence::clone_with_new_inputs(const OutputVector& inputs) const {
    return std::make_shared<GRUSequence>(inputs, m_hidden_size, m_direction, m_activations, m_activations_alpha,
                                         m_activations_beta, m_clip, m_linear_before_reset);
}

LSTMSequence::LSTMSequence() {
    m_activations = {"sigmoid", "tanh", "tanh"};
}

// Unlike the v0 sequence, this takes no weights_format or input_forget, so its Form keeps FICO.
LSTMSequence::LSTMSequence(const OutputVector& inputs,
                           size_t hidden_size,
                           RecurrentSequenceDirection direction,
                           const std::vector<std::string>& activations,
                           const std::vector<float>& activations_alpha,
                           const std::vector<float>& activations_beta,
                           float clip)
    : RNNCellBase(inputs, hidden_size, clip, activations, activations_alpha, activations_beta),
      m_direction(direction) {
    constructor_validate_and_infer_types();
}

// Only the direction is added, since this class has no weights_format or input_forget.
bool LSTMSequence::visit_attributes(AttributeVisitor& visitor) {
    RNNCellBase::visit_attributes(visitor);
    visitor.on_attribute("direction", m_direction);
    return true;
}

std::shared_ptr<Node> LSTMSequence::clone_with_new_inputs(const OutputVector& inputs) const {
    return std::make_shared<LSTMSequence>(inputs, m_hidden_size, m_direction, m_activations, m_activations_alpha,
                                          m_activations_beta, m_clip);
}

}  // namespace v5
}  // namespace op
}  // namespace qx

// The second argument matches the class's namespace number, except for v0 classes, which register
// with 1.
QX_REGISTER_OPERATION(qx::op::v0::RNNCell, 1);
QX_REGISTER_OPERATION(qx::op::v0::LSTMCell, 1);
QX_REGISTER_OPERATION(qx::op::v0::LSTMSequence, 1);
QX_REGISTER_OPERATION(qx::op::v3::GRUCell, 3);
QX_REGISTER_OPERATION(qx::op::v4::LSTMCell, 4);
QX_REGISTER_OPERATION(qx::op::v5::RNNSequence, 5);
QX_REGISTER_OPERATION(qx::op::v5::GRUSequence, 5);
QX_REGISTER_OPERATION(qx::op::v5::LSTMSequence, 5);
