#pragma once
// MakeStateful: turns (Parameter, Result) pairs into state. For each pair, a variable with the
// Parameter's element type and shape is added; a ReadValue of it takes the Parameter's place
// (friendly name and tensor names included) and an Assign of it takes the Result's (the Result's
// friendly name). The Parameter and the Result leave the model. The variable id is the
// Parameter's name, "_", the Result's name (names as in the pair form's description below).

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quorvix/pass/pass.hpp"

namespace qx::op::v0 {
class Parameter;
class Result;
}  // namespace qx::op::v0

namespace qx::pass {

class MakeStateful : public ModelPass {
public:
    QX_PASS_RTTI("MakeStateful", ModelPass)
    using ParamResPairs =
        std::vector<std::pair<std::shared_ptr<op::v0::Parameter>, std::shared_ptr<op::v0::Result>>>;

    // The pairs themselves.
    explicit MakeStateful(ParamResPairs pairs);
    // Names: a Parameter's tensor name (or friendly name) to a Result's tensor name (the name of
    // the value it returns, or its friendly name).
    explicit MakeStateful(std::map<std::string, std::string> names);

    // Every pair is checked before anything changes: a name no node of the model has, a
    // Parameter or Result not in the model, a node named twice, or a pair whose Result value
    // differs from the Parameter in element type or shape is a qx::Exception and the model is
    // left as it was.
    bool run_on_model(const std::shared_ptr<Model>& model) override;

private:
    ParamResPairs m_pairs;
    std::map<std::string, std::string> m_names;
};

}  // namespace qx::pass
