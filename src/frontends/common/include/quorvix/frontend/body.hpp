#pragma once
// Sub-graphs of framework control flow (the branches of a conditional, the body of a loop)
// converted into the bodies of the core's If, Loop and TensorIterator.
//
// A body model's parameters are first those made for the body's own inputs, then one per value
// of the enclosing graph that the body reads; Body::outer lists those outer values in the same
// order, and set_outer_inputs feeds them to the operation as extra (invariant) inputs. A front
// end converts the body's nodes with its own walk and asks a BodyScope for the body-side stand-in
// of every outer value the walk meets. Constants are copied into the body instead, so the core
// sees their values there. Nested bodies chain: the enclosing body's stand-in is itself an outer
// value of the enclosing scope.
//
// BodyDepth counts the bodies being converted inside one another. A description without an end
// (a branch that holds its own If, an iterator that is its own body) would otherwise recurse
// until the stack runs out; real models nest a few levels, far below the limit.

#include <map>
#include <memory>
#include <string>

#include "quorvix/core/model.hpp"
#include "quorvix/op/if.hpp"
#include "quorvix/op/parameter.hpp"
#include "quorvix/op/util/sub_graph_base.hpp"

namespace qx::frontend {

struct Body {
    std::shared_ptr<Model> model;
    OutputVector outer;  // the values feeding the parameters after those of the body's own inputs
};

class BodyScope {
public:
    // The body's stand-in for `value` of the enclosing graph: a copy of a constant, else a
    // parameter (named `name` where given) that the value will feed; one per value.
    Output<Node> outer_value(const Output<Node>& value, const std::string& name = {});

    // The body model: `parameters` for the body's own inputs, then those of the outer values.
    Body make_body(ParameterVector parameters, const ResultVector& results, const std::string& name = {}) const;

private:
    std::map<Output<Node>, Output<Node>> m_stand_ins;
    ParameterVector m_parameters;
    OutputVector m_values;
};

// One more level of nesting on `depth` for as long as the object lives; a GeneralFailure naming
// `body` when that passes max_body_depth.
class BodyDepth {
public:
    static constexpr size_t max_body_depth = 64;

    BodyDepth(size_t& depth, const std::string& body);
    ~BodyDepth() { --m_depth; }
    BodyDepth(const BodyDepth&) = delete;
    BodyDepth& operator=(const BodyDepth&) = delete;

private:
    size_t& m_depth;
};

// Feeds the outer values of `body` to `node`: its parameters from the `own_inputs`-th on.
void set_outer_inputs(op::util::SubGraphOp& node, const Body& body, size_t own_inputs);
// The same for the two branches of an If, whose bodies have no inputs of their own.
void set_outer_inputs(op::v8::If& node, const Body& then_body, const Body& else_body);

}  // namespace qx::frontend
