#pragma once
// qx::preprocess::PrePostProcessor: conversions recorded per model input and output, then
// inserted into the model by build().
//
// Ownership: the PrePostProcessor owns every InputInfo and OutputInfo it hands out, and they own
// their tensor, model and step parts; references stay valid until the PrePostProcessor dies.
// build() edits the model it was made for and returns it. It runs once: every error (an unknown
// port, a layout that does not fit, a step the tensor cannot take) leaves the model exactly as
// it was and names the port in its message. A user's custom step runs inside build().
// Threads: none of its own; one PrePostProcessor must not be used from two threads at once.

#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "quorvix/preprocess/steps.hpp"
#include "quorvix/preprocess/tensor_info.hpp"

namespace qx {
class Model;
namespace op::v0 {
class Parameter;
}
}  // namespace qx

namespace qx::preprocess {

class InputInfo {
public:
    InputInfo() = default;
    InputInfo(const InputInfo&) = delete;
    InputInfo& operator=(const InputInfo&) = delete;

    InputTensorInfo& tensor() { return m_tensor; }
    PreProcessSteps& preprocess() { return m_preprocess; }
    InputModelInfo& model() { return m_model; }
    const InputTensorInfo& tensor() const { return m_tensor; }
    const PreProcessSteps& preprocess() const { return m_preprocess; }
    const InputModelInfo& model() const { return m_model; }

private:
    InputTensorInfo m_tensor;
    PreProcessSteps m_preprocess;
    InputModelInfo m_model;
};

class OutputInfo {
public:
    OutputInfo() = default;
    OutputInfo(const OutputInfo&) = delete;
    OutputInfo& operator=(const OutputInfo&) = delete;

    OutputTensorInfo& tensor() { return m_tensor; }
    PostProcessSteps& postprocess() { return m_postprocess; }
    OutputModelInfo& model() { return m_model; }
    const OutputTensorInfo& tensor() const { return m_tensor; }
    const PostProcessSteps& postprocess() const { return m_postprocess; }
    const OutputModelInfo& model() const { return m_model; }

private:
    OutputTensorInfo m_tensor;
    PostProcessSteps m_postprocess;
    OutputModelInfo m_model;
};

class PrePostProcessor {
public:
    // Throws qx::AssertFailure for an empty model.
    explicit PrePostProcessor(const std::shared_ptr<Model>& model);
    ~PrePostProcessor();
    PrePostProcessor(const PrePostProcessor&) = delete;
    PrePostProcessor& operator=(const PrePostProcessor&) = delete;

    // The only input; the input whose tensor has that name; the input at that index.
    // qx::AssertFailure when there is no such input (or more than one for the first form).
    InputInfo& input();
    InputInfo& input(const std::string& tensor_name);
    InputInfo& input(size_t input_index);
    OutputInfo& output();
    OutputInfo& output(const std::string& tensor_name);
    OutputInfo& output(size_t output_index);

    std::shared_ptr<Model> build();

    // Used by operator<<.
    void dump(std::ostream& s) const;

private:
    std::shared_ptr<Model> m_model;
    std::map<size_t, std::unique_ptr<InputInfo>> m_inputs;
    std::map<size_t, std::unique_ptr<OutputInfo>> m_outputs;
    bool m_built = false;
    // The inputs as they were before build(), which the dump describes afterwards.
    std::vector<std::shared_ptr<op::v0::Parameter>> m_original_parameters;
};

// What each recorded input and output will receive: tensor settings, model layout, steps.
std::ostream& operator<<(std::ostream& s, const PrePostProcessor& ppp);

}  // namespace qx::preprocess
