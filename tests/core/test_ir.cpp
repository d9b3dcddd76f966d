/*
 * Tests for the IR writer and reader: graphs go through `serialize` into in-memory XML and weight
 * strings or real files, come back through `read_ir`, and are compared part by part. Attribute
 * kinds, names, runtime information, variables, sinks, nested body models and constant storage are
 * checked, along with weight sharing and alignment, f16 compression and the reader's error
 * messages. The local operations are built only for these checks, and `test_factory` is what lets
 * the reader create them. A final test confirms that a round-tripped model computes the same
 * outputs as the model it came from.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "error_checks.hpp"
#include "graph_test_ops.hpp"
#include "quorvix/core/ir_reader.hpp"
#include "quorvix/core/op_extension.hpp"
#include "quorvix/core/opset.hpp"
#include "quorvix/core/port_layout.hpp"
#include "quorvix/core/serialize.hpp"
#include "quorvix/base/type/float16.hpp"
#include "quorvix/op/add.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/multiply.hpp"
#include "quorvix/op/convert.hpp"
#include "quorvix/op/loop.hpp"
#include "quorvix/base/tensor.hpp"

using namespace qx;
using qx::test::expect_error;

namespace {

// Enum attribute kind for `Probe`; its text names come from the `EnumNames` specialization below,
// and the reader rejects any other text, such as "up".
enum class Rounding { floor, half_even };

// Structured attribute kind, written as a nested group of its own attributes rather than as a
// single value.
struct Window {
    int64_t size = 3;
    std::vector<int64_t> pads{1, 1};
};

}  // namespace

namespace qx {

// Maps enum values to their text forms; the name "Rounding" is what the reader's error message
// quotes for an unknown member.
template <>
EnumNames<Rounding>& EnumNames<Rounding>::get() {
    static auto names =
        EnumNames<Rounding>("Rounding", {{"floor", Rounding::floor}, {"half_even", Rounding::half_even}});
    return names;
}

// Routes `Rounding` through the enum adapter base, so it is written and read as its text name.
template <>
class AttributeAdapter<Rounding> : public EnumAttributeAdapterBase<Rounding> {
public:
    QX_RTTI("AttributeAdapter<Rounding>");
    explicit AttributeAdapter(Rounding& value) : EnumAttributeAdapterBase<Rounding>(value) {}
};

// Exposes `Window` as a visitable group so the writer recurses into it instead of needing a value
// accessor.
template <>
class AttributeAdapter<Window> : public VisitorAdapter {
public:
    QX_RTTI("AttributeAdapter<Window>");
    explicit AttributeAdapter(Window& value) : m_ref(value) {}
    // On read, these calls write through `m_ref` straight into the owning operation's `Window`
    // field.
    bool visit_attributes(AttributeVisitor& visitor) override {
        visitor.on_attribute("size", m_ref.size);
        visitor.on_attribute("pads", m_ref.pads);
        return true;
    }

private:
    // Refers to the operation's own field, so the adapter must not outlive that operation.
    Window& m_ref;
};

}  // namespace qx

namespace {

// One attribute of every kind, passing its input through.
class Probe : public op::Op {
public:
    QX_OP("Probe", "test");
    Probe() = default;
    explicit Probe(const Output<Node>& arg) : Op({arg}) { constructor_validate_and_infer_types(); }

    // Each name here becomes an XML attribute. The reader error test edits "i8", "i32", "shape"
    // and "rounding" by these names, so renaming one changes those expected strings.
    bool visit_attributes(AttributeVisitor& visitor) override {
        visitor.on_attribute("i8", i8);
        visitor.on_attribute("u16", u16);
        visitor.on_attribute("i32", i32);
        visitor.on_attribute("u64", u64);
        visitor.on_attribute("f", f);
        visitor.on_attribute("d", d);
        visitor.on_attribute("flag", flag);
        visitor.on_attribute("text", text);
        visitor.on_attribute("ints", ints);
        visitor.on_attribute("bytes", bytes);
        visitor.on_attribute("floats", floats);
        visitor.on_attribute("doubles", doubles);
        visitor.on_attribute("names", names);
        visitor.on_attribute("type", type);
        visitor.on_attribute("types", types);
        visitor.on_attribute("shape", shape);
        visitor.on_attribute("any_rank", any_rank);
        visitor.on_attribute("scalar", scalar);
        visitor.on_attribute("dim", dim);
        visitor.on_attribute("static_shape", static_shape);
        visitor.on_attribute("axes", axes);
        visitor.on_attribute("layout", layout);
        visitor.on_attribute("rounding", rounding);
        visitor.on_attribute("window", window);
        return true;
    }
    void validate_and_infer_types() override {
        set_output_type(0, get_input_element_type(0), get_input_partial_shape(0));
    }
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override {
        return std::make_shared<Probe>(inputs.at(0));
    }

    // Every field is public so the round-trip test can set values before writing and compare them
    // after reading.
    int8_t i8 = 0;
    uint16_t u16 = 0;
    int32_t i32 = 0;
    uint64_t u64 = 0;
    float f = 0;
    double d = 0;
    bool flag = false;
    std::string text;
    std::vector<int64_t> ints;
    std::vector<uint8_t> bytes;
    std::vector<float> floats;
    std::vector<double> doubles;
    std::vector<std::string> names;
    element::Type type;
    element::TypeVector types;
    PartialShape shape;
    PartialShape any_rank;
    // The default is the shape [1], not rank 0, so reading back `PartialShape{}` shows the reader
    // overwrote it rather than leaving the default.
    PartialShape scalar{1};
    Dimension dim;
    Shape static_shape;
    AxisSet axes;
    Layout layout;
    Rounding rounding = Rounding::floor;
    Window window;
};

// Reads a variable (as ReadValue does): attribute "variable_id".
class Load : public op::Op, public op::util::VariableExtension {
public:
    QX_OP("Load", "test");
    Load() = default;
    // The default constructor leaves `m_variable` null and skips validation, because
    // `validate_and_infer_types` dereferences the variable.
    explicit Load(const std::shared_ptr<op::util::Variable>& variable) : m_variable(variable) {
        constructor_validate_and_infer_types();
    }
    bool visit_attributes(AttributeVisitor& visitor) override {
        visitor.on_attribute("variable_id", m_variable);
        return true;
    }
    // The output type and shape are exactly the variable's declared ones, so the variable must be
    // set before validation runs.
    void validate_and_infer_types() override {
        set_output_type(0, m_variable->get_info().data_type, m_variable->get_info().data_shape);
    }
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector&) const override {
        return std::make_shared<Load>(m_variable);
    }
    std::shared_ptr<op::util::Variable> get_variable() const override { return m_variable; }
    // The reader can swap in the variable it resolved from "variable_id", which lets several
    // operations share one variable object after reading.
    void set_variable(const std::shared_ptr<op::util::Variable>& variable) override { m_variable = variable; }
    std::string get_variable_id() const override { return m_variable->get_info().variable_id; }

private:
    std::shared_ptr<op::util::Variable> m_variable;
};

// The Store sink of the graph tests, visitable.
class Save : public test::Store {
public:
    QX_OP("Save", "test", test::Store);
    // Gives the default-constructed sink a placeholder input and a null variable, so the factory
    // can create it before attributes and edges are set.
    Save() : Store(test::parameter(), nullptr) {}
    using Store::Store;
    // The visitor works on a local copy of the pointer, so `set_variable` stores back whatever the
    // reader resolved; without it the read variable would be lost.
    bool visit_attributes(AttributeVisitor& visitor) override {
        auto variable = get_variable();
        visitor.on_attribute("variable_id", variable);
        set_variable(variable);
        return true;
    }
};

// Runs a body model on its inputs (a sub-graph operation in miniature): attribute "body".
class Call : public op::Op {
public:
    QX_OP("Call", "test");
    Call() = default;
    Call(const OutputVector& args, const std::shared_ptr<Model>& body) : Op(args), m_body(body) {
        constructor_validate_and_infer_types();
    }
    bool visit_attributes(AttributeVisitor& visitor) override {
        visitor.on_attribute("body", m_body);
        return true;
    }
    // Dereferences `m_body`, so a default-constructed `Call` must get its body before validation
    // runs.
    void validate_and_infer_types() override {
        set_output_type(0, m_body->get_output_element_type(0), m_body->get_output_partial_shape(0));
    }
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override {
        return std::make_shared<Call>(inputs, m_body);
    }
    const std::shared_ptr<Model>& body() const { return m_body; }

private:
    std::shared_ptr<Model> m_body;
};

// An attribute with no form in IR files.
struct Opaque {};

}  // namespace

namespace qx {
// A value accessor with no typed value, so the writer has no text form for it and serialization
// fails.
template <>
class AttributeAdapter<Opaque> : public ValueAccessor<void> {
public:
    QX_RTTI("AttributeAdapter<Opaque>");
    explicit AttributeAdapter(Opaque&) {}
};
}  // namespace qx

namespace {

// Exists only to make `serialize` fail with "Cannot write the attribute 'opaque'", which lets the
// file test check that a failed write leaves no files behind.
class Unwritable : public op::Op {
public:
    QX_OP("Unwritable", "test");
    Unwritable() = default;
    explicit Unwritable(const Output<Node>& arg) : Op({arg}) { constructor_validate_and_infer_types(); }
    bool visit_attributes(AttributeVisitor& visitor) override {
        visitor.on_attribute("opaque", m_opaque);
        return true;
    }
    void validate_and_infer_types() override {
        set_output_type(0, get_input_element_type(0), get_input_partial_shape(0));
    }
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override {
        return std::make_shared<Unwritable>(inputs.at(0));
    }

private:
    Opaque m_opaque;
};

// Creates the test operations ("test" version) through their operation extensions; everything
// else comes from the opsets.
const OperationFactory test_factory = operation_factory({
    std::make_shared<OpExtension<Probe>>(),
    std::make_shared<OpExtension<test::Fork>>(),
    std::make_shared<OpExtension<Load>>(),
    std::make_shared<OpExtension<Save>>(),
    std::make_shared<OpExtension<Call>>(),
    std::make_shared<OpExtension<test::Sum>>(),
});

// XML text and weight bytes of one serialized model, held in memory.
struct Files {
    std::string xml;
    std::string bin;
};

// `UNSPECIFIED` lets `serialize` pick its default; the version 10 test shows that default gives
// the same XML as `IR_V11`.
Files write(const Model& model, IRVersion version = IRVersion::UNSPECIFIED) {
    std::ostringstream xml, bin;
    serialize(model, xml, bin, version);
    return {xml.str(), bin.str()};
}

// Copies the string into a u8 tensor of the same length; an empty string gives `Shape{0}`.
Tensor bytes_tensor(const std::string& bytes) {
    Tensor tensor(element::u8, Shape{bytes.size()});
    std::copy(bytes.begin(), bytes.end(), static_cast<char*>(tensor.data()));
    return tensor;
}

// Uses `test_factory` so the reader can build "test" operations such as `Probe`, `Load` and `Call`
// as well as opset ones.
std::shared_ptr<Model> read(const Files& files) {
    return read_ir(files.xml, bytes_tensor(files.bin), test_factory);
}

// The comparisons below rely on this write-then-read pair giving back an equal model.
std::shared_ptr<Model> round_trip(const Model& model, IRVersion version = IRVersion::UNSPECIFIED) {
    return read(write(model, version));
}


// Creates a unique directory under the system temp path and deletes the whole tree on destruction,
// so every file a test writes goes away.
class TempDir {
public:
    // The process id plus a per-process counter keeps names distinct, so two `TempDir`s in one run
    // get "qx_ir_<pid>_0" and "qx_ir_<pid>_1".
    TempDir() : m_path(std::filesystem::temp_directory_path() / ("qx_ir_" + std::to_string(::getpid()) + "_" +
                                                                 std::to_string(counter()++))) {
        std::filesystem::create_directories(m_path);
    }
    ~TempDir() { std::filesystem::remove_all(m_path); }
    const std::filesystem::path& path() const { return m_path; }

private:
    // A function-local static, so the count is shared by every `TempDir` in the process.
    static int& counter() {
        static int value = 0;
        return value;
    }
    std::filesystem::path m_path;
};

// Chooses boundary and awkward values: type minimums and maximums, 0.1 (not exact in binary),
// -inf, the largest finite float, XML special characters and commas, and a backslash and an empty
// entry in a string list.
std::shared_ptr<Probe> filled_probe(const Output<Node>& input) {
    auto probe = std::make_shared<Probe>(input);
    probe->i8 = -128;
    probe->u16 = 65535;
    probe->i32 = -70000;
    probe->u64 = std::numeric_limits<uint64_t>::max();
    probe->f = 0.1f;
    probe->d = 0.1;
    probe->flag = true;
    probe->text = "a \"quoted\" <tag> & more, with commas";
    probe->ints = {-1, 0, std::numeric_limits<int64_t>::min()};
    probe->bytes = {0, 255};
    probe->floats = {1.5f, -std::numeric_limits<float>::infinity(), 3.4028235e38f};
    probe->doubles = {1e-300, 2.5};
    probe->names = {"plain", "with,comma", "back\\slash", ""};
    probe->type = element::bf16;
    probe->types = {element::i4, element::boolean, element::string};
    probe->shape = PartialShape{1, Dimension(2, 10), Dimension(), Dimension(3, -1)};
    probe->any_rank = PartialShape::dynamic();
    probe->scalar = PartialShape{};
    probe->dim = Dimension(1, 8);
    probe->static_shape = Shape{4, 5};
    probe->axes = AxisSet{0, 2};
    probe->layout = Layout("NCHW");
    probe->rounding = Rounding::half_even;
    probe->window = Window{5, {2, 3}};
    return probe;
}

}  // namespace

// A single `Probe` between a parameter and the result carries every attribute kind through one
// write and read.
TEST(IR, EveryAttributeKindRoundTrips) {
    auto input = test::parameter({1, 2});
    auto probe = filled_probe(input);
    auto model = std::make_shared<Model>(OutputVector{probe}, ParameterVector{input});

    // The `Probe` is found by scanning the restored graph's operations, because the reader creates
    // new node objects.
    auto restored = round_trip(*model);
    std::shared_ptr<Probe> back;
    for (const auto& node : restored->get_ordered_ops())
        if (auto p = std::dynamic_pointer_cast<Probe>(node))
            back = p;
    ASSERT_TRUE(back);
    EXPECT_EQ(back->i8, probe->i8);
    EXPECT_EQ(back->u16, probe->u16);
    EXPECT_EQ(back->i32, probe->i32);
    EXPECT_EQ(back->u64, probe->u64);
    EXPECT_EQ(back->f, probe->f);
    EXPECT_EQ(back->d, probe->d);
    EXPECT_EQ(back->flag, probe->flag);
    EXPECT_EQ(back->text, probe->text);
    EXPECT_EQ(back->ints, probe->ints);
    EXPECT_EQ(back->bytes, probe->bytes);
    EXPECT_EQ(back->floats, probe->floats);
    EXPECT_EQ(back->doubles, probe->doubles);
    EXPECT_EQ(back->names, probe->names);
    EXPECT_EQ(back->type, probe->type);
    EXPECT_EQ(back->types, probe->types);
    EXPECT_EQ(back->shape, probe->shape);
    EXPECT_FALSE(back->any_rank.rank_is_static());
    EXPECT_EQ(back->scalar, PartialShape{});
    EXPECT_EQ(back->dim, probe->dim);
    EXPECT_EQ(back->static_shape, probe->static_shape);
    EXPECT_EQ(back->axes, probe->axes);
    EXPECT_EQ(back->layout, probe->layout);
    EXPECT_EQ(back->rounding, probe->rounding);
    EXPECT_EQ(back->window.size, 5);
    EXPECT_EQ(back->window.pads, (std::vector<int64_t>{2, 3}));
}

namespace {

// A `Meta` whose contents are an `AnyMap`; the test expects the writer to store it as that map, so
// "meta"/"k" reads back as "v".
class Section : public Meta {
public:
    explicit Section(AnyMap map) : m_map(std::move(map)) {}
    const AnyMap& as_map() const override { return m_map; }

private:
    AnyMap m_map;
};

// Two inputs listed against their topological order, a node of three outputs, named tensors and
// runtime information everywhere.
std::shared_ptr<Model> sample_model() {
    // Tensor names contain a comma and a backslash, which tests how name lists are escaped in the
    // XML.
    auto a = test::parameter({2, 3});
    auto b = test::parameter({2, 3});
    a->set_friendly_name("a");
    b->set_friendly_name("b");
    a->output(0).set_names({"in,a", "alias\\a"});
    b->output(0).set_names({"in_b"});
    auto sum = std::make_shared<test::Sum>(OutputVector{a, b});
    sum->set_friendly_name("sum");
    auto fork = std::make_shared<test::Fork>(sum, 3);
    fork->set_friendly_name("fork");
    fork->output(2).set_names({"third"});
    auto r0 = std::make_shared<op::v0::Result>(fork->output(0));
    auto r2 = std::make_shared<op::v0::Result>(fork->output(2));
    r0->set_friendly_name("out0");
    r2->set_friendly_name("out2");
    // Parameters are listed b, a and results r2, r0, the reverse of creation order, so the test
    // can check that list order is kept apart from topological order.
    auto model = std::make_shared<Model>(ResultVector{r2, r0}, ParameterVector{b, a}, "sample");

    a->set_layout(Layout("NC"));
    r2->set_layout(Layout("CN"));
    sum->input(1).get_rt_info()["input_note"] = std::string("second");
    sum->get_rt_info()["text"] = std::string("with \"quotes\" & <marks>");
    sum->get_rt_info()["number"] = int64_t{42};
    sum->get_rt_info()["flag"] = true;
    sum->get_rt_info()["empty"] = std::string();
    sum->get_rt_info()["nested"] = AnyMap{{"inner", std::string("x")}, {"deeper", AnyMap{{"z", 1.5}}}};
    // A `shared_ptr<int>` has no text form; the test expects this entry to be dropped rather than
    // failing the write.
    sum->get_rt_info()["pointer"] = std::make_shared<int>(7);  // no text form: skipped
    model->get_rt_info()["framework"] = AnyMap{{"name", std::string("unit")}, {"opset", 13}};
    model->get_rt_info()["meta"] = std::shared_ptr<Meta>(std::make_shared<Section>(AnyMap{{"k", std::string("v")}}));
    return model;
}

// Collects friendly names in the given order so whole node lists can be compared with a single
// `EXPECT_EQ`.
std::vector<std::string> friendly_names(const NodeVector& nodes) {
    std::vector<std::string> names;
    for (const auto& node : nodes)
        names.push_back(node->get_friendly_name());
    return names;
}

}  // namespace

// Checks that model name, node order, parameter and result order, tensor names, port types,
// layouts and nested runtime information all survive a round trip.
TEST(IR, GraphNamesAndRuntimeInformationRoundTrip) {
    auto model = sample_model();
    auto back = round_trip(*model);

    EXPECT_EQ(back->get_friendly_name(), "sample");
    EXPECT_EQ(friendly_names(back->get_ordered_ops()), friendly_names(model->get_ordered_ops()));
    EXPECT_EQ(friendly_names(NodeVector(back->get_parameters().begin(), back->get_parameters().end())),
              (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(friendly_names(NodeVector(back->get_results().begin(), back->get_results().end())),
              (std::vector<std::string>{"out2", "out0"}));
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(back->input(i).get_names(), model->input(i).get_names());
        EXPECT_EQ(back->output(i).get_names(), model->output(i).get_names());
        EXPECT_EQ(back->output(i).get_partial_shape(), model->output(i).get_partial_shape());
        EXPECT_EQ(back->output(i).get_element_type(), model->output(i).get_element_type());
    }
    // Looking up by a tensor name that contains a comma shows the name list was split correctly on
    // read.
    EXPECT_EQ(back->input("in,a").get_node()->get_friendly_name(), "a");
    EXPECT_EQ(back->output("third").get_node()->get_friendly_name(), "out2");

    // Port layouts come back as text, which the layout accessors read.
    EXPECT_EQ(back->get_parameters()[1]->get_layout(), Layout("NC"));
    EXPECT_EQ(back->get_results()[0]->get_layout(), Layout("CN"));

    std::shared_ptr<Node> sum;
    for (const auto& node : back->get_ordered_ops())
        if (node->get_friendly_name() == "sum")
            sum = node;
    ASSERT_TRUE(sum);
    const AnyMap& rt = sum->get_rt_info();
    EXPECT_EQ(rt.at("text").as<std::string>(), "with \"quotes\" & <marks>");
    // Runtime information comes back as text, so the int64 42 reads as the string "42", and the
    // bool needs `read_any_as` to be parsed.
    EXPECT_EQ(rt.at("number").as<std::string>(), "42");
    EXPECT_EQ(rt.at("flag").read_any_as<bool>(), true);
    EXPECT_EQ(rt.at("empty").as<std::string>(), "");
    EXPECT_FALSE(rt.count("pointer"));
    const AnyMap& nested = rt.at("nested").as<AnyMap>();
    EXPECT_EQ(nested.at("inner").as<std::string>(), "x");
    EXPECT_EQ(nested.at("deeper").as<AnyMap>().at("z").read_any_as<double>(), 1.5);
    EXPECT_EQ(sum->input(1).get_rt_info().at("input_note").as<std::string>(), "second");
    // Only input 1 was given runtime information, so input 0 must come back with none.
    EXPECT_TRUE(sum->input(0).get_rt_info().empty());

    EXPECT_EQ(back->get_rt_info<std::string>("framework", "name"), "unit");
    EXPECT_EQ(back->get_rt_info<int>("framework", "opset"), 13);
    EXPECT_EQ(back->get_rt_info<std::string>("meta", "k"), "v");
}

// A stateful model: `Load` reads a variable, `Sum` adds the parameter, `Save` writes the sum back,
// and `Call` runs a separate body model on the sum.
TEST(IR, SinksVariablesAndBodiesRoundTrip) {
    auto variable = std::make_shared<op::util::Variable>(
        op::util::VariableInfo{PartialShape{Dimension(1, 4), 3}, element::f32, "state"});
    auto load = std::make_shared<Load>(variable);
    auto x = test::parameter({Dimension(1, 4), 3});
    auto sum = std::make_shared<test::Sum>(OutputVector{load, x});
    auto save = std::make_shared<Save>(sum, variable);

    auto inner = test::parameter({Dimension(1, 4), 3});
    auto body = std::make_shared<Model>(OutputVector{std::make_shared<test::Sum>(OutputVector{inner, inner})},
                                        ParameterVector{inner}, "inner model");
    body->get_rt_info()["inside"] = std::string("yes");
    auto call = std::make_shared<Call>(OutputVector{sum}, body);
    // `Save` is reachable only through the sink list, not from any result, so the sink list is
    // what keeps it in the written graph.
    auto model = std::make_shared<Model>(OutputVector{call}, SinkVector{save}, ParameterVector{x}, "stateful");

    auto back = round_trip(*model);
    ASSERT_EQ(back->get_variables().size(), 1u);
    EXPECT_EQ(back->get_variables()[0]->get_info(), variable->get_info());
    ASSERT_EQ(back->get_sinks().size(), 1u);
    auto saved = std::dynamic_pointer_cast<Save>(back->get_sinks()[0]);
    ASSERT_TRUE(saved);
    // Pointer equality shows the reader gives the sink the same variable object the model lists,
    // not a second copy.
    EXPECT_EQ(saved->get_variable(), back->get_variables()[0]);

    std::shared_ptr<Call> called;
    for (const auto& node : back->get_ordered_ops())
        if (auto c = std::dynamic_pointer_cast<Call>(node))
            called = c;
    ASSERT_TRUE(called);
    const auto& body_back = called->body();
    EXPECT_EQ(body_back->get_friendly_name(), "inner model");
    EXPECT_EQ(body_back->get_parameters().size(), 1u);
    // Three operations: the body's parameter, its `Sum` and its `Result`.
    EXPECT_EQ(body_back->get_ordered_ops().size(), 3u);
    EXPECT_EQ(body_back->get_rt_info<std::string>("inside"), "yes");
    EXPECT_EQ(back->output(0).get_partial_shape(), (PartialShape{Dimension(1, 4), 3}));
}

// Version 10 has no interval dimensions and no runtime information, so bounds are lost there and
// kept by the default version.
TEST(IR, Version10WritesDynamicDimensionsAsMinusOneAndNoRuntimeInformation) {
    auto model = sample_model();
    // Parameter 0 is "b" because the parameter list is b, a; its bounded first dimension and fully
    // dynamic second dimension are both written as -1 in version 10.
    model->get_parameters()[0]->set_partial_shape({Dimension(1, 8), Dimension()});
    model->validate_nodes_and_infer_types();
    const Files v10 = write(*model, IRVersion::IR_V10);
    EXPECT_NE(v10.xml.find("version=\"10\""), std::string::npos);
    // Both dimensions become -1, so the reader sees rank 2 with no bounds; the [1,8] interval does
    // not survive.
    EXPECT_NE(v10.xml.find("shape=\"-1,-1\""), std::string::npos);
    EXPECT_EQ(v10.xml.find("rt_info"), std::string::npos);
    EXPECT_EQ(write(*model, IRVersion::UNSPECIFIED).xml, write(*model, IRVersion::IR_V11).xml);

    auto back = read(v10);
    EXPECT_EQ(back->input(0).get_partial_shape(), PartialShape::dynamic(2));
    EXPECT_EQ(back->input(0).get_names(), model->input(0).get_names());
    EXPECT_TRUE(back->get_rt_info().empty());
    // The default version keeps the `Dimension(1, 8)` interval that version 10 drops.
    EXPECT_EQ(round_trip(*model)->input(0).get_partial_shape(), model->input(0).get_partial_shape());
}

// Covers path-based writing and reading: directories are created, the weights path defaults to the
// XML name with ".bin", and streams work too.
TEST(IR, FilesStreamsAndDefaultWeightsPath) {
    TempDir dir;
    auto model = sample_model();
    const auto xml = dir.path() / "nested" / "deeper" / "model.xml";
    // Given only the XML path, `serialize` writes "model.bin" beside it and creates both missing
    // directory levels.
    serialize(model, xml);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "nested" / "deeper" / "model.bin"));

    // An empty weights path makes `read_ir` look for the default ".bin" next to the XML.
    EXPECT_EQ(friendly_names(read_ir(xml, {}, test_factory)->get_ordered_ops()),
              friendly_names(model->get_ordered_ops()));
    std::ifstream stream(xml);
    EXPECT_EQ(read_ir(stream, Tensor(), test_factory)->get_friendly_name(), "sample");

    // Without its weights file a model that needs no weights still reads; a named one must exist.
    std::filesystem::remove(dir.path() / "nested" / "deeper" / "model.bin");
    // The sample model has no constants, so a missing default weights file is not an error.
    EXPECT_EQ(read_ir(xml, {}, test_factory)->get_results().size(), 2u);
    expect_error([&] { read_ir(xml, dir.path() / "missing.bin", test_factory); }, "Cannot open the weights file");

    // A model that cannot be written leaves no files behind.
    auto input = test::parameter();
    // A parameter with no shape given is enough, because `Unwritable` only passes its input
    // through.
    auto bad = std::make_shared<Model>(OutputVector{std::make_shared<Unwritable>(input)}, ParameterVector{input});
    const auto bad_xml = dir.path() / "bad.xml";
    expect_error([&] { serialize(bad, bad_xml, dir.path() / "w.bin"); },
                 "Cannot write the attribute 'opaque' of operation Unwritable");
    EXPECT_FALSE(std::filesystem::exists(bad_xml));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "w.bin"));
}

// Each case edits one spot in valid XML and checks that the reader's message names the layer,
// attribute, value or structure at fault.
TEST(IR, ReaderErrorsNameWhatIsWrong) {
    auto input = test::parameter();
    auto probe = std::make_shared<Probe>(input);
    probe->set_friendly_name("probe");
    const std::string good = write(Model(OutputVector{probe}, ParameterVector{input})).xml;
    // Replaces only the first occurrence of `from`; if a pattern is not found, `EXPECT_NE` reports
    // it, which shows the written XML has changed form.
    auto edited = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        const size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    const std::vector<std::pair<std::string, std::string>> cases = {
        {edited("type=\"Probe\" version=\"test\"", "type=\"Nothing\" version=\"opset3\""),
         "no operation of type 'Nothing' in version 'opset3'"},
        {edited("type=\"Probe\" version=\"test\"", "type=\"Probe\" version=\"opset99\""),
         "no operation of type 'Probe' in version 'opset99'"},
        {edited("version=\"11\"", "version=\"9\""), "Unsupported IR version '9'"},
        {edited("<edges>", "<edges><broken>"), "Cannot parse the model XML"},
        {edited("i32=\"0\"", "i32=\"12x\""),
         "Layer 'probe' (Probe) has an invalid value \"12x\" for the attribute 'i32'"},
        {edited("i8=\"0\"", "i8=\"300\""), "invalid value \"300\" for the attribute 'i8'"},
        {edited("rounding=\"floor\"", "rounding=\"up\""), "\"up\" is not a member of enum Rounding"},
        {edited("shape=\"2,3\"", "shape=\"2,,3\""), "invalid value \"2,,3\" for the attribute 'shape'"},
        {edited("from-layer=\"0\"", "from-layer=\"7\""), "names the layer '7', which does not exist"},
        {edited("<edge from-layer=\"0\" from-port=\"0\" to-layer=\"1\" to-port=\"0\" />", ""),
         "The input port '0' of layer 'probe' has no edge"},
        {edited("from-layer=\"0\" from-port=\"0\"", "from-layer=\"2\" from-port=\"1\""),
         "The layers of the model form a cycle"},
    };
    // Every edited document is read with an empty weights tensor; the `Probe` model has no
    // constants, so no case fails for lack of weights.
    for (const auto& [xml, message] : cases)
        expect_error([&] { read_ir(xml, Tensor(), test_factory); }, message);
}

namespace {

// Keeps the graph's operation order, which the constant tests use to pair written and read
// constants by index.
std::vector<std::shared_ptr<op::v0::Constant>> constants_of(const Model& model) {
    std::vector<std::shared_ptr<op::v0::Constant>> constants;
    for (const auto& node : model.get_ordered_ops())
        if (auto constant = as_type_ptr<op::v0::Constant>(node))
            constants.push_back(constant);
    return constants;
}

// Reads the constant's raw storage, packed sub-byte types included, so a match shows identical
// stored bytes and not just equal values.
std::string bytes_of(const op::v0::Constant& constant) {
    return std::string(static_cast<const char*>(constant.get_data_ptr()), constant.get_byte_size());
}

// A model of constants only, with no parameters, for the weight and compression tests.
std::shared_ptr<Model> model_of(const OutputVector& outputs) {
    return std::make_shared<Model>(outputs, ParameterVector{});
}

}  // namespace

// Covers packed sub-byte types (i4, and u1 with nine bits crossing a byte boundary), a scalar, an
// empty tensor, an 8-bit float and strings with an embedded NUL and 0xff.
TEST(IR, ConstantsOfEveryStorageKindRoundTrip) {
    using C = op::v0::Constant;
    const std::vector<std::shared_ptr<C>> constants = {
        C::create(element::f32, Shape{2, 2}, std::vector<float>{1.5f, -0.0f, 1e-45f, 3e38f}),
        C::create(element::f16, Shape{3}, std::vector<float>{0.5f, 65504.f, -2.f}),
        C::create(element::bf16, Shape{2}, std::vector<float>{1.f, -3.f}),
        C::create(element::i4, Shape{3}, std::vector<int>{-8, 7, -1}),
        C::create(element::u1, Shape{9}, std::vector<int>{1, 0, 1, 1, 0, 0, 0, 1, 1}),
        C::create(element::boolean, Shape{2}, std::vector<int>{1, 0}),
        C::create(element::i64, Shape{}, std::vector<int64_t>{-1}),
        C::create(element::u8, Shape{0}, std::vector<uint8_t>{}),
        C::create(element::f8e4m3, Shape{2}, std::vector<float>{0.5f, -448.f}),
        C::create(element::string, Shape{3}, std::vector<std::string>{"a,b", "", std::string("z\0\x01\xff", 4)}),
    };
    // Each constant becomes its own model output, so all of them are kept in the graph.
    OutputVector outputs(constants.begin(), constants.end());
    auto back = round_trip(*model_of(outputs));
    // Matching by index relies on both models listing their constants in the same order.
    const auto read = constants_of(*back);
    ASSERT_EQ(read.size(), constants.size());
    // `SCOPED_TRACE` tags each failure with the element type, since one loop checks every kind.
    for (size_t i = 0; i < constants.size(); ++i) {
        SCOPED_TRACE(constants[i]->get_element_type().to_string());
        EXPECT_EQ(read[i]->get_element_type(), constants[i]->get_element_type());
        EXPECT_EQ(read[i]->get_shape(), constants[i]->get_shape());
        // String constants are compared by value rather than by storage bytes.
        if (constants[i]->get_element_type() == element::string)
            EXPECT_EQ(read[i]->get_value_strings(), constants[i]->get_value_strings());
        else
            EXPECT_EQ(bytes_of(*read[i]), bytes_of(*constants[i]));
    }
}

// Equal byte runs are written once and read back pointing into the given weights tensor when its
// address is suitably aligned; misaligned weights are copied.
TEST(IR, WeightsAreStoredOnceAndSharedWhenAligned) {
    using C = op::v0::Constant;
    std::vector<float> values(100);
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<float>(i) * 0.5f;
    auto a = C::create(element::f32, Shape{100}, values);
    auto b = C::create(element::f32, Shape{100}, values);
    // `c` has a different shape but the same 400 bytes as `a` and `b`, so all three share one
    // blob.
    auto c = C::create(element::f32, Shape{10, 10}, values);  // the same bytes under another shape
    auto d = C::create(element::f32, Shape{2}, std::vector<float>{7.f, 8.f});
    // A constant over a buffer larger than its values writes only its values.
    auto big = std::make_shared<AlignedBuffer>(64 * sizeof(float));
    std::fill_n(big->get_ptr<float>(), 64, 9.f);
    auto e = std::make_shared<C>(element::f32, Shape{2}, big);
    // Worked size: a/b/c share bytes 0..399; d's 8 bytes go at 448, the next multiple of 64; e's 8
    // bytes at 512; the file ends at 520.
    const Files files = write(*model_of({a, b, c, d, e}));
    // One 400-byte blob, then the 8-byte ones, each at a multiple of 64.
    EXPECT_EQ(files.bin.size(), 448u + 64u + 8u);

    // `bytes_tensor` gives a freshly allocated tensor, which this test expects to be aligned
    // enough for constants to point into it.
    Tensor weights = bytes_tensor(files.bin);
    auto back = read_ir(files.xml, weights, test_factory);
    const char* begin = static_cast<const char*>(weights.data());
    // Each constant's data lies inside `weights`, showing it is shared rather than copied.
    for (const auto& constant : constants_of(*back)) {
        const char* data = static_cast<const char*>(constant->get_data_ptr());
        EXPECT_TRUE(data >= begin && data < begin + files.bin.size());
    }
    // Index 4 is `e`; only its two values were written, out of the 64-float buffer.
    EXPECT_EQ(constants_of(*back)[4]->cast_vector<float>(), (std::vector<float>{9.f, 9.f}));

    // Weights at an address no constant could be allocated at are copied.
    Tensor padded(element::u8, Shape{files.bin.size() + 1});
    std::copy(files.bin.begin(), files.bin.end(), static_cast<char*>(padded.data()) + 1);
    // This tensor points into `padded` at offset 1, so `padded` must stay alive while `copied` is
    // read.
    Tensor shifted(element::u8, Shape{files.bin.size()}, static_cast<char*>(padded.data()) + 1);
    auto copied = read_ir(files.xml, shifted, test_factory);
    for (const auto& constant : constants_of(*copied))
        EXPECT_EQ(reinterpret_cast<uintptr_t>(constant->get_data_ptr()) % AlignedBuffer::default_alignment, 0u);
    // Index 2 is `c`, the 10x10 constant that shares the 400-byte blob; its values survive the
    // copy.
    EXPECT_EQ(constants_of(*copied)[2]->cast_vector<float>(), values);

    // Only 100 of the 400 bytes the first blob needs remain, and the reader reports both numbers.
    const std::string truncated_bin = files.bin.substr(0, 100);
    expect_error([&] { read_ir(files.xml, bytes_tensor(truncated_bin), test_factory); },
                 "needs 400 bytes of weights at offset 0, but the weights hold 100 bytes");
}

// Checks the f16 bit patterns produced by `compress_model_to_f16`, plus the Convert it inserts,
// and that the pass changes nothing once no f32 constant is left.
TEST(IR, CompressionToF16MatchesTheReferenceRoundingAndClamps) {
    // Inputs and the f16 bits that round-to-nearest-even gives, with out-of-range finite values
    // clamped to the largest finite f16.
    const std::vector<std::pair<float, uint16_t>> cases = {
        {1.0f, 0x3c00},      {0.1f, 0x2e66},   {-2.5f, 0xc100},  {65504.f, 0x7bff}, {65519.f, 0x7bff},
        {1e5f, 0x7bff},      {-1e6f, 0xfbff},  {6e-8f, 0x0001},  {2.9e-8f, 0x0000}, {-0.0f, 0x8000},
        {INFINITY, 0x7c00},  {-INFINITY, 0xfc00},
    };
    // Gathers only the inputs, in table order, so index i of the compressed data matches
    // `cases[i]`.
    std::vector<float> values;
    for (const auto& [value, bits] : cases)
        values.push_back(value);
    auto weights = op::v0::Constant::create(element::f32, Shape{values.size()}, values);
    weights->set_friendly_name("weights");
    weights->output(0).set_names({"w"});
    auto indices = op::v0::Constant::create(element::i32, Shape{1}, std::vector<int32_t>{3});
    auto model = model_of({weights, indices});

    // Returns true when it changed something; the second call finds no f32 constants and returns
    // false.
    EXPECT_TRUE(compress_model_to_f16(model));
    EXPECT_FALSE(compress_model_to_f16(model));  // nothing f32 is left
    // The result now reads from a `Convert` that takes over the original constant's friendly name
    // and tensor names and converts back to f32.
    auto convert = as_type_ptr<op::v0::Convert>(model->get_results()[0]->get_input_node_shared_ptr(0));
    ASSERT_TRUE(convert);
    EXPECT_EQ(convert->get_friendly_name(), "weights");
    EXPECT_EQ(convert->output(0).get_names(), TensorNames{"w"});
    EXPECT_EQ(convert->get_destination_type(), element::f32);
    EXPECT_TRUE(convert->get_rt_info().count("decompression"));
    // The new f16 constant is the Convert's input.
    auto half = as_type_ptr<op::v0::Constant>(convert->get_input_node_shared_ptr(0));
    ASSERT_TRUE(half);
    ASSERT_EQ(half->get_element_type(), element::f16);
    // The compressed data is read as raw 16-bit words and compared with the expected bits.
    const auto* bits = static_cast<const uint16_t*>(half->get_data_ptr());
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(bits[i], cases[i].second) << cases[i].first;
    EXPECT_EQ(constants_of(*model).back()->get_element_type(), element::i32);

    // NaN stays NaN.
    auto nan_model = model_of({op::v0::Constant::create(element::f32, Shape{1}, std::vector<float>{NAN})});
    // NaN is tested apart from the table, since its exact bits are not compared, only that it
    // stays NaN.
    compress_model_to_f16(nan_model);
    EXPECT_TRUE(std::isnan(static_cast<float>(float16::from_bits(
        *static_cast<const uint16_t*>(constants_of(*nan_model)[0]->get_data_ptr())))));
}

// With `true`, the pass only marks the model; `serialize` then compresses while writing and leaves
// the in-memory graph as f32.
TEST(IR, PostponedCompressionMarksTheModelAndSerializeWritesItCompressed) {
    const std::vector<float> values{0.1f, 1e5f, -3.f};
    auto model = model_of({op::v0::Constant::create(element::f32, Shape{3}, values)});
    // The first call adds the mark; the second sees it already set and returns false.
    EXPECT_TRUE(pass::compress_model_to_f16(model, true));
    EXPECT_FALSE(pass::compress_model_to_f16(model, true));  // already marked
    ASSERT_EQ(constants_of(*model).size(), 1u);
    EXPECT_EQ(constants_of(*model)[0]->get_element_type(), element::f32);  // the graph is untouched

    // Three values at 2 bytes each in f16 give the 6-byte weights.
    const Files files = write(*model);
    EXPECT_EQ(files.bin.size(), 6u);
    auto back = read(files);
    ASSERT_EQ(constants_of(*back).size(), 1u);
    EXPECT_EQ(constants_of(*back)[0]->get_element_type(), element::f16);
    // The written model comes back already compressed and without the postponed-compression mark.
    EXPECT_FALSE(back->has_rt_info(postponed_fp16_compression_key));

    // `false` compresses the graph in place, just as the one-argument form does.
    EXPECT_TRUE(pass::compress_model_to_f16(model, false));  // now, as the one-argument form
    EXPECT_EQ(constants_of(*model)[0]->get_element_type(), element::f16);
}

// By default `save_model` compresses a copy, so the caller's model stays f32; passing `false`
// writes full precision.
TEST(IR, SaveModelCompressesACopyAndTheResultEvaluates) {
    TempDir dir;
    const std::vector<float> values{0.1f, 1e5f, -3.f};
    auto weights = op::v0::Constant::create(element::f32, Shape{3}, values);
    auto model = std::make_shared<Model>(OutputVector{weights}, ParameterVector{}, "saved");
    // `save_model` takes a const model, which is why the original cannot be changed and a copy is
    // compressed.
    const std::shared_ptr<const Model> view = model;

    save_model(view, dir.path() / "half.xml");
    save_model(view, dir.path() / "full.xml", false);
    EXPECT_EQ(constants_of(*model)[0]->get_element_type(), element::f32);  // the model itself is untouched

    auto half = read_ir(dir.path() / "half.xml");
    auto full = read_ir(dir.path() / "full.xml");
    ASSERT_EQ(constants_of(*half).size(), 1u);
    EXPECT_EQ(constants_of(*half)[0]->get_element_type(), element::f16);
    // 3 values at 2 bytes each in f16.
    EXPECT_EQ(std::filesystem::file_size(dir.path() / "half.bin"), 6u);
    EXPECT_EQ(constants_of(*full)[0]->cast_vector<float>(), values);

    // Evaluating the read half-precision model gives float outputs, which shows a decompression
    // step back to f32.
    TensorVector outputs;
    half->evaluate(outputs, {});
    const float* computed = outputs.at(0).data<float>();
    for (size_t i = 0; i < values.size(); ++i)
        EXPECT_EQ(computed[i], static_cast<float>(float16(std::min(values[i], 65504.f))));
}

namespace {

// Adapters that reach the untyped accessor and are neither shapes, dimensions, variables nor
// port maps: attributes the writer could not store.
class UntypedFinder : public AttributeVisitor {
public:
    using AttributeVisitor::on_adapter;
    // "name: adapter type" for each attribute the writer could not store.
    std::vector<std::string> unknown;
    // Reached only for accessors that no typed overload below catches; the listed shape,
    // dimension, variable, sub-graph and Loop port types are handled by the writer in their own
    // way and are not reported.
    void on_adapter(const std::string& name, ValueAccessor<void>& adapter) override {
        if (!dynamic_cast<ValueAccessor<PartialShape>*>(&adapter) &&
            !dynamic_cast<ValueAccessor<Dimension>*>(&adapter) &&
            !dynamic_cast<ValueAccessor<std::shared_ptr<op::util::Variable>>*>(&adapter) &&
            !dynamic_cast<ValueAccessor<op::util::MultiSubGraphOp::MultiSubgraphInputDescriptionVector>*>(&adapter) &&
            !dynamic_cast<ValueAccessor<op::util::MultiSubGraphOp::MultiSubgraphOutputDescriptionVector>*>(&adapter) &&
            !dynamic_cast<ValueAccessor<op::v5::Loop::SpecialBodyPorts>*>(&adapter))
            unknown.push_back(name + ": " + adapter.get_type_info().name);
    }
// Defines an empty override for each value type the writer stores, so those accessors never reach
// the untyped overload.
#define QX_TYPED(T) \
    void on_adapter(const std::string&, ValueAccessor<T>&) override {}
    QX_TYPED(std::shared_ptr<Model>)
    QX_TYPED(void*)
    QX_TYPED(std::string)
    QX_TYPED(bool)
    QX_TYPED(std::vector<std::string>)
    QX_TYPED(double)
    QX_TYPED(float)
    QX_TYPED(std::vector<double>)
    QX_TYPED(std::vector<float>)
    QX_TYPED(int64_t)
    QX_TYPED(std::vector<int64_t>)
    QX_TYPED(int32_t)
    QX_TYPED(std::vector<int32_t>)
    QX_TYPED(int16_t)
    QX_TYPED(std::vector<int16_t>)
    QX_TYPED(int8_t)
    QX_TYPED(std::vector<int8_t>)
    QX_TYPED(uint64_t)
    QX_TYPED(std::vector<uint64_t>)
    QX_TYPED(uint32_t)
    QX_TYPED(std::vector<uint32_t>)
    QX_TYPED(uint16_t)
    QX_TYPED(std::vector<uint16_t>)
    QX_TYPED(uint8_t)
    QX_TYPED(std::vector<uint8_t>)
#undef QX_TYPED
};

}  // namespace

// Creates each operation of every registered opset by name and fails if any attribute falls
// through to an untyped accessor the writer cannot handle.
TEST(IR, EveryRegisteredOperationHasAttributesTheFilesCanHold) {
    for (const auto& [opset_name, opset] : get_available_opsets()) {
        for (const DiscreteTypeInfo* type : opset().get_type_info_set()) {
            // Relies on every opset type being creatable by name with no inputs.
            auto node = opset().create(type->name);
            ASSERT_TRUE(node) << type->name;
            UntypedFinder finder;
            // Default-constructed attributes are enough, because only the accessor types are
            // checked, not their values.
            node->visit_attributes(finder);
            EXPECT_TRUE(finder.unknown.empty())
                << opset_name << " " << type->name << ": " << ::testing::PrintToString(finder.unknown);
        }
    }
}

// Compares evaluated outputs before and after a round trip, so arithmetic attributes like auto
// broadcast must survive.
TEST(IR, ARoundTrippedModelComputesTheSame) {
    auto x = test::parameter({2, 3});
    auto w = op::v0::Constant::create(element::f32, Shape{3}, std::vector<float>{0.5f, -1.f, 2.f});
    auto b = op::v0::Constant::create(element::f32, Shape{1}, std::vector<float>{10.f});
    auto y = std::make_shared<op::v1::Add>(std::make_shared<op::v1::Multiply>(x, w), b);
    // Explicit NUMPY broadcast, so the broadcast attribute is written with a non-default value and
    // read back.
    auto z = std::make_shared<op::v1::Add>(x, b, op::AutoBroadcastSpec(op::AutoBroadcastType::NUMPY));
    auto model = std::make_shared<Model>(OutputVector{y, z}, ParameterVector{x});
    auto back = round_trip(*model);

    Tensor input(element::f32, Shape{2, 3});
    for (size_t i = 0; i < 6; ++i)
        input.data<float>()[i] = static_cast<float>(i) - 2.5f;
    TensorVector expected, computed;
    // Worked value: input[0] = -2.5 gives y[0] = -2.5*0.5 + 10 = 8.75 and z[0] = -2.5 + 10 = 7.5,
    // the same for both models.
    model->evaluate(expected, {input});
    back->evaluate(computed, {input});
    ASSERT_EQ(computed.size(), 2u);
    for (size_t r = 0; r < 2; ++r)
        for (size_t i = 0; i < 6; ++i)
            EXPECT_EQ(computed[r].data<float>()[i], expected[r].data<float>()[i]);
}
