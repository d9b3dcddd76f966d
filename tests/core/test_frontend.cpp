// The front-end framework: the manager's registry and probing, the base classes' defaults, the
// checked form of InputModel::set_tensor_value, decoder front ends and graph iterators.
#include <gtest/gtest.h>

#include "quorvix/frontend/decoder_front_end.hpp"
#include "quorvix/frontend/exception.hpp"
#include "quorvix/frontend/graph_iterator.hpp"
#include "quorvix/frontend/manager.hpp"
#include "quorvix/base/tensor.hpp"
#include "error_checks.hpp"

using namespace qx;
using namespace qx::frontend;
using qx::test::expect_error;

namespace {

// An input model whose one place is a f32 tensor of shape [2, 3]; records raw values given.
class FixedModel : public InputModel {
public:
    // The checked set_tensor_value compares a tensor against this fixed type and shape. Shape [2,
    // 3] holds 6 elements, so an f32 tensor of shape [3, 2] passes and one of shape [7] is
    // refused.
    element::Type get_element_type(const Place::Ptr&) const override { return element::f32; }
    PartialShape get_partial_shape(const Place::Ptr&) const override { return PartialShape{2, 3}; }
    using InputModel::set_tensor_value;
    // Stores only the pointer, so CheckedTensorValue can compare it with the tensor's own data
    // pointer.
    void set_tensor_value(const Place::Ptr&, const void* value) override { received = value; }
    const void* received = nullptr;
};

// Supports only models given as the string "mine".
class PickyFrontEnd : public FrontEnd {
public:
    std::string get_name() const override { return "picky"; }

protected:
    // Looks only at the first variant. An empty list, a non-string, or any string other than
    // "mine" is refused.
    bool supported_impl(const std::vector<Any>& variants) const override {
        return !variants.empty() && variants[0].is<std::string>() && variants[0].as<std::string>() == "mine";
    }
};

}  // namespace

TEST(FrontEnd, ManagerRegistersAndProbes) {
    FrontEndManager manager;
    const auto built_in = manager.get_available_front_ends();
    // The built-in registry lists "onnx" exactly once, before anything is registered.
    EXPECT_EQ(std::count(built_in.begin(), built_in.end(), "onnx"), 1);
    manager.register_front_end("picky", [] { return std::make_shared<PickyFrontEnd>(); });
    // A newly registered name is appended at the end of the list.
    EXPECT_EQ(manager.get_available_front_ends().back(), "picky");
    EXPECT_EQ(manager.load_by_model(std::string("mine"))->get_name(), "picky");
    // When no front end supports the model, load_by_model returns nullptr instead of throwing. An
    // unknown framework name in load_by_framework throws GeneralFailure.
    EXPECT_EQ(manager.load_by_model(std::string("yours")), nullptr);
    EXPECT_EQ(manager.load_by_framework("picky")->get_name(), "picky");
    EXPECT_THROW(manager.load_by_framework("none"), GeneralFailure);
    // Registering by a library path that does not exist throws at registration time.
    EXPECT_THROW(manager.register_front_end("lib", "/no/such/frontend.so"), Exception);
}

TEST(FrontEnd, BaseClassesThrowNotImplemented) {
    PickyFrontEnd front_end;
    // PickyFrontEnd overrides only get_name and supported_impl, so load and convert reach the base
    // defaults, which throw NotImplementedFailure.
    EXPECT_THROW(front_end.load(std::string("mine")), NotImplementedFailure);
    EXPECT_THROW(front_end.convert(std::shared_ptr<InputModel>()), NotImplementedFailure);
    InputModel model;
    EXPECT_THROW(model.get_inputs(), NotImplementedFailure);
    Place place;
    EXPECT_THROW(place.get_names(), NotImplementedFailure);
    expect_error([&] { place.is_input(); }, "FrontEnd API failed with NotImplementedFailure");
}

TEST(FrontEnd, CheckedTensorValue) {
    FixedModel model;
    Tensor right(element::f32, Shape{3, 2});
    // The place argument is ignored by FixedModel, so nullptr is enough. Shape [3, 2] differs from
    // [2, 3] but has the same 6 elements and type f32, so it is accepted.
    model.set_tensor_value(nullptr, right);
    EXPECT_EQ(model.received, right.data());
    expect_error([&] { model.set_tensor_value(nullptr, Tensor(element::i32, Shape{2, 3})); }, "element type i32");
    expect_error([&] { model.set_tensor_value(nullptr, Tensor(element::f32, Shape{7})); }, "has 7 elements");
}

namespace {

// Both decoder types are empty, so the decoder front end can tell them apart only by dynamic type.
struct OwnDecoder : IDecoder {};
struct OtherDecoder : IDecoder {};

// Describes an empty graph: size 0, is_end from the start, no decoder or names. Only the
// RuntimeAttribute defaults it inherits are under test.
class Iterator : public GraphIterator {
public:
    size_t size() const override { return 0; }
    void reset() override {}
    void next() override {}
    bool is_end() const override { return true; }
    std::shared_ptr<DecoderBase> get_decoder() const override { return nullptr; }
    std::shared_ptr<GraphIterator> get_body_graph_iterator(const std::string&) const override { return nullptr; }
    std::vector<std::string> get_input_names() const override { return {}; }
    std::vector<std::string> get_output_names() const override { return {}; }
    std::map<std::string, std::string> get_input_names_map() const override { return {}; }
    std::map<std::string, std::string> get_output_names_map() const override { return {}; }
};

}  // namespace

// A decoder front end takes its own framework's decoders only, and cannot convert yet.
TEST(FrontEnd, DecoderFrontEndLoadsItsOwnDecoders) {
    // The name "own" is the one convert's error message quotes.
    const auto front_end = std::make_shared<DecoderFrontEnd<OwnDecoder>>("own");
    const IDecoder::Ptr own = std::make_shared<OwnDecoder>();
    EXPECT_TRUE(front_end->supported(own));
    // Another IDecoder subtype is refused, so being an IDecoder alone is not enough.
    EXPECT_FALSE(front_end->supported(IDecoder::Ptr(std::make_shared<OtherDecoder>())));
    EXPECT_FALSE(front_end->supported(std::string("model.onnx")));
    EXPECT_FALSE(front_end->supported(std::vector<Any>{}));
    const auto model = front_end->load(own);
    // load wraps the very decoder pointer it was given in a DecoderInputModel of the same decoder
    // type.
    EXPECT_EQ(std::dynamic_pointer_cast<DecoderInputModel<OwnDecoder>>(model)->decoder(), own);
    using ::testing::HasSubstr;
    using ::testing::ThrowsMessage;
    // Given anything but its own decoder, load throws GeneralFailure rather than returning null.
    EXPECT_THAT([&] { front_end->load(std::string("model.onnx")); },
                ThrowsMessage<GeneralFailure>(HasSubstr("reads a model only through a decoder of its own framework")));
    EXPECT_THAT([&] { front_end->convert(model); },
                ThrowsMessage<NotImplementedFailure>(HasSubstr("The own front end has no operation translators yet")));
}

// The PyTorch and JAX front ends are libraries beside libquorvix, found by name.
TEST(FrontEnd, DecoderFrontEndsAreBuiltIn) {
    FrontEndManager manager;
    for (const std::string name : {"pytorch", "jax"}) {
        const auto front_end = manager.load_by_framework(name);
        EXPECT_EQ(front_end->get_name(), name);
        // Each built-in front end refuses OwnDecoder, since it is not that framework's decoder
        // type.
        EXPECT_FALSE(front_end->supported(IDecoder::Ptr(std::make_shared<OwnDecoder>())));
    }
}

TEST(FrontEnd, GraphIteratorIsARuntimeAttributeWithDefaults) {
    Iterator iterator;
    // The checks go through a base-class reference, so they reach the defaults as RuntimeAttribute
    // callers see them.
    const RuntimeAttribute& attribute = iterator;
    EXPECT_EQ(attribute.get_type_info(), GraphIterator::get_type_info_static());
    EXPECT_TRUE(attribute.get_type_info().is_castable(RuntimeAttribute::get_type_info_static()));
    // Copyable with or without a node, not deterministic, and init, merge and to_string all give
    // empty results.
    EXPECT_TRUE(attribute.is_copyable());
    EXPECT_TRUE(attribute.is_copyable(nullptr));
    EXPECT_FALSE(attribute.is_deterministic());
    EXPECT_TRUE(attribute.init(nullptr).empty());
    EXPECT_TRUE(attribute.merge(NodeVector{}).empty());
    EXPECT_TRUE(attribute.merge(OutputVector{}).empty());
    EXPECT_EQ(attribute.to_string(), "");
}
