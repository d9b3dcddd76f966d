/*
 * Defines the FakeConvert node, which takes f32, f16 or bf16 data plus a scale and an optional
 * shift and outputs data of the same type and shape. Validation requires two or three inputs, a
 * destination name of "f8e4m3" or "f8e5m2", and scale and shift that share the data's element type
 * and broadcast to its shape without enlarging it. evaluate repeats the broadcast check on
 * concrete shapes with NUMPY rules. It then dispatches on the data type to
 * reference::fake_convert, which is templated on float8_e4m3 or float8_e5m2 according to the
 * destination name.
 */
#include "quorvix/op/fake_convert.hpp"

#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/base/element_dispatch.hpp"
#include "quorvix/core/evaluate.hpp"
#include "quorvix/core/opset.hpp"
#include "quorvix/reference/data_movement.hpp"
#include "quorvix/reference/fake_convert.hpp"

namespace qx::op::v13 {
namespace {

// The same three types are listed in evaluate's dispatch, so a type added here must be added there
// too.
bool is_data_type(const element::Type& type) {
    return type == element::f32 || type == element::f16 || type == element::bf16;
}

// Exact, case-sensitive match: "F8E4M3" or "f8e4m3fn" are rejected.
bool is_destination(const std::string& name) {
    return name == "f8e4m3" || name == "f8e5m2";
}

}  // namespace

FakeConvert::FakeConvert(const Output<Node>& data, const Output<Node>& scale, const std::string& destination_type)
    : Op({data, scale}),
      m_destination_type(destination_type) {
    constructor_validate_and_infer_types();
}

// Whether a shift exists is decided only by the input count, 3 here against 2 for the other
// constructor.
FakeConvert::FakeConvert(const Output<Node>& data,
                         const Output<Node>& scale,
                         const Output<Node>& shift,
                         const std::string& destination_type)
    : Op({data, scale, shift}),
      m_destination_type(destination_type) {
    constructor_validate_and_infer_types();
}

FakeConvert::~FakeConvert() = default;

void FakeConvert::validate_and_infer_types() {
    NODE_VALIDATION_CHECK(this, get_input_size() == 2 || get_input_size() == 3,
                          "FakeConvert takes data, scale and optional shift; it has ", get_input_size(), " inputs.");
    NODE_VALIDATION_CHECK(this, is_destination(m_destination_type),
                          "Bad format for f8 conversion type: ", m_destination_type,
                          " (expected \"f8e4m3\" or \"f8e5m2\").");
    // type is refined by each merge below; with dynamic data and an f16 scale the output becomes
    // f16.
    element::Type type = get_input_element_type(0);
    NODE_VALIDATION_CHECK(this, type.is_dynamic() || is_data_type(type),
                          "The data must be f32, f16 or bf16; it is ", type, ".");
    const PartialShape& shape = get_input_partial_shape(0);
    for (size_t i = 1; i < get_input_size(); ++i) {
        NODE_VALIDATION_CHECK(this, element::Type::merge(type, type, get_input_element_type(i)),
                              "Scale and shift must have the data's element type (", get_input_element_type(0),
                              "); input ", i, " has ", get_input_element_type(i), ".");
        // Merging into a copy and then requiring compatibility with the data shape forbids the
        // scale from growing it: data {2,3} with scale {1,3} passes, while scale {4,2,3} yields
        // rank 3 and fails.
        PartialShape merged = shape;
        const PartialShape& other = get_input_partial_shape(i);
        NODE_VALIDATION_CHECK(this, PartialShape::broadcast_merge_into(merged, other) && merged.compatible(shape),
                              "Input ", i, " of shape ", other, " does not broadcast to the data's shape ", shape,
                              ".");
    }
    // The output takes the merged element type but keeps the data's own partial shape.
    set_output_type(0, type, shape);
}

bool FakeConvert::visit_attributes(AttributeVisitor& visitor) {
    visitor.on_attribute("destination_type", m_destination_type);
    return true;
}

std::shared_ptr<Node> FakeConvert::clone_with_new_inputs(const OutputVector& inputs) const {
    // Exactly two inputs build a node without shift; any other count reads index 2, and at()
    // throws when it is absent.
    if (inputs.size() == 2)
        return std::make_shared<FakeConvert>(inputs[0], inputs[1], m_destination_type);
    return std::make_shared<FakeConvert>(inputs.at(0), inputs.at(1), inputs.at(2), m_destination_type);
}

bool FakeConvert::has_evaluate() const {
    // Tied to the same two checks as validation, so a dynamic data type reports no evaluate.
    return is_data_type(get_input_element_type(0)) && is_destination(m_destination_type);
}

bool FakeConvert::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    const Tensor data = reference::dense(inputs.at(0));
    const Tensor scale = reference::dense(inputs.at(1));
    // A default Tensor marks a missing shift, and later the `if (shift)` tests use it.
    const Tensor shift = inputs.size() > 2 ? reference::dense(inputs[2]) : Tensor{};
    // An unknown destination name makes evaluate return false before any output is prepared.
    if (!is_destination(m_destination_type))
        return false;
    std::vector<Shape> shapes{data.get_shape(), scale.get_shape()};
    if (shift)
        shapes.push_back(shift.get_shape());
    Shape shape;
    reference::BroadcastPlan plan;
    // The broadcast result must equal the data shape exactly: data {2,3} with scale {3} gives
    // {2,3} and passes, while scale {2,2,3} gives a different shape and throws.
    NODE_VALIDATION_CHECK(this, reference::make_broadcast_plan(shapes, AutoBroadcastType::NUMPY, shape, plan) &&
                                    shape == data.get_shape(),
                          "Scale and shift must broadcast to the data's shape ", data.get_shape(), ".");
    outputs.resize(1);
    Tensor& out = qx::prepare_output(outputs[0], data.get_element_type(), shape);
    // This flag picks the float8 template argument and the constant passed with it.
    const bool e4m3 = m_destination_type == "f8e4m3";
    return dispatch_element_type<element::Type_t::f32, element::Type_t::f16, element::Type_t::bf16>(
        data.get_element_type(), [&]<class T>() {
            // A null pointer tells the reference kernel that no shift was given.
            const T* shift_data = shift ? shift.data<const T>() : nullptr;
            if (e4m3)
                reference::fake_convert<T, float8_e4m3>(data.data<const T>(), scale.data<const T>(), shift_data,
                                                        out.data<T>(), plan, 448.0f);
            else
                reference::fake_convert<T, float8_e5m2>(data.data<const T>(), scale.data<const T>(), shift_data,
                                                        out.data<T>(), plan, 57344.0f);
        });
}

}  // namespace qx::op::v13

QX_REGISTER_OPERATION(qx::op::v13::FakeConvert, 13);
