#pragma once
// The suite's checks of failing calls, written once. Messages carry a source unit and a line
// besides the text, so tests match a part of them.
//
//   qx::test::expect_error([&] { model.get_parameter_index(other); }, "not a parameter");

#include <gmock/gmock.h>

#include <functional>
#include <string>

#include "quorvix/base/except.hpp"

namespace qx::test {

// `f` throws a qx::Exception whose message contains `text`.
inline void expect_error(const std::function<void()>& f, const std::string& text) {
    EXPECT_THAT(f, ::testing::ThrowsMessage<qx::Exception>(::testing::HasSubstr(text)));
}

// The message of the qx::Exception that `f` throws, or "" when it throws none.
inline std::string error_message(const std::function<void()>& f) {
    try {
        f();
    } catch (const qx::Exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace qx::test
