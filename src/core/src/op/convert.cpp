#include "quorvix/op/convert.hpp"

#include <limits>

#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/core/element_convert.hpp"
#include "quorvix/core/element_dispatch.hpp"
#include "quorvix/core/evaluate.hpp"
#include "quorvix/core/opset.hpp"

namespace qx::op::v0 {

namespace {

// string converts only to string; dynamic fits anything.
bool convertible(const element::Type& from, const element::Type& to) {
    return from.is_dynamic() || to.is_dynamic() || (from == element::string) == (to == element::string);
}

// Where the source holds its type's largest value (an unbounded upper bound), the destination
// gets its own type's largest value instead of the converted number.
void keep_unbounded(const Tensor& source, Tensor& destination) {
    dispatch_element_type(element::integral_types{}, source.get_element_type(), [&]<class S>() {
        dispatch_element_type(element::integral_types{}, destination.get_element_type(), [&]<class D>() {
            const S* from = source.data<const S>();
            D* to = destination.data<D>();
            for (size_t i = 0, n = source.get_size(); i < n; ++i)
                if (from[i] == std::numeric_limits<S>::max())
                    to[i] = std::numeric_limits<D>::max();
        });
    });
}

}  // namespace

Convert::Convert(const Output<Node>& arg, const element::Type& destination_type)
    : Op({arg}),
      m_destination_type(destination_type) {
    constructor_validate_and_infer_types();
}

Convert::~Convert() = default;

bool Convert::visit_attributes(AttributeVisitor& visitor) {
    visitor.on_attribute("destination_type", m_destination_type);
    return true;
}

void Convert::validate_and_infer_types() {
    NODE_VALIDATION_CHECK(this, get_input_size() == 1, "Convert takes one input; ", get_input_size(), " given.");
    const element::Type& input_type = get_input_element_type(0);
    NODE_VALIDATION_CHECK(this, convertible(input_type, m_destination_type), "Cannot convert ", input_type,
                          " to ", m_destination_type, ": strings convert only to strings.");
    set_output_type(0, m_destination_type, get_input_partial_shape(0));
}

std::shared_ptr<Node> Convert::clone_with_new_inputs(const OutputVector& inputs) const {
    NODE_VALIDATION_CHECK(this, inputs.size() == 1, "Convert takes one input; ", inputs.size(), " given.");
    return std::make_shared<Convert>(inputs[0], m_destination_type);
}

bool Convert::has_evaluate() const {
    return m_destination_type.is_static();
}

bool Convert::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    if (inputs.size() != 1 || !inputs[0] || m_destination_type.is_dynamic() ||
        !convertible(inputs[0].get_element_type(), m_destination_type))
        return false;
    if (outputs.empty())
        outputs.resize(1);
    Tensor input = inputs[0];
    Tensor& output = util::prepare_output(outputs[0], m_destination_type, input.get_shape());
    if (input.get_element_type() == element::string || input.get_element_type() == m_destination_type) {
        input.copy_to(output);
        return true;
    }
    if (input.get_element_type().bitwidth() >= 8 && !input.is_continuous()) {
        Tensor dense(input.get_element_type(), input.get_shape());
        input.copy_to(dense);
        input = dense;
    }
    element::convert_elements(input.data(), input.get_element_type(), output.data(), m_destination_type,
                              input.get_size());
    return true;
}

bool Convert::evaluate_bound(TensorVector& output_values, bool upper) const {
    const auto& tensor = get_input_tensor(0);
    const Tensor& bound = upper ? tensor.get_upper_value() : tensor.get_lower_value();
    if (!bound)
        return false;
    // Conversion to boolean is not monotone (-1 and 1 give true, 0 false).
    if (m_destination_type == element::boolean && bound.get_element_type() != element::boolean)
        return false;
    if (!evaluate(output_values, {bound}))
        return false;
    if (upper)
        keep_unbounded(bound, output_values[0]);
    return true;
}

bool Convert::evaluate_lower(TensorVector& output_values) const {
    return evaluate_bound(output_values, false);
}

bool Convert::evaluate_upper(TensorVector& output_values) const {
    return evaluate_bound(output_values, true);
}

bool Convert::evaluate_symbol(TensorSymbolVector& output_symbols) const {
    const auto& input = get_input_tensor(0);
    if (!input.get_element_type().is_integral_number() || !m_destination_type.is_integral_number() ||
        input.get_value_symbol().empty())
        return false;
    output_symbols.resize(1);
    output_symbols[0] = input.get_value_symbol();
    return true;
}

QX_REGISTER_OPERATION(Convert, 1);

}  // namespace qx::op::v0
