// _FrontEndPyGraphIterator: the TensorFlow front end's graph iterator implemented by a Python
// subclass (the trampoline rules of utils/python_overrides.hpp). The iterator's `next` is the
// Python method `next_impl`.

#include <pybind11/stl.h>

#include "frontend/tensorflow/registrations.hpp"
#include "quorvix/frontend/graph_iterator.hpp"
#include "utils/python_overrides.hpp"

namespace {

using qx::frontend::DecoderBase;
using qx::frontend::GraphIterator;

// Named array, so that it can be a template argument naming the interface.
constexpr char iterator_name[] = "GraphIterator";

// Trampoline for Python subclasses of GraphIterator. Each override forwards to the Python method
// of the same name, except next.
class PyGraphIterator : public Common::utils::PythonOverrides<GraphIterator, iterator_name> {
public:
    size_t size() const override { return forward<size_t>("size"); }
    void reset() override { forward<void>("reset"); }
    // Forwards to next_impl, not next.
    void next() override { forward<void>("next_impl"); }
    bool is_end() const override { return forward<bool>("is_end"); }
    // The Python result is converted to a shared DecoderBase, such as a _FrontEndDecoderBase
    // subclass.
    std::shared_ptr<DecoderBase> get_decoder() const override {
        return forward<std::shared_ptr<DecoderBase>>("get_decoder");
    }
    std::shared_ptr<GraphIterator> get_body_graph_iterator(const std::string& func_name) const override {
        return forward<std::shared_ptr<GraphIterator>>("get_body_graph_iterator", func_name);
    }
    std::vector<std::string> get_input_names() const override {
        return forward<std::vector<std::string>>("get_input_names");
    }
    std::vector<std::string> get_output_names() const override {
        return forward<std::vector<std::string>>("get_output_names");
    }
    std::map<std::string, std::string> get_input_names_map() const override {
        return forward<std::map<std::string, std::string>>("get_input_names_map");
    }
    std::map<std::string, std::string> get_output_names_map() const override {
        return forward<std::map<std::string, std::string>>("get_output_names_map");
    }
};

}  // namespace

void regclass_frontend_tensorflow_GraphIterator(py::module_ m) {
    // Has no core base class. Python subclasses get the PyGraphIterator trampoline.
    py::class_<GraphIterator, PyGraphIterator, std::shared_ptr<GraphIterator>>(m, "_FrontEndPyGraphIterator")
        .def(py::init<>());
}
