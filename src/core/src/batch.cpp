/*
 * Reads and sets a model's batch size through its parameters. batch_axes picks the batch axis of
 * each parameter. If any parameter's layout names a batch axis, only those parameters are used.
 * Otherwise every parameter of static, non-zero rank uses axis 0, and having none at all is an
 * error. get_batch merges the dimensions at those axes. set_batch writes the new size there and
 * reshapes the model once with all of them.
 */
#include "quorvix/core/batch.hpp"

#include <map>
#include <vector>

#include "quorvix/base/except.hpp"
#include "quorvix/core/layout.hpp"
#include "quorvix/core/model.hpp"

namespace qx {

namespace {

// One parameter with the index of its batch axis within its shape.
struct BatchAxis {
    std::shared_ptr<op::v0::Parameter> parameter;
    size_t axis;
};

// The axis named "N" in the parameter's layout, counted from the front.
size_t axis_from_layout(const op::v0::Parameter& parameter, const Layout& layout) {
    const PartialShape& shape = parameter.get_partial_shape();
    QX_ASSERT(shape.rank().is_static(), "The batch axis of input '", parameter.get_friendly_name(),
              "' (layout ", layout.to_string(), ") cannot be found in a shape of dynamic rank.");
    const auto rank = static_cast<int64_t>(shape.size());
    // A negative index counts from the back. For example, -1 in a rank-4 shape becomes axis 3, and
    // -5 then fails the range check.
    int64_t axis = layout::batch_idx(layout);
    if (axis < 0)
        axis += rank;
    QX_ASSERT(axis >= 0 && axis < rank, "The batch axis of input '", parameter.get_friendly_name(),
              "' (layout ", layout.to_string(), ") lies outside its shape ", shape, ".");
    return static_cast<size_t>(axis);
}

std::vector<BatchAxis> batch_axes(const Model& model) {
    std::vector<BatchAxis> by_layout;
    std::vector<BatchAxis> first_axes;
    for (const auto& parameter : model.get_parameters()) {
        const Layout layout = parameter->get_layout();
        const PartialShape& shape = parameter->get_partial_shape();
        if (layout::has_batch(layout))
            by_layout.push_back({parameter, axis_from_layout(*parameter, layout)});
        else if (shape.rank().is_static() && shape.size() > 0)
            first_axes.push_back({parameter, 0});
    }
    if (!by_layout.empty())
        return by_layout;
    QX_ASSERT(!first_axes.empty(), "The model has no input with a batch dimension.");
    return first_axes;
}

}  // namespace

Dimension get_batch(const std::shared_ptr<const Model>& model) {
    QX_ASSERT(model, "A model is required.");
    // Merging starts from a dynamic dimension, so the first static batch is adopted and every
    // later one must agree with it. For example, ? and 1 give 1, 1 and ? stay 1, and 1 and 2 fail.
    Dimension batch = Dimension::dynamic();
    for (const auto& [parameter, axis] : batch_axes(*model)) {
        const Dimension& dimension = parameter->get_partial_shape()[static_cast<std::ptrdiff_t>(axis)];
        QX_ASSERT(Dimension::merge(batch, batch, dimension), "The batch dimension ", dimension,
                  " of input '", parameter->get_friendly_name(),
                  "' does not match the batch of the other inputs, ", batch, ".");
    }
    return batch;
}

void set_batch(const std::shared_ptr<Model>& model, Dimension batch_size) {
    QX_ASSERT(model, "A model is required.");
    // All affected inputs are collected first and reshaped together, so shape propagation sees
    // every new batch at once.
    std::map<Output<Node>, PartialShape> shapes;
    for (const auto& [parameter, axis] : batch_axes(*model)) {
        PartialShape shape = parameter->get_partial_shape();
        shape[static_cast<std::ptrdiff_t>(axis)] = batch_size;
        shapes.emplace(parameter->output(0), std::move(shape));
    }
    model->reshape(shapes);
}

}  // namespace qx
