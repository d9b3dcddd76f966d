#include <gtest/gtest.h>

#include <dlfcn.h>

#include <filesystem>
#include <fstream>

#include "quorvix/core/extension_library.hpp"
#include "quorvix/core/op_extension.hpp"
#include "quorvix/core/version.hpp"

namespace qx {
namespace {

namespace fs = std::filesystem;

std::string core_library() {
    Dl_info info{};
    dladdr(reinterpret_cast<void*>(&get_quorvix_version), &info);
    return info.dli_fname;
}

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no error";
}

TEST(ExtensionLibrary, ResolvesOnlyExistingFiles) {
    const fs::path dir = fs::temp_directory_path() / "quorvix_resolve_test";
    fs::create_directories(dir / "sub");
    std::ofstream(dir / "lib.so") << "x";
    const fs::path cwd = fs::current_path();
    fs::current_path(dir / "sub");
    EXPECT_EQ(library::resolve_library_path("../lib.so"), fs::weakly_canonical(dir / "lib.so"));
    EXPECT_EQ(library::resolve_library_path("missing.so"), fs::path("missing.so"));
    EXPECT_EQ(library::resolve_library_path(".."), fs::path(".."));  // a directory stays as given
    fs::current_path(cwd);
    fs::remove_all(dir);
}

TEST(ExtensionLibrary, LoaderTexts) {
    EXPECT_EQ(error_of([] { library::find_library_symbol(nullptr, "create_extensions"); }),
              "Cannot get 'create_extensions' content from unknown library!");
    const auto missing = error_of([] { library::open_shared_library("/no/such/lib.so"); });
    EXPECT_EQ(missing.rfind("Cannot load library \"/no/such/lib.so\": ", 0), 0u) << missing;
    EXPECT_NE(missing.find(" from cwd: " + fs::current_path().string()), std::string::npos) << missing;

    const auto core = library::open_shared_library(core_library());
    EXPECT_EQ(library::get_library_directory(), std::optional<std::string>(""));  // set back after the load
    const auto no_entry = error_of([&] { library::load_extension_library(core); });
    EXPECT_EQ(no_entry.rfind("GetProcAddress cannot locate method 'create_extensions': ", 0), 0u) << no_entry;
}

TEST(ExtensionLibrary, WrappersUnwrapToTheirOperationExtension) {
    struct Plain : Extension {};
    const auto plain = std::make_shared<Plain>();
    std::shared_ptr<detail::SOExtension> wrapper;
    EXPECT_EQ(detail::as_op_extension(plain, &wrapper), nullptr);
    EXPECT_EQ(wrapper, nullptr);
    EXPECT_EQ(detail::as_op_extension(std::make_shared<detail::SOExtension>(plain, nullptr), &wrapper), nullptr);
    EXPECT_NE(wrapper, nullptr);
    EXPECT_EQ(wrapper->extension(), plain);
}

}  // namespace
}  // namespace qx
