// The detection operations: NonMaxSuppression, ROIAlign and GridSample.
#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/base/element_convert.hpp"
#include "quorvix/core/evaluate.hpp"
#include "quorvix/core/opset.hpp"
#include "quorvix/op/grid_sample.hpp"
#include "quorvix/op/non_max_suppression.hpp"
#include "quorvix/op/roi_align.hpp"
#include "quorvix/reference/detection.hpp"
#include "util/constant_input.hpp"
#include "util/eval.hpp"

namespace qx {

// Gives the text names of the BoxEncodingType values; the table is a function-local static, so it
// is built on the first call and every later call returns the same object.
template <>
EnumNames<op::v9::NonMaxSuppression::BoxEncodingType>& EnumNames<op::v9::NonMaxSuppression::BoxEncodingType>::get() {
    using E = op::v9::NonMaxSuppression::BoxEncodingType;
    static auto names = EnumNames<E>("op::v9::NonMaxSuppression::BoxEncodingType",
                                     {{"corner", E::CORNER}, {"center", E::CENTER}});
    return names;
}

template <>
EnumNames<op::v9::ROIAlign::PoolingMode>& EnumNames<op::v9::ROIAlign::PoolingMode>::get() {
    using E = op::v9::ROIAlign::PoolingMode;
    static auto names = EnumNames<E>("op::v9::ROIAlign::PoolingMode", {{"avg", E::AVG}, {"max", E::MAX}});
    return names;
}

template <>
EnumNames<op::v9::ROIAlign::AlignedMode>& EnumNames<op::v9::ROIAlign::AlignedMode>::get() {
    using E = op::v9::ROIAlign::AlignedMode;
    static auto names = EnumNames<E>(
        "op::v9::ROIAlign::AlignedMode",
        {{"asymmetric", E::ASYMMETRIC}, {"half_pixel_for_nn", E::HALF_PIXEL_FOR_NN}, {"half_pixel", E::HALF_PIXEL}});
    return names;
}

template <>
EnumNames<op::v9::GridSample::InterpolationMode>& EnumNames<op::v9::GridSample::InterpolationMode>::get() {
    using E = op::v9::GridSample::InterpolationMode;
    static auto names = EnumNames<E>("op::v9::GridSample::InterpolationMode",
                                     {{"bilinear", E::BILINEAR}, {"bicubic", E::BICUBIC}, {"nearest", E::NEAREST}});
    return names;
}

template <>
EnumNames<op::v9::GridSample::PaddingMode>& EnumNames<op::v9::GridSample::PaddingMode>::get() {
    using E = op::v9::GridSample::PaddingMode;
    static auto names = EnumNames<E>("op::v9::GridSample::PaddingMode",
                                     {{"zeros", E::ZEROS}, {"border", E::BORDER}, {"reflection", E::REFLECTION}});
    return names;
}

namespace op::v9 {
namespace {

// A dynamic type passes, so only a known type that is not real is rejected.
bool real_or_dynamic(const element::Type& type) {
    return type.is_dynamic() || type.is_real();
}

// Lists the element types the evaluate methods accept; it pairs with in_compute_type, which
// computes f64 in double and every other accepted type in float.
bool evaluable(const element::Type& type) {
    return eval::is_float_computed(type) || type == element::f64;
}

// Runs `body(zero)` with a zero of the computation type of `type` (float, or double for f64).
template <class Body>
void in_compute_type(const element::Type& type, Body&& body) {
    if (type == element::f64)
        body(double{});
    else
        body(float{});
}

// Checks that input `index`, where present, is a scalar (or a one-element 1-D tensor).
void check_scalar_input(const Node* node, size_t index, const char* name) {
    // An absent optional input is not checked.
    if (node->get_input_size() <= index)
        return;
    const auto& shape = node->get_input_partial_shape(index);
    // Accepts rank 0, an unknown rank, a 1-D shape of unknown length, or a 1-D shape whose one
    // axis may be 1; e.g. {} and {1} pass, while {3} and {1, 1} fail.
    NODE_VALIDATION_CHECK(node, shape.rank().compatible(0) || (shape.rank().compatible(1) && shape.is_dynamic()) ||
                                    (shape.rank().get_length() == 1 && shape[0].compatible(1)),
                          name, " must be a scalar; got shape ", shape, ".");
}

}  // namespace

// --- NonMaxSuppression ---------------------------------------------------------------------------

NonMaxSuppression::NonMaxSuppression(const OutputVector& inputs,
                                     BoxEncodingType box_encoding,
                                     bool sort_result_descending,
                                     const element::Type& output_type)
    : Op(inputs),
      m_box_encoding(box_encoding),
      m_sort_result_descending(sort_result_descending),
      m_output_type(output_type) {
    // Validation runs at construction, so the output types and shapes are set before the node is
    // used.
    constructor_validate_and_infer_types();
}

NonMaxSuppression::~NonMaxSuppression() = default;

bool NonMaxSuppression::visit_attributes(AttributeVisitor& visitor) {
    visitor.on_attribute("box_encoding", m_box_encoding);
    visitor.on_attribute("sort_result_descending", m_sort_result_descending);
    visitor.on_attribute("output_type", m_output_type);
    return true;
}

void NonMaxSuppression::validate_and_infer_types() {
    // The inputs are boxes, scores and up to three optional scalars at indices 2, 3 and 4:
    // max_output_boxes_per_class, iou_threshold and score_threshold.
    const size_t inputs = get_input_size();
    NODE_VALIDATION_CHECK(this, inputs >= 2 && inputs <= 5, "NonMaxSuppression takes 2 to 5 inputs; it has ", inputs,
                          ".");
    // Both the selected indices (output 0) and the valid count (output 2) use this type.
    NODE_VALIDATION_CHECK(this, m_output_type == element::i64 || m_output_type == element::i32,
                          "output_type must be i64 or i32; got ", m_output_type, ".");
    const auto& boxes_type = get_input_element_type(0);
    const auto& scores_type = get_input_element_type(1);
    NODE_VALIDATION_CHECK(this, real_or_dynamic(boxes_type) && real_or_dynamic(scores_type),
                          "Boxes and scores must be of real element types; got ", boxes_type, " and ", scores_type, ".");
    const auto& boxes = get_input_partial_shape(0);
    const auto& scores = get_input_partial_shape(1);
    NODE_VALIDATION_CHECK(this, boxes.rank().compatible(3), "Boxes must have rank 3 [B, N, 4]; got ", boxes, ".");
    NODE_VALIDATION_CHECK(this, scores.rank().compatible(3), "Scores must have rank 3 [B, C, N]; got ", scores, ".");
    if (inputs > 2) {
        const auto& type = get_input_element_type(2);
        NODE_VALIDATION_CHECK(this, type.is_dynamic() || type.is_integral_number(),
                              "max_output_boxes_per_class must be an integer; got ", type, ".");
    }
    // Each check is skipped when its input is absent, so a node with two inputs passes all three.
    check_scalar_input(this, 2, "max_output_boxes_per_class");
    check_scalar_input(this, 3, "iou_threshold");
    check_scalar_input(this, 4, "score_threshold");
    // Stays fully dynamic when either rank is unknown; otherwise it becomes an interval from 0 to
    // an upper bound on the number of selected triples.
    Dimension selected = Dimension::dynamic();
    if (boxes.rank().is_static() && scores.rank().is_static()) {
        NODE_VALIDATION_CHECK(this, boxes[2].compatible(4), "Boxes must have 4 coordinates in the last axis; got ",
                              boxes, ".");
        // Boxes [B, N, 4] and scores [B, C, N] must agree on B and on N.
        NODE_VALIDATION_CHECK(this, boxes[0].compatible(scores[0]) && boxes[1].compatible(scores[2]),
                              "Boxes [B, N, 4] and scores [B, C, N] disagree: ", boxes, " and ", scores, ".");
        // Without max_output_boxes_per_class nothing is selected.
        const auto max = inputs > 2 ? util::constant_integers(*this, 2) : std::optional(std::vector<int64_t>{0});
        // N, merged from both inputs, is the most boxes that one class can select.
        Dimension per_class = boxes[1] & scores[2];
        // Only a constant single-value limit narrows N; a non-constant input leaves N as it is. A
        // negative limit counts as 0, and a negative upper bound of N (no bound) leaves the limit
        // alone. E.g. N in [0, 100] with limit 10 gives [0, 10].
        if (max && max->size() == 1) {
            const int64_t limit = std::max<int64_t>(max->front(), 0);
            const auto& range = per_class.get_interval();
            per_class = Dimension(Interval(0, range.get_max_val() < 0 ? limit : std::min(limit, range.get_max_val())));
        }
        // Worked example: B = 2, C = 3 and per_class [0, 10] give a bound of 60, so output 0
        // becomes {[0, 60], 3}.
        const Dimension bound = (boxes[0] & scores[0]) * scores[1] * per_class;
        // The lower bound is set to 0 whatever the product's minimum is.
        selected = Dimension(Interval(0, bound.get_interval().get_max_val()));
    }
    // Each selected row is a triple [batch, class, box].
    set_output_type(0, m_output_type, PartialShape{selected, 3});
    // Output 1 holds the same rows with the score in the last column, so it takes the scores'
    // type, falling back to the boxes' type while that is unknown.
    set_output_type(1, scores_type.is_dynamic() ? boxes_type : scores_type, PartialShape{selected, 3});
    // The one-element count of valid rows.
    set_output_type(2, m_output_type, PartialShape{1});
}

std::shared_ptr<Node> NonMaxSuppression::clone_with_new_inputs(const OutputVector& inputs) const {
    return std::make_shared<NonMaxSuppression>(inputs, m_box_encoding, m_sort_result_descending, m_output_type);
}

bool NonMaxSuppression::has_evaluate() const {
    // Both boxes and scores must be of a type that evaluate can compute.
    return evaluable(get_input_element_type(0)) && evaluable(get_input_element_type(1));
}

bool NonMaxSuppression::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    // Returns false without touching the outputs when there are fewer than two inputs or other
    // than three outputs.
    if (inputs.size() < 2 || outputs.size() != 3)
        return false;
    const Shape& boxes = inputs[0].get_shape();
    const Shape& scores = inputs[1].get_shape();
    QX_ASSERT(boxes.size() == 3 && scores.size() == 3 && boxes[2] == 4 && boxes[0] == scores[0] &&
                  boxes[1] == scores[2],
              "NonMaxSuppression: boxes ", boxes, " and scores ", scores, " do not fit");
    // The optional scalar inputs; an empty one counts as not given.
    const auto scalar = [&](size_t i) -> std::optional<double> {
        if (inputs.size() <= i || inputs[i].get_size() == 0)
            return std::nullopt;
        QX_ASSERT(inputs[i].get_size() == 1, "NonMaxSuppression: input ", i, " must hold one value");
        // max_output_boxes_per_class (input 2) is read as an integer and widened to double; the
        // thresholds are read as reals.
        return i == 2 ? static_cast<double>(eval::read_integers(inputs[i]).front()) : eval::read_reals(inputs[i]).front();
    };
    reference::NmsParams p;
    p.batches = boxes[0];
    p.classes = scores[1];
    p.boxes = boxes[1];
    p.center = m_box_encoding == BoxEncodingType::CENTER;
    // Without a limit, 0 boxes per class are selected.
    p.max_per_class = static_cast<int64_t>(scalar(2).value_or(0.0));
    // A missing IoU threshold becomes 0.
    p.iou_threshold = scalar(3).value_or(0.0);
    // score_threshold is passed on as an optional, keeping "not given" apart from 0.
    p.score_threshold = scalar(4);
    p.sort_descending = m_sort_result_descending;
    std::vector<reference::NmsSelection> selected;
    // The compute type follows the boxes' element type, and the scores are read in that same type
    // T.
    in_compute_type(inputs[0].get_element_type(), [&](auto zero) {
        using T = decltype(zero);
        eval::Input<T> box_values(inputs[0]), score_values(inputs[1]);
        selected = reference::non_max_suppression(box_values.data(), score_values.data(), p);
    });
    // There are m triples; all three outputs are sized from m, and m = 0 gives empty [0, 3]
    // outputs with a count of 0.
    const size_t m = selected.size();
    auto& indices = qx::prepare_output(outputs[0], m_output_type, Shape{m, 3});
    const auto& score_type = inputs[1].get_element_type();
    auto& scores_out = qx::prepare_output(outputs[1], score_type, Shape{m, 3});
    auto& valid = qx::prepare_output(outputs[2], m_output_type, Shape{1});
    // Rows are gathered in i64 and f64 first, then converted once into each output's element type.
    std::vector<int64_t> index_values;
    std::vector<double> score_values;
    index_values.reserve(m * 3);
    score_values.reserve(m * 3);
    for (const auto& s : selected) {
        index_values.insert(index_values.end(), {s.batch, s.cls, s.box});
        // The score output repeats batch and class as numbers beside the score; e.g. a selection
        // (batch 1, class 2, box 7, score 0.9) gives index row [1, 2, 7] and score row [1, 2,
        // 0.9].
        score_values.insert(score_values.end(),
                            {static_cast<double>(s.batch), static_cast<double>(s.cls), s.score});
    }
    const int64_t count = static_cast<int64_t>(m);
    element::convert_elements(index_values.data(), element::i64, indices.data(), m_output_type, m * 3);
    element::convert_elements(score_values.data(), element::f64, scores_out.data(), score_type, m * 3);
    // The count goes through the same conversion, so an i32 output receives an i32 value.
    element::convert_elements(&count, element::i64, valid.data(), m_output_type, 1);
    return true;
}

// --- ROIAlign ------------------------------------------------------------------------------------

ROIAlign::ROIAlign(const Output<Node>& input,
                   const Output<Node>& rois,
                   const Output<Node>& batch_indices,
                   int pooled_h,
                   int pooled_w,
                   int sampling_ratio,
                   float spatial_scale,
                   PoolingMode mode,
                   AlignedMode aligned_mode)
    : Op({input, rois, batch_indices}),
      m_pooled_h(pooled_h),
      m_pooled_w(pooled_w),
      m_sampling_ratio(sampling_ratio),
      m_spatial_scale(spatial_scale),
      m_mode(mode),
      m_aligned_mode(aligned_mode) {
    constructor_validate_and_infer_types();
}

ROIAlign::~ROIAlign() = default;

bool ROIAlign::visit_attributes(AttributeVisitor& visitor) {
    visitor.on_attribute("pooled_h", m_pooled_h);
    visitor.on_attribute("pooled_w", m_pooled_w);
    visitor.on_attribute("sampling_ratio", m_sampling_ratio);
    visitor.on_attribute("spatial_scale", m_spatial_scale);
    visitor.on_attribute("mode", m_mode);
    visitor.on_attribute("aligned_mode", m_aligned_mode);
    return true;
}

void ROIAlign::validate_and_infer_types() {
    NODE_VALIDATION_CHECK(this, get_input_size() == 3, "ROIAlign takes three inputs; it has ", get_input_size(), ".");
    // The pooled sizes fix the output's last two axes, so they must be positive; a sampling_ratio
    // of 0 is allowed.
    NODE_VALIDATION_CHECK(this, m_pooled_h > 0 && m_pooled_w > 0, "pooled_h and pooled_w must be positive; got ",
                          m_pooled_h, " and ", m_pooled_w, ".");
    NODE_VALIDATION_CHECK(this, m_sampling_ratio >= 0, "sampling_ratio must not be negative; got ", m_sampling_ratio,
                          ".");
    // std::isfinite is what rejects +infinity, which would pass the > 0 test.
    NODE_VALIDATION_CHECK(this, std::isfinite(m_spatial_scale) && m_spatial_scale > 0,
                          "spatial_scale must be positive; got ", m_spatial_scale, ".");
    const auto& type = get_input_element_type(0);
    const auto& rois_type = get_input_element_type(1);
    const auto& index_type = get_input_element_type(2);
    NODE_VALIDATION_CHECK(this, real_or_dynamic(type) && real_or_dynamic(rois_type),
                          "Feature maps and regions must be of real element types; got ", type, " and ", rois_type, ".");
    NODE_VALIDATION_CHECK(this, index_type.is_dynamic() || index_type.is_integral_number(),
                          "Batch indices must be integers; got ", index_type, ".");
    const auto& maps = get_input_partial_shape(0);
    const auto& rois = get_input_partial_shape(1);
    const auto& indices = get_input_partial_shape(2);
    NODE_VALIDATION_CHECK(this, maps.rank().compatible(4), "The feature maps must have rank 4 (N, C, H, W); got ", maps,
                          ".");
    // When the rank is known to be 2, the second axis must be 4, one entry per coordinate; every
    // rank check passes on an unknown rank.
    NODE_VALIDATION_CHECK(this, rois.rank().compatible(2) && (rois.rank().is_dynamic() || rois[1].compatible(4)),
                          "The regions must have shape [R, 4]; got ", rois, ".");
    NODE_VALIDATION_CHECK(this, indices.rank().compatible(1), "The batch indices must have rank 1; got ", indices, ".");
    // R, the number of regions, comes from the regions' first axis and is merged with the length
    // of the batch indices; e.g. regions [?, 4] and indices [7] give R = 7.
    Dimension count = rois.rank().is_static() ? rois[0] : Dimension::dynamic();
    if (indices.rank().is_static()) {
        NODE_VALIDATION_CHECK(this, count.compatible(indices[0]), "There are ", count, " regions but ", indices[0],
                              " batch indices.");
        count = count & indices[0];
    }
    // The output is [R, C, pooled_h, pooled_w], with C taken from the feature maps.
    const Dimension channels = maps.rank().is_static() ? maps[1] : Dimension::dynamic();
    set_output_type(0, type, PartialShape{count, channels, m_pooled_h, m_pooled_w});
}

std::shared_ptr<Node> ROIAlign::clone_with_new_inputs(const OutputVector& inputs) const {
    // Checked here because the constructor takes three separate outputs, and indexing a shorter
    // vector would read past its end.
    NODE_VALIDATION_CHECK(this, inputs.size() == 3, "ROIAlign takes three inputs; ", inputs.size(), " given.");
    return std::make_shared<ROIAlign>(inputs[0], inputs[1], inputs[2], m_pooled_h, m_pooled_w, m_sampling_ratio,
                                      m_spatial_scale, m_mode, m_aligned_mode);
}

bool ROIAlign::has_evaluate() const {
    // Only the feature maps' type is checked; the regions are read in the same compute type during
    // evaluation.
    return evaluable(get_input_element_type(0));
}

bool ROIAlign::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    // The type is checked on the tensors themselves, not on the node's inputs.
    if (inputs.size() != 3 || outputs.size() != 1 || !evaluable(inputs[0].get_element_type()))
        return false;
    const Shape& maps = inputs[0].get_shape();
    // R is the regions' first axis; the assert ties it to the number of batch indices.
    const size_t count = inputs[1].get_shape()[0];
    QX_ASSERT(inputs[2].get_size() == count, "ROIAlign: ", count, " regions but ", inputs[2].get_size(),
              " batch indices");
    const auto batch_indices = eval::read_integers(inputs[2]);
    // Every region must name an existing image: 0 <= index < N.
    for (const auto index : batch_indices)
        QX_ASSERT(index >= 0 && static_cast<size_t>(index) < maps[0], "ROIAlign: a region names batch ", index,
                  " of a batch of ", maps[0]);
    // The reference gets flags only. Aligned is true for HALF_PIXEL and false for both ASYMMETRIC
    // and HALF_PIXEL_FOR_NN, and the pooling flag is true for max.
    reference::RoiAlignParams p{maps[0], maps[1], maps[2], maps[3],
                                static_cast<size_t>(m_pooled_h), static_cast<size_t>(m_pooled_w),
                                m_sampling_ratio, m_spatial_scale, m_mode == PoolingMode::MAX,
                                m_aligned_mode == AlignedMode::HALF_PIXEL};
    const auto& type = inputs[0].get_element_type();
    // The output is shaped before the early return, so the empty case still yields a tensor of the
    // right shape.
    qx::prepare_output(outputs[0], type, Shape{count, maps[1], p.pooled_h, p.pooled_w});
    // With zero height or width there is nothing to sample; the assert accepts this only when the
    // output has no elements (no regions or no channels).
    if (maps[2] == 0 || maps[3] == 0) {
        QX_ASSERT(count == 0 || maps[1] == 0, "ROIAlign: the feature maps are empty");
        return true;
    }
    in_compute_type(type, [&](auto zero) {
        using T = decltype(zero);
        // T is float, or double for f64; commit() is called only after the reference has written
        // every output value.
        eval::Input<T> data(inputs[0]), rois(inputs[1]);
        eval::Output<T> out(outputs[0]);
        reference::roi_align(data.data(), rois.data(), batch_indices.data(), count, out.data(), p);
        out.commit();
    });
    return true;
}

// --- GridSample ----------------------------------------------------------------------------------

GridSample::GridSample(const Output<Node>& data, const Output<Node>& grid, const Attributes& attributes)
    : Op({data, grid}),
      m_attributes(attributes) {
    constructor_validate_and_infer_types();
}

GridSample::~GridSample() = default;

bool GridSample::visit_attributes(AttributeVisitor& visitor) {
    visitor.on_attribute("align_corners", m_attributes.align_corners);
    visitor.on_attribute("mode", m_attributes.mode);
    visitor.on_attribute("padding_mode", m_attributes.padding_mode);
    return true;
}

void GridSample::validate_and_infer_types() {
    NODE_VALIDATION_CHECK(this, get_input_size() == 2, "GridSample takes two inputs; it has ", get_input_size(), ".");
    const auto& type = get_input_element_type(0);
    const auto& grid_type = get_input_element_type(1);
    NODE_VALIDATION_CHECK(this, real_or_dynamic(type) && real_or_dynamic(grid_type),
                          "Data and grid must be of real element types; got ", type, " and ", grid_type, ".");
    const auto& data = get_input_partial_shape(0);
    const auto& grid = get_input_partial_shape(1);
    // Ranks 4 and 5 mean 2-D and 3-D sampling: data [N, C, spatial...] and grid [N, output
    // spatial..., rank - 2].
    NODE_VALIDATION_CHECK(this, data.rank().is_dynamic() || data.rank().get_length() == 4 || data.rank().get_length() == 5,
                          "The data must have rank 4 or 5; got ", data, ".");
    NODE_VALIDATION_CHECK(this, grid.rank().is_dynamic() || grid.rank().get_length() == 4 || grid.rank().get_length() == 5,
                          "The grid must have rank 4 or 5; got ", grid, ".");
    // With both ranks unknown, not even the output rank is known.
    if (data.rank().is_dynamic() && grid.rank().is_dynamic()) {
        set_output_type(0, type, PartialShape::dynamic());
        return;
    }
    // The rank comes from whichever input has a static rank; the check then makes both inputs
    // agree on it.
    const int64_t rank = data.rank().is_static() ? data.rank().get_length() : grid.rank().get_length();
    NODE_VALIDATION_CHECK(this, data.rank().compatible(rank) && grid.rank().compatible(rank),
                          "The data ", data, " and the grid ", grid, " must have the same rank.");
    PartialShape out = PartialShape::dynamic(rank);
    if (grid.rank().is_static()) {
        // The grid's last axis holds one coordinate per spatial axis: 2 for rank 4, 3 for rank 5.
        NODE_VALIDATION_CHECK(this, grid[rank - 1].compatible(rank - 2), "The grid's last axis must have length ",
                              rank - 2, "; got ", grid, ".");
        // The output batch comes from the grid, and the output spatial axes are the grid's middle
        // axes shifted by one; grid [N, 5, 6, 2] gives an output of [N, ?, 5, 6].
        out[0] = grid[0];
        for (int64_t a = 1; a + 1 < rank; ++a)
            out[a + 1] = grid[a];
    }
    if (data.rank().is_static()) {
        // The batch is merged with the data's batch; the channels come from the data alone.
        NODE_VALIDATION_CHECK(this, out[0].compatible(data[0]), "The data ", data, " and the grid ", grid,
                              " disagree in the batch.");
        out[0] = out[0] & data[0];
        out[1] = data[1];
    }
    set_output_type(0, type, out);
}

std::shared_ptr<Node> GridSample::clone_with_new_inputs(const OutputVector& inputs) const {
    NODE_VALIDATION_CHECK(this, inputs.size() == 2, "GridSample takes two inputs; ", inputs.size(), " given.");
    return std::make_shared<GridSample>(inputs[0], inputs[1], m_attributes);
}

bool GridSample::has_evaluate() const {
    // Only the data type decides; the grid is read in the same compute type.
    return evaluable(get_input_element_type(0));
}

bool GridSample::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    if (inputs.size() != 2 || outputs.size() != 1 || !evaluable(inputs[0].get_element_type()))
        return false;
    const Shape& data = inputs[0].get_shape();
    const Shape& grid = inputs[1].get_shape();
    // dims is the number of spatial axes, 2 or 3.
    const size_t dims = data.size() - 2;
    QX_ASSERT(grid.size() == data.size() && grid[0] == data[0] && grid.back() == dims, "GridSample: data ", data,
              " and grid ", grid, " do not fit");
    Shape out_shape{data[0], data[1]};
    // points counts the sampling locations per batch item, the product of the grid's middle axes;
    // grid [N, 5, 6, 2] gives 30.
    size_t points = 1;
    for (size_t a = 1; a + 1 < grid.size(); ++a) {
        out_shape.push_back(grid[a]);
        points *= grid[a];
    }
    const auto& type = inputs[0].get_element_type();
    qx::prepare_output(outputs[0], type, out_shape);
    // An output with no elements needs no sampling, e.g. when the grid has an axis of length 0 or
    // the data has no channels.
    if (shape_size(out_shape) == 0)
        return true;
    std::vector<size_t> lengths(data.begin() + 2, data.end());
    const bool empty = shape_size(data) == 0;  // every tap reads 0
    using E = InterpolationMode;
    // Interpolation maps bicubic to CUBIC, nearest to NEAREST and anything else to LINEAR; padding
    // maps border and reflection to their own modes and anything else to ZEROS.
    reference::GridSampleParams p{data[0],
                                  data[1],
                                  lengths,
                                  points,
                                  m_attributes.mode == E::BICUBIC   ? reference::GridMode::CUBIC
                                  : m_attributes.mode == E::NEAREST ? reference::GridMode::NEAREST
                                                                    : reference::GridMode::LINEAR,
                                  m_attributes.padding_mode == PaddingMode::BORDER ? reference::GridPadding::BORDER
                                  : m_attributes.padding_mode == PaddingMode::REFLECTION
                                      ? reference::GridPadding::REFLECTION
                                      : reference::GridPadding::ZEROS,
                                  m_attributes.align_corners};
    // Border and reflection padding take values from inside the data, which has none here, so
    // zeros padding is forced.
    if (empty)
        p.padding = reference::GridPadding::ZEROS;
    in_compute_type(type, [&](auto zero) {
        using T = decltype(zero);
        eval::Input<T> values(inputs[0]), coordinates(inputs[1]);
        eval::Output<T> out(outputs[0]);
        reference::grid_sample(values.data(), coordinates.data(), out.data(), p);
        out.commit();
    });
    return true;
}

}  // namespace op::v9
}  // namespace qx

// The second argument is the opset number, 9 for all three operations.
QX_REGISTER_OPERATION(qx::op::v9::NonMaxSuppression, 9);
QX_REGISTER_OPERATION(qx::op::v9::ROIAlign, 9);
QX_REGISTER_OPERATION(qx::op::v9::GridSample, 9);
