// The shared-library loader: the lifetime rule, the loader's own failure reports and the
// path rules.
#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "quorvix/base/library.hpp"

namespace qx {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

bool mapped(const fs::path& library) {
    std::ifstream maps("/proc/self/maps");
    std::ostringstream text;
    text << maps.rdbuf();
    return text.str().find(fs::canonical(library).string()) != std::string::npos;
}

#ifdef QUORVIX_TEST_EXTENSION
// The fixture extension library, which nothing else in this process loads (ctest runs each
// test in a process of its own).
TEST(SharedLibrary, UnloadsWithTheLastHandleUnlessPinned) {
    const fs::path path = QUORVIX_TEST_EXTENSION;
    ASSERT_FALSE(mapped(path));
    SharedLibrary::Error error;
    SharedLibrary first = SharedLibrary::load(path, error);
    ASSERT_TRUE(first) << error.reason;
    EXPECT_NE(first.find("create_extensions", error), nullptr);
    SharedLibrary copy = first;
    first = nullptr;
    EXPECT_TRUE(mapped(path));
    copy = nullptr;
    EXPECT_FALSE(mapped(path));

    SharedLibrary::load(path, error).pin();
    EXPECT_TRUE(mapped(path));  // pinned: loaded for the rest of the process
}
#endif

TEST(SharedLibrary, FailuresCarryTheLoadersReason) {
    SharedLibrary::Error error;
    EXPECT_FALSE(SharedLibrary::load("/no/such/lib.so", error));
    EXPECT_THAT(error.reason, HasSubstr("/no/such/lib.so"));

    const SharedLibrary core = SharedLibrary::load(library::own_directory() / "libquorvix.so", error);
    ASSERT_TRUE(core) << error.reason;
    EXPECT_EQ(core.find("no_such_entry", error), nullptr);
    EXPECT_THAT(error.reason, HasSubstr("no_such_entry"));
}

TEST(SharedLibrary, ExtensionPathsResolveOnlyToExistingFiles) {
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

}  // namespace
}  // namespace qx
