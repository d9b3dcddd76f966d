// Replays the fuzz targets' seed corpus (tests/fuzz/corpus/<target>/): every input that was ever
// kept, crashes found by fuzzing included, runs on each test run without a fuzzer.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_entries.hpp"
#include "quorvix/runtime/core.hpp"

namespace {

using Entry = int (*)(const uint8_t*, size_t);

std::vector<std::filesystem::path> corpus_of(const std::string& target) {
    std::vector<std::filesystem::path> files;
    for (const auto& item : std::filesystem::directory_iterator(std::filesystem::path(QUORVIX_FUZZ_CORPUS) / target))
        if (item.is_regular_file())
            files.push_back(item.path());
    return files;
}

class FuzzCorpus : public ::testing::TestWithParam<std::pair<const char*, Entry>> {};

TEST_P(FuzzCorpus, EveryKeptInputRunsToTheEnd) {
    const auto [target, entry] = GetParam();
    const auto files = corpus_of(target);
    ASSERT_FALSE(files.empty()) << "no seed inputs for " << target;
    for (const auto& file : files) {
        SCOPED_TRACE(file.string());
        std::ifstream in(file, std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(entry(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
    }
}

// The blobs scripts/make_fuzz_corpus.py writes must still import: a blob of an older format is
// refused at its header, and fuzzing from it would never reach the reader behind the header.
TEST(FuzzCorpus, ExportedBlobSeedsStillImport) {
    qx::Core core;
    for (const auto& file : corpus_of("import_blob")) {
        if (file.extension() != ".blob")
            continue;
        SCOPED_TRACE(file.string() + ": rerun scripts/make_fuzz_corpus.py");
        std::ifstream in(file, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        qx::Tensor blob(qx::element::u8, qx::Shape{bytes.size()});
        std::copy(bytes.begin(), bytes.end(), static_cast<char*>(blob.data()));
        EXPECT_NO_THROW(core.import_model(blob, "CPU"));
    }
}

INSTANTIATE_TEST_SUITE_P(Targets,
                         FuzzCorpus,
                         ::testing::Values(std::make_pair("ir_reader", &qx::fuzz::read_ir),
                                           std::make_pair("import_blob", &qx::fuzz::import_blob),
                                           std::make_pair("onnx_reader", &qx::fuzz::read_onnx),
                                           std::make_pair("paddle_reader", &qx::fuzz::read_paddle)),
                         [](const auto& info) { return std::string(info.param.first); });

}  // namespace
