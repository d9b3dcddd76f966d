#pragma once
// The implementation behind a runtime handle, refused when the handle is empty.

#include <memory>

#include "quorvix/base/except.hpp"

namespace qx::detail {

template <class T>
T& handle_impl(const std::shared_ptr<T>& impl, const char* handle) {
    QX_ASSERT(impl, handle, " was not initialized");
    return *impl;
}

}  // namespace qx::detail
