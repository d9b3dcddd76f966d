/*
 * Implements Tile. The output shape comes from padding the data shape and the repeats to a common
 * rank with leading 1s and then multiplying axis by axis. When the repeats are not constant, only
 * the output rank can be inferred. Evaluation builds one offset table per axis, in which output
 * index i reads input index i modulo that axis's input length, and a generic copy routine walks
 * the tables. Bounds and symbols go through the shape_ops helpers for input 0.
 */
#include "quorvix/op/tile.hpp"

#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/core/opset.hpp"
#include "quorvix/reference/data_movement.hpp"
#include "shape_ops_util.hpp"

namespace qx::op::v0 {
namespace {

// The data's shape padded with leading 1s to `rank` axes.
PartialShape padded(const PartialShape& shape, size_t rank) {
    // rank must be at least the shape's own rank; tile_shape passes the larger of the two ranks.
    std::vector<Dimension> dims(rank - shape.size(), Dimension(1));
    dims.insert(dims.end(), shape.begin(), shape.end());
    return PartialShape(dims);
}

PartialShape tile_shape(const Node* node, const PartialShape& data, std::vector<int64_t> repeats) {
    // Negative repeats are refused before the data rank is looked at, so they fail even for
    // dynamic data.
    for (int64_t r : repeats)
        NODE_VALIDATION_CHECK(node, r >= 0, "Repeats must be non-negative; they are ", shape_ops::to_text(repeats), ".");
    if (data.rank().is_dynamic())
        return PartialShape::dynamic();
    const size_t rank = std::max(data.size(), repeats.size());
    // Repeats shorter than the data get leading 1s. Data [2, 3] with repeats {2} becomes repeats
    // {1, 2} and output [2, 6]. Data [3] with repeats {2, 2} pads the data to [1, 3] and gives [2,
    // 6].
    repeats.insert(repeats.begin(), rank - repeats.size(), 1);
    PartialShape out = padded(data, rank);
    for (size_t i = 0; i < rank; ++i)
        out[i] = repeats[i] == 1 ? out[i] : out[i] * Dimension(repeats[i]);
    return out;
}

}  // namespace

Tile::Tile(const Output<Node>& data, const Output<Node>& repeats) : Op({data, repeats}) {
    constructor_validate_and_infer_types();
}

Tile::~Tile() = default;

void Tile::validate_and_infer_types() {
    shape_ops::check_integer_list(this, 1, "repeats", false);
    const PartialShape& data = get_input_partial_shape(0);
    const PartialShape& repeats_shape = get_input_partial_shape(1);
    PartialShape out = PartialShape::dynamic();
    if (const auto repeats = shape_ops::constant_input(this, 1)) {
        out = tile_shape(this, data, *repeats);
    } else if (data.rank().is_static() && repeats_shape.is_static() && repeats_shape.size() == 1) {
        // When the repeats are unknown but their length is known, the output has max(data rank,
        // repeats length) axes of unknown size.
        out = PartialShape::dynamic(std::max(static_cast<int64_t>(data.size()), repeats_shape[0].get_length()));
    }
    set_output_type(0, get_input_element_type(0), out);
}

bool Tile::visit_attributes(AttributeVisitor&) {
    return true;
}

std::shared_ptr<Node> Tile::clone_with_new_inputs(const OutputVector& inputs) const {
    return std::make_shared<Tile>(inputs.at(0), inputs.at(1));
}

bool Tile::has_evaluate() const {
    return get_input_element_type(1).is_integral_number();
}

bool Tile::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    const Tensor& data = inputs.at(0);
    // The repeats are read at run time and go through the same checks as in shape inference.
    const Shape shape = tile_shape(this, data.get_shape(), shape_ops::values_i64(inputs.at(1))).to_shape();
    const Shape in = padded(data.get_shape(), shape.size()).to_shape();
    const auto strides = reference::row_major_strides(in);
    std::vector<std::vector<int64_t>> offsets(shape.size());
    // If an input axis has length 3, its stride is s and the output length is 6, the offsets are
    // 0, s, 2s, 0, s, 2s. On a padded axis the input length is 1, so every offset there is 0.
    for (size_t k = 0; k < shape.size(); ++k)
        for (size_t i = 0; i < shape[k]; ++i)
            offsets[k].push_back(static_cast<int64_t>((i % in[k]) * strides[k]));
    outputs.resize(1);
    reference::copy_by_axis_offsets(data, qx::prepare_output(outputs[0], data.get_element_type(), shape),
                                    offsets);
    return true;
}

bool Tile::evaluate_lower(TensorVector& output_values) const {
    return shape_ops::evaluate_bound(this, output_values, false, {0});
}

bool Tile::evaluate_upper(TensorVector& output_values) const {
    return shape_ops::evaluate_bound(this, output_values, true, {0});
}

bool Tile::evaluate_symbol(TensorSymbolVector& output_symbols) const {
    return shape_ops::evaluate_symbols(this, output_symbols, {0});
}

}  // namespace qx::op::v0

QX_REGISTER_OPERATION(qx::op::v0::Tile, 1);
