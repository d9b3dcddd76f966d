#pragma once
// Serialize: writes the model as IR files through qx::serialize (serialize.hpp), as it is when the
// pass runs. The model is never changed.

#include <filesystem>

#include "quorvix/core/serialize.hpp"
#include "quorvix/pass/pass.hpp"

namespace qx::pass {

class Serialize : public ModelPass {
public:
    QX_PASS_RTTI("Serialize", ModelPass)
    using Version = IRVersion;

    Serialize(std::filesystem::path xml_path, std::filesystem::path bin_path, Version version = Version::UNSPECIFIED);
    // Writes the files; qx::Exception when they cannot be written (nothing is left on disk then).
    bool run_on_model(const std::shared_ptr<Model>& model) override;

    const std::filesystem::path& xml_path() const { return m_xml_path; }
    const std::filesystem::path& bin_path() const { return m_bin_path; }
    Version version() const { return m_version; }

private:
    std::filesystem::path m_xml_path;
    std::filesystem::path m_bin_path;
    Version m_version;
};

}  // namespace qx::pass
