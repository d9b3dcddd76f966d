#pragma once

#include <string>

#include <pybind11/pybind11.h>

#include "quorvix/base/type_info.hpp"

namespace py = pybind11;

// A type-information record that owns its texts. The base record points into the members, so a
// wrapper is made only by std::make_shared and never copied or moved; hand it out as
// std::shared_ptr<qx::DiscreteTypeInfo>, which keeps the texts alive as long as the record.
class DiscreteTypeInfoWrapper : public qx::DiscreteTypeInfo {
public:
    DiscreteTypeInfoWrapper(std::string name, std::string version_id)
        : qx::DiscreteTypeInfo(),
          m_name(std::move(name)),
          m_version_id(std::move(version_id)) {
        this->name = m_name.c_str();
        this->version_id = m_version_id.c_str();
    }
    DiscreteTypeInfoWrapper(const DiscreteTypeInfoWrapper&) = delete;
    DiscreteTypeInfoWrapper& operator=(const DiscreteTypeInfoWrapper&) = delete;

private:
    std::string m_name;
    std::string m_version_id;
};

void regclass_graph_DiscreteTypeInfo(py::module m);
