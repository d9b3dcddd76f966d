/*
 * Builds the util submodule under the given op module and registers in it the operation base
 * classes shared by families of operations. These are arithmetic and index reductions with their
 * axis and element-type accessors, and four element-wise bases that carry only a name-based text
 * form. The Variable and multi-sub-graph description classes are then added through their own
 * registration functions.
 */
#include "graph/ops/op_util.hpp"

#include <memory>

#include "core/common.hpp"
#include "graph/ops/util/multi_subgraph.hpp"
#include "graph/ops/util/variable.hpp"
#include "quorvix/base/axis_set.hpp"
#include "quorvix/op/util/arithmetic_reduction.hpp"
#include "quorvix/op/util/binary_elementwise_arithmetic.hpp"
#include "quorvix/op/util/binary_elementwise_comparison.hpp"
#include "quorvix/op/util/binary_elementwise_logical.hpp"
#include "quorvix/op/util/index_reduction.hpp"
#include "quorvix/op/util/unary_elementwise_arithmetic.hpp"

namespace {

namespace util = qx::op::util;

// A base class that Python cannot construct, showing only its name.
template <class Base>
py::class_<Base, std::shared_ptr<Base>> base_class(py::module& m, const char* name) {
    // No parent class is named, so in Python these bases do not derive from Node or from each
    // other.
    py::class_<Base, std::shared_ptr<Base>> cls(m, name);
    return cls;
}

void regclass_graph_op_util_ArithmeticReduction(py::module m) {
    auto cls = base_class<util::ArithmeticReduction>(m, "ArithmeticReduction");
    cls.def("get_reduction_axes", &util::ArithmeticReduction::get_reduction_axes);
    cls.def("set_reduction_axes", &util::ArithmeticReduction::set_reduction_axes);
    // The property and the two methods reach the same core getter and setter, so each form sees
    // changes made through the other.
    cls.def_property("reduction_axes", &util::ArithmeticReduction::get_reduction_axes,
                     &util::ArithmeticReduction::set_reduction_axes);
    cls.def("__repr__", &Common::class_name_repr);
}

// One registration serves every element-wise base: a class whose only method is a __repr__ from
// Common::class_name_repr.
template <class Base>
void regclass_graph_op_util_elementwise(py::module& m, const char* name) {
    base_class<Base>(m, name).def("__repr__", &Common::class_name_repr);
}

void regclass_graph_op_util_IndexReduction(py::module m) {
    auto cls = base_class<util::IndexReduction>(m, "IndexReduction");
    cls.def("get_reduction_axis", &util::IndexReduction::get_reduction_axis);
    cls.def("set_reduction_axis", &util::IndexReduction::set_reduction_axis);
    cls.def("get_index_element_type", &util::IndexReduction::get_index_element_type);
    cls.def("set_index_element_type", &util::IndexReduction::set_index_element_type);
    cls.def_property("reduction_axis", &util::IndexReduction::get_reduction_axis,
                     &util::IndexReduction::set_reduction_axis);
    // Same pattern as reduction_axis: the property and the methods share the core accessors.
    cls.def_property("index_element_type", &util::IndexReduction::get_index_element_type,
                     &util::IndexReduction::set_index_element_type);
    cls.def("__repr__", &Common::class_name_repr);
}

}  // namespace

void regmodule_graph_op_util(py::module m_op) {
    // The submodule is created once here, and every class below is registered into it rather than
    // into m_op.
    py::module m_util = m_op.def_submodule("util", "module quorvix.op.util");
    regclass_graph_op_util_ArithmeticReduction(m_util);
    regclass_graph_op_util_elementwise<util::BinaryElementwiseArithmetic>(m_util, "BinaryElementwiseArithmetic");
    regclass_graph_op_util_elementwise<util::BinaryElementwiseComparison>(m_util, "BinaryElementwiseComparison");
    regclass_graph_op_util_elementwise<util::BinaryElementwiseLogical>(m_util, "BinaryElementwiseLogical");
    regclass_graph_op_util_elementwise<util::UnaryElementwiseArithmetic>(m_util, "UnaryElementwiseArithmetic");
    regclass_graph_op_util_IndexReduction(m_util);
    regclass_graph_op_util_Variable(m_util);
    regclass_graph_op_util_MultiSubGraphOp(m_util);
}
