// The attention operations no opset holds: _PagedAttentionExtension, a node Python builds on
// its inputs, and _GroupQueryAttentionExtension, the extension that lets the IR reader build
// GroupQueryAttention.

#include "graph/ops/attention_extensions.hpp"

#include <pybind11/stl.h>

#include "quorvix/core/op_extension.hpp"
#include "quorvix/op/group_query_attention.hpp"
#include "quorvix/op/paged_attention.hpp"

// Binds the paged attention node, which Python builds directly from its inputs.
void regclass_graph_op_PagedAttentionExtension(py::module m) {
    using PagedAttention = qx::op::PagedAttentionExtension;
    py::class_<PagedAttention, std::shared_ptr<PagedAttention>, qx::Node> cls(m, "_PagedAttentionExtension");
    cls.doc() =
        "Experimental extention for PagedAttention operation. Use with care: no backward compatibility is "
        "guaranteed in future releases.";
    // The whole input list is passed at once, and the second argument is always true for nodes
    // made from Python.
    cls.def(py::init([](const qx::OutputVector& args) { return std::make_shared<PagedAttention>(args, true); }));
    // get_write_kv_cache is exposed as a plain method with no Python-side checks.
    cls.def("get_write_kv_cache", &PagedAttention::get_write_kv_cache);
}

// Binds the OpExtension specialisation over the internal GroupQueryAttention as an Extension, so
// Core.add_extension can take it.
void regclass_graph_op_GroupQueryAttentionExtension(py::module m) {
    using Extension = qx::OpExtension<qx::op::internal::GroupQueryAttention>;
    py::class_<Extension, std::shared_ptr<Extension>, qx::Extension> cls(m, "_GroupQueryAttentionExtension");
    cls.doc() =
        "Extension that registers GroupQueryAttention for IR deserialization. Pass an instance to "
        "core.add_extension() before reading an IR that contains this op.";
    // Only the default constructor is bound, so there is nothing to configure.
    cls.def(py::init<>());
}
