// The front-end framework: the manager's registry and probing, the base classes' defaults, and
// the checked form of InputModel::set_tensor_value.
#include <gtest/gtest.h>

#include "quorvix/frontend/exception.hpp"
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
    element::Type get_element_type(const Place::Ptr&) const override { return element::f32; }
    PartialShape get_partial_shape(const Place::Ptr&) const override { return PartialShape{2, 3}; }
    using InputModel::set_tensor_value;
    void set_tensor_value(const Place::Ptr&, const void* value) override { received = value; }
    const void* received = nullptr;
};

// Supports only models given as the string "mine".
class PickyFrontEnd : public FrontEnd {
public:
    std::string get_name() const override { return "picky"; }

protected:
    bool supported_impl(const std::vector<Any>& variants) const override {
        return !variants.empty() && variants[0].is<std::string>() && variants[0].as<std::string>() == "mine";
    }
};

}  // namespace

TEST(FrontEnd, ManagerRegistersAndProbes) {
    FrontEndManager manager;
    const auto built_in = manager.get_available_front_ends();
    EXPECT_EQ(std::count(built_in.begin(), built_in.end(), "onnx"), 1);
    manager.register_front_end("picky", [] { return std::make_shared<PickyFrontEnd>(); });
    EXPECT_EQ(manager.get_available_front_ends().back(), "picky");
    EXPECT_EQ(manager.load_by_model(std::string("mine"))->get_name(), "picky");
    EXPECT_EQ(manager.load_by_model(std::string("yours")), nullptr);
    EXPECT_EQ(manager.load_by_framework("picky")->get_name(), "picky");
    EXPECT_THROW(manager.load_by_framework("none"), GeneralFailure);
    EXPECT_THROW(manager.register_front_end("lib", "/no/such/frontend.so"), Exception);
}

TEST(FrontEnd, BaseClassesThrowNotImplemented) {
    PickyFrontEnd front_end;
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
    model.set_tensor_value(nullptr, right);
    EXPECT_EQ(model.received, right.data());
    expect_error([&] { model.set_tensor_value(nullptr, Tensor(element::i32, Shape{2, 3})); }, "element type i32");
    expect_error([&] { model.set_tensor_value(nullptr, Tensor(element::f32, Shape{7})); }, "has 7 elements");
}
