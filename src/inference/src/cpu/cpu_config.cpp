#include "cpu_config.hpp"

#include <algorithm>
#include <functional>
#include <limits>

#include "quorvix/base/except.hpp"
#include "quorvix/base/parallel.hpp"

namespace qx::cpu {
namespace {

template <class T>
Any read_as(const Any& value) {
    return Any(value.read_any_as<T>());
}

// A number (or its text) checked against [lowest, largest] before it is narrowed: nothing wraps.
int64_t read_in_range(const Any& value, int64_t lowest, int64_t largest, const char* what) {
    const bool too_large = value.is<uint64_t>() && value.as<uint64_t>() > static_cast<uint64_t>(largest);
    const int64_t number = too_large ? largest : value.read_any_as<int64_t>();
    QX_ASSERT(!too_large && number >= lowest && number <= largest, "expected ", what, " in the range [", lowest,
              ", ", largest, "], got ", value.read_any_as<std::string>());
    return number;
}

// A count given as any number (or its text) in [0, the largest T].
template <class T>
Any read_count(const Any& value) {
    constexpr uint64_t largest = std::min<uint64_t>(std::numeric_limits<T>::max(), std::numeric_limits<int64_t>::max());
    return Any(static_cast<T>(read_in_range(value, 0, static_cast<int64_t>(largest), "a count")));
}

// An element type, or its name ("f32").
Any read_type(const Any& value) {
    return Any(value.is<std::string>() ? element::Type(value.as<std::string>()) : value.as<element::Type>());
}

// A set of policies, or any value whose text lists them: their words, or no text at all for an
// empty Python list or set (which carries no element type).
Any read_policies(const Any& value) {
    using Policies = std::set<hint::ModelDistributionPolicy>;
    if (value.is<Policies>())
        return value;
    return Any(util::value_from_text<Policies>(value.read_any_as<std::string>()));
}

Any read_streams(const Any& value) {
    // A held Num, its text ("AUTO", "NUMA", "4"), or a plain number.
    if (value.is<streams::Num>() || value.is<std::string>()) {
        const streams::Num num = value.read_any_as<streams::Num>();
        QX_ASSERT(num.num >= -2, "expected a number of streams, AUTO or NUMA, got ", num.num);
        return Any(num);
    }
    // -1 and -2 stand for AUTO and NUMA.
    const int64_t count =
        read_in_range(value, -2, std::numeric_limits<int32_t>::max(), "a number of streams (-1 AUTO, -2 NUMA)");
    return Any(streams::Num(static_cast<int32_t>(count)));
}

// The device's one id: what "CPU.0" names.
Any read_device_id(const Any& value) {
    const std::string id = value.read_any_as<std::string>();
    QX_ASSERT(id == "0", "the CPU device has the one id 0, not ", id);
    return Any(id);
}

struct Setting {
    const char* name;
    std::function<Any(const Any&)> read;
    Any default_value;
};

const std::vector<Setting>& settings() {
    static const std::vector<Setting> table = {
        {enable_profiling.name(), read_as<bool>, Any(false)},
        {device::id.name(), read_device_id, Any(std::string("0"))},
        {num_streams.name(), read_streams, Any(streams::AUTO)},
        {inference_num_threads.name(), read_count<int32_t>, Any(int32_t{0})},
        {compilation_num_threads.name(), read_count<int32_t>, Any(int32_t{0})},
        {hint::performance_mode.name(), read_as<hint::PerformanceMode>, Any(hint::PerformanceMode::LATENCY)},
        {hint::num_requests.name(), read_count<uint32_t>, Any(uint32_t{0})},
        {hint::inference_precision.name(), read_type, Any(element::f32)},
        {hint::execution_mode.name(), read_as<hint::ExecutionMode>, Any(hint::ExecutionMode::PERFORMANCE)},
        {hint::model_priority.name(), read_as<hint::Priority>, Any(hint::Priority::MEDIUM)},
        {hint::enable_cpu_pinning.name(), read_as<bool>, Any(false)},
        {hint::enable_cpu_reservation.name(), read_as<bool>, Any(false)},
        {hint::enable_hyper_threading.name(), read_as<bool>, Any(true)},
        {hint::scheduling_core_type.name(), read_as<hint::SchedulingCoreType>,
         Any(hint::SchedulingCoreType::ANY_CORE)},
        {hint::model_distribution_policy.name(), read_policies,
         Any(std::set<hint::ModelDistributionPolicy>{})},
        {hint::dynamic_quantization_group_size.name(), read_count<uint64_t>, Any(uint64_t{32})},
        {hint::kv_cache_precision.name(), read_type, Any(element::f16)},
        {key_cache_precision.name(), read_type, Any(element::f16)},
        {value_cache_precision.name(), read_type, Any(element::f16)},
        {key_cache_group_size.name(), read_count<uint64_t>, Any(uint64_t{0})},
        {value_cache_group_size.name(), read_count<uint64_t>, Any(uint64_t{0})},
        {log::level.name(), read_as<log::Level>, Any(log::Level::NO)},
        {zorlan_cpu::denormals_optimization.name(), read_as<bool>, Any(false)},
        {zorlan_cpu::sparse_weights_decompression_rate.name(), read_as<float>, Any(1.0f)},
        // AUTO, not NONE: the answer must be a value the property's Python enum can name.
        {zorlan_cpu::kvt_partitioner.name(), read_as<zorlan_cpu::KvtPartitioner>,
         Any(zorlan_cpu::KvtPartitioner::AUTO)},
    };
    return table;
}

const Setting* find_setting(const std::string& name) {
    for (const auto& setting : settings())
        if (name == setting.name)
            return &setting;
    return nullptr;
}

bool starts_with(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

// The device a key of another device belongs to; null for a key of no device.
const char* foreign_device(const std::string& name) {
    static const std::vector<std::string> gpu = {"CONTEXT_TYPE",     "VA_DEVICE", "TILE_ID",
                                                 "SHARED_MEM_TYPE",  "VA_PLANE",  "DEV_OBJECT_HANDLE",
                                                 "AVAILABLE_DEVICE_MEM_SIZE"};
    static const std::vector<std::string> automatic = {
        "MULTI_DEVICE_PRIORITIES", "DEVICE_BIND_BUFFER", "ENABLE_STARTUP_FALLBACK",
        "ENABLE_RUNTIME_FALLBACK", "COMPILE_FOR_ALL",    "SCHEDULE_POLICY",
        "DEVICES_UTILIZATION_THRESHOLD", "PERF_CURVE_TABLE", "LOW_POWER_DEVICE"};
    auto listed = [&](const std::vector<std::string>& list) {
        return std::find(list.begin(), list.end(), name) != list.end();
    };
    if (starts_with(name, "GPU_") || listed(gpu))
        return "GPU";
    if (starts_with(name, "NPU_"))
        return "NPU";
    if (listed(automatic))
        return "AUTO";
    return nullptr;
}

template <class T>
const T& value_of(const AnyMap& values, const char* name) {
    const auto it = values.find(name);
    return it != values.end() ? it->second.as<T>() : find_setting(name)->default_value.as<T>();
}

}  // namespace

void CpuConfig::refuse(const std::string& name, bool known_read_only, const std::string& owner) {
    if (known_read_only)
        QX_THROW("The property '", name, "' of the ", owner, " is read-only");
    if (const char* device = foreign_device(name))
        QX_THROW("The property '", name, "' belongs to the ", device, " device; the ", owner, " does not take it");
    QX_THROW("The ", owner, " does not support the property '", name, "'");
}

bool CpuConfig::is_writable(const std::string& name) {
    return find_setting(name) != nullptr;
}

std::vector<std::string> CpuConfig::writable_names() {
    std::vector<std::string> names;
    for (const auto& setting : settings())
        names.emplace_back(setting.name);
    return names;
}

void CpuConfig::set(const AnyMap& properties) {
    AnyMap next = m_values;
    for (const auto& [name, value] : properties) {
        const Setting* setting = find_setting(name);
        if (!setting)
            refuse(name, false, "CPU device");
        try {
            next[name] = setting->read(value);
        } catch (const std::exception& e) {
            QX_THROW("Cannot read the value of the property '", name, "' for the CPU device: ", e.what());
        }
    }
    m_values = std::move(next);
}

Any CpuConfig::get(const std::string& name) const {
    if (name == num_streams.name())
        return Any(streams::Num(static_cast<int32_t>(streams())));
    if (name == inference_num_threads.name())
        return Any(static_cast<int32_t>(threads_per_stream() * streams()));
    const auto it = m_values.find(name);
    if (it != m_values.end())
        return it->second;
    const Setting* setting = find_setting(name);
    QX_ASSERT(setting, "The CPU device has no setting '", name, "'");
    return setting->default_value;
}

bool CpuConfig::profiling() const {
    return value_of<bool>(m_values, enable_profiling.name());
}

// Threads asked of the device: INFERENCE_NUM_THREADS when given, else every core the process may
// run on.
static size_t thread_budget(const AnyMap& values) {
    const int32_t threads = value_of<int32_t>(values, inference_num_threads.name());
    return threads > 0 ? static_cast<size_t>(threads) : usable_cores();
}

size_t CpuConfig::streams() const {
    const int32_t given = value_of<streams::Num>(m_values, num_streams.name()).num;
    if (given > 0)
        return static_cast<size_t>(given);
    // AUTO (and NUMA, which this device treats alike) follows the performance hint: one stream
    // for latency; for throughput, streams of about four threads, at least two where there are
    // two processors, no more than the requests the application says it runs.
    if (value_of<hint::PerformanceMode>(m_values, hint::performance_mode.name()) == hint::PerformanceMode::LATENCY)
        return 1;
    const size_t budget = thread_budget(m_values);
    size_t count = std::max(std::min<size_t>(budget, 2), budget / 4);
    const uint32_t requests = value_of<uint32_t>(m_values, hint::num_requests.name());
    if (requests > 0)
        count = std::min<size_t>(count, requests);
    return std::max<size_t>(count, 1);
}

// The streams share the threads asked, but never more than the cores the process may run on now
// (taskset, a container's limit): more threads than cores would take turns on them, and each loop
// would wait for the thread whose turn has not come.
size_t CpuConfig::threads_per_stream() const {
    return std::max<size_t>(1, std::min(thread_budget(m_values), usable_cores()) / streams());
}

uint32_t CpuConfig::optimal_requests() const {
    return static_cast<uint32_t>(streams());
}

}  // namespace qx::cpu
