// The paddle front end: converts a model paddle.jit.save wrote. `load` takes the path prefix
// given to paddle.jit.save (or the path of either file: prefix.json, the program, and
// prefix.pdiparams, the parameters), or two streams (the program, then the parameters); it reads
// and checks both files whole before it returns. `convert` walks the program's operations in
// order: parameters become constants, "data" operations the model's inputs (their -1 dimensions
// dynamic), "fetch" operations its outputs in column order, "builtin.combine"/"builtin.split"
// build and take apart vectors of values, and every other operation goes to its translator (a conversion
// extension of its type, the last added winning, or the built-in one), which gives its outputs by
// port name. An operation nobody translates stays a framework node of its type with its
// attributes (quorvix/frontend/framework_fallback.hpp): convert then fails naming every such type,
// convert_partially keeps them, decode keeps every operation.
#include <algorithm>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include "program.hpp"
#include "quorvix/core/model.hpp"
#include "quorvix/frontend/exception.hpp"
#include "quorvix/frontend/extension/holder.hpp"
#include "quorvix/frontend/framework_fallback.hpp"
#include "quorvix/frontend/frontend.hpp"
#include "quorvix/frontend/manager.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/parameter.hpp"
#include "quorvix/op/result.hpp"
#include "translators.hpp"

namespace qx::frontend::paddle {

namespace {

// The model that load_from builds. convert_in accepts only this type, through
// dynamic_pointer_cast, so an InputModel made by another front end is refused.
class PaddleInputModel : public InputModel {
public:
    PaddleInputModel(Program program, std::map<std::string, Tensor> parameters)
        : m_program(std::move(program)), m_parameters(std::move(parameters)) {}

    const Program& program() const { return m_program; }
    const std::map<std::string, Tensor>& parameters() const { return m_parameters; }

private:
    Program m_program;
    // Keyed by parameter name, which a "p" operation's parameter_name looks up; empty when no
    // parameter file was read.
    std::map<std::string, Tensor> m_parameters;
};

// The program and parameter files of a path: the prefix itself, or either file.
std::pair<std::filesystem::path, std::filesystem::path> files_of(std::filesystem::path path) {
    // "net.json" and "net.pdiparams" both become the prefix "net". Any other name is a prefix as
    // it stands, and the suffixes are appended, never substituted: "net.v2" gives "net.v2.json".
    const auto ext = path.extension();
    if (ext == ".json" || ext == ".pdiparams")
        path.replace_extension();
    return {std::filesystem::path(path.string() + ".json"), std::filesystem::path(path.string() + ".pdiparams")};
}

// A path may be given as std::filesystem::path or as std::string; path_of converts the string
// form.
bool is_path(const Any& value) { return value.is<std::filesystem::path>() || value.is<std::string>(); }

std::filesystem::path path_of(const Any& value) {
    return value.is<std::string>() ? std::filesystem::path(value.as<std::string>())
                                   : value.as<std::filesystem::path>();
}

// Reads from the stream's current position to its end.
std::string read_stream(std::istream& stream) {
    std::ostringstream content;
    content << stream.rdbuf();
    return std::move(content).str();
}

// Only persistable "p" operations need stored values; GraphConverter::parameter fills the others
// with zeros, so a missing parameter file is acceptable when there are none.
bool needs_parameters(const Program& program) {
    return std::any_of(program.ops.begin(), program.ops.end(),
                       [](const OpDesc& op) { return op.type == "p" && op.persistable; });
}

// A null parameter_bytes means the parameter file does not exist. The parameter map then stays
// empty, and loading succeeds only if needs_parameters finds nothing. The two source strings only
// name the inputs in messages.
InputModel::Ptr load_from(const std::string& program_text, const std::string& program_source,
                          const std::string* parameter_bytes, const std::string& parameter_source) {
    Program program = read_program(program_text, program_source);
    std::map<std::string, Tensor> parameters;
    if (parameter_bytes)
        parameters = read_parameters(program, *parameter_bytes, parameter_source);
    else
        FRONT_END_GENERAL_CHECK(!needs_parameters(program), "The program declares parameters but ",
                                parameter_source, " does not exist");
    return std::make_shared<PaddleInputModel>(std::move(program), std::move(parameters));
}

// The names of the operation's attributes.
std::vector<std::string> attribute_names(const OpDesc& op) {
    // Names in the attribute map's iteration order, given to attributes_as_text so a kept
    // operation carries all its attributes.
    std::vector<std::string> names;
    for (const auto& [name, value] : op.attributes)
        names.push_back(name);
    return names;
}

// Every port a conversion gives must be one of the operation's output ports: a value under
// another name would be lost, and the program's reader of it would fail without naming why.
void check_output_ports(const NodeContext& context, const OpDef& def, const NamedOutputs& named,
                        bool by_extension) {
    for (const auto& [port, values] : named) {
        if (std::find(def.outputs.begin(), def.outputs.end(), port) != def.outputs.end())
            continue;
        // The list of valid ports is built only for the message; outputs {"Out", "XShape"} give
        // "Out, XShape".
        std::string ports;
        for (const auto& name : def.outputs)
            ports += (ports.empty() ? "" : ", ") + name;
        const auto& op_type = context.get_op_type();
        FRONT_END_OP_CONVERSION_CHECK(false, context.where(), ": the ",
                                      by_extension ? "conversion extension" : "translator", " of ", op_type,
                                      " gives the output port \"", port, "\", which ", op_type,
                                      " does not have (its output ports: ", ports, ")");
    }
}

// Walks the program once, in order, recording for each value id the graph outputs it stands for. A
// value must be recorded before any later operation reads it. Data operations add to m_parameters
// and fetch operations to m_results; convert turns these into the model's inputs and outputs.
class GraphConverter {
public:
    GraphConverter(const PaddleInputModel& model, const ExtensionHolder& extensions, FrameworkFallback& fallback)
        : m_model(model),
          m_extensions(extensions),
          m_fallback(fallback) {}

    std::shared_ptr<Model> convert() {
        for (const auto& op : m_model.program().ops) {
            if (op.type == "p")
                parameter(op);
            else if (op.type == "data")
                input(op);
            else if (op.type == "fetch")
                output(op);
            else if (op.type == "builtin.combine")
                set(op, 0, gather(op.inputs));
            else if (op.type == "builtin.split")
                split(op);
            else
                translate(op);
        }
        // Runs after every operation has been tried, so the fallback knows every kept type before
        // it decides whether to fail.
        m_fallback.check_complete();
        FRONT_END_GENERAL_CHECK(!m_results.empty(), "The program has no fetch operation: the model has no outputs");
        ResultVector results;
        // m_results is ordered by column, so fetches of columns 1 then 0 still give the outputs in
        // the order column 0, column 1.
        for (auto& [column, result] : m_results)
            results.push_back(result);
        return std::make_shared<Model>(results, m_parameters);
    }

private:
    // An id holds one output for a plain value, or several for a vector made by builtin.combine.
    // Setting an id again replaces its earlier values.
    void set(const OpDesc& op, size_t index, OutputVector values) {
        FRONT_END_GENERAL_CHECK(index < op.outputs.size(), op.type, " writes fewer values than it produces");
        m_values[op.outputs[index]] = std::move(values);
    }

    // Throws for an id that is read before any operation has set it.
    const OutputVector& value(int64_t id) const {
        const auto found = m_values.find(id);
        FRONT_END_GENERAL_CHECK(found != m_values.end(), "The program reads value ", id,
                                " before any operation produces it");
        return found->second;
    }

    // The values of the ids in order, vectors spread out; id 0 (an absent input) gives none.
    OutputVector gather(const std::vector<int64_t>& ids) const {
        OutputVector values;
        for (int64_t id : ids)
            if (id != 0)
                for (const auto& v : value(id))
                    values.push_back(v);
        return values;
    }

    void parameter(const OpDesc& op) {
        const ValueType& type = op.output_types.at(0);
        const auto found = m_model.parameters().find(op.parameter_name);
        if (found != m_model.parameters().end()) {
            set(op, 0, {std::make_shared<op::v0::Constant>(found->second)});
            return;
        }
        // A parameter the file does not store (a dropout state): zeros of its declared type.
        FRONT_END_GENERAL_CHECK(!op.persistable && type.shape.is_static() && !type.type.is_dynamic(),
                                "Parameter \"", op.parameter_name, "\" has no value");
        // check_fill_size runs on the name, element type and static shape before the zero constant
        // is allocated.
        check_fill_size("Parameter \"" + op.parameter_name + "\"", type.type, type.shape.to_shape());
        set(op, 0, {std::make_shared<op::v0::Constant>(type.type, type.shape.to_shape())});
    }

    // The input's name is its "name" attribute or, without one, "x" followed by the number of
    // inputs so far; the third unnamed input is "x2".
    void input(const OpDesc& op) {
        FRONT_END_GENERAL_CHECK(op.outputs.size() == 1, "A data operation must write one value");
        const ValueType& type = op.output_types[0];
        auto parameter = std::make_shared<op::v0::Parameter>(type.type, type.shape);
        std::string name = "x";  // built in two steps: g++ 12 warns wrongly on "x" + std::string
        name += std::to_string(m_parameters.size());
        if (const auto given = op.attributes.find("name"); given != op.attributes.end())
            name = given->second.read_any_as<std::string>();
        parameter->set_friendly_name(name);
        // set_names makes this the tensor's only name, so the input can be looked up by it.
        parameter->output(0).get_tensor().set_names({name});
        // m_parameters is in program order of the data operations, and it becomes the model's
        // input order.
        m_parameters.push_back(parameter);
        set(op, 0, {parameter});
    }

    // A fetch must read exactly one value once vectors are spread out. Its column is "col" or,
    // without it, the number of results so far; two fetches without "col" get columns 0 and 1.
    void output(const OpDesc& op) {
        const OutputVector values = gather(op.inputs);
        FRONT_END_GENERAL_CHECK(values.size() == 1, "A fetch operation must read one value");
        const auto found = op.attributes.find("col");
        const int64_t column = found == op.attributes.end() ? static_cast<int64_t>(m_results.size())
                                                            : found->second.read_any_as<int64_t>();
        FRONT_END_GENERAL_CHECK(!m_results.count(column), "Two fetch operations write column ", column);
        auto result = std::make_shared<op::v0::Result>(values[0]);
        if (const auto name = op.attributes.find("name"); name != op.attributes.end()) {
            const auto text = name->second.read_any_as<std::string>();
            result->set_friendly_name(text);
            // add_names keeps the value's existing tensor names and adds the fetch name.
            values[0].get_tensor().add_names({text});
        }
        m_results[column] = result;
        // A fetch that also writes an id passes its value on to that id.
        if (!op.outputs.empty())
            set(op, 0, values);
    }

    // The gathered count must equal the number of outputs: combining ids that hold 1 and 2 values
    // gives 3, so the split needs 3 outputs, and each gets one value.
    void split(const OpDesc& op) {
        const OutputVector values = gather(op.inputs);
        FRONT_END_GENERAL_CHECK(values.size() == op.outputs.size(), "split takes apart ", values.size(),
                                " values into ", op.outputs.size());
        for (size_t i = 0; i < values.size(); ++i)
            set(op, i, {values[i]});
    }

    // With no built-in entry, default_ports() supplies the port names and every input goes to its
    // first input port. Otherwise input i goes to def.inputs[min(i, size-1)]. With inputs {"X",
    // "Y"}, three inputs give X:[in0] and Y:[in1, in2].
    void translate(const OpDesc& op) {
        const auto built_in = translators().find(op.type);
        const OpDef& def = built_in == translators().end() ? default_ports() : built_in->second;
        const bool by_default = built_in == translators().end();
        Ports ports;
        for (size_t i = 0; i < op.inputs.size(); ++i) {
            // Inputs past the named ports join the last one.
            const std::string& name = def.inputs.empty() ? default_ports().inputs[0]
                                      : by_default       ? def.inputs[0]
                                                         : def.inputs[std::min(i, def.inputs.size() - 1)];
            // An absent input (id 0) contributes no values, but its port is still opened, empty.
            const OutputVector values = gather({op.inputs[i]});
            // Consecutive inputs with the same port name merge into one entry.
            if (ports.empty() || ports.back().first != name)
                ports.emplace_back(name, OutputVector{});
            ports.back().second.insert(ports.back().second.end(), values.begin(), values.end());
        }
        const NodeContext context(op, std::move(ports));
        // The lambda is the fallback when no extension converts op.type: the built-in
        // def.translate.
        const auto conversion = find_named_conversion<ConversionExtension, NodeContext>(
            op.type, m_extensions, [&def](const std::string&) { return def.translate; });
        // The conversion is tried only when the fallback's mode translates and a conversion
        // exists. An empty result from either check, or from attempt, sends the operation to keep.
        const auto named = m_fallback.translates() && conversion
                               ? m_fallback.attempt([&] { return conversion.translator(context); })
                               : std::nullopt;
        if (!named)
            return keep(op, context);
        check_output_ports(context, def, *named, conversion.by_extension);
        // With a built-in entry, output i reads value 0 of port def.outputs[min(i, size-1)]. With
        // default ports every output reads port def.outputs[0] at its own index, so a port of 3
        // values feeds outputs 0, 1 and 2.
        for (size_t i = 0; i < op.outputs.size(); ++i) {
            const std::string& name = by_default ? def.outputs[0] : def.outputs[std::min(i, def.outputs.size() - 1)];
            const auto found = named->find(name);
            if (found == named->end())
                continue;  // a value nothing may read; reading it fails by its id
            const bool whole_port = op.output_types[i].is_vector;
            const size_t index = by_default ? i : 0;
            // An index past the port's values leaves the id unset, so a later read of it fails.
            if (whole_port)
                set(op, i, found->second);
            else if (index < found->second.size())
                set(op, i, {found->second[index]});
        }
    }

    // The operation kept as a framework node, its outputs the values it writes in order.
    void keep(const OpDesc& op, const NodeContext& context) {
        // The node takes every gathered input and declares one output per written id; only the
        // outputs that m_fallback.keep returns are recorded.
        auto node = std::make_shared<FrameworkNode>(gather(op.inputs), op.outputs.size(), op.type);
        node->set_attrs(attributes_as_text(context, attribute_names(op)));
        const OutputVector outputs = m_fallback.keep(op.type, node);
        for (size_t i = 0; i < outputs.size(); ++i)
            set(op, i, {outputs[i]});
    }

    const PaddleInputModel& m_model;
    const ExtensionHolder& m_extensions;
    FrameworkFallback& m_fallback;
    // Value id to the graph outputs it stands for; see set and gather.
    std::unordered_map<int64_t, OutputVector> m_values;
    ParameterVector m_parameters;
    // Keyed by column, so convert emits results in column order and can reject duplicate columns.
    std::map<int64_t, std::shared_ptr<op::v0::Result>> m_results;
};

class PaddleFrontEnd : public ModalFrontEnd<FrontEnd> {
public:
    std::string get_name() const override { return "paddle"; }

    // Types are re-inferred only when apply_transformations reports that it ran something on the
    // model.
    void normalize(const std::shared_ptr<Model>& model) const override {
        if (m_extensions.apply_transformations(model))
            model->validate_nodes_and_infer_types();
    }

    using FrontEnd::add_extension;
    // The using declaration above keeps the base class's other add_extension overloads visible
    // beside this override.
    void add_extension(const std::shared_ptr<Extension>& extension) override { m_extensions.add(extension); }

protected:
    // Only a whole conversion is normalized (by the extensions' transformations).
    std::shared_ptr<Model> convert_in(const InputModel::Ptr& model, ConversionMode mode) const override {
        const auto input = std::dynamic_pointer_cast<PaddleInputModel>(model);
        FRONT_END_GENERAL_CHECK(input, "The paddle front end converts only input models it loaded");
        // A new fallback for each conversion, so kept types from one call are never reported by
        // another; the mode decides whether untranslated operations fail the conversion or are
        // kept.
        FrameworkFallback fallback(mode, UnconvertedReport::line_per_type);
        auto converted = GraphConverter(*input, m_extensions, fallback).convert();
        if (mode == ConversionMode::full)
            normalize(converted);
        return converted;
    }

    // Recognizes a path prefix whose program file is a regular file whose text looks_like_program
    // accepts, with any exception meaning no; or a non-null stream, which is read to its end and
    // then has its state cleared and its position restored so a later load reads the same bytes.
    bool supported_impl(const std::vector<Any>& variants) const override {
        if (variants.empty())
            return false;
        if (is_path(variants[0])) {
            const auto [program, parameters] = files_of(path_of(variants[0]));
            std::error_code error;
            if (!std::filesystem::is_regular_file(program, error))
                return false;
            try {
                return looks_like_program(read_file(program));
            } catch (const std::exception&) {
                return false;
            }
        }
        if (variants[0].is<std::istream*>() && variants[0].as<std::istream*>()) {
            auto* stream = variants[0].as<std::istream*>();
            const auto start = stream->tellg();
            const bool found = looks_like_program(read_stream(*stream));
            stream->clear();
            stream->seekg(start);
            return found;
        }
        return false;
    }

    // The error_code overload of exists means a failure to inspect the parameter file counts as
    // the file being absent, instead of throwing. A stream model requires two non-null streams,
    // program first.
    InputModel::Ptr load_impl(const std::vector<Any>& variants) const override {
        FRONT_END_GENERAL_CHECK(!variants.empty(), "Nothing to load: no model was given");
        if (is_path(variants[0])) {
            const auto [program, parameters] = files_of(path_of(variants[0]));
            const std::string text = read_file(program);
            std::error_code error;
            if (!std::filesystem::exists(parameters, error))
                return load_from(text, program.string(), nullptr, parameters.string());
            const std::string bytes = read_file(parameters);
            return load_from(text, program.string(), &bytes, parameters.string());
        }
        const bool two_streams = variants.size() > 1 && variants[0].is<std::istream*>() &&
                                 variants[1].is<std::istream*>() && variants[0].as<std::istream*>() &&
                                 variants[1].as<std::istream*>();
        FRONT_END_GENERAL_CHECK(two_streams, "The paddle front end loads a model from a path prefix or from two "
                                "streams (the program, then the parameters)");
        const std::string text = read_stream(*variants[0].as<std::istream*>());
        const std::string bytes = read_stream(*variants[1].as<std::istream*>());
        return load_from(text, "the program stream", &bytes, "the parameter stream");
    }

private:
    // Conversion extensions that add_extension stores and that translate and normalize consult.
    ExtensionHolder m_extensions{ConversionExtension::get_type_info_static()};
};

}  // namespace

}  // namespace qx::frontend::paddle

QX_FRONTEND_C_API qx::frontend::FrontEndVersion get_api_version() { return QX_FRONTEND_API_VERSION; }

// The plugin's entry point. It returns the name "paddle" and a factory for PaddleFrontEnd in an
// object allocated with new, which is left to the caller to free.
QX_FRONTEND_C_API qx::frontend::FrontEndPluginInfo* get_front_end_data() {
    return new qx::frontend::FrontEndPluginInfo{"paddle", [] {
        return std::make_shared<qx::frontend::paddle::PaddleFrontEnd>();
    }};
}
