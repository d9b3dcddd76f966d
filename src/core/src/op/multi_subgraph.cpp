// MultiSubGraphOp and SubGraphOp: descriptions, the checks shared by If, Loop and
// TensorIterator, and the iteration schedule of the single-body operations.

#include <algorithm>
#include <array>
#include <cstring>

#include "quorvix/core/axes.hpp"
#include "quorvix/core/evaluate.hpp"
#include "quorvix/base/except.hpp"
#include "quorvix/core/node_validation.hpp"
#include "quorvix/op/util/sub_graph_base.hpp"
#include "quorvix/base/tensor.hpp"

namespace qx::op::util {

using InputDescription = MultiSubGraphOp::InputDescription;
using OutputDescription = MultiSubGraphOp::OutputDescription;

// --- descriptions ----------------------------------------------------------------------------

MultiSubGraphOp::InputDescription::~InputDescription() = default;
MultiSubGraphOp::OutputDescription::~OutputDescription() = default;

// start, end and stride pick planes of the input along axis, with part_size planes per iteration.
// slice_geometry reads a negative start or end as counted from past the axis end.
MultiSubGraphOp::SliceInputDescription::SliceInputDescription(uint64_t input_index,
                                                              uint64_t body_parameter_index,
                                                              int64_t start,
                                                              int64_t stride,
                                                              int64_t part_size,
                                                              int64_t end,
                                                              int64_t axis)
    : InputDescription(input_index, body_parameter_index),
      m_start(start),
      m_stride(stride),
      m_part_size(part_size),
      m_end(end),
      m_axis(axis) {}

// Each copy() returns a fresh description of the same kind, which copy_bodies_into uses so that a
// cloned node gets its own description list.
InputDescription::Ptr MultiSubGraphOp::SliceInputDescription::copy() const {
    return std::make_shared<SliceInputDescription>(*this);
}

// body_value_index names the body result that feeds this parameter from the second iteration on.
// The input supplies only the first value.
MultiSubGraphOp::MergedInputDescription::MergedInputDescription(uint64_t input_index,
                                                                uint64_t body_parameter_index,
                                                                uint64_t body_value_index)
    : InputDescription(input_index, body_parameter_index),
      m_body_value_index(body_value_index) {}

InputDescription::Ptr MultiSubGraphOp::MergedInputDescription::copy() const {
    return std::make_shared<MergedInputDescription>(*this);
}

// The whole input feeds the same parameter on every iteration.
MultiSubGraphOp::InvariantInputDescription::InvariantInputDescription(uint64_t input_index,
                                                                      uint64_t body_parameter_index)
    : InputDescription(input_index, body_parameter_index) {}

InputDescription::Ptr MultiSubGraphOp::InvariantInputDescription::copy() const {
    return std::make_shared<InvariantInputDescription>(*this);
}

// Stacks one body result from each iteration along axis. A negative stride puts the first
// iteration last.
MultiSubGraphOp::ConcatOutputDescription::ConcatOutputDescription(uint64_t body_value_index,
                                                                  uint64_t output_index,
                                                                  int64_t start,
                                                                  int64_t stride,
                                                                  int64_t part_size,
                                                                  int64_t end,
                                                                  int64_t axis)
    : OutputDescription(body_value_index, output_index),
      m_start(start),
      m_stride(stride),
      m_part_size(part_size),
      m_end(end),
      m_axis(axis) {}

OutputDescription::Ptr MultiSubGraphOp::ConcatOutputDescription::copy() const {
    return std::make_shared<ConcatOutputDescription>(*this);
}

// iteration picks which iteration's value becomes the output. Any negative value gives the last
// iteration run.
MultiSubGraphOp::BodyOutputDescription::BodyOutputDescription(uint64_t body_value_index,
                                                              uint64_t output_index,
                                                              int64_t iteration)
    : OutputDescription(body_value_index, output_index),
      m_iteration(iteration) {}

OutputDescription::Ptr MultiSubGraphOp::BodyOutputDescription::copy() const {
    return std::make_shared<BodyOutputDescription>(*this);
}

// --- helpers ---------------------------------------------------------------------------------

SliceGeometry slice_geometry(int64_t start, int64_t stride, int64_t part_size, int64_t end, int64_t length) {
    // Turns a slice description into a begin, step, part size and part count for an axis of the
    // given length.
    QX_ASSERT(stride != 0, "A slice stride must not be 0");
    QX_ASSERT(part_size > 0, "A slice part size must be positive; it is ", part_size);
    // Negative positions count from past the end, so -1 means length. Example: length 10, start 0
    // and end -1 give first 0 and last 10.
    const int64_t first = start < 0 ? start + length + 1 : start;
    const int64_t last = end < 0 ? end + length + 1 : end;
    QX_ASSERT(first >= 0 && first <= length && last >= 0 && last <= length, "The slice from ", start, " to ", end,
              " does not fit an axis of length ", length);
    // A positive stride must run forward and a negative one backward.
    QX_ASSERT(stride > 0 ? first <= last : first >= last, "The slice from ", start, " to ", end,
              " runs against its stride ", stride);
    const int64_t span = std::abs(last - first);
    SliceGeometry geometry;
    geometry.part_size = part_size;
    geometry.step = stride;
    // Parts fit while a whole part_size remains in the span. Span 10 with part 2 and stride 2
    // gives (10-2)/2+1 = 5. Span 10 with part 3 and stride 2 gives 7/2+1 = 4. A span shorter than
    // one part gives 0.
    geometry.count = span >= part_size ? (span - part_size) / std::abs(stride) + 1 : 0;
    // With a negative stride, first is where the first part ends, so that part begins part_size
    // earlier. Example: length 10, start -1, end 0, stride -1 and part 1 give begin 9, then 8, 7
    // and so on.
    geometry.begin = stride > 0 ? first : first - part_size;
    return geometry;
}

// Fails for a null parameter or one the body does not hold.
size_t body_parameter_index(const Model& body, const std::shared_ptr<v0::Parameter>& parameter) {
    QX_ASSERT(parameter, "No body parameter was given");
    const int64_t index = body.get_parameter_index(parameter);
    QX_ASSERT(index >= 0, "The parameter '", parameter->get_friendly_name(), "' is not a parameter of the body");
    return static_cast<size_t>(index);
}

// Returns the result that is the value itself or whose input is the value. Otherwise it appends a
// new Result for the value and returns the last index.
size_t body_result_index(Model& body, const Output<Node>& value) {
    const auto& results = body.get_results();
    for (size_t i = 0; i < results.size(); ++i)
        if (results[i].get() == value.get_node() || results[i]->input_value(0) == value)
            return i;
    body.add_results({std::make_shared<v0::Result>(value)});
    return results.size() - 1;
}

// Keeps the dimensions both shapes agree on and makes the rest dynamic. Example: [2,3] and [2,5]
// give [2,?]. Differing or unknown ranks give a fully dynamic shape.
PartialShape common_shape(const PartialShape& a, const PartialShape& b) {
    if (a.rank().is_dynamic() || b.rank().is_dynamic() || a.rank() != b.rank())
        return PartialShape::dynamic();
    std::vector<Dimension> dimensions;
    for (int64_t i = 0; i < a.rank().get_length(); ++i)
        dimensions.push_back(a[i] == b[i] ? a[i] : Dimension::dynamic());
    return PartialShape(dimensions);
}

namespace {

int64_t normalize_axis(const Node* node, int64_t axis, int64_t rank) {
    // An axis out of range for the rank fails validation on the node. Otherwise
    // qx::util::normalize returns its normalized form.
    NODE_VALIDATION_CHECK(node, qx::util::axis_in_range(axis, rank), "The axis ", axis, " is out of range for rank ",
                          rank);
    return qx::util::normalize(axis, rank);
}

// Bytes of one element, for the copies of slicing and concatenation.
size_t element_bytes(const Tensor& tensor) {
    const element::Type& type = tensor.get_element_type();
    // The copies work in whole bytes, so sub-byte types and strings are refused.
    QX_ASSERT(type.bitwidth() % 8 == 0 && type != element::string, "Sub-graph operations cannot slice ", type,
              " values");
    return type.size();
}

// Copies `count` planes of `tensor` along `axis` (begin..begin+count) into `part`, or back.
void copy_planes(const Tensor& whole, Tensor& part, size_t axis, size_t begin, bool into_whole) {
    // outer counts the blocks before axis and inner the bytes of one plane. Each block's planes
    // are contiguous in both tensors, so one memcpy per block moves them. Example: whole f32
    // [2,6,4], part [2,2,4], axis 1, begin 3: inner is 16, and each memcpy moves 32 bytes at
    // (o*6+3)*16.
    const Shape& shape = whole.get_shape();
    size_t outer = 1, inner = element_bytes(whole);
    for (size_t i = 0; i < axis; ++i)
        outer *= shape[i];
    for (size_t i = axis + 1; i < shape.size(); ++i)
        inner *= shape[i];
    // The plane count comes from part, which must match whole on every other axis.
    const size_t planes = part.get_shape()[axis];
    char* big = static_cast<char*>(whole.data());
    char* small = static_cast<char*>(part.data());
    for (size_t o = 0; o < outer; ++o) {
        char* at_big = big + (o * shape[axis] + begin) * inner;
        char* at_small = small + o * planes * inner;
        if (into_whole)
            std::memcpy(at_big, at_small, planes * inner);
        else
            std::memcpy(at_small, at_big, planes * inner);
    }
}

// Whether planes along `axis` of `tensor` lie dense in it (no axis before `axis` longer than 1).
bool planes_dense(const Tensor& tensor, size_t axis) {
    const Shape& shape = tensor.get_shape();
    // With every earlier axis of length 1, the planes along axis form one contiguous byte range.
    return tensor.is_continuous() && std::all_of(shape.begin(), shape.begin() + static_cast<std::ptrdiff_t>(axis),
                                                 [](size_t length) { return length == 1; });
}

// Bytes from one plane along `axis` of a dense tensor to the next.
std::ptrdiff_t plane_bytes(const Tensor& tensor, size_t axis) {
    // Example: f32 [5,3,4] along axis 0 gives 3*4*4 = 48 bytes.
    const Shape& shape = tensor.get_shape();
    size_t bytes = element_bytes(tensor);
    for (size_t i = axis + 1; i < shape.size(); ++i)
        bytes *= shape[i];
    return static_cast<std::ptrdiff_t>(bytes);
}

// The planes begin..begin+size of `input` along `axis`: a region sharing the input's memory where
// they lie dense in it, else a copy. The body only reads its inputs, so an iteration's slice
// costs no copy where the sequence is the leading axis.
Tensor slice_of(const Tensor& input, size_t axis, int64_t begin, int64_t size) {
    Shape shape = input.get_shape();
    // Called only for its check, so a sub-byte or string input fails before either path.
    element_bytes(input);
    if (planes_dense(input, axis)) {
        Coordinate first(shape.size(), 0), end(shape);
        first[axis] = static_cast<size_t>(begin);
        end[axis] = static_cast<size_t>(begin + size);
        // The region spans every other axis in full and planes begin to begin+size along axis.
        return Tensor(input, first, end);
    }
    shape[axis] = static_cast<size_t>(size);
    Tensor part(input.get_element_type(), shape);
    copy_planes(input, part, axis, static_cast<size_t>(begin), false);
    return part;
}

// An iteration's part of a tensor, one step further on each iteration: one region moved along
// the tensor where `step_bytes` is set (no other handle may keep it past the iteration), else made
// anew each iteration by slice_of.
struct IterationPart {
    // 0 means each iteration slices anew. Otherwise it is the byte distance from one part to the
    // next, negative for reversed order.
    std::ptrdiff_t step_bytes = 0;
    Tensor region;

    // Iteration `done`'s part: planes [begin, begin + size) of `whole` along `axis`.
    const Tensor& at(const Tensor& whole, size_t axis, int64_t done, int64_t begin, int64_t size) {
        // The first call (done 0) always slices, to place the region. Later calls shift it by
        // step_bytes instead. Example: f32 rows of 4 elements with part 1 and step 1 give
        // step_bytes 16.
        if (done > 0 && step_bytes)
            region.move_region(step_bytes);
        else
            region = slice_of(whole, axis, begin, size);
        return region;
    }
};

// Writes `value` into `out` (the caller's tensor, or a new one for an empty handle).
void store(Tensor& out, const Tensor& value) {
    // prepare_output sizes out, or makes it, for the value's type and shape before the copy.
    prepare_output(out, value.get_element_type(), value.get_shape());
    value.copy_to(out);
}

}  // namespace

// --- MultiSubGraphOp -------------------------------------------------------------------------

MultiSubGraphOp::MultiSubGraphOp(size_t bodies)
    : m_bodies(bodies),
      m_input_descriptions(bodies),
      m_output_descriptions(bodies) {}

// No outputs until descriptions name them.
MultiSubGraphOp::MultiSubGraphOp(const OutputVector& arguments, size_t bodies)
    : m_bodies(bodies),
      m_input_descriptions(bodies),
      m_output_descriptions(bodies) {
    // The bodies and both description lists start with one empty slot per body.
    set_arguments(arguments);
}

MultiSubGraphOp::~MultiSubGraphOp() = default;

const std::shared_ptr<Model>& MultiSubGraphOp::get_function(size_t index) const {
    // The other accessors call this first only for its index check.
    QX_ASSERT(index < m_bodies.size(), get_type_name(), " '", get_friendly_name(), "' has no body ", index, "; it has ",
              m_bodies.size());
    return m_bodies[index];
}

void MultiSubGraphOp::set_function(size_t index, const std::shared_ptr<Model>& func) {
    get_function(index);
    m_bodies[index] = func;
}

const MultiSubGraphOp::MultiSubgraphInputDescriptionVector& MultiSubGraphOp::get_input_descriptions(size_t index) const {
    get_function(index);
    return m_input_descriptions[index];
}

const MultiSubGraphOp::MultiSubgraphOutputDescriptionVector& MultiSubGraphOp::get_output_descriptions(
    size_t index) const {
    get_function(index);
    return m_output_descriptions[index];
}

void MultiSubGraphOp::set_input_descriptions(size_t index, const MultiSubgraphInputDescriptionVector& inputs) {
    get_function(index);
    m_input_descriptions[index] = inputs;
}

void MultiSubGraphOp::set_output_descriptions(size_t index, const MultiSubgraphOutputDescriptionVector& outputs) {
    get_function(index);
    m_output_descriptions[index] = outputs;
}

bool MultiSubGraphOp::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    return evaluate(outputs, inputs, EvaluationContext{});
}

bool MultiSubGraphOp::evaluate(TensorVector& outputs,
                               const TensorVector& inputs,
                               const EvaluationContext& evaluation_context) const {
    // evaluate_with decides which body runs and with what tensors. Every run of this evaluation
    // uses this one copy of the context.
    EvaluationContext context = evaluation_context;
    evaluate_with(outputs, inputs, [&](size_t body, const TensorVector& body_inputs, TensorVector& body_outputs) {
        m_bodies[body]->evaluate(body_outputs, body_inputs, context);
    });
    // Returns true whenever evaluate_with returns normally.
    return true;
}

void MultiSubGraphOp::check_descriptions(size_t index) const {
    // The body at index must be set, because it is dereferenced unchecked.
    const Model& body = *m_bodies[index];
    const size_t parameters = body.get_parameters().size(), results = body.get_results().size();
    for (const auto& description : m_input_descriptions[index]) {
        NODE_VALIDATION_CHECK(this, description, "Body ", index, " has an empty input description");
        NODE_VALIDATION_CHECK(this, description->m_input_index < get_input_size(), "An input description of body ",
                              index, " names input ", description->m_input_index, ", but the operation has ",
                              get_input_size(), " inputs");
        NODE_VALIDATION_CHECK(this, description->m_body_parameter_index < parameters, "An input description of body ",
                              index, " names parameter ", description->m_body_parameter_index, ", but the body has ",
                              parameters, " parameters");
        // A merged input must also name a result, since that result feeds the parameter back.
        if (const auto* merged = dynamic_cast<const MergedInputDescription*>(description.get()))
            NODE_VALIDATION_CHECK(this, merged->m_body_value_index < results, "A merged input of body ", index,
                                  " names result ", merged->m_body_value_index, ", but the body has ", results,
                                  " results");
    }
    for (const auto& description : m_output_descriptions[index]) {
        NODE_VALIDATION_CHECK(this, description, "Body ", index, " has an empty output description");
        NODE_VALIDATION_CHECK(this, description->m_body_value_index < results, "An output description of body ",
                              index, " names result ", description->m_body_value_index, ", but the body has ",
                              results, " results");
        // Output indices are capped at 2^20, because described_output_count grows the node's
        // outputs to the largest index plus one.
        NODE_VALIDATION_CHECK(this, description->m_output_index < (size_t{1} << 20), "An output description of body ",
                              index, " names output ", description->m_output_index);
    }
}

std::vector<bool> MultiSubGraphOp::fed_parameters(size_t index) const {
    // Marks each parameter that some description feeds. Indices out of range are skipped here and
    // reported by check_descriptions.
    std::vector<bool> fed(m_bodies[index]->get_parameters().size(), false);
    for (const auto& description : m_input_descriptions[index])
        if (description->m_body_parameter_index < fed.size())
            fed[description->m_body_parameter_index] = true;
    return fed;
}

void MultiSubGraphOp::check_parameters_fed() const {
    for (size_t body = 0; body < m_bodies.size(); ++body) {
        // Bodies that are not set yet are skipped, and every parameter of a set body must be fed.
        if (!m_bodies[body])
            continue;
        const std::vector<bool> fed = fed_parameters(body);
        for (size_t p = 0; p < fed.size(); ++p)
            NODE_VALIDATION_CHECK(this, fed[p], "Parameter ", p, " of body ", body, " is fed by no input");
    }
}

size_t MultiSubGraphOp::described_output_count() const {
    // One past the largest output index over all bodies, or 0 with no descriptions. Example:
    // indices 0 and 3 give 4.
    size_t count = 0;
    for (const auto& descriptions : m_output_descriptions)
        for (const auto& description : descriptions)
            count = std::max<size_t>(count, description->m_output_index + 1);
    return count;
}

void MultiSubGraphOp::copy_bodies_into(MultiSubGraphOp& copy) const {
    // copy must have as many bodies as this node. Its lists are cleared first, so it keeps none of
    // its own descriptions.
    for (size_t i = 0; i < m_bodies.size(); ++i) {
        copy.m_bodies[i] = m_bodies[i] ? m_bodies[i]->clone() : nullptr;
        copy.m_input_descriptions[i].clear();
        copy.m_output_descriptions[i].clear();
        for (const auto& description : m_input_descriptions[i])
            copy.m_input_descriptions[i].push_back(description->copy());
        for (const auto& description : m_output_descriptions[i])
            copy.m_output_descriptions[i].push_back(description->copy());
    }
    // The output count is copied because SubGraphOp grows it as descriptions are added, not from
    // its inputs.
    copy.set_output_size(get_output_size());
}

void MultiSubGraphOp::feed_parameter(Model& body, size_t index, const element::Type& type, const PartialShape& shape) {
    const auto& parameter = body.get_parameters()[index];
    parameter->set_element_type(type);
    parameter->set_partial_shape(shape);
    // Re-inferring the parameter lets the body's later validation see the new type and shape.
    parameter->validate_and_infer_types();
}

// Feeds each described input's type and shape into its parameter. A sliced axis becomes part_size,
// because the body sees one part per iteration: input [10,8] sliced on axis 0 with part 2 feeds
// [2,8]. An unknown rank passes through unchanged.
void MultiSubGraphOp::feed_body(size_t index) {
    Model& body = *m_bodies[index];
    for (const auto& description : m_input_descriptions[index]) {
        const size_t input = description->m_input_index;
        PartialShape shape = get_input_partial_shape(input);
        if (const auto* slice = dynamic_cast<const SliceInputDescription*>(description.get())) {
            if (shape.rank().is_static()) {
                const int64_t axis = normalize_axis(this, slice->m_axis, shape.rank().get_length());
                shape[axis] = Dimension(slice->m_part_size);
            }
        }
        feed_parameter(body, description->m_body_parameter_index, get_input_element_type(input), shape);
    }
}

// --- SubGraphOp ------------------------------------------------------------------------------

SubGraphOp::SubGraphOp() : MultiSubGraphOp(1) {}

SubGraphOp::SubGraphOp(const OutputVector& arguments) : MultiSubGraphOp(arguments, 1) {}

SubGraphOp::~SubGraphOp() = default;

void SubGraphOp::set_sliced_input(const std::shared_ptr<v0::Parameter>& parameter,
                                  const Output<Node>& value,
                                  int64_t start,
                                  int64_t stride,
                                  int64_t part_size,
                                  int64_t end,
                                  int64_t axis) {
    // The body must be set first, because the parameter's index is looked up in it.
    QX_ASSERT(m_bodies[0], "Set the body of ", get_type_name(), " '", get_friendly_name(), "' before its inputs");
    const size_t parameter_index = body_parameter_index(*m_bodies[0], parameter);
    // The value becomes a new input at the end of the list, and the description ties that input to
    // the parameter.
    const size_t input = get_input_size();
    set_argument(input, value);
    m_input_descriptions[0].push_back(
        std::make_shared<SliceInputDescription>(input, parameter_index, start, stride, part_size, end, axis));
}

void SubGraphOp::set_merged_input(const std::shared_ptr<v0::Parameter>& body_parameter,
                                  const Output<Node>& initial_value,
                                  const Output<Node>& successive_value) {
    QX_ASSERT(m_bodies[0], "Set the body of ", get_type_name(), " '", get_friendly_name(), "' before its inputs");
    const size_t parameter_index = body_parameter_index(*m_bodies[0], body_parameter);
    // successive_value is found among the body results, or added as a new one.
    const size_t result_index = body_result_index(*m_bodies[0], successive_value);
    const size_t input = get_input_size();
    set_argument(input, initial_value);
    m_input_descriptions[0].push_back(std::make_shared<MergedInputDescription>(input, parameter_index, result_index));
}

void SubGraphOp::set_invariant_input(const std::shared_ptr<v0::Parameter>& body_parameter,
                                     const Output<Node>& value) {
    QX_ASSERT(m_bodies[0], "Set the body of ", get_type_name(), " '", get_friendly_name(), "' before its inputs");
    const size_t parameter_index = body_parameter_index(*m_bodies[0], body_parameter);
    const size_t input = get_input_size();
    set_argument(input, value);
    m_input_descriptions[0].push_back(std::make_shared<InvariantInputDescription>(input, parameter_index));
}

Output<Node> SubGraphOp::get_iter_value(const Output<Node>& body_value, int64_t iteration) {
    QX_ASSERT(m_bodies[0], "Set the body of ", get_type_name(), " '", get_friendly_name(), "' before its outputs");
    const size_t result_index = body_result_index(*m_bodies[0], body_value);
    const size_t output = get_output_size();
    // The output count grows by one for the new description, and revalidating gives the new output
    // its type and shape at once.
    set_output_size(output + 1);
    m_output_descriptions[0].push_back(std::make_shared<BodyOutputDescription>(result_index, output, iteration));
    validate_and_infer_types();
    return this->output(output);
}

Output<Node> SubGraphOp::get_concatenated_slices(const Output<Node>& value,
                                                 int64_t start,
                                                 int64_t stride,
                                                 int64_t part_size,
                                                 int64_t end,
                                                 int64_t axis) {
    QX_ASSERT(m_bodies[0], "Set the body of ", get_type_name(), " '", get_friendly_name(), "' before its outputs");
    const size_t result_index = body_result_index(*m_bodies[0], value);
    const size_t output = get_output_size();
    set_output_size(output + 1);
    m_output_descriptions[0].push_back(
        std::make_shared<ConcatOutputDescription>(result_index, output, start, stride, part_size, end, axis));
    validate_and_infer_types();
    return this->output(output);
}

int64_t SubGraphOp::sliced_iterations() const {
    // Stays -1 with no sliced inputs. It also returns -1 as soon as a slice's rank or axis length
    // is unknown. All known slices must agree on one count.
    int64_t iterations = -1;
    for (const auto& description : m_input_descriptions[0]) {
        const auto* slice = dynamic_cast<const SliceInputDescription*>(description.get());
        if (!slice)
            continue;
        const PartialShape& shape = get_input_partial_shape(slice->m_input_index);
        if (shape.rank().is_dynamic())
            return -1;
        const int64_t axis = normalize_axis(this, slice->m_axis, shape.rank().get_length());
        if (shape[axis].is_dynamic())
            return -1;
        const int64_t count = slice_geometry(slice->m_start, slice->m_stride, slice->m_part_size, slice->m_end,
                                             shape[axis].get_length())
                                  .count;
        NODE_VALIDATION_CHECK(this, iterations < 0 || iterations == count,
                              "The sliced inputs give different iteration counts: ", iterations, " and ", count);
        iterations = count;
    }
    return iterations;
}

void SubGraphOp::validate_body_and_outputs(int64_t iterations) {
    m_num_iterations = iterations;
    Model& body = *m_bodies[0];
    check_descriptions(0);
    // The body is fed from the node's current inputs and inferred once before the back edges are
    // compared.
    feed_body(0);
    body.validate_nodes_and_infer_types();
    // A back edge whose value changes shape between iterations gets a parameter both fit.
    bool relaxed = false;
    for (const auto& description : m_input_descriptions[0]) {
        const auto* merged = dynamic_cast<const MergedInputDescription*>(description.get());
        if (!merged)
            continue;
        const auto& parameter = body.get_parameters()[merged->m_body_parameter_index];
        const auto& result = body.get_results()[merged->m_body_value_index];
        const PartialShape& value_shape = result->get_input_partial_shape(0);
        // Where a back edge's result differs in shape from its parameter, the parameter is refed
        // with the common shape and the body is inferred again. Example: a parameter [1,4] with a
        // result [2,4] is refed as [?,4].
        if (value_shape != parameter->get_partial_shape()) {
            feed_parameter(body, merged->m_body_parameter_index, parameter->get_element_type(),
                           common_shape(value_shape, parameter->get_partial_shape()));
            relaxed = true;
        }
    }
    if (relaxed)
        body.validate_nodes_and_infer_types();

    // Creates the outputs that only descriptions name.
    if (get_output_size() < described_output_count())
        set_output_size(described_output_count());
    for (const auto& description : m_output_descriptions[0]) {
        const auto& result = body.get_results()[description->m_body_value_index];
        const element::Type type = result->get_input_element_type(0);
        PartialShape shape = result->get_input_partial_shape(0);
        if (const auto* concat = dynamic_cast<const ConcatOutputDescription*>(description.get())) {
            if (shape.rank().is_static()) {
                const int64_t axis = normalize_axis(this, concat->m_axis, shape.rank().get_length());
                // Along the axis a concatenated output is part length times iterations, so part 2
                // over 5 iterations gives 10. The length is dynamic when either is unknown.
                shape[axis] = iterations >= 0 && shape[axis].is_static() ? Dimension(shape[axis].get_length() * iterations)
                                                                         : Dimension::dynamic();
            }
        }
        set_output_type(description->m_output_index, type, shape);
    }
}

// A concatenated output that iterations write in place: description k's body result, the
// output's axis and the length of a part along it; a negative stride fills it from the end.
struct SubGraphOp::PartInPlace {
    // description indexes the output descriptions, result the body results and output the node
    // outputs. part is the length of one part along axis.
    size_t description, result, output, axis, part;
    bool reversed;
    // The place moves along the output where nothing keeps the result's handle (the region
    // itself) past the iteration (read_once); else a region is made for each iteration.
    IterationPart place;

    // Where iteration `done` of `iterations` writes its part.
    const Tensor& slot(Tensor& whole, int64_t done, int64_t iterations) {
        // Reversed, iteration 0 writes the last slot. Example: with 4 iterations, done 1 writes
        // slot 2.
        const int64_t at = reversed ? iterations - 1 - done : done;
        return place.at(whole, axis, done, at * static_cast<int64_t>(part), static_cast<int64_t>(part));
    }

    // After `done` iterations of the planned `iterations`, the output holds only the parts written.
    void keep_written(Tensor& whole, int64_t done, int64_t iterations) const {
        // Reversed parts were written from the end. Example: 5 planned, 2 done and part 3 keep
        // planes 9 to 14. The copy leaves the output dense and its own, no longer a region of the
        // larger buffer.
        const int64_t first = reversed ? iterations - done : 0;
        const Tensor written = slice_of(whole, axis, first * static_cast<int64_t>(part), done * static_cast<int64_t>(part));
        Tensor dense(written.get_element_type(), written.get_shape());
        written.copy_to(dense);
        whole = dense;
    }
};

// Concatenated outputs whose parts have a static shape and lie dense in the output (no axis
// before theirs longer than 1), for a planned count of iterations: the output is made whole
// before the first iteration and each body writes its part straight into its place, rather than
// into a tensor of its own that the end copies (a loop that stops early keeps the parts written).
// A body value that two outputs concatenate keeps the copies.
std::vector<SubGraphOp::PartInPlace> SubGraphOp::parts_in_place(TensorVector& outputs, int64_t iterations) const {
    const auto& descriptions = m_output_descriptions[0];
    const auto& results = m_bodies[0]->get_results();
    std::vector<PartInPlace> found;
    for (size_t k = 0; k < descriptions.size(); ++k) {
        const auto* concat = dynamic_cast<const ConcatOutputDescription*>(descriptions[k].get());
        if (!concat)
            continue;
        const size_t result = concat->m_body_value_index;
        // When two concatenated outputs read one result, a single slot cannot serve both, so both
        // take the copying path.
        const bool shared = std::count_if(descriptions.begin(), descriptions.end(), [&](const auto& other) {
            return other->m_body_value_index == result && dynamic_cast<const ConcatOutputDescription*>(other.get());
        }) > 1;
        const element::Type type = results.at(result)->get_input_element_type(0);
        const PartialShape& shape = results[result]->get_input_partial_shape(0);
        // Only static shapes of whole-byte, non-string types can have their output allocated
        // ahead.
        if (shared || type.is_dynamic() || type == element::string || type.bitwidth() % 8 != 0 || !shape.is_static())
            continue;
        Shape whole = shape.to_shape();
        const auto axis = static_cast<size_t>(normalize_axis(this, concat->m_axis, static_cast<int64_t>(whole.size())));
        // The part's slot must be contiguous in the output, so every axis before axis must have
        // length 1.
        if (!std::all_of(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(axis), [](size_t n) { return n == 1; }))
            continue;
        const size_t part = whole[axis];
        // Example: a part [1,3] on axis 0 over 4 iterations gives an output [4,3], allocated here
        // before any iteration runs.
        whole[axis] *= static_cast<size_t>(iterations);
        Tensor& out = prepare_output(outputs.at(concat->m_output_index), type, whole);
        const bool reversed = concat->m_stride < 0;
        // The slot may move only when read_once holds, because a handle kept elsewhere would see
        // the region shift. An empty output gets step 0.
        const std::ptrdiff_t step = read_once(result) && out.get_byte_size() > 0
                                        ? (reversed ? -1 : 1) * static_cast<std::ptrdiff_t>(part) * plane_bytes(out, axis)
                                        : 0;
        found.push_back({k, result, concat->m_output_index, axis, part, reversed, {step, {}}});
    }
    return found;
}

// Whether body result `result` is read by one output description and no back edge: nothing keeps
// its handle past the iteration (a Loop's condition is read before the next one starts).
bool SubGraphOp::read_once(size_t result) const {
    // Counts output descriptions reading the result and looks for a back edge from it.
    const auto& outputs = m_output_descriptions[0];
    const auto& inputs = m_input_descriptions[0];
    const auto readers = std::count_if(outputs.begin(), outputs.end(), [&](const auto& d) {
        return d->m_body_value_index == result;
    });
    const bool fed_back = std::any_of(inputs.begin(), inputs.end(), [&](const auto& d) {
        const auto* merged = dynamic_cast<const MergedInputDescription*>(d.get());
        return merged && merged->m_body_value_index == result;
    });
    return readers == 1 && !fed_back;
}

// Runs the body at most `iterations` times (negative means no bound), with the slices and the
// counter fed in. keep_going is asked after each iteration whether to go on. The results are then
// stored into the outputs.
void SubGraphOp::iterate(TensorVector& outputs,
                         const TensorVector& inputs,
                         const BodyRunner& run,
                         int64_t iterations,
                         size_t iteration_parameter,
                         const std::function<bool(int64_t, const TensorVector&)>& keep_going) const {
    const Model& body = *m_bodies[0];
    const auto& parameters = body.get_parameters();
    TensorVector body_inputs(parameters.size());
    // A sliced input's part of each iteration: one region moved along the input where its planes
    // lie dense, else a copy per iteration.
    struct Slice {
        size_t parameter, input, axis;
        SliceGeometry geometry;
        IterationPart part;

        const Tensor& at(const Tensor& whole, int64_t done) {
            // Iteration done's part starts at geometry.begin + done * step.
            return part.at(whole, axis, done, geometry.begin + done * geometry.step, geometry.part_size);
        }
    };
    std::vector<Slice> slices;
    std::vector<std::pair<size_t, size_t>> back_edges;  // parameter, result
    for (const auto& description : m_input_descriptions[0]) {
        const Tensor& input = inputs.at(description->m_input_index);
        const size_t parameter = description->m_body_parameter_index;
        if (const auto* slice = dynamic_cast<const SliceInputDescription*>(description.get())) {
            const auto rank = static_cast<int64_t>(input.get_shape().size());
            const auto axis = static_cast<size_t>(normalize_axis(this, slice->m_axis, rank));
            const auto length = static_cast<int64_t>(input.get_shape()[axis]);
            const SliceGeometry geometry =
                slice_geometry(slice->m_start, slice->m_stride, slice->m_part_size, slice->m_end, length);
            // moves means the slice's region can be shifted rather than rebuilt. step times
            // plane_bytes is the byte distance between parts.
            const bool moves = planes_dense(input, axis) && input.get_byte_size() > 0;
            slices.push_back({parameter, description->m_input_index, axis, geometry,
                              {moves ? geometry.step * plane_bytes(input, axis) : 0, {}}});
            // Each slice caps the count, and a -1 from the caller becomes the first slice's count.
            // Example: a trip count of 100 with 7 slice parts runs at most 7 iterations.
            iterations = iterations < 0 ? slices.back().geometry.count
                                        : std::min(iterations, slices.back().geometry.count);
            continue;
        }
        // Invariant and merged inputs start from the node's input. A merged one is later replaced
        // by its back edge's result.
        body_inputs[parameter] = input;
        if (const auto* merged = dynamic_cast<const MergedInputDescription*>(description.get()))
            back_edges.emplace_back(parameter, merged->m_body_value_index);
    }

    // The counter in the parameter's type and shape ([] or [1]), one tensor rewritten each
    // iteration: a body's outputs are copies of its inputs, never the inputs themselves.
    Tensor counter;
    if (iteration_parameter < parameters.size()) {
        const auto& parameter = *parameters[iteration_parameter];
        const element::Type type = parameter.get_element_type();
        const PartialShape& shape = parameter.get_partial_shape();
        // A dynamic type falls back to i64 and a dynamic shape to [].
        counter = Tensor(type.is_dynamic() ? element::i64 : type, shape.is_static() ? shape.to_shape() : Shape{});
        body_inputs[iteration_parameter] = counter;
    }

    // Only a count that a sliced input bounds: a Loop's trip count may be a large number that its
    // condition never lets it reach.
    auto in_place =
        iterations > 0 && !slices.empty() ? parts_in_place(outputs, iterations) : std::vector<PartInPlace>{};

    // Each output description's result and kind, read once for all iterations.
    struct Described {
        size_t result, output;
        // concatenated is set for every description that is not a body output. written_in_place is
        // set only for the descriptions parts_in_place found.
        bool concatenated, written_in_place;
        int64_t wanted;  // the iteration of a body output (-1: the last)
    };
    std::vector<Described> described;
    for (const auto& description : m_output_descriptions[0]) {
        const auto* body_output = dynamic_cast<const BodyOutputDescription*>(description.get());
        described.push_back({description->m_body_value_index, description->m_output_index, !body_output, false,
                             body_output ? body_output->m_iteration : -1});
    }
    for (const auto& part : in_place)
        described[part.description].written_in_place = true;

    // Two sets of body results, used in turn: an iteration writes into the set of the one before
    // last, so the values the back edges feed it are never its own outputs, and a body of static
    // shapes allocates nothing after the first two iterations. A value kept past the next
    // iteration (a slice of a concatenated output, the value of one chosen iteration) leaves its
    // set, which then gets a fresh tensor in its place.
    std::vector<TensorVector> parts(described.size());
    TensorVector kept(get_output_size());  // the body values of body outputs, stored at the end
    std::array<TensorVector, 2> results{TensorVector(body.get_results().size()),
                                        TensorVector(body.get_results().size())};
    std::vector<size_t> taken;  // results that leave the set
    int64_t done = 0;
    // With iterations < 0, the loop runs until keep_going returns false.
    for (; iterations < 0 || done < iterations;) {
        for (auto& slice : slices)
            body_inputs[slice.parameter] = slice.at(inputs[slice.input], done);
        // Written before each run. i32 counters get an int32 value, and every other counter type
        // gets an int64.
        if (counter) {
            if (counter.get_element_type() == element::i32)
                *counter.data<int32_t>() = static_cast<int32_t>(done);
            else
                *counter.data<int64_t>() = done;
        }
        // By now every parameter has a tensor, from a description, a slice or the counter.
        for (size_t p = 0; p < body_inputs.size(); ++p)
            QX_ASSERT(body_inputs[p], get_type_name(), " '", get_friendly_name(), "': body parameter ", p,
                      " is fed by no input");
        // done % 2 alternates the two result sets: iteration 0 uses set 0, iteration 1 set 1,
        // iteration 2 set 0 again.
        TensorVector& body_outputs = results[done % 2];
        // The slots are handed to the runner as its output tensors, so a runner that writes into
        // given tensors fills the output directly.
        for (auto& part : in_place)
            body_outputs[part.result] = part.slot(outputs[part.output], done, iterations);
        run(0, body_inputs, body_outputs);
        for (auto& part : in_place)  // a runner that made a tensor of its own
            if (const Tensor& value = body_outputs.at(part.result); value.data() != part.place.region.data())
                value.copy_to(part.place.region);
        taken.clear();
        for (size_t k = 0; k < described.size(); ++k) {
            const Described& d = described[k];
            const Tensor& value = body_outputs.at(d.result);
            if (d.concatenated) {
                if (!d.written_in_place)
                    parts[k].push_back(value);
                // A concatenated result always leaves its set, whether it was kept in parts or
                // written into the slot.
                taken.push_back(d.result);
            } else {
                // A negative wanted replaces the value each iteration, leaving the last one. A
                // chosen iteration's value leaves its set, so a later iteration does not overwrite
                // it.
                if (d.wanted < 0 || d.wanted == done)
                    kept.at(d.output) = value;
                if (d.wanted == done)
                    taken.push_back(d.result);
            }
        }
        // The fed-back tensor is held in body_inputs, while the next iteration writes into the
        // other set.
        for (const auto& [parameter, result] : back_edges)
            body_inputs[parameter] = body_outputs[result];
        ++done;
        // keep_going sees the iteration just finished and its results, before the taken entries
        // are cleared.
        const bool more = keep_going(done - 1, body_outputs);
        for (const size_t result : taken)
            body_outputs[result] = Tensor();
        if (!more)
            break;
    }

    std::vector<bool> written(get_output_size(), false);
    for (const auto& part : in_place) {
        // When the loop stopped early, only the parts written are kept.
        if (done < iterations)
            part.keep_written(outputs[part.output], done, iterations);
        written[part.output] = true;
    }
    for (size_t k = 0; k < m_output_descriptions[0].size(); ++k) {
        const auto& description = m_output_descriptions[0][k];
        const size_t output = description->m_output_index;
        // Outputs written in place already hold their values.
        if (described[k].written_in_place)
            continue;
        if (const auto* concat = dynamic_cast<const ConcatOutputDescription*>(description.get())) {
            concatenate(outputs.at(output), parts[k], *concat, output);
            written[output] = true;
        } else if (kept[output]) {
            store(outputs.at(output), kept[output]);
            written[output] = true;
        }
    }
    // Without iterations, a back edge's output is its initial value.
    for (const auto& description : m_output_descriptions[0]) {
        const size_t output = description->m_output_index;
        if (written[output])
            continue;
        for (const auto& input : m_input_descriptions[0]) {
            const auto* merged = dynamic_cast<const MergedInputDescription*>(input.get());
            // Stores the initial value of a merged input whose result is the one this output
            // reads.
            if (merged && merged->m_body_value_index == description->m_body_value_index) {
                store(outputs.at(output), inputs.at(merged->m_input_index));
                written[output] = true;
            }
        }
        // An output still unwritten fails here, such as the output of a chosen iteration that
        // never ran and has no back edge.
        QX_ASSERT(written[output], get_type_name(), " '", get_friendly_name(), "' ran ", done,
                  " iterations and has no value for output ", output);
    }
}

void SubGraphOp::concatenate(Tensor& out,
                             const TensorVector& parts,
                             const ConcatOutputDescription& concat,
                             size_t output) const {
    // With no parts, the shape comes from the inferred output: dynamic dimensions become 0 and the
    // axis is forced to 0, giving an empty tensor.
    if (parts.empty()) {
        // No iteration: no elements along the axis.
        const PartialShape& shape = get_output_partial_shape(output);
        Shape empty;
        for (const auto& dimension : shape)
            empty.push_back(dimension.is_static() ? static_cast<size_t>(dimension.get_length()) : 0);
        if (!empty.empty())
            empty[normalize_axis(this, concat.m_axis, static_cast<int64_t>(empty.size()))] = 0;
        prepare_output(out, get_output_element_type(output), empty);
        return;
    }
    const Shape& part_shape = parts[0].get_shape();
    const auto axis = static_cast<size_t>(normalize_axis(this, concat.m_axis, static_cast<int64_t>(part_shape.size())));
    Shape shape = part_shape;
    // Example: 3 parts of [2,4] on axis 0 give [6,4].
    shape[axis] *= parts.size();
    prepare_output(out, parts[0].get_element_type(), shape);
    for (size_t i = 0; i < parts.size(); ++i) {
        QX_ASSERT(parts[i].get_shape() == part_shape, get_type_name(), " '", get_friendly_name(),
                  "': iteration values of different shapes cannot be concatenated: ", part_shape, " and ",
                  parts[i].get_shape());
        // With a negative stride, part 0 goes in the last slot.
        const size_t slot = concat.m_stride < 0 ? parts.size() - 1 - i : i;
        // In this direction copy_planes only reads from the part. The const_cast exists because
        // copy_planes takes a non-const Tensor&.
        copy_planes(out, const_cast<Tensor&>(parts[i]), axis, slot * part_shape[axis], true);
    }
}

}  // namespace qx::op::util
