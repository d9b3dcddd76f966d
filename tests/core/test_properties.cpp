/*
 * Checks how property values held in Any are written as text and read back. check_words drives the
 * enum tables: it writes each value, reads each word, then expects failures for a value outside
 * the table and for an unknown or empty word. The later tests cover alias words, letter-case
 * rules, policy sets, stream counts, device identifiers, PCI records, property keys and name
 * lists. expect_error is given a callable and the text its failure message is expected to carry.
 */
#include <gtest/gtest.h>

#include <functional>
#include <type_traits>

#include "error_checks.hpp"
#include "quorvix/base/except.hpp"
#include "quorvix/runtime/properties.hpp"

using qx::Any;
namespace util = qx::util;

namespace {


using qx::test::expect_error;

// Written words read back to their values; other words and values fail with the enum's texts.
template <class E>
void check_words(const std::vector<std::pair<E, std::string>>& words,
                 const std::string& write_failure,
                 const std::string& read_failure) {
    // Labels any failure with the demangled enum type, because one test body runs this helper for
    // many enums.
    SCOPED_TRACE(util::demangle(typeid(E)));
    // Each pair is checked in both directions: writing the value must give the word, and reading
    // the word as E must give the value.
    for (const auto& [value, word] : words) {
        EXPECT_EQ(util::any_to_text(Any(value)), word);
        EXPECT_EQ(Any(word).read_any_as<E>(), value) << word;
    }
    // An empty write_failure skips the write check. CompilerType uses this, because it writes
    // values outside its table as numbers instead of failing.
    if (!write_failure.empty())
        expect_error([] { (void)util::any_to_text(Any(static_cast<E>(77))); }, write_failure);
    // The read message is the prefix, then the rejected word, then a newline, so "bogus" expects
    // read_failure + "bogus\n".
    expect_error([] { (void)Any("bogus").read_any_as<E>(); }, read_failure + "bogus\n");
    // Empty text is not read as a default value; it fails with the prefix followed only by the
    // newline.
    expect_error([] { (void)Any("").read_any_as<E>(); }, read_failure + "\n");
}

}  // namespace

// One check_words call per enum. The message texts differ per enum, so each pair of strings must
// match that enum's own messages exactly.
TEST(Properties, EnumWords) {
    using namespace qx;
    check_words<hint::ExecutionMode>(
        {{hint::ExecutionMode::PERFORMANCE, "PERFORMANCE"}, {hint::ExecutionMode::ACCURACY, "ACCURACY"}},
        "Unsupported execution mode hint", "Unsupported execution mode: ");
    check_words<hint::PerformanceMode>({{hint::PerformanceMode::LATENCY, "LATENCY"},
                                        {hint::PerformanceMode::THROUGHPUT, "THROUGHPUT"},
                                        {hint::PerformanceMode::CUMULATIVE_THROUGHPUT,
                                         "CUMULATIVE_THROUGHPUT"}},
                                       "Unsupported performance mode hint",
                                       "Unsupported performance mode: ");
    check_words<hint::Priority>({{hint::Priority::LOW, "LOW"},
                                 {hint::Priority::MEDIUM, "MEDIUM"},
                                 {hint::Priority::HIGH, "HIGH"}},
                                "Unsupported model priority value", "Unsupported model priority: ");
    check_words<hint::SchedulingCoreType>({{hint::SchedulingCoreType::ANY_CORE, "ANY_CORE"},
                                           {hint::SchedulingCoreType::PCORE_ONLY, "PCORE_ONLY"},
                                           {hint::SchedulingCoreType::ECORE_ONLY, "ECORE_ONLY"}},
                                          "Unsupported core type!", "Unsupported core type: ");
    check_words<hint::ModelDistributionPolicy>(
        {{hint::ModelDistributionPolicy::TENSOR_PARALLEL, "TENSOR_PARALLEL"},
         {hint::ModelDistributionPolicy::PIPELINE_PARALLEL, "PIPELINE_PARALLEL"}},
        "Unsupported model distribution policy!", "Unsupported model distribution policy: ");
    check_words<zorlan_auto::SchedulePolicy>(
        {{zorlan_auto::SchedulePolicy::ROUND_ROBIN, "ROUND_ROBIN"},
         {zorlan_auto::SchedulePolicy::DEVICE_PRIORITY, "DEVICE_PRIORITY"}},
        "Unsupported schedule policy value", "Unsupported schedule policy: ");
    check_words<zorlan_cpu::KvtPartitioner>({{zorlan_cpu::KvtPartitioner::NONE, "NONE"},
                                             {zorlan_cpu::KvtPartitioner::STATIC, "STATIC"},
                                             {zorlan_cpu::KvtPartitioner::AUTO, "AUTO"}},
                                            "Unsupported kvt partitioner!",
                                            "Unsupported kvt partitioner: ");
    // Passes "" as write_failure, so only failed reads are checked for compiler types.
    check_words<zorlan_npu::CompilerType>({{zorlan_npu::CompilerType::PLUGIN, "PLUGIN"},
                                           {zorlan_npu::CompilerType::DRIVER, "DRIVER"},
                                           {zorlan_npu::CompilerType::PREFER_PLUGIN, "PREFER_PLUGIN"}},
                                          "", "Unsupported value for the compiler type: ");
    // Log words are not the enumerator names: NO writes as "LOG_NONE" and ERR as "LOG_ERROR".
    check_words<log::Level>({{log::Level::NO, "LOG_NONE"},
                             {log::Level::ERR, "LOG_ERROR"},
                             {log::Level::WARNING, "LOG_WARNING"},
                             {log::Level::INFO, "LOG_INFO"},
                             {log::Level::DEBUG, "LOG_DEBUG"},
                             {log::Level::TRACE, "LOG_TRACE"}},
                            "Unsupported log level", "Unsupported log level: ");
    // Cache modes and device types are written in lower case, unlike the other enums.
    check_words<CacheMode>({{CacheMode::OPTIMIZE_SIZE, "optimize_size"},
                            {CacheMode::OPTIMIZE_SPEED, "optimize_speed"}},
                           "Unsupported cache mode", "Unsupported cache mode: ");
    check_words<WorkloadType>({{WorkloadType::DEFAULT, "DEFAULT"}, {WorkloadType::EFFICIENT, "EFFICIENT"}},
                              "Unsupported workload type", "Unsupported workload type: ");
    check_words<device::Type>({{device::Type::INTEGRATED, "integrated"}, {device::Type::DISCRETE, "discrete"}},
                              "Unsupported device type", "Unsupported device type: ");
    check_words<CompatibilityCheck>({{CompatibilityCheck::NOT_APPLICABLE, "NOT_APPLICABLE"},
                                     {CompatibilityCheck::SUPPORTED, "SUPPORTED"},
                                     {CompatibilityCheck::UNSUPPORTED, "UNSUPPORTED"}},
                                    "Unsupported compatibility check value",
                                    "Unsupported compatibility check: ");
    check_words<zorlan_gpu::ContextType>({{zorlan_gpu::ContextType::OCL, "OCL"},
                                          {zorlan_gpu::ContextType::VA_SHARED, "VA_SHARED"},
                                          {zorlan_gpu::ContextType::ZE, "ZE"}},
                                         "Unsupported context type", "Unsupported context type: ");
    // Builds the memory-type table from a list of words instead of writing each pair by hand.
    std::vector<std::pair<zorlan_gpu::SharedMemType, std::string>> memory_words;
    // The words must stay in enumerator order, because each word is paired with the value equal to
    // its index.
    for (const char* word : {"OCL_BUFFER", "OCL_IMAGE2D", "USM_USER_BUFFER", "USM_HOST_BUFFER",
                             "USM_DEVICE_BUFFER", "VA_SURFACE", "DX_BUFFER", "BUFFER_FROM_HANDLE",
                             "CPU_VA", "MMAPED_FILE"})
        memory_words.emplace_back(static_cast<zorlan_gpu::SharedMemType>(memory_words.size()), word);
    // E is deduced from memory_words here.
    check_words(memory_words, "Unsupported memory type", "Unsupported memory type: ");
}

TEST(Properties, EnumWordsSpecialCases) {
    using namespace qx;
    // Second names read to the same value and are written by the first name.
    EXPECT_EQ(Any("DEFAULT").read_any_as<hint::Priority>(), hint::Priority::MEDIUM);
    // Priority::DEFAULT has the same value as MEDIUM, so it is written with the first name,
    // "MEDIUM".
    EXPECT_EQ(util::any_to_text(hint::Priority::DEFAULT), "MEDIUM");
    // For schedule policies the alias "DEFAULT" reads as DEVICE_PRIORITY.
    EXPECT_EQ(Any("DEFAULT").read_any_as<zorlan_auto::SchedulePolicy>(),
              zorlan_auto::SchedulePolicy::DEVICE_PRIORITY);
    // Cache modes accept all upper case as well as lower case, but mixed case such as
    // "Optimize_Size" fails.
    EXPECT_EQ(Any("OPTIMIZE_SIZE").read_any_as<CacheMode>(), CacheMode::OPTIMIZE_SIZE);
    expect_error([] { (void)Any("Optimize_Size").read_any_as<CacheMode>(); },
                 "Unsupported cache mode: Optimize_Size");
    // Workload types ignore letter case.
    EXPECT_EQ(Any("Efficient").read_any_as<WorkloadType>(), WorkloadType::EFFICIENT);
    // The message shows "fast" in lower case, because the word is lowered before it is matched.
    expect_error([] { (void)Any("Fast").read_any_as<WorkloadType>(); },
                 "Unsupported workload type: fast");
    // Compiler types outside the table are written as numbers.
    EXPECT_EQ(util::any_to_text(static_cast<zorlan_npu::CompilerType>(7)), "7");
    // Reading an Any that holds an enum as a string gives the enum's word.
    EXPECT_EQ(Any(hint::Priority::HIGH).read_any_as<std::string>(), "HIGH");
}

// A set of policies is written as space-separated words. Reading the text drops duplicate words,
// and empty text gives an empty set, whereas an empty word fails for a single enum.
TEST(Properties, DistributionPolicySets) {
    using Policy = qx::hint::ModelDistributionPolicy;
    using Policies = std::set<Policy>;
    const Policies both{Policy::PIPELINE_PARALLEL, Policy::TENSOR_PARALLEL};
    // The order follows the set, which sorts by enum value: TENSOR_PARALLEL comes first even
    // though it was listed second.
    EXPECT_EQ(util::any_to_text(both), "TENSOR_PARALLEL PIPELINE_PARALLEL");
    EXPECT_EQ(Any("PIPELINE_PARALLEL TENSOR_PARALLEL PIPELINE_PARALLEL").read_any_as<Policies>(), both);
    EXPECT_EQ(Any("").read_any_as<Policies>(), Policies{});
    // A value outside the table fails with the same message as writing a single policy.
    expect_error([] { (void)util::any_to_text(Policies{static_cast<Policy>(5)}); },
                 "Unsupported model distribution policy!");
}

TEST(Properties, StreamCount) {
    using qx::streams::Num;
    // A default Num is -1, the same number that is written as "AUTO"; NUMA is -2.
    EXPECT_EQ(Num().to_integer(), -1);
    EXPECT_EQ(qx::streams::NUMA.to_integer(), -2);

    const Any held(Num(8));
    EXPECT_TRUE(qx::any_holds<Num>(held));
    // An Any holding a Num also counts as holding an int, so as<int> and the int read both give 8.
    EXPECT_TRUE(qx::any_holds<int>(held));
    EXPECT_EQ(held.as<int>(), 8);
    EXPECT_EQ(held.read_any_as<int>(), 8);
    EXPECT_EQ(held.read_any_as<std::string>(), "8");
    EXPECT_EQ(util::any_to_text(qx::streams::AUTO), "AUTO");
    EXPECT_EQ(util::any_to_text(qx::streams::NUMA), "NUMA");
    // Despite that, the two Any values differ because their held types differ.
    EXPECT_NE(Any(Num(8)), Any(8));  // equal numbers, different types

    struct Case {
        const char* text;
        int32_t number;
    };
    // Reading trims spaces, maps AUTO and NUMA to -1 and -2, takes the leading digits of "4x" as
    // 4, and accepts negative numbers.
    for (const Case& c : {Case{" 8 ", 8}, Case{"NUMA", -2}, Case{"AUTO", -1}, Case{"4x", 4},
                          Case{"-3", -3}})
        EXPECT_EQ(Any(c.text).read_any_as<Num>(), Num(c.number)) << c.text;
    // The words are case-sensitive, so "auto" falls through to number parsing and fails.
    expect_error([] { (void)Any("auto").read_any_as<Num>(); },
                 "Could not read number of streams from str: auto; invalid stoi argument");
    // A number beyond the int range fails with an out-of-range message rather than wrapping.
    expect_error([] { (void)Any("99999999999").read_any_as<Num>(); },
                 "Could not read number of streams from str: 99999999999; stoi argument out of range");
}

TEST(Properties, DeviceRecords) {
    using namespace qx::device;
    const LUID luid{{0x01, 0xab, 0, 0, 0, 0, 0, 0x10}};
    // Each of the 8 bytes is written as two lower-case hex digits with leading zeros kept, so 0x01
    // gives "01" and 0x10 gives "10".
    EXPECT_EQ(util::any_to_text(luid), "01ab000000000010");
    const auto luid_back = Any("01ab000000000010").read_any_as<LUID>();
    EXPECT_TRUE(std::equal(std::begin(luid.luid), std::end(luid.luid), luid_back.luid));

    UUID uuid;
    for (size_t i = 0; i < UUID::MAX_UUID_SIZE; ++i)
        uuid.uuid[i] = static_cast<uint8_t>(i * 17);
    const std::string uuid_text = "00112233445566778899aabbccddeeff";
    std::ostringstream upper_hex;
    upper_hex << std::hex << std::uppercase;
    // The stream is set to upper-case hex, yet the output is lower case, so the writer must set
    // its own format.
    Any(uuid).impl()->write_to(upper_hex);
    EXPECT_EQ(upper_hex.str(), uuid_text);  // the stream's own settings do not apply
    const auto uuid_back = Any(uuid_text).read_any_as<UUID>();
    EXPECT_TRUE(std::equal(std::begin(uuid.uuid), std::end(uuid.uuid), uuid_back.uuid));
    // Text that is too short fails, as does text that is not hex.
    expect_error([] { (void)Any("01ab").read_any_as<LUID>(); }, "Could not deserialize LUID. Invalid format!");
    expect_error([] { (void)Any("zz").read_any_as<UUID>(); }, "Could not deserialize UUID. Invalid format!");

    // In the PCI text the device field is written in hex with a 0x prefix (31 gives 0x1f); the
    // other fields are decimal.
    const PCIInfo pci{0, 3, 31, 0};
    const std::string pci_text = "{domain: 0 bus: 3 device: 0x1f function: 0}";
    EXPECT_EQ(util::any_to_text(pci), pci_text);
    std::istringstream in(pci_text + " 10");
    PCIInfo read;
    in >> read;
    EXPECT_EQ(std::make_tuple(read.domain, read.bus, read.device, read.function),
              std::make_tuple(0u, 3u, 31u, 0u));
    int after = 0;
    // The reader leaves the closing brace unread. After skipping it, " 10" reads as decimal 10,
    // which shows the reader does not leave the stream in hex after reading the device.
    in.ignore(1) >> after;  // the closing brace is left; the stream stays decimal
    EXPECT_EQ(after, 10);
    expect_error([] { (void)Any("{domain: x}").read_any_as<PCIInfo>(); },
                 "Could not deserialize PCIInfo. Invalid format!");

    // Identifiers and callbacks are reported, never compared.
    for (const auto& [a, b] : {std::pair<Any, Any>{uuid, uuid}, {luid, luid}, {pci, pci},
                               {qx::EncryptionCallbacks{}, qx::EncryptionCallbacks{}}})
        expect_error([&] { (void)(a == b); }, "Could not compare types without equality operator");
    // Comparing against a value of another type gives false instead of the comparison error.
    EXPECT_FALSE(Any(pci) == Any(0));
    // Encryption callbacks are written as empty text.
    EXPECT_EQ(util::any_to_text(qx::EncryptionCallbacks{}), "");
}

TEST(Properties, Keys) {
    EXPECT_STREQ(qx::enable_profiling.name(), "PERF_COUNT");
    // Calling a property object gives a key/value pair whose key is the property's name.
    const auto [key, value] = qx::enable_profiling(true);
    EXPECT_EQ(key, "PERF_COUNT");
    EXPECT_EQ(value, Any(true));

    // Setters hold exactly the property's value type.
    EXPECT_TRUE(qx::any_holds<uint32_t>(qx::auto_batch_timeout(5).second));
    EXPECT_TRUE(qx::any_holds<int32_t>(qx::inference_num_threads(-1).second));
    EXPECT_TRUE(qx::any_holds<int64_t>(qx::zorlan_gpu::hint::available_device_mem(1).second));
    // streams::num and num_streams store the same value.
    EXPECT_EQ(qx::streams::num(4).second, qx::num_streams(qx::streams::Num(4)).second);
    EXPECT_EQ(qx::hint::performance_mode(qx::hint::PerformanceMode::THROUGHPUT).second.read_any_as<std::string>(),
              "THROUGHPUT");
    // The DEFAULT throttle level is stored as Priority::MEDIUM.
    EXPECT_EQ(qx::zorlan_gpu::hint::queue_throttle(qx::zorlan_gpu::hint::ThrottleLevel::DEFAULT).second,
              Any(qx::hint::Priority::MEDIUM));

    const auto priorities = qx::device::priorities({"GPU", "CPU"});
    EXPECT_EQ(priorities.first, "MULTI_DEVICE_PRIORITIES");
    // Device names are joined with a comma after every name, including the last.
    EXPECT_EQ(priorities.second, Any("GPU,CPU,"));

    // Read-only properties cannot make a value.
    static_assert(!std::is_invocable_v<decltype(qx::available_devices), std::vector<std::string>>);
    static_assert(std::is_invocable_v<decltype(qx::cache_encryption_callbacks), qx::EncryptionCallbacks>);
    EXPECT_EQ(qx::supported_properties.property_name().mutability(), qx::PropertyMutability::RO);
    EXPECT_STREQ(qx::zorlan_npu::disable_idle_memory_pruning.name(), "NPU_DISABLE_IDLE_MEMORY_PRUNING");
    EXPECT_STREQ(qx::zorlan_npu::device_total_mem_size.name(), "NPU_DEVICE_TOTAL_MEM_SIZE");
    EXPECT_STREQ(qx::model_name.name(), "NETWORK_NAME");
}

TEST(Properties, PropertyNameLists) {
    using Names = std::vector<qx::PropertyName>;
    const Names names{{"PERF_COUNT", qx::PropertyMutability::RW}, {"AVAILABLE_DEVICES", qx::PropertyMutability::RO}};
    EXPECT_EQ(util::any_to_text(names), "PERF_COUNT AVAILABLE_DEVICES");
    const auto read = Any("PERF_COUNT AVAILABLE_DEVICES").read_any_as<Names>();
    EXPECT_EQ(read, names);
    // Equality of PropertyName must ignore mutability: read equals names even though read[1] is RW
    // while names[1] is RO, because the text carries names only.
    EXPECT_EQ(read[1].mutability(), qx::PropertyMutability::RW);  // text carries names only
}
