// build(): for each recorded input, new Parameters shaped as the user's tensor, the recorded
// steps, then the implicit conversions to what the model's input expects; for each recorded
// output, the steps after the model's value and the conversions to the user's tensor. All new
// nodes are made first; only then is the model edited, and every edit is logged so that a
// failure (also in the final revalidation) puts the model back as it was.

#include "quorvix/preprocess/pre_post_processor.hpp"

#include <functional>
#include <optional>
#include <sstream>

#include "records.hpp"
#include "quorvix/base/except.hpp"
#include "quorvix/core/model.hpp"

namespace qx::preprocess {

using detail::InputTensorRecord;
using detail::StepState;

namespace {

// Uses the first name the output's name set yields, or the node's friendly name when the output
// has no tensor names.
std::string port_name(const Output<const Node>& port) {
    const auto& names = port.get_names();
    return names.empty() ? port.get_node()->get_friendly_name() : *names.begin();
}

// Runs `body`; a core error comes out with the port named in front of its message.
template <class F>
void for_port(const std::string& port, F&& body) {
    // Only qx::Exception is rethrown with the port prefix; any other exception passes through
    // unchanged.
    try {
        body();
    } catch (const qx::Exception& e) {
        QX_THROW(port, ": ", e.what());
    }
}

// The model's edits, undone in reverse order on failure.
class EditLog {
public:
    // Each undo function must restore exactly what its edit changed.
    void add(std::function<void()> undo) { m_undo.push_back(std::move(undo)); }
    // Undoing newest first means each undo sees the state its own edit left behind; clearing
    // afterwards makes a second undo do nothing.
    void undo() {
        for (auto it = m_undo.rbegin(); it != m_undo.rend(); ++it)
            (*it)();
        m_undo.clear();
    }

private:
    std::vector<std::function<void()>> m_undo;
};

void reconnect(const Input<Node>& input, const Output<Node>& source, EditLog& log) {
    // The old source is read before the replacement so the undo can put it back.
    const auto old = input.get_source_output();
    input.replace_source_output(source);
    log.add([input, old] { input.replace_source_output(old); });
}

Dimension scaled(const Dimension& d, int64_t mul, int64_t div) {
    // Static lengths are multiplied and then integer-divided, e.g. 480*3/2 = 720 and 5*1/2 = 2;
    // dynamic stays dynamic.
    return d.is_static() ? Dimension(d.get_length() * mul / div) : Dimension::dynamic();
}

// The user's tensor shape when set_shape gave none: the model's shape in the tensor's layout,
// with the spatial and channel settings applied.
PartialShape tensor_shape(const InputTensorRecord& rec,
                          const PartialShape& model_shape,
                          const Layout& model_layout,
                          const Layout& layout) {
    PartialShape shape = model_shape;
    const auto rank = shape.rank();
    // With unknown rank, neither axis names nor the spatial and channel settings can be applied,
    // so the model's shape is used as is.
    if (rank.is_dynamic())
        return shape;
    if (!model_layout.empty() && !layout.empty() && model_layout != layout) {
        // The model's dimensions are reordered into the tensor's layout; if order came back as
        // [0,2,3,1], a model shape [1,3,224,224] would become [1,224,224,3].
        const auto order = layout::find_permutation(model_layout, rank.get_length(), layout);
        for (size_t i = 0; i < order.size(); ++i)
            shape[i] = model_shape[order[i]];
    }
    // With no layout the name list is empty, so index() asserts for any axis it is asked for.
    const auto names = layout.empty() ? std::vector<std::string>() : layout.axis_names(rank.get_length());
    const auto index = [&](const std::string& name) {
        const auto it = std::find(names.begin(), names.end(), name);
        QX_ASSERT(it != names.end(), "The tensor's layout '", layout.to_string(), "' has no axis '",
                  name, "'");
        return static_cast<size_t>(it - names.begin());
    };
    // STATIC writes the recorded height and width into the H and W axes and DYNAMIC makes them
    // dynamic; both need H and W in the layout.
    if (rec.spatial != InputTensorRecord::Spatial::UNSET) {
        const bool fixed = rec.spatial == InputTensorRecord::Spatial::STATIC;
        shape[index("H")] = fixed ? Dimension(static_cast<int64_t>(rec.height)) : Dimension::dynamic();
        shape[index("W")] = fixed ? Dimension(static_cast<int64_t>(rec.width)) : Dimension::dynamic();
    }
    // Only these colour formats fix the channel count; others, such as the YUV formats, leave C as
    // it was.
    const std::map<ColorFormat, int64_t> channels{{ColorFormat::RGB, 3},  {ColorFormat::BGR, 3},
                                                  {ColorFormat::GRAY, 1}, {ColorFormat::RGBX, 4},
                                                  {ColorFormat::BGRX, 4}};
    const auto c = channels.find(rec.color);
    // The channel count is applied only when the layout names a C axis; otherwise the setting is
    // ignored.
    if (c != channels.end() && layout.has_name("C"))
        shape[index("C")] = c->second;
    return shape;
}

// The planes of a YUV image whose RGB form has the NHWC `shape`; a given shape is the first
// plane's.
std::vector<PartialShape> yuv_plane_shapes(const InputTensorRecord& rec, const PartialShape& shape) {
    // The given shape is taken as N, H, W and C in that order, which is why rank 4 is required.
    QX_ASSERT(shape.rank().is_static() && shape.rank().get_length() == 4, "Colour format ",
              rec.color, " needs a 4-D NHWC tensor, the shape is ", shape);
    const bool single = !detail::is_multi_plane(rec.color);
    // A single-plane format with a user shape uses that shape unchanged.
    if (rec.shape && single)
        return {*rec.shape};
    Dimension n = shape[0], h = shape[1], w = shape[2];
    // A user shape describes the Y plane, so its N, H and W replace those of the RGB-form shape.
    if (rec.shape) {
        QX_ASSERT(rec.shape->rank().is_static() && rec.shape->rank().get_length() == 4,
                  "The Y plane of ", rec.color, " needs a 4-D shape, got ", *rec.shape);
        n = (*rec.shape)[0], h = (*rec.shape)[1], w = (*rec.shape)[2];
    }
    if (single)
        return {PartialShape{n, scaled(h, 3, 2), w, 1}};
    const PartialShape y{n, h, w, 1};
    // Chroma planes are half height and half width: for 480x640, Y is [N,480,640,1], NV12's UV is
    // [N,240,320,2] and I420's U and V are each [N,240,320,1].
    const auto h2 = scaled(h, 1, 2), w2 = scaled(w, 1, 2);
    if (rec.color == ColorFormat::NV12_TWO_PLANES)
        return {y, PartialShape{n, h2, w2, 2}};
    return {y, PartialShape{n, h2, w2, 1}, PartialShape{n, h2, w2, 1}};
}

std::vector<std::string> plane_names(const InputTensorRecord& rec) {
    // Names given by the user win over the defaults.
    if (!rec.sub_names.empty())
        return rec.sub_names;
    if (rec.color == ColorFormat::NV12_TWO_PLANES)
        return {"Y", "UV"};
    return {"Y", "U", "V"};
}

// New Parameters for the user's tensor: one, or one per plane named "<name>/<sub-name>".
ParameterVector make_parameters(const InputTensorRecord& rec,
                                const op::v0::Parameter& old,
                                const Layout& model_layout,
                                const Layout& layout) {
    const auto type = rec.type.value_or(old.get_element_type());
    // Only a non-YUV user shape is used directly; for YUV, the shape given or derived is turned
    // into plane shapes below.
    const auto shape = rec.shape && !detail::is_yuv(rec.color)
                           ? *rec.shape
                           : tensor_shape(rec, old.get_partial_shape(), model_layout, layout);
    const bool yuv = detail::is_yuv(rec.color);
    const auto shapes = yuv ? yuv_plane_shapes(rec, shape) : std::vector<PartialShape>{shape};
    // Single-plane tensors use one empty sub-name, which adds no suffix.
    const auto subs = detail::is_multi_plane(rec.color) ? plane_names(rec) : std::vector<std::string>{""};
    const auto& names = old.output(0).get_names();
    ParameterVector params;
    for (size_t i = 0; i < shapes.size(); ++i) {
        // e.g. an input named "img" in NV12_TWO_PLANES gives the parameters "img/Y" and "img/UV",
        // with matching tensor names.
        const std::string suffix = subs[i].empty() ? "" : "/" + subs[i];
        auto param = std::make_shared<op::v0::Parameter>(type, shapes[i]);
        param->set_friendly_name(old.get_friendly_name() + suffix);
        TensorNames plane_names;
        for (const auto& name : names)
            plane_names.insert(name + suffix);
        param->output(0).set_names(plane_names);
        if (!layout.empty())
            param->set_layout(layout);
        if (rec.memory_type)
            param->output(0).get_rt_info()["memory_type"] = *rec.memory_type;
        params.push_back(param);
    }
    return params;
}

void run_steps(const detail::StepList& list, StepState& state) {
    for (const auto& step : list.steps)
        step.apply(state);
}

// The end of an input's chain must be what the model's parameter is.
void check_matches(StepState& state, const op::v0::Parameter& old) {
    const auto& value = state.value();
    // A dynamic model type accepts any element type; shapes only need to be compatible, so a
    // dynamic dimension matches anything.
    QX_ASSERT(old.get_element_type() == element::dynamic || value.get_element_type() == old.get_element_type(),
              "The converted tensor is ", value.get_element_type(), ", the model expects ",
              old.get_element_type());
    QX_ASSERT(value.get_partial_shape().compatible(old.get_partial_shape()),
              "The converted tensor has the shape ", value.get_partial_shape(),
              ", the model expects ", old.get_partial_shape());
}

}  // namespace

PrePostProcessor::PrePostProcessor(const std::shared_ptr<Model>& model) : m_model(model) {
    QX_ASSERT(model, "PrePostProcessor needs a model");
}

PrePostProcessor::~PrePostProcessor() = default;

InputInfo& PrePostProcessor::input() {
    QX_ASSERT(m_model->get_parameters().size() == 1,
              "PrePostProcessor::input() needs a model with exactly one input, this one has ",
              m_model->get_parameters().size(), ": choose one by tensor name or index");
    // The argument-free form only serves single-input models and forwards to index 0.
    return input(size_t{0});
}

namespace {

// The position of the node whose output 0 carries the tensor name.
template <class Nodes>
size_t index_by_name(const Nodes& nodes, const std::string& tensor_name, const char* what) {
    // The first node whose output 0 has the name wins; if none has it, this throws.
    for (size_t i = 0; i < nodes.size(); ++i) {
        if (nodes[i]->output(0).get_names().count(tensor_name))
            return i;
    }
    QX_THROW("PrePostProcessor: the model has no ", what, " with the tensor name '", tensor_name, "'");
}

}  // namespace

InputInfo& PrePostProcessor::input(const std::string& tensor_name) {
    return input(index_by_name(m_model->get_parameters(), tensor_name, "input"));
}

InputInfo& PrePostProcessor::input(size_t input_index) {
    QX_ASSERT(input_index < m_model->get_parameters().size(), "PrePostProcessor: input index ",
              input_index, " is out of range, the model has ", m_model->get_parameters().size(),
              " inputs");
    // Later calls with the same index return the same InputInfo, so its settings add up until
    // build.
    auto& info = m_inputs[input_index];
    if (!info)
        info = std::make_unique<InputInfo>();
    return *info;
}

OutputInfo& PrePostProcessor::output() {
    QX_ASSERT(m_model->get_results().size() == 1,
              "PrePostProcessor::output() needs a model with exactly one output, this one has ",
              m_model->get_results().size(), ": choose one by tensor name or index");
    return output(size_t{0});
}

OutputInfo& PrePostProcessor::output(const std::string& tensor_name) {
    return output(index_by_name(m_model->get_results(), tensor_name, "output"));
}

OutputInfo& PrePostProcessor::output(size_t output_index) {
    QX_ASSERT(output_index < m_model->get_results().size(), "PrePostProcessor: output index ",
              output_index, " is out of range, the model has ", m_model->get_results().size(),
              " outputs");
    auto& info = m_outputs[output_index];
    if (!info)
        info = std::make_unique<OutputInfo>();
    return *info;
}

namespace {

// Builds the chain of one input and connects the old parameter's consumers to its end.
ParameterVector build_input(const std::shared_ptr<op::v0::Parameter>& old, const InputInfo& info, EditLog& log) {
    const auto& rec = info.tensor().record();
    // The layout set on the InputInfo's model part wins over the one the parameter already
    // carries.
    const Layout model_layout = info.model().get_layout().empty() ? old->get_layout() : info.model().get_layout();
    Layout layout = rec.layout.value_or(model_layout);
    // YUV planes are always NHWC, so any other explicit layout is rejected and an unset one
    // becomes NHWC.
    if (detail::is_yuv(rec.color)) {
        QX_ASSERT(!rec.layout || *rec.layout == Layout("NHWC"), "Colour format ", rec.color,
                  " needs the layout NHWC, the tensor's layout is '", rec.layout->to_string(), "'");
        layout = Layout("NHWC");
    }
    const auto params = make_parameters(rec, *old, model_layout, layout);

    // The chain starts at the new parameters; the model fields tell steps such as resize without a
    // size, or convert_element_type with a dynamic type, what they must reach.
    StepState state;
    for (const auto& param : params)
        state.planes.push_back(param->output(0));
    state.layout = layout;
    state.color = rec.color;
    state.model_type = old->get_element_type();
    state.model_shape = old->get_partial_shape();
    state.model_layout = model_layout;
    run_steps(info.preprocess().steps(), state);

    // Model parameters take one value, so a multi-plane or YUV input must have been converted by
    // the recorded steps.
    QX_ASSERT(!detail::is_yuv(state.color), "A ", state.color,
              " image needs convert_color to RGB or BGR before the model can take it");
    // After the recorded steps, an implicit layout conversion runs first, and only when both
    // layouts are known and differ; a type conversion follows.
    if (!state.layout.empty() && !model_layout.empty() && state.layout != model_layout)
        detail::convert_layout_to(state, model_layout, "The conversion to the model's layout");
    if (state.model_type != element::dynamic)
        detail::convert_type_to(state, state.model_type);
    check_matches(state, *old);

    // Every consumer of the old parameter moves to the end of the chain, and each move is logged;
    // the old parameter itself is removed later, in build.
    for (const auto& input : old->output(0).get_target_inputs())
        reconnect(input, state.value(), log);
    return params;
}

void build_output(const std::shared_ptr<op::v0::Result>& result, const OutputInfo& info, EditLog& log) {
    const auto& rec = info.tensor().record();
    const auto source = result->input_value(0);
    StepState state;
    // For an output, the chain starts at the value that feeds the Result.
    state.planes = {source};
    state.layout = info.model().get_layout().empty() ? result->get_layout() : info.model().get_layout();
    state.model_type = source.get_element_type();
    state.model_shape = source.get_partial_shape();
    // The model layout here is the tensor's requested layout, so convert_layout with no argument
    // converts toward what the user asked for.
    state.model_layout = rec.layout.value_or(state.layout);
    run_steps(info.postprocess().steps(), state);

    // As with inputs, the implicit layout conversion runs before the type conversion.
    if (rec.layout && state.layout != *rec.layout)
        detail::convert_layout_to(state, *rec.layout, "The conversion to the output tensor's layout");
    if (rec.type)
        detail::convert_type_to(state, *rec.type);
    // When no step added a node, the model is left untouched and nothing is logged.
    if (state.value() == source)
        return;

    // The result keeps the names of the model's output, so they move to the new value.
    const auto value = state.value();
    // The names are copied before reconnecting so they can be moved and later restored.
    const auto names = source.get_names();
    const auto old_layout = result->get_layout();
    reconnect(result->input(0), value, log);
    source.get_tensor().set_names({});
    value.get_tensor().set_names(names);
    result->set_layout(state.layout);
    // This undo is logged after the reconnect's, so on failure it runs first and restores names
    // and layout before the Result gets its old source back.
    log.add([=] {
        value.get_tensor().set_names({});
        source.get_tensor().set_names(names);
        result->set_layout(old_layout);
    });
}

}  // namespace

std::shared_ptr<Model> PrePostProcessor::build() {
    // Once built, the model's parameters have changed and the recorded indexes no longer fit, so a
    // second run is refused.
    QX_ASSERT(!m_built, "PrePostProcessor::build() has run already: it runs once");
    const auto old_params = m_model->get_parameters();
    const auto results = m_model->get_results();
    EditLog log;
    // An empty entry marks an input that keeps its original parameter.
    std::vector<ParameterVector> new_params(old_params.size());
    try {
        // Every new node for every port is made before the parameter list is touched; consumers
        // and Results are reconnected as each port is built.
        for (const auto& [index, info] : m_inputs) {
            for_port("Input '" + port_name(old_params[index]->output(0)) + "'",
                     [&] { new_params[index] = build_input(old_params[index], *info, log); });
        }
        for (const auto& [index, info] : m_outputs) {
            for_port("Output '" + port_name(results[index]->output(0)) + "'",
                     [&] { build_output(results[index], *info, log); });
        }
        // Each replaced parameter gives way to its planes, in place.
        ParameterVector params;
        for (size_t i = 0; i < old_params.size(); ++i) {
            if (new_params[i].empty())
                params.push_back(old_params[i]);
            else
                params.insert(params.end(), new_params[i].begin(), new_params[i].end());
        }
        // All parameters are removed and re-added so the new list keeps this order.
        for (const auto& param : old_params)
            m_model->remove_parameter(param);
        m_model->add_parameters(params);
        // Logged only after the edit, so an undo does not try to revert a list change that never
        // happened.
        log.add([this, params, old_params] {
            for (const auto& param : params)
                m_model->remove_parameter(param);
            m_model->add_parameters(old_params);
        });
        // Validation is inside the try, so a type error from the new chains also rolls everything
        // back.
        m_model->validate_nodes_and_infer_types();
    } catch (...) {
        // After undoing, revalidating makes the types match the restored graph; then the original
        // error is rethrown.
        log.undo();
        m_model->validate_nodes_and_infer_types();
        throw;
    }
    m_built = true;
    // Kept so dump can still find each recorded input by its original index.
    m_original_parameters = old_params;
    return m_model;
}

namespace {

void dump_steps(std::ostream& s, const char* title, const detail::StepList& list) {
    if (list.steps.empty())
        return;
    s << "    " << title << " (" << list.steps.size() << "):\n";
    for (const auto& step : list.steps)
        s << "      " << step.text << "\n";
}

// "    Tensor: a, b, c" or "    Tensor: as the model's" when nothing was set.
void dump_items(std::ostream& s, const char* title, const std::vector<std::string>& items) {
    s << "    " << title << ": ";
    for (size_t i = 0; i < items.size(); ++i)
        s << (i ? ", " : "") << items[i];
    // With nothing set, the line reads "as the model's" instead of an empty list.
    s << (items.empty() ? "as the model's" : "") << "\n";
}

template <class T>
void add_item(std::vector<std::string>& items, const char* name, const std::optional<T>& value) {
    // Unset options add no item.
    if (!value)
        return;
    std::ostringstream text;
    text << name << " " << *value;
    items.push_back(text.str());
}

std::vector<std::string> input_items(const InputTensorRecord& rec) {
    std::vector<std::string> items;
    add_item(items, "element type", rec.type);
    add_item(items, "layout", rec.layout);
    add_item(items, "shape", rec.shape);
    if (rec.spatial == InputTensorRecord::Spatial::DYNAMIC)
        items.push_back("spatial shape dynamic");
    if (rec.spatial == InputTensorRecord::Spatial::STATIC)
        items.push_back("spatial shape " + std::to_string(rec.height) + "x" + std::to_string(rec.width));
    // The colour is listed only when it was set.
    if (rec.color != ColorFormat::UNDEFINED)
        add_item(items, "colour", std::optional<ColorFormat>(rec.color));
    add_item(items, "memory type", rec.memory_type);
    return items;
}

}  // namespace

void PrePostProcessor::dump(std::ostream& s) const {
    // Recorded indexes refer to the parameter list before build, so after build the saved list is
    // used.
    const auto& params = m_built ? m_original_parameters : m_model->get_parameters();
    for (const auto& [index, info] : m_inputs) {
        const auto& param = *params[index];
        const auto& model_layout = info->model().get_layout().empty() ? param.get_layout() : info->model().get_layout();
        s << "Input '" << port_name(param.output(0)) << "':\n";
        dump_items(s, "Tensor", input_items(info->tensor().record()));
        s << "    Model: " << param.get_partial_shape() << ", " << param.get_element_type() << ", layout '"
          << model_layout << "'\n";
        dump_steps(s, "Pre-processing steps", info->preprocess().steps());
    }
    // Build never replaces Results, so the current list still matches the output indexes.
    const auto& results = m_model->get_results();
    for (const auto& [index, info] : m_outputs) {
        const auto& result = *results[index];
        const auto& rec = info->tensor().record();
        std::vector<std::string> items;
        add_item(items, "element type", rec.type);
        add_item(items, "layout", rec.layout);
        s << "Output '" << port_name(result.output(0)) << "':\n    Model: " << result.get_output_partial_shape(0)
          << ", " << result.get_output_element_type(0) << "\n";
        dump_steps(s, "Post-processing steps", info->postprocess().steps());
        dump_items(s, "Tensor", items);
    }
}

std::ostream& operator<<(std::ostream& s, const PrePostProcessor& ppp) {
    ppp.dump(s);
    return s;
}

}  // namespace qx::preprocess
