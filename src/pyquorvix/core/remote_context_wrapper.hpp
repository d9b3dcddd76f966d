#pragma once
// A remote context as Python sees it: one core context handle, made by Core (create_context,
// get_default_context) and handed back to the core wherever a context is an argument.

#include <utility>

#include "quorvix/runtime/remote_context.hpp"

class RemoteContextWrapper {
public:
    RemoteContextWrapper() = default;
    explicit RemoteContextWrapper(qx::RemoteContext&& context) : context(std::move(context)) {}

    qx::RemoteContext context;
};
