/*
 * Converts each named Python attribute value into a held value under the same name.
 */
#include "utils/extension_classes.hpp"

namespace Common::utils {

std::map<std::string, qx::Any> any_map_from_py(const AttrValuesMap& values) {
    std::map<std::string, qx::Any> converted;
    for (const auto& [name, value] : values)
        converted[name] = any_from_py_object(value);
    return converted;
}

}  // namespace Common::utils
