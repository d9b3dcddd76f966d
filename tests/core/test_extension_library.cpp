/*
 * Checks the error messages of the extension library loader and how an extension wrapper unwraps.
 * One test triggers three loader failures in turn: a null library handle, a path that does not
 * exist, and a library without the create_extensions entry. The other test shows that
 * as_op_extension sets its out-parameter only when it is given a detail::SOExtension.
 */
#include <gmock/gmock.h>

#include <filesystem>

#include "quorvix/core/extension_library.hpp"
#include "quorvix/core/op_extension.hpp"

namespace qx {
namespace {

namespace fs = std::filesystem;

// A library without the "create_extensions" entry.
fs::path core_library() { return library::own_directory() / "libquorvix.so"; }

using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::ThrowsMessage;

TEST(ExtensionLibrary, LoaderTexts) {
    EXPECT_THAT([] { library::find_library_symbol(nullptr, "create_extensions"); },
                ThrowsMessage<std::runtime_error>("Cannot get 'create_extensions' content from unknown library!"));
    // The message names the path, then continues with the loader's own reason, and ends with the
    // working directory.
    EXPECT_THAT([] { library::open_shared_library("/no/such/lib.so"); },
                ThrowsMessage<std::runtime_error>(::testing::AllOf(
                    StartsWith("Cannot load library \"/no/such/lib.so\": "),
                    HasSubstr(" from cwd: " + fs::current_path().string()))));

    const auto core = library::open_shared_library(core_library());
    EXPECT_EQ(library::get_library_directory(), std::optional<std::string>(""));  // set back after the load
    EXPECT_THAT([&] { library::load_extension_library(core); },
                ThrowsMessage<std::runtime_error>(StartsWith("GetProcAddress cannot locate method 'create_extensions': ")));
}

TEST(ExtensionLibrary, WrappersUnwrapToTheirOperationExtension) {
    struct Plain : Extension {};
    const auto plain = std::make_shared<Plain>();
    std::shared_ptr<detail::SOExtension> wrapper;
    // A plain Extension is not an operation extension, so the result is null and the wrapper
    // out-parameter stays null.
    EXPECT_EQ(detail::as_op_extension(plain, &wrapper), nullptr);
    EXPECT_EQ(wrapper, nullptr);
    // Wrapping it still gives null, because the wrapped extension is plain, but the out-parameter
    // now points at the wrapper.
    EXPECT_EQ(detail::as_op_extension(std::make_shared<detail::SOExtension>(plain, nullptr), &wrapper), nullptr);
    EXPECT_NE(wrapper, nullptr);
    EXPECT_EQ(wrapper->extension(), plain);
}

}  // namespace
}  // namespace qx
