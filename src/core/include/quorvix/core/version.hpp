#pragma once
// The version record of the core library.

namespace qx {

struct Version {
    const char* buildNumber;  // the build identifier: version-build-commit-branch, or "custom_..."
    const char* description;
};

// The version of the loaded core library.
const Version get_quorvix_version() noexcept;

}  // namespace qx
