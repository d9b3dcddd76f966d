/*
 * Writes the model to the XML and binary paths given at construction, in the chosen version.
 */
#include "quorvix/pass/serialize.hpp"

#include "quorvix/base/except.hpp"
#include "quorvix/core/model.hpp"

namespace qx::pass {

Serialize::Serialize(std::filesystem::path xml_path, std::filesystem::path bin_path, Version version)
    : m_xml_path(std::move(xml_path)),
      m_bin_path(std::move(bin_path)),
      m_version(version) {}

bool Serialize::run_on_model(const std::shared_ptr<Model>& model) {
    QX_ASSERT(model, "Serialize: no model to write");
    serialize(model, m_xml_path, m_bin_path, m_version);
    // Writing leaves the graph unchanged, so the pass reports no change.
    return false;
}

}  // namespace qx::pass
