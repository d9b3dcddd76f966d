/*
 * Implements Transpose. The order input is checked as a permutation of the data's axes, and an
 * empty order means the axes reversed. Shape inference picks the input dimensions in that order
 * when the order is constant; otherwise it infers only the rank. Evaluation first tries a
 * dedicated kernel for contiguous data whose elements are at least a byte wide and are not
 * strings. Any other case, or a kernel that returns false, takes a generic path that copies
 * through per-axis offset tables. Bounds and symbols go through the shape_ops helpers for input 0.
 */
#include "quorvix/op/transpose.hpp"

#include <numeric>

#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/core/opset.hpp"
#include "quorvix/kernels/transpose.hpp"
#include "quorvix/reference/data_movement.hpp"
#include "shape_ops_util.hpp"

namespace qx::op::v1 {
namespace {

// The order as a checked permutation of the axes of a rank-`rank` input.
std::vector<int64_t> permutation(const Node* node, std::vector<int64_t> order, size_t rank) {
    if (order.empty()) {
        order.resize(rank);
        // An empty order reverses the axes: rank 3 gives {2, 1, 0}.
        std::iota(order.rbegin(), order.rend(), int64_t{0});
    }
    std::vector<bool> seen(rank, false);
    bool valid = order.size() == rank;
    for (size_t i = 0; valid && i < order.size(); ++i) {
        // Refuses a wrong length, an axis outside [0, rank) and any repeated axis; the loop stops
        // at the first bad entry.
        valid = order[i] >= 0 && static_cast<size_t>(order[i]) < rank && !seen[order[i]];
        if (valid)
            seen[order[i]] = true;
    }
    NODE_VALIDATION_CHECK(node, valid, "Permutation ", shape_ops::to_text(order), " is not valid for an input of rank ",
                          rank, ".");
    return order;
}

}  // namespace

Transpose::Transpose(const Output<Node>& data, const Output<Node>& order) : Op({data, order}) {
    constructor_validate_and_infer_types();
}

Transpose::~Transpose() = default;

void Transpose::validate_and_infer_types() {
    shape_ops::check_integer_list(this, 1, "order", false);
    const PartialShape& in = get_input_partial_shape(0);
    const PartialShape& order_shape = get_input_partial_shape(1);
    PartialShape out = PartialShape::dynamic(in.rank());
    // An order of known non-zero length fixes the output rank even when the data rank is unknown.
    // A zero-length order means reversal, which says nothing about the rank.
    if (in.rank().is_dynamic() && order_shape.is_static() && order_shape.size() == 1 && order_shape[0] != Dimension(0))
        out = PartialShape::dynamic(order_shape[0]);
    if (in.rank().is_static()) {
        // Without a constant order, the output keeps only the input rank.
        if (const auto order = shape_ops::constant_input(this, 1)) {
            std::vector<Dimension> dims;
            for (int64_t axis : permutation(this, *order, in.size()))
                dims.push_back(in[axis]);
            out = PartialShape(dims);
        }
    }
    set_output_type(0, get_input_element_type(0), out);
}

bool Transpose::visit_attributes(AttributeVisitor&) {
    return true;
}

std::shared_ptr<Node> Transpose::clone_with_new_inputs(const OutputVector& inputs) const {
    return std::make_shared<Transpose>(inputs.at(0), inputs.at(1));
}

bool Transpose::has_evaluate() const {
    return get_input_element_type(1).is_integral_number();
}

bool Transpose::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    const Tensor& data = inputs.at(0);
    const Shape& in = data.get_shape();
    const auto order = permutation(this, shape_ops::values_i64(inputs.at(1)), in.size());
    const auto& type = data.get_element_type();
    if (type != element::string && type.bitwidth() >= 8 && data.is_continuous()) {
        Shape shape;
        for (int64_t axis : order)
            shape.push_back(in[axis]);
        outputs.resize(1);
        Tensor& out = qx::prepare_output(outputs[0], type, shape);
        // When the kernel returns false, control falls through to the generic path, which works
        // out the shape and prepares the output again.
        if (kernels::transpose(data.data(), out.data(), type.size(), in, std::vector<size_t>(order.begin(), order.end())))
            return true;
    }
    const auto strides = reference::row_major_strides(in);
    Shape shape;
    std::vector<std::vector<int64_t>> offsets;
    for (int64_t axis : order) {
        shape.push_back(in[axis]);
        // Output axis j steps through the source with the stride of axis order[j]. With input [2,
        // 3], whose strides are {3, 1}, and order {1, 0}, the tables are {0, 1, 2} and {0, 3}.
        auto& axis_offsets = offsets.emplace_back(in[axis]);
        for (size_t i = 0; i < in[axis]; ++i)
            axis_offsets[i] = static_cast<int64_t>(i * strides[axis]);
    }
    outputs.resize(1);
    reference::copy_by_axis_offsets(data, qx::prepare_output(outputs[0], data.get_element_type(), shape),
                                    offsets);
    return true;
}

bool Transpose::evaluate_lower(TensorVector& output_values) const {
    return shape_ops::evaluate_bound(this, output_values, false, {0});
}

bool Transpose::evaluate_upper(TensorVector& output_values) const {
    return shape_ops::evaluate_bound(this, output_values, true, {0});
}

bool Transpose::evaluate_symbol(TensorSymbolVector& output_symbols) const {
    return shape_ops::evaluate_symbols(this, output_symbols, {0});
}

}  // namespace qx::op::v1

QX_REGISTER_OPERATION(qx::op::v1::Transpose, 1);
