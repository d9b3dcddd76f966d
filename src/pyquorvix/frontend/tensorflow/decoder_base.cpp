// _FrontEndDecoderBase: a node of the TensorFlow front end's graph iterator implemented by a
// Python subclass (the trampoline rules of utils/python_overrides.hpp). A node's input producer
// is asked for in three calls.

#include <pybind11/stl.h>

#include "frontend/tensorflow/registrations.hpp"
#include "quorvix/frontend/decoder.hpp"
#include "utils/python_overrides.hpp"

namespace {

using qx::frontend::DecoderBase;

constexpr char decoder_name[] = "DecoderBase";

class PyDecoderBase : public Common::utils::PythonOverrides<DecoderBase, decoder_name> {
public:
    qx::Any get_attribute(const std::string& name) const override { return forward<qx::Any>("get_attribute", name); }
    size_t get_input_size() const override { return forward<size_t>("get_input_size"); }
    // Each answer is stored as soon as it is known: a later failure leaves the earlier ones written.
    void get_input_producer(size_t input_port_idx,
                            std::string& producer_name,
                            std::string& producer_output_port_name,
                            size_t& producer_output_port_index) const override {
        producer_name = forward<std::string>("get_input_node_name", input_port_idx);
        producer_output_port_index = forward<size_t>("get_input_node_name_output_port_index", input_port_idx);
        producer_output_port_name = forward<std::string>("get_input_node_name_output_port_name", input_port_idx);
    }
    const std::string& get_op_type() const override { return forward_held<std::string>("get_op_type"); }
    const std::string& get_op_name() const override { return forward_held<std::string>("get_op_name"); }
};

}  // namespace

void regclass_frontend_tensorflow_DecoderBase(py::module_ m) {
    py::class_<DecoderBase, PyDecoderBase, std::shared_ptr<DecoderBase>, qx::frontend::IDecoder>(m,
                                                                                               "_FrontEndDecoderBase")
        .def(py::init<>());
}
