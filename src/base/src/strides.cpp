/*
 * Strides print as values separated by comma and space. to_string gives the bare list, and the
 * stream operator wraps it in "Strides{...}".
 */
#include "quorvix/base/strides.hpp"

#include <sstream>

namespace qx {

std::string Strides::to_string() const {
    std::ostringstream ss;
    const char* separator = "";
    for (const auto stride : *this) {
        ss << separator << stride;
        separator = ", ";
    }
    return ss.str();
}

std::ostream& operator<<(std::ostream& s, const Strides& strides) {
    return s << "Strides{" << strides.to_string() << "}";
}

}  // namespace qx
