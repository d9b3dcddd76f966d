/*
 * Reads and writes property values as text. Most enums use a word table per type: write_word
 * prints a value's text and throws if the value is absent, and read_word maps one
 * whitespace-separated word back, throwing with the word in the message. Some tables add words
 * that reading accepts but writing never produces, such as DEFAULT or other letter cases. Stream
 * counts, device ids and PCI data have formats of their own, and the closing instantiations
 * compile Any's holder for these types in this file.
 */
#include "quorvix/runtime/properties.hpp"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <initializer_list>
#include <iomanip>
#include <istream>
#include <ostream>
#include <sstream>

#include "quorvix/base/except.hpp"

namespace qx {

namespace {

// A table entry pairs an enum value, held as int32, with its text. Several entries may share one
// value.
struct Word {
    int32_t value;
    const char* text;
};
using Words = std::initializer_list<Word>;

template <class E>
void write_word(std::ostream& os, E value, Words words, const char* failure) {
    // The first match wins, so a value listed twice is always written with its earlier text.
    for (const Word& w : words) {
        if (w.value == static_cast<int32_t>(value)) {
            os << w.text;
            return;
        }
    }
    QX_THROW(failure);
}

// Reads one word and looks it up; `failure` is followed by the word in the message.
template <class E>
void read_word(std::istream& is, E& value, Words words, const char* failure) {
    std::string word;
    is >> word;
    // The lookup is exact, letter case included.
    for (const Word& w : words) {
        if (word == w.text) {
            value = static_cast<E>(w.value);
            return;
        }
    }
    QX_THROW(failure, word);
}

}  // namespace

// --- enums of the top namespace ------------------------------------------------------------

std::ostream& operator<<(std::ostream& os, const WorkloadType& value) {
    // Writing uses upper case, while reading uses the lower-case table below.
    write_word(os, value, {{0, "DEFAULT"}, {1, "EFFICIENT"}}, "Unsupported workload type");
    return os;
}

// Any letter case: the word is lowered before the lookup and in the message.
std::istream& operator>>(std::istream& is, WorkloadType& value) {
    // For example, "Efficient" is lowered to "efficient" and reads as 1, while "Fast" throws with
    // "fast".
    std::string word;
    is >> word;
    for (char& c : word)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::istringstream lowered(word);
    read_word(lowered, value, {{0, "default"}, {1, "efficient"}}, "Unsupported workload type: ");
    return is;
}

std::ostream& operator<<(std::ostream& os, const CacheMode& value) {
    write_word(os, value, {{0, "optimize_size"}, {1, "optimize_speed"}}, "Unsupported cache mode");
    return os;
}

std::istream& operator>>(std::istream& is, CacheMode& value) {
    // Both letter cases are read, but only the lower-case form is ever written.
    read_word(is, value,
              {{0, "OPTIMIZE_SIZE"}, {0, "optimize_size"}, {1, "OPTIMIZE_SPEED"}, {1, "optimize_speed"}},
              "Unsupported cache mode: ");
    return is;
}

// One table serves both directions, so writing and reading are exact inverses here.
static const Words compatibility_words = {{0, "NOT_APPLICABLE"}, {1, "SUPPORTED"}, {2, "UNSUPPORTED"}};

std::ostream& operator<<(std::ostream& os, const CompatibilityCheck& value) {
    write_word(os, value, compatibility_words, "Unsupported compatibility check value");
    return os;
}

std::istream& operator>>(std::istream& is, CompatibilityCheck& value) {
    read_word(is, value, compatibility_words, "Unsupported compatibility check: ");
    return is;
}

// --- hints ---------------------------------------------------------------------------------

namespace hint {

std::ostream& operator<<(std::ostream& os, const Priority& value) {
    write_word(os, value, {{0, "LOW"}, {1, "MEDIUM"}, {2, "HIGH"}}, "Unsupported model priority value");
    return os;
}

std::istream& operator>>(std::istream& is, Priority& value) {
    // DEFAULT reads as 1, which is written back as MEDIUM.
    read_word(is, value, {{0, "LOW"}, {1, "MEDIUM"}, {2, "HIGH"}, {1, "DEFAULT"}},
              "Unsupported model priority: ");
    return is;
}

// The table has no entry for 0, so writing a mode of 0 throws and no word reads as 0.
static const Words performance_words = {{1, "LATENCY"}, {2, "THROUGHPUT"}, {3, "CUMULATIVE_THROUGHPUT"}};

std::ostream& operator<<(std::ostream& os, const PerformanceMode& value) {
    write_word(os, value, performance_words, "Unsupported performance mode hint");
    return os;
}

std::istream& operator>>(std::istream& is, PerformanceMode& value) {
    read_word(is, value, performance_words, "Unsupported performance mode: ");
    return is;
}

static const Words core_type_words = {{0, "ANY_CORE"}, {1, "PCORE_ONLY"}, {2, "ECORE_ONLY"}};

std::ostream& operator<<(std::ostream& os, const SchedulingCoreType& value) {
    write_word(os, value, core_type_words, "Unsupported core type!");
    return os;
}

std::istream& operator>>(std::istream& is, SchedulingCoreType& value) {
    read_word(is, value, core_type_words, "Unsupported core type: ");
    return is;
}

static const Words distribution_words = {{0, "TENSOR_PARALLEL"}, {1, "PIPELINE_PARALLEL"}};

std::ostream& operator<<(std::ostream& os, const ModelDistributionPolicy& value) {
    write_word(os, value, distribution_words, "Unsupported model distribution policy!");
    return os;
}

std::istream& operator>>(std::istream& is, ModelDistributionPolicy& value) {
    read_word(is, value, distribution_words, "Unsupported model distribution policy: ");
    return is;
}

static const Words execution_words = {{1, "PERFORMANCE"}, {2, "ACCURACY"}};

std::ostream& operator<<(std::ostream& os, const ExecutionMode& value) {
    write_word(os, value, execution_words, "Unsupported execution mode hint");
    return os;
}

std::istream& operator>>(std::istream& is, ExecutionMode& value) {
    read_word(is, value, execution_words, "Unsupported execution mode: ");
    return is;
}

}  // namespace hint

namespace log {

static const Words level_words = {{-1, "LOG_NONE"}, {0, "LOG_ERROR"}, {1, "LOG_WARNING"},
                                  {2, "LOG_INFO"},  {3, "LOG_DEBUG"}, {4, "LOG_TRACE"}};

std::ostream& operator<<(std::ostream& os, const Level& value) {
    write_word(os, value, level_words, "Unsupported log level");
    return os;
}

std::istream& operator>>(std::istream& is, Level& value) {
    read_word(is, value, level_words, "Unsupported log level: ");
    return is;
}

}  // namespace log

namespace zorlan_cpu {

static const Words kvt_words = {{0, "NONE"}, {1, "STATIC"}, {2, "AUTO"}};

std::ostream& operator<<(std::ostream& os, const KvtPartitioner& value) {
    write_word(os, value, kvt_words, "Unsupported kvt partitioner!");
    return os;
}

std::istream& operator>>(std::istream& is, KvtPartitioner& value) {
    read_word(is, value, kvt_words, "Unsupported kvt partitioner: ");
    return is;
}

}  // namespace zorlan_cpu

namespace zorlan_auto {

std::ostream& operator<<(std::ostream& os, const SchedulePolicy& value) {
    write_word(os, value, {{0, "ROUND_ROBIN"}, {1, "DEVICE_PRIORITY"}}, "Unsupported schedule policy value");
    return os;
}

std::istream& operator>>(std::istream& is, SchedulePolicy& value) {
    // DEFAULT reads as DEVICE_PRIORITY.
    read_word(is, value, {{0, "ROUND_ROBIN"}, {1, "DEVICE_PRIORITY"}, {1, "DEFAULT"}},
              "Unsupported schedule policy: ");
    return is;
}

}  // namespace zorlan_auto

namespace zorlan_npu {

static const Words compiler_words = {{0, "PLUGIN"}, {1, "DRIVER"}, {2, "PREFER_PLUGIN"}};

// Unlike the other writers, an unknown value prints as its number instead of throwing, although
// reading still accepts only the words.
std::ostream& operator<<(std::ostream& os, const CompilerType& value) {
    for (const Word& w : compiler_words) {
        if (w.value == static_cast<int32_t>(value))
            return os << w.text;
    }
    return os << static_cast<int32_t>(value);
}

std::istream& operator>>(std::istream& is, CompilerType& value) {
    read_word(is, value, compiler_words, "Unsupported value for the compiler type: ");
    return is;
}

}  // namespace zorlan_npu

namespace zorlan_gpu {

static const Words context_words = {{0, "OCL"}, {1, "VA_SHARED"}, {2, "ZE"}};
static const Words memory_words = {
    {0, "OCL_BUFFER"}, {1, "OCL_IMAGE2D"}, {2, "USM_USER_BUFFER"},    {3, "USM_HOST_BUFFER"},
    {4, "USM_DEVICE_BUFFER"}, {5, "VA_SURFACE"}, {6, "DX_BUFFER"}, {7, "BUFFER_FROM_HANDLE"},
    {8, "CPU_VA"},     {9, "MMAPED_FILE"}};

std::ostream& operator<<(std::ostream& os, const ContextType& value) {
    write_word(os, value, context_words, "Unsupported context type");
    return os;
}

std::istream& operator>>(std::istream& is, ContextType& value) {
    read_word(is, value, context_words, "Unsupported context type: ");
    return is;
}

std::ostream& operator<<(std::ostream& os, const SharedMemType& value) {
    write_word(os, value, memory_words, "Unsupported memory type");
    return os;
}

std::istream& operator>>(std::istream& is, SharedMemType& value) {
    read_word(is, value, memory_words, "Unsupported memory type: ");
    return is;
}

}  // namespace zorlan_gpu

// --- stream counts -------------------------------------------------------------------------

namespace streams {

std::ostream& operator<<(std::ostream& os, const Num& value) {
    // The AUTO and NUMA values are recognised by their num field.
    if (value.num == AUTO.num)
        return os << "AUTO";
    if (value.num == NUMA.num)
        return os << "NUMA";
    return os << value.num;
}

namespace {
// The number at the start of `word`, as the standard string-to-int conversion takes it, with
// its failure texts.
int32_t leading_int(const std::string& word) {
    // errno is reset so that an ERANGE left by earlier code is not mistaken for overflow.
    errno = 0;
    char* end = nullptr;
    // strtol skips leading blanks and stops at the first non-digit, so "4x" gives 4 and "x4"
    // throws invalid_argument.
    const long number = std::strtol(word.c_str(), &end, 10);
    if (end == word.c_str())
        throw std::invalid_argument("invalid stoi argument");
    // The int32 bounds matter where long is wider. With a 64-bit long, 3000000000 throws
    // out_of_range.
    if (errno == ERANGE || number < INT32_MIN || number > INT32_MAX)
        throw std::out_of_range("stoi argument out of range");
    return static_cast<int32_t>(number);
}
}  // namespace

std::istream& operator>>(std::istream& is, Num& value) {
    std::string word;
    is >> word;
    // Only exact upper-case AUTO and NUMA are names; anything else must start with a number.
    if (word == "AUTO") {
        value = AUTO;
    } else if (word == "NUMA") {
        value = NUMA;
    } else {
        try {
            // Either failure, an empty word included, becomes one error that names the word.
            value = leading_int(word);
        } catch (const std::exception& e) {
            QX_THROW("Could not read number of streams from str: ", word, "; ", e.what());
        }
    }
    return is;
}

}  // namespace streams

// --- device records ------------------------------------------------------------------------

namespace device {

std::ostream& operator<<(std::ostream& os, const Type& value) {
    write_word(os, value, {{0, "integrated"}, {1, "discrete"}}, "Unsupported device type");
    return os;
}

std::istream& operator>>(std::istream& is, Type& value) {
    read_word(is, value, {{0, "integrated"}, {1, "discrete"}}, "Unsupported device type: ");
    return is;
}

namespace {

// The digits are made apart so that the target stream's settings stay as they are.
void write_hex_bytes(std::ostream& os, const uint8_t* bytes, size_t size) {
    // Each byte becomes two lower-case digits, high nibble first, so 0x3A is written as "3a".
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xF];
    }
    os << text;
}

// Each byte is a group of at most two hexadecimal digits; blanks between groups are skipped.
void read_hex_bytes(std::istream& is, uint8_t* bytes, size_t size, const char* record) {
    for (size_t i = 0; i < size; ++i) {
        std::string group;
        is >> std::setw(2) >> group;
        unsigned int byte = 0;
        auto [end, error] = std::from_chars(group.data(), group.data() + group.size(), byte, 16);
        // End of input, which leaves the group empty, and non-hex text such as "zz" both throw.
        if (group.empty() || error != std::errc() || end != group.data() + group.size())
            QX_THROW("Could not deserialize ", record, ". Invalid format!");
        bytes[i] = static_cast<uint8_t>(byte);
    }
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const UUID& value) {
    write_hex_bytes(os, value.uuid, UUID::MAX_UUID_SIZE);
    return os;
}

std::istream& operator>>(std::istream& is, UUID& value) {
    read_hex_bytes(is, value.uuid, UUID::MAX_UUID_SIZE, "UUID");
    return is;
}

std::ostream& operator<<(std::ostream& os, const LUID& value) {
    write_hex_bytes(os, value.luid, LUID::MAX_LUID_SIZE);
    return os;
}

std::istream& operator>>(std::istream& is, LUID& value) {
    read_hex_bytes(is, value.luid, LUID::MAX_LUID_SIZE, "LUID");
    return is;
}

std::ostream& operator<<(std::ostream& os, const PCIInfo& value) {
    std::ostringstream device;
    // The device number is formatted in a separate stream so os keeps its base; the other fields
    // use os's current format.
    device << std::hex << value.device;
    return os << "{domain: " << value.domain << " bus: " << value.bus << " device: 0x"
              << device.str() << " function: " << value.function << "}";
}

// The words between the numbers are labels and are not checked.
std::istream& operator>>(std::istream& is, PCIInfo& value) {
    // The flags are saved because the std::hex and std::dec below change the base, and they are
    // restored before the fail check so that even a failed read leaves the stream's settings as
    // they were.
    const std::ios_base::fmtflags flags = is.flags();
    std::string label;
    is >> label >> std::dec >> value.domain >> label >> value.bus >> label >> std::hex >>
        value.device >> label >> std::dec >> value.function;
    is.flags(flags);
    if (is.fail())
        QX_THROW("Could not deserialize PCIInfo. Invalid format!");
    return is;
}

std::pair<std::string, Any> Priorities::operator()(const std::vector<std::string>& devices) const {
    // Every name is followed by a comma, the last one included, so {"A","B"} gives "A,B,".
    std::string text;
    for (const std::string& device : devices)
        text += device + ",";
    return {name(), Any(std::move(text))};
}

}  // namespace device

// Explicit instantiations compile Any's holder for each of these property types once, in this
// file.
template class Any::Impl<WorkloadType>;
template class Any::Impl<CacheMode>;
template class Any::Impl<CompatibilityCheck>;
template class Any::Impl<hint::Priority>;
template class Any::Impl<hint::PerformanceMode>;
template class Any::Impl<hint::SchedulingCoreType>;
template class Any::Impl<hint::ExecutionMode>;
template class Any::Impl<std::set<hint::ModelDistributionPolicy>>;
template class Any::Impl<log::Level>;
template class Any::Impl<zorlan_cpu::KvtPartitioner>;
template class Any::Impl<zorlan_auto::SchedulePolicy>;
template class Any::Impl<zorlan_npu::CompilerType>;
template class Any::Impl<zorlan_gpu::ContextType>;
template class Any::Impl<zorlan_gpu::SharedMemType>;
template class Any::Impl<device::Type>;
template class Any::Impl<streams::Num>;
template class Any::Impl<device::UUID>;
template class Any::Impl<device::LUID>;
template class Any::Impl<device::PCIInfo>;
template class Any::Impl<EncryptionCallbacks>;
template class Any::Impl<std::vector<PropertyName>>;

}  // namespace qx
