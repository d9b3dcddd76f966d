// f32 weights stored as f16: Constant(f32) -> Constant(f16) + Convert(f32). The ranges of a
// FakeQuantize are no weights but its grid: rounded to f16, its levels would fall between the
// integers it stands for, so they stay f32.

#include <cmath>
#include <vector>

#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/base/except.hpp"
#include "quorvix/core/model.hpp"
#include "quorvix/core/serialize.hpp"
#include "quorvix/base/type/float16.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/convert.hpp"
#include "quorvix/op/fake_quantize.hpp"
#include "serialize/bodies.hpp"

namespace qx {
namespace {

// The bodies of an operation's sub-graphs, as its attributes report them.
class BodyCollector : public AttributeVisitor {
public:
    using AttributeVisitor::on_adapter;
    std::vector<std::shared_ptr<Model>> bodies;

    void on_adapter(const std::string&, ValueAccessor<std::shared_ptr<Model>>& adapter) override {
        if (adapter.get())
            bodies.push_back(adapter.get());
    }
    void on_adapter(const std::string&, ValueAccessor<void>&) override {}
};

// Finite values beyond the f16 range become its largest finite value rather than infinity.
float16 clamp_to_f16(float value) {
    constexpr float largest = 65504.0f;
    if (std::isfinite(value) && std::fabs(value) > largest)
        value = std::copysign(largest, value);
    return float16(value);
}

void compress_constant(const std::shared_ptr<op::v0::Constant>& constant) {
    auto compressed = compress_constant_to_f16(*constant);
    auto convert = std::make_shared<op::v0::Convert>(compressed, element::f32);
    convert->set_friendly_name(constant->get_friendly_name());
    convert->get_rt_info()["decompression"] = std::string();

    // The Convert takes over the consumers and the tensor names.
    constant->output(0).replace(convert->output(0));
    constant->output(0).set_names({});
}

// Whether every consumer reads the constant as a FakeQuantize's range (its inputs 1 to 4).
bool only_quantization_ranges(const op::v0::Constant& constant) {
    const auto consumers = constant.output(0).get_target_inputs();
    if (consumers.empty())
        return false;
    for (const auto& consumer : consumers)
        if (!is_type<op::v0::FakeQuantize>(consumer.get_node()) || consumer.get_index() == 0)
            return false;
    return true;
}

}  // namespace

std::vector<std::shared_ptr<Model>> node_bodies(Node& node) {
    BodyCollector collector;
    node.visit_attributes(collector);
    return collector.bodies;
}

std::shared_ptr<op::v0::Constant> compress_constant_to_f16(const op::v0::Constant& constant) {
    QX_ASSERT(constant.get_element_type() == element::f32, "Only f32 constants are compressed to f16");
    const size_t count = shape_size(constant.get_shape());
    const float* values = constant.get_data_ptr<float>();
    std::vector<float16> halves(count);
    for (size_t i = 0; i < count; ++i)
        halves[i] = clamp_to_f16(values[i]);
    auto compressed = std::make_shared<op::v0::Constant>(element::f16, constant.get_shape(), halves.data());
    compressed->set_friendly_name(constant.get_friendly_name() + "_compressed");
    compressed->get_rt_info() = constant.get_rt_info();
    return compressed;
}

bool compress_model_to_f16(const std::shared_ptr<Model>& model) {
    QX_ASSERT(model, "No model to compress");
    bool changed = false;
    for (const auto& node : model->get_ordered_ops()) {
        if (auto constant = as_type_ptr<op::v0::Constant>(node)) {
            if (constant->get_element_type() == element::f32 && !only_quantization_ranges(*constant)) {
                compress_constant(constant);
                changed = true;
            }
            continue;
        }
        for (const auto& body : node_bodies(*node))
            changed = compress_model_to_f16(body) || changed;
    }
    return changed;
}

namespace pass {

bool compress_model_to_f16(const std::shared_ptr<Model>& model, bool postponed) {
    QX_ASSERT(model, "No model to compress");
    if (!postponed)
        return qx::compress_model_to_f16(model);
    const bool marked = model->has_rt_info(postponed_fp16_compression_key);
    model->set_rt_info(true, postponed_fp16_compression_key);
    return !marked;
}

}  // namespace pass

}  // namespace qx
