/*
 * Declares the typed keys that callers pass to Core and to compiled models, along with the small
 * value types that only those keys carry. Each key is a constexpr Property whose template
 * arguments fix its value type and whether a caller may write it. A writable key builds its AnyMap
 * entry by constructing its value type from the call's arguments and wrapping it in Any, so an
 * argument that cannot make a T fails to compile rather than failing when a device reads the map.
 * PropertyName pairs a key text with its mutability in the lists devices report, and Core uses
 * is_mutable on those lists to decide which keys each device takes. The extern template
 * declarations at the end stop every includer from instantiating the Any holders of these types.
 */
#pragma once
// Typed runtime properties: the key texts with their value types, and the value types that
// only properties use (enums with their word forms, stream counts, device identifiers).
//
// A property is a Property<T, Mutability> constant: `name()` gives its key text, and calling a
// writable property with the arguments of a T gives the (key, value) pair that Core and the
// compiled models take: `qx::hint::performance_mode(qx::hint::PerformanceMode::LATENCY)`.
//
// Every enum is written as one word of its table and read back from one word; the tables and the
// failure messages are in properties.cpp.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "quorvix/base/any.hpp"
#include "quorvix/base/element_type.hpp"

namespace qx {

// Only declared here: Model and Tensor appear solely as value types of hint::model and
// hint::compiled_blob, and Property<T> needs T complete only where its operator() is actually
// called.
class Model;
class Tensor;

// --- property names and keys ---------------------------------------------------------------

enum class PropertyMutability : int32_t {
    RO = 0,  // read only
    RW = 1,  // read and write
    // WO keys, such as cache_encryption_callbacks, keep their operator(), and is_mutable counts
    // them as writable just like RW keys.
    WO = 2,  // write only
};

// A property key as a device lists it among its supported properties. Written and read as the
// key text alone; the mutability does not travel in text.
class PropertyName : public std::string {
public:
    // Implicit from a std::string, so a bare key text converts to a PropertyName that counts as
    // writable; a read-only key must be given RO explicitly.
    PropertyName(std::string name = {}, PropertyMutability mutability = PropertyMutability::RW)
        : std::string(std::move(name)),
          m_mutability(mutability) {}
    // Lets a string literal convert to a PropertyName in copy-initialization, which the
    // std::string constructor alone cannot do because that would take two user-defined conversions
    // in a row.
    PropertyName(const char* name, PropertyMutability mutability = PropertyMutability::RW)
        : std::string(name),
          m_mutability(mutability) {}

    PropertyMutability mutability() const { return m_mutability; }
    // Only RO is excluded, so when the Core collects the keys a device can take, WO keys are among
    // them.
    bool is_mutable() const { return m_mutability != PropertyMutability::RO; }

private:
    // Not part of the string, so comparing two PropertyNames, or a PropertyName with a plain key
    // text, compares the key alone and ignores the mutability.
    PropertyMutability m_mutability;
};

// M defaults to RW, so a plain Property<T> is a writable key; ROProperty further down is the
// read-only alias.
template <class T, PropertyMutability M = PropertyMutability::RW>
class Property {
public:
    using value_type = T;
    // Static and part of the type, so every check on mutability is made at compile time, as the
    // requires clause on operator() does.
    static constexpr PropertyMutability mutability = M;

    // Explicit and constexpr, so each key below is a constant-initialized inline variable and a
    // bare string never turns into a Property by accident.
    constexpr explicit Property(const char* name) : m_name(name) {}

    // Returns the pointer given at construction without copying it, so the text must outlive the
    // Property; every key below uses a string literal.
    constexpr const char* name() const { return m_name; }
    // Builds the entry as a device would list this key under SUPPORTED_PROPERTIES, carrying the
    // mutability fixed by M.
    PropertyName property_name() const { return {m_name, M}; }

    // The (key, value) pair that sets this property to T(args...).
    template <class... Args>
        requires(M != PropertyMutability::RO)
    std::pair<std::string, Any> operator()(Args&&... args) const {
        // The value is built as T before it is wrapped, so num_streams(4) stores a streams::Num
        // holding 4 rather than an int, and enable_profiling(true) gives {"PERF_COUNT",
        // Any(true)}; readers take the value back with as<T>.
        return {m_name, Any(T(std::forward<Args>(args)...))};
    }

private:
    const char* m_name;
};

// Encrypts and decrypts the model blobs of the model cache.
struct EncryptionCallbacks {
    // Each callback takes the whole blob as a string and returns the transformed text; the Core
    // copies the pair into its cache settings whenever a cache directory is in effect.
    std::function<std::string(const std::string&)> encrypt;
    std::function<std::string(const std::string&)> decrypt;
};

// --- enums of the top namespace ------------------------------------------------------------

enum class WorkloadType : int32_t { DEFAULT = 0, EFFICIENT = 1 };
// With OPTIMIZE_SIZE the Core, when it imports one of its own cache entries, also passes the model
// under MODEL_PTR so the device can take the weights from the model again.
enum class CacheMode : int32_t { OPTIMIZE_SIZE = 0, OPTIMIZE_SPEED = 1 };
// NOT_APPLICABLE is the zero value.
enum class CompatibilityCheck : int32_t { NOT_APPLICABLE = 0, SUPPORTED = 1, UNSUPPORTED = 2 };

// Each pair of operators sits in its enum's own namespace so argument-dependent lookup finds it;
// this is why every nested namespace below declares its own pair.
std::ostream& operator<<(std::ostream& os, const WorkloadType& value);
std::istream& operator>>(std::istream& is, WorkloadType& value);
std::ostream& operator<<(std::ostream& os, const CacheMode& value);
std::istream& operator>>(std::istream& is, CacheMode& value);
std::ostream& operator<<(std::ostream& os, const CompatibilityCheck& value);
std::istream& operator>>(std::istream& is, CompatibilityCheck& value);

namespace hint {

// DEFAULT is an alias of MEDIUM, not a fourth level: the two compare equal and are written as the
// same enumerator value.
enum class Priority : int32_t { LOW = 0, MEDIUM = 1, HIGH = 2, DEFAULT = MEDIUM };
// Numbered from 1, so a zero-initialized PerformanceMode holds none of its enumerators.
enum class PerformanceMode : int32_t { LATENCY = 1, THROUGHPUT = 2, CUMULATIVE_THROUGHPUT = 3 };
enum class SchedulingCoreType : int32_t { ANY_CORE = 0, PCORE_ONLY = 1, ECORE_ONLY = 2 };
// Held as a std::set by model_distribution_policy, so a model may ask for both policies at once
// and each one counts only once.
enum class ModelDistributionPolicy : int32_t { TENSOR_PARALLEL = 0, PIPELINE_PARALLEL = 1 };
// Also numbered from 1, so zero names no mode.
enum class ExecutionMode : int32_t { PERFORMANCE = 1, ACCURACY = 2 };

std::ostream& operator<<(std::ostream& os, const Priority& value);
std::istream& operator>>(std::istream& is, Priority& value);
std::ostream& operator<<(std::ostream& os, const PerformanceMode& value);
std::istream& operator>>(std::istream& is, PerformanceMode& value);
std::ostream& operator<<(std::ostream& os, const SchedulingCoreType& value);
std::istream& operator>>(std::istream& is, SchedulingCoreType& value);
std::ostream& operator<<(std::ostream& os, const ModelDistributionPolicy& value);
std::istream& operator>>(std::istream& is, ModelDistributionPolicy& value);
std::ostream& operator<<(std::ostream& os, const ExecutionMode& value);
std::istream& operator>>(std::istream& is, ExecutionMode& value);

}  // namespace hint

namespace log {
// NO sits at -1, below ERR; the values then rise with verbosity from ERR at 0 up to TRACE at 4.
enum class Level : int32_t { NO = -1, ERR = 0, WARNING = 1, INFO = 2, DEBUG = 3, TRACE = 4 };
std::ostream& operator<<(std::ostream& os, const Level& value);
std::istream& operator>>(std::istream& is, Level& value);
}  // namespace log

namespace zorlan_cpu {
enum class KvtPartitioner : int32_t { NONE = 0, STATIC = 1, AUTO = 2 };
std::ostream& operator<<(std::ostream& os, const KvtPartitioner& value);
std::istream& operator>>(std::istream& is, KvtPartitioner& value);
}  // namespace zorlan_cpu

namespace zorlan_auto {
// DEFAULT aliases DEVICE_PRIORITY and shares its value 1.
enum class SchedulePolicy : int32_t { ROUND_ROBIN = 0, DEVICE_PRIORITY = 1, DEFAULT = DEVICE_PRIORITY };
std::ostream& operator<<(std::ostream& os, const SchedulePolicy& value);
std::istream& operator>>(std::istream& is, SchedulePolicy& value);
}  // namespace zorlan_auto

namespace zorlan_npu {
enum class CompilerType : int32_t { PLUGIN = 0, DRIVER = 1, PREFER_PLUGIN = 2 };
// Values outside the table are written as their number.
std::ostream& operator<<(std::ostream& os, const CompilerType& value);
std::istream& operator>>(std::istream& is, CompilerType& value);
}  // namespace zorlan_npu

namespace zorlan_gpu {

enum class ContextType : int32_t { OCL = 0, VA_SHARED = 1, ZE = 2 };
// Identifies the kind of memory a remote tensor wraps, given under SHARED_MEM_TYPE; the explicit
// numbers run from 0 to 9 with no gaps.
enum class SharedMemType : int32_t {
    OCL_BUFFER = 0,
    OCL_IMAGE2D = 1,
    USM_USER_BUFFER = 2,
    USM_HOST_BUFFER = 3,
    USM_DEVICE_BUFFER = 4,
    VA_SURFACE = 5,
    DX_BUFFER = 6,
    BUFFER_FROM_HANDLE = 7,
    CPU_VA = 8,
    MMAPED_FILE = 9,
};
std::ostream& operator<<(std::ostream& os, const ContextType& value);
std::istream& operator>>(std::istream& is, ContextType& value);
std::ostream& operator<<(std::ostream& os, const SharedMemType& value);
std::istream& operator>>(std::istream& is, SharedMemType& value);

}  // namespace zorlan_gpu

// --- value records -------------------------------------------------------------------------

namespace streams {

// A number of streams; -1 and -2 stand for the device's own choices AUTO and NUMA.
struct Num {
    using any_base_type = int;  // a held Num can be read as its number directly

    // A default-made Num holds -1, the same as AUTO.
    constexpr Num() = default;
    // Implicit from int32_t, so num_streams(4) works, and a plain integer can be compared with a
    // Num without naming the type.
    constexpr Num(int32_t value) : num(value) {}
    constexpr int32_t to_integer() const { return num; }
    // Compares the number only, so Num() == AUTO holds and Num(-2) == NUMA holds.
    constexpr bool operator==(const Num&) const = default;

    int32_t num = -1;
};

inline constexpr Num AUTO{-1};
inline constexpr Num NUMA{-2};

// "AUTO", "NUMA" or the number.
std::ostream& operator<<(std::ostream& os, const Num& value);
// One word: "AUTO", "NUMA" or a decimal number (what follows its digits is ignored).
std::istream& operator>>(std::istream& is, Num& value);

}  // namespace streams

namespace device {

enum class Type : int32_t { INTEGRATED = 0, DISCRETE = 1 };
std::ostream& operator<<(std::ostream& os, const Type& value);
std::istream& operator>>(std::istream& is, Type& value);

// The identifiers compare by nothing: they are reported, never matched.
struct UUID {
    // Fixed-size byte arrays, value-initialized to zero; no field records how many of the bytes a
    // device actually filled.
    static constexpr size_t MAX_UUID_SIZE = 16;
    uint8_t uuid[MAX_UUID_SIZE] = {};
};
struct LUID {
    // Half the size of the UUID array, with the same zero start.
    static constexpr size_t MAX_LUID_SIZE = 8;
    uint8_t luid[MAX_LUID_SIZE] = {};
};
struct PCIInfo {
    uint32_t domain = 0;
    uint32_t bus = 0;
    uint32_t device = 0;
    uint32_t function = 0;
};

// Two lower-case hexadecimal digits per byte, no separators.
std::ostream& operator<<(std::ostream& os, const UUID& value);
std::istream& operator>>(std::istream& is, UUID& value);
std::ostream& operator<<(std::ostream& os, const LUID& value);
std::istream& operator>>(std::istream& is, LUID& value);
// "{domain: 0 bus: 3 device: 0x1f function: 0}"
std::ostream& operator<<(std::ostream& os, const PCIInfo& value);
std::istream& operator>>(std::istream& is, PCIInfo& value);

// The device priority list, set as one text in which every device name is followed by a comma.
struct Priorities : Property<std::string> {
    using Property<std::string>::Property;
    // Joins the names into the single text stored under MULTI_DEVICE_PRIORITIES, each name
    // followed by a comma: {"GPU", "CPU"} gives "GPU,CPU,". The Core's AUTO splits this text when
    // the device name carries no ':' list.
    std::pair<std::string, Any> operator()(const std::vector<std::string>& devices) const;
};

// The optimization capabilities a device reports under "OPTIMIZATION_CAPABILITIES".
namespace capability {
// Character arrays that convert to std::string for comparison with the strings a device reports in
// its capability list.
inline constexpr const char FP32[] = "FP32";
inline constexpr const char BF16[] = "BF16";
inline constexpr const char FP16[] = "FP16";
inline constexpr const char INT8[] = "INT8";
inline constexpr const char INT16[] = "INT16";
inline constexpr const char BIN[] = "BIN";
inline constexpr const char WINOGRAD[] = "WINOGRAD";
// The Core looks for this text before it uses its model cache; a device that does not list it, or
// fails to answer, is compiled without the cache.
inline constexpr const char EXPORT_IMPORT[] = "EXPORT_IMPORT";
}  // namespace capability

}  // namespace device

// --- property keys -------------------------------------------------------------------------

template <class T>
using ROProperty = Property<T, PropertyMutability::RO>;

inline constexpr Property<bool> enable_profiling{"PERF_COUNT"};
// The Core skips caching whenever the directory it reads for a compile call is empty; a CACHE_DIR
// given in the call's own properties wins over the Core's.
inline constexpr Property<std::string> cache_dir{"CACHE_DIR"};
inline constexpr Property<WorkloadType> workload_type{"WORKLOAD_TYPE"};
inline constexpr Property<CacheMode> cache_mode{"CACHE_MODE"};
inline constexpr Property<uint32_t> auto_batch_timeout{"AUTO_BATCH_TIMEOUT"};
// The same key text and value type as streams::num, so either constant sets the same entry.
inline constexpr Property<streams::Num> num_streams{"NUM_STREAMS"};
inline constexpr Property<int32_t> inference_num_threads{"INFERENCE_NUM_THREADS"};
inline constexpr Property<int32_t> compilation_num_threads{"COMPILATION_NUM_THREADS"};
inline constexpr Property<bool> force_kvt_terminate{"FORCE_KVT_TERMINATE"};
// read_model takes only this key and refuses any other; a value given in the call wins over the
// Core's own setting.
inline constexpr Property<bool> enable_mmap{"ENABLE_MMAP"};
inline constexpr Property<std::string> weights_path{"WEIGHTS_PATH"};
inline constexpr Property<element::Type> key_cache_precision{"KEY_CACHE_PRECISION"};
inline constexpr Property<element::Type> value_cache_precision{"VALUE_CACHE_PRECISION"};
inline constexpr Property<uint64_t> key_cache_group_size{"KEY_CACHE_GROUP_SIZE"};
inline constexpr Property<uint64_t> value_cache_group_size{"VALUE_CACHE_GROUP_SIZE"};
inline constexpr Property<bool> enable_weightless{"ENABLE_WEIGHTLESS"};
// Read-only, so supported_properties(...) does not compile. The Core answers this key itself for
// AUTO, and when settings are set it queries a device with the new values so the device checks
// them.
inline constexpr ROProperty<std::vector<PropertyName>> supported_properties{"SUPPORTED_PROPERTIES"};
// Reports ids, not full names: the Core appends them to the device name, as in "GPU.0", only when
// a device reports more than one.
inline constexpr ROProperty<std::vector<std::string>> available_devices{"AVAILABLE_DEVICES"};
inline constexpr ROProperty<std::string> model_name{"NETWORK_NAME"};
inline constexpr ROProperty<uint32_t> optimal_number_of_infer_requests{
    "OPTIMAL_NUMBER_OF_INFER_REQUESTS"};
inline constexpr ROProperty<std::tuple<uint32_t, uint32_t>> range_for_streams{"RANGE_FOR_STREAMS"};
inline constexpr ROProperty<uint32_t> optimal_batch_size{"OPTIMAL_BATCH_SIZE"};
inline constexpr ROProperty<uint32_t> max_batch_size{"MAX_BATCH_SIZE"};
inline constexpr ROProperty<std::tuple<uint32_t, uint32_t, uint32_t>> range_for_async_infer_requests{
    "RANGE_FOR_ASYNC_INFER_REQUESTS"};
inline constexpr ROProperty<std::vector<std::string>> execution_devices{"EXECUTION_DEVICES"};
// The Core sets this to true in the properties of an import from its own cache, so the device can
// tell a cached load from a fresh compile.
inline constexpr ROProperty<bool> loaded_from_cache{"LOADED_FROM_CACHE"};
inline constexpr ROProperty<CompatibilityCheck> compatibility_check{"COMPATIBILITY_CHECK"};
inline constexpr ROProperty<std::string> runtime_requirements{"RUNTIME_REQUIREMENTS"};
// WO keeps operator() available, so the callbacks can be passed in a compile call's properties,
// where they take the place of the Core's for that call.
inline constexpr Property<EncryptionCallbacks, PropertyMutability::WO> cache_encryption_callbacks{
    "CACHE_ENCRYPTION_CALLBACKS"};

namespace hint {
inline constexpr Property<element::Type> inference_precision{"INFERENCE_PRECISION_HINT"};
// Takes a Priority, so model_priority(Priority::DEFAULT) stores MEDIUM.
inline constexpr Property<Priority> model_priority{"MODEL_PRIORITY"};
inline constexpr Property<PerformanceMode> performance_mode{"PERFORMANCE_HINT"};
inline constexpr Property<bool> enable_cpu_pinning{"ENABLE_CPU_PINNING"};
inline constexpr Property<bool> enable_cpu_reservation{"ENABLE_CPU_RESERVATION"};
inline constexpr Property<SchedulingCoreType> scheduling_core_type{"SCHEDULING_CORE_TYPE"};
// The arguments build a std::set, so a policy named twice is stored once and the order is not
// kept.
inline constexpr Property<std::set<ModelDistributionPolicy>> model_distribution_policy{
    "MODEL_DISTRIBUTION_POLICY"};
inline constexpr Property<bool> enable_hyper_threading{"ENABLE_HYPER_THREADING"};
inline constexpr Property<ExecutionMode> execution_mode{"EXECUTION_MODE_HINT"};
inline constexpr Property<uint32_t> num_requests{"PERFORMANCE_HINT_NUM_REQUESTS"};
// The Core drops this key, like COMPILED_BLOB, from a caller's properties before forwarding them,
// and adds it itself when importing an OPTIMIZE_SIZE cache entry.
inline constexpr Property<std::shared_ptr<const Model>> model{"MODEL_PTR"};
inline constexpr Property<bool> allow_auto_batching{"ALLOW_AUTO_BATCHING"};
inline constexpr Property<uint64_t> dynamic_quantization_group_size{
    "DYNAMIC_QUANTIZATION_GROUP_SIZE"};
inline constexpr Property<element::Type> kv_cache_precision{"KV_CACHE_PRECISION"};
inline constexpr Property<float> activations_scale_factor{"ACTIVATIONS_SCALE_FACTOR"};
// A Tensor value; the forward declaration of Tensor is enough until this key's operator() is
// called.
inline constexpr Property<Tensor> compiled_blob{"COMPILED_BLOB"};
}  // namespace hint

namespace zorlan_cpu {
inline constexpr Property<bool> denormals_optimization{"CPU_DENORMALS_OPTIMIZATION"};
inline constexpr Property<float> sparse_weights_decompression_rate{
    "CPU_SPARSE_WEIGHTS_DECOMPRESSION_RATE"};
inline constexpr Property<KvtPartitioner> kvt_partitioner{"KVT_PARTITIONER"};
}  // namespace zorlan_cpu

namespace zorlan_gpu {

inline constexpr ROProperty<uint64_t> device_total_mem_size{"GPU_DEVICE_TOTAL_MEM_SIZE"};
inline constexpr ROProperty<uint64_t> device_max_alloc_mem_size{"GPU_DEVICE_MAX_ALLOC_MEM_SIZE"};
inline constexpr ROProperty<std::string> uarch_version{"GPU_UARCH_VERSION"};
inline constexpr ROProperty<int32_t> execution_units_count{"GPU_EXECUTION_UNITS_COUNT"};
inline constexpr ROProperty<std::map<std::string, uint64_t>> memory_statistics{
    "GPU_MEMORY_STATISTICS"};
inline constexpr Property<bool> enable_loop_unrolling{"GPU_ENABLE_LOOP_UNROLLING"};
inline constexpr Property<bool> disable_winograd_convolution{"GPU_DISABLE_WINOGRAD_CONVOLUTION"};

// Parameters of remote contexts and remote tensors.
inline constexpr Property<ContextType> context_type{"CONTEXT_TYPE"};
// Holds a raw void*: the Any stores the pointer only, and never frees nor keeps alive what it
// points to.
inline constexpr Property<void*> va_device{"VA_DEVICE"};
inline constexpr Property<int> tile_id{"TILE_ID"};
inline constexpr Property<SharedMemType> shared_mem_type{"SHARED_MEM_TYPE"};
inline constexpr Property<uint32_t> dev_object_handle{"DEV_OBJECT_HANDLE"};
inline constexpr Property<uint32_t> va_plane{"VA_PLANE"};

namespace memory_type {
inline constexpr const char surface[] = "GPU_SURFACE";
inline constexpr const char buffer[] = "GPU_BUFFER";
}  // namespace memory_type

namespace capability {
inline constexpr const char HW_MATMUL[] = "GPU_HW_MATMUL";
inline constexpr const char USM_MEMORY[] = "GPU_USM_MEMORY";
}  // namespace capability

namespace hint {
using ThrottleLevel = qx::hint::Priority;
// ThrottleLevel is only another name for qx::hint::Priority, so this key takes the same LOW,
// MEDIUM and HIGH values as queue_priority and host_task_priority.
inline constexpr Property<ThrottleLevel> queue_throttle{"GPU_QUEUE_THROTTLE"};
inline constexpr Property<qx::hint::Priority> queue_priority{"GPU_QUEUE_PRIORITY"};
inline constexpr Property<qx::hint::Priority> host_task_priority{"GPU_HOST_TASK_PRIORITY"};
inline constexpr Property<int64_t> available_device_mem{"AVAILABLE_DEVICE_MEM_SIZE"};
inline constexpr Property<bool> enable_lora_operation{"GPU_ENABLE_LORA_OPERATION"};
inline constexpr Property<bool> enable_large_allocations{"GPU_ENABLE_LARGE_ALLOCATIONS"};
}  // namespace hint

}  // namespace zorlan_gpu

namespace device {
// An instance of Priorities rather than a plain Property, so calling it takes a vector of device
// names instead of a ready-made text.
inline constexpr Priorities priorities{"MULTI_DEVICE_PRIORITIES"};
// For every device call and remote context, the Core writes the id taken from a name such as
// "GPU.1" into this key, over whatever the settings hold.
inline constexpr Property<std::string> id{"DEVICE_ID"};
inline constexpr ROProperty<std::string> full_name{"FULL_DEVICE_NAME"};
inline constexpr ROProperty<std::string> architecture{"DEVICE_ARCHITECTURE"};
inline constexpr ROProperty<Type> type{"DEVICE_TYPE"};
inline constexpr ROProperty<std::map<element::Type, float>> gops{"DEVICE_GOPS"};
inline constexpr ROProperty<PCIInfo> pci_info{"DEVICE_PCI_INFO"};
inline constexpr ROProperty<float> thermal{"DEVICE_THERMAL"};
// The list the Core searches for EXPORT_IMPORT.
inline constexpr ROProperty<std::vector<std::string>> capabilities{"OPTIMIZATION_CAPABILITIES"};
inline constexpr ROProperty<UUID> uuid{"DEVICE_UUID"};
inline constexpr ROProperty<LUID> luid{"DEVICE_LUID"};
// Properties per device name: {"CPU": {...}, "GPU": {...}}.
inline constexpr Property<AnyMap> properties{"DEVICE_PROPERTIES"};
}  // namespace device

namespace log {
inline constexpr Property<Level> level{"LOG_LEVEL"};
}  // namespace log

namespace streams {
// Interchangeable with qx::num_streams: both use the key text NUM_STREAMS and the value type Num.
inline constexpr Property<Num> num{"NUM_STREAMS"};
}  // namespace streams

namespace zorlan_auto {
inline constexpr Property<bool> device_bind_buffer{"DEVICE_BIND_BUFFER"};
inline constexpr Property<bool> enable_startup_fallback{"ENABLE_STARTUP_FALLBACK"};
inline constexpr Property<bool> enable_runtime_fallback{"ENABLE_RUNTIME_FALLBACK"};
inline constexpr Property<bool> compile_for_all{"COMPILE_FOR_ALL"};
inline constexpr Property<SchedulePolicy> schedule_policy{"SCHEDULE_POLICY"};
inline constexpr Property<std::map<std::string, unsigned int>> devices_utilization_threshold{
    "DEVICES_UTILIZATION_THRESHOLD"};
inline constexpr Property<std::map<std::string, std::map<unsigned int, float>>> perf_curve_table{
    "PERF_CURVE_TABLE"};
inline constexpr Property<std::string> low_power_device{"LOW_POWER_DEVICE"};
}  // namespace zorlan_auto

namespace zorlan_npu {
inline constexpr ROProperty<uint64_t> device_alloc_mem_size{"NPU_DEVICE_ALLOC_MEM_SIZE"};
inline constexpr ROProperty<uint64_t> device_total_mem_size{"NPU_DEVICE_TOTAL_MEM_SIZE"};
inline constexpr ROProperty<uint32_t> driver_version{"NPU_DRIVER_VERSION"};
inline constexpr ROProperty<uint32_t> compiler_version{"NPU_COMPILER_VERSION"};
inline constexpr ROProperty<int64_t> max_tiles{"NPU_MAX_TILES"};
inline constexpr Property<std::string> compilation_mode_params{"NPU_COMPILATION_MODE_PARAMS"};
inline constexpr Property<bool> turbo{"NPU_TURBO"};
inline constexpr Property<std::string> platform{"NPU_PLATFORM"};
inline constexpr Property<int64_t> tiles{"NPU_TILES"};
inline constexpr Property<bool> bypass_umd_caching{"NPU_BYPASS_UMD_CACHING"};
inline constexpr Property<bool> defer_weights_load{"NPU_DEFER_WEIGHTS_LOAD"};
inline constexpr Property<bool> compiler_dynamic_quantization{"NPU_COMPILER_DYNAMIC_QUANTIZATION"};
inline constexpr Property<bool> qdq_optimization{"NPU_QDQ_OPTIMIZATION"};
inline constexpr Property<bool> qdq_optimization_aggressive{"NPU_QDQ_OPTIMIZATION_AGGRESSIVE"};
inline constexpr Property<bool> run_inferences_sequentially{"NPU_RUN_INFERENCES_SEQUENTIALLY"};
inline constexpr Property<bool> disable_idle_memory_pruning{"NPU_DISABLE_IDLE_MEMORY_PRUNING"};
inline constexpr Property<std::string> enable_strides_for{"NPU_ENABLE_STRIDES_FOR"};
inline constexpr Property<CompilerType> compiler_type{"NPU_COMPILER_TYPE"};
}  // namespace zorlan_npu

// --- holders compiled once in the core library ---------------------------------------------

extern template class Any::Impl<WorkloadType>;
// Each declaration stops a translation unit that includes this header from instantiating that
// holder itself; the language then requires one explicit instantiation of it to be linked in.
extern template class Any::Impl<CacheMode>;
extern template class Any::Impl<CompatibilityCheck>;
extern template class Any::Impl<hint::Priority>;
extern template class Any::Impl<hint::PerformanceMode>;
extern template class Any::Impl<hint::SchedulingCoreType>;
extern template class Any::Impl<hint::ExecutionMode>;
// The set gets its own holder because model_distribution_policy stores a std::set, not a single
// enum value.
extern template class Any::Impl<std::set<hint::ModelDistributionPolicy>>;
extern template class Any::Impl<log::Level>;
extern template class Any::Impl<zorlan_cpu::KvtPartitioner>;
extern template class Any::Impl<zorlan_auto::SchedulePolicy>;
extern template class Any::Impl<zorlan_npu::CompilerType>;
extern template class Any::Impl<zorlan_gpu::ContextType>;
extern template class Any::Impl<zorlan_gpu::SharedMemType>;
extern template class Any::Impl<device::Type>;
extern template class Any::Impl<streams::Num>;
extern template class Any::Impl<device::UUID>;
extern template class Any::Impl<device::LUID>;
extern template class Any::Impl<device::PCIInfo>;
extern template class Any::Impl<EncryptionCallbacks>;
// The holder of the list that SUPPORTED_PROPERTIES reports, which keeps each key's mutability with
// its text.
extern template class Any::Impl<std::vector<PropertyName>>;

}  // namespace qx
