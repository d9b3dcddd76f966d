#include "quorvix/core/version.hpp"

namespace qx {
namespace build_info {
extern const char* const build_id;  // generated at configure time
}

const Version get_quorvix_version() noexcept {
    return {build_info::build_id, "Quorvix Runtime"};
}

}  // namespace qx
