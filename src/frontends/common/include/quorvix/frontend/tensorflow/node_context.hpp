#pragma once
// qx::frontend::tensorflow::NodeContext: the context the TensorFlow front end hands to its
// conversion functions (tensorflow::ConversionExtension). It is a frontend::NodeContext, so a
// Python converter receives it as the core module's NodeContext; the front end derives it over
// its decoder. Like every context it lives only as long as the conversion of its node.

#include "quorvix/frontend/node_context.hpp"

namespace qx::frontend::tensorflow {

class NodeContext : public frontend::NodeContext {
public:
    using frontend::NodeContext::NodeContext;
    ~NodeContext() override;
};

}  // namespace qx::frontend::tensorflow
