#pragma once
// Helpers of the operation tests of matrix products, convolutions, pooling, interpolation and
// colour conversion (and the other operation families): tensors from values, evaluation of one
// node, the IR round trip, failure texts.

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/base/element_convert.hpp"
#include "quorvix/base/except.hpp"
#include "quorvix/core/ir_reader.hpp"
#include "quorvix/core/model.hpp"
#include "quorvix/core/serialize.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/parameter.hpp"
#include "quorvix/base/tensor.hpp"

namespace qx::test {

inline std::shared_ptr<op::v0::Parameter> param(const element::Type& type, const PartialShape& shape) {
    return std::make_shared<op::v0::Parameter>(type, shape);
}

// A tensor of `type` holding `values` converted from doubles.
inline Tensor tensor(const element::Type& type, const Shape& shape, const std::vector<double>& values) {
    Tensor t(type, shape);
    element::convert_elements(values.data(), element::f64, t.data(), type, values.size());
    return t;
}

inline std::vector<double> values(const Tensor& t) {
    return element::cast_elements<double>(t.data(), t.get_element_type(), t.get_size());
}

// The model written to IR files in memory and read back.
inline std::shared_ptr<Model> round_trip(const Model& model) {
    std::ostringstream xml, bin;
    serialize(model, xml, bin);
    const std::string bytes = bin.str();
    Tensor weights(element::u8, Shape{bytes.size()});
    std::copy(bytes.begin(), bytes.end(), static_cast<char*>(weights.data()));
    return read_ir(xml.str(), weights);
}

// The node's outputs evaluated from `inputs` (the outputs start as empty handles).
inline TensorVector run(const Node& node, const TensorVector& inputs) {
    TensorVector outputs(node.get_output_size());
    if (!node.evaluate(outputs, inputs))
        throw std::runtime_error("evaluate returned false");
    return outputs;
}

// Attribute names in visiting order; texts, flags and integers with their values ("axis=2").
struct AttributeNames : AttributeVisitor {
    using AttributeVisitor::on_adapter;
    std::vector<std::string> names;
    void on_adapter(const std::string& name, ValueAccessor<void>&) override { names.push_back(name); }
    void on_adapter(const std::string& name, ValueAccessor<std::string>& a) override {
        names.push_back(name + "=" + a.get());
    }
    void on_adapter(const std::string& name, ValueAccessor<bool>& a) override {
        names.push_back(name + "=" + (a.get() ? "true" : "false"));
    }
    void on_adapter(const std::string& name, ValueAccessor<int64_t>& a) override {
        names.push_back(name + "=" + std::to_string(a.get()));
    }
};

// Every attribute with its value, for comparing two operations.
struct AttributeValues : AttributeNames {
    using AttributeNames::on_adapter;
    template <class V>
    void add(const std::string& name, const std::vector<V>& values) {
        std::string text = name + "=[";
        for (const auto& v : values)
            text += std::to_string(v) + ",";
        names.push_back(text + "]");
    }
    void on_adapter(const std::string& name, ValueAccessor<std::vector<int64_t>>& a) override { add(name, a.get()); }
    void on_adapter(const std::string& name, ValueAccessor<std::vector<uint64_t>>& a) override { add(name, a.get()); }
    void on_adapter(const std::string& name, ValueAccessor<double>& a) override {
        names.push_back(name + "=" + std::to_string(a.get()));
    }
    void on_adapter(const std::string& name, ValueAccessor<int32_t>& a) override {
        names.push_back(name + "=" + std::to_string(a.get()));
    }
    void on_adapter(const std::string& name, ValueAccessor<uint64_t>& a) override {
        names.push_back(name + "=" + std::to_string(a.get()));
    }
};

inline std::vector<std::string> attribute_names(Node& node) {
    AttributeNames visitor;
    node.visit_attributes(visitor);
    return visitor.names;
}

inline std::vector<std::string> attribute_values(Node& node) {
    AttributeValues visitor;
    node.visit_attributes(visitor);
    return visitor.names;
}


}  // namespace qx::test
