#pragma once
// Pure checks made when the module loads; kept free of Python so they can be tested alone.

#include <string_view>

namespace Common {

// The interpreter runs the version the module was compiled for ("3.11"): its version text
// starts with that text and the next character is not a digit ("3.11.7" and "3.11+" pass,
// "3.110" and "3.1" do not).
constexpr bool interpreter_version_compatible(std::string_view compiled_for,
                                              std::string_view interpreter_version) {
    if (interpreter_version.substr(0, compiled_for.size()) != compiled_for)
        return false;
    if (interpreter_version.size() == compiled_for.size())
        return true;
    const char next = interpreter_version[compiled_for.size()];
    return next < '0' || next > '9';
}

// Development builds mark their build identifier as empty or "custom_...".
constexpr bool build_id_exempt(std::string_view build_id) {
    return build_id.empty() || build_id.substr(0, 7) == "custom_";
}

// The binding and the core library come from one build, or either is a development build.
constexpr bool versions_compatible(std::string_view binding_build_id,
                                   std::string_view core_build_id) {
    return build_id_exempt(binding_build_id) || build_id_exempt(core_build_id) ||
           binding_build_id == core_build_id;
}

}  // namespace Common
