#pragma once
// qx::frontend::FrontEndManager: finds a front end by framework name or by asking each front end
// in a fixed order whether it supports a model. The built-in front ends are shared libraries
// beside libquorvix ("onnx" -> libquorvix_onnx_frontend.so); register_front_end adds one from any
// library. A front-end library exports, with C linkage:
//     qx::frontend::FrontEndVersion get_api_version();     // must equal QX_FRONTEND_API_VERSION
//     qx::frontend::FrontEndPluginInfo* get_front_end_data(); // a new object; the caller owns it
// Libraries stay loaded for the rest of the process.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quorvix/frontend/frontend.hpp"

#define QX_FRONTEND_API_VERSION 1

namespace qx::frontend {

using FrontEndVersion = uint64_t;
using FrontEndFactory = std::function<FrontEnd::Ptr()>;

struct FrontEndPluginInfo {
    std::string m_name;
    FrontEndFactory m_creator;
};

class FrontEndManager {
public:
    FrontEndManager();
    FrontEndManager(FrontEndManager&&) noexcept;
    FrontEndManager& operator=(FrontEndManager&&) noexcept;
    ~FrontEndManager();

    // GeneralFailure when no front end of that name is known.
    FrontEnd::Ptr load_by_framework(const std::string& framework);

    // The first front end that supports the model, or nullptr.
    template <typename... Types>
    FrontEnd::Ptr load_by_model(const Types&... vars) {
        return load_by_model_impl({Any(vars)...});
    }
    FrontEnd::Ptr load_by_model(const std::vector<Any>& variants);

    std::vector<std::string> get_available_front_ends();

    void register_front_end(const std::string& name, FrontEndFactory creator);
    // `library_path` is a path or a library name ("my_frontend" -> libmy_frontend.so).
    void register_front_end(const std::string& name, const std::string& library_path);

private:
    FrontEnd::Ptr load_by_model_impl(const std::vector<Any>& variants);
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace qx::frontend

#define QX_FRONTEND_C_API extern "C" __attribute__((visibility("default")))
// A class of a front-end library that its users derive from or cast to (a decoder interface):
// its type information leaves the library, so one copy serves every module that loads it.
#define QX_FRONTEND_API __attribute__((visibility("default")))
