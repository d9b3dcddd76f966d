/*
 * Builds the quorvix.properties submodule tree from the runtime's settings. regmodule_properties
 * is the only exported function: it creates each submodule and hands it to one helper. Each helper
 * binds that group's enums, registers each property with bind_property_rw, bind_property_ro or
 * bind_property_key, and sets the class attributes of constant holder classes. Some properties
 * also get module functions that convert Python arguments (str arguments, dicts, text, a plain
 * int) before calling the core property. Binding order matters where a holder's attributes are
 * values of an enum bound in another submodule.
 */
#include "core/properties/properties.hpp"

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/stl.h>

#include "core/common.hpp"
#include "core/properties/property_binders.hpp"
#include "quorvix/base/except.hpp"
#include "quorvix/core/model.hpp"
#include "quorvix/runtime/properties.hpp"
#include "quorvix/base/tensor.hpp"
#include "utils/property_map.hpp"
#include "utils/utils.hpp"

namespace {

using Common::bind_property_key;
using Common::bind_property_ro;
using Common::bind_property_rw;

// Native types of the classes that only carry class attributes standing for groups of core
// constants; they have no instances.
struct ThrottleLevelProxy {};
// Each holder needs its own tag type, because pybind11 registers one Python class per C++ type and
// refuses a second registration of the same type.
struct FakeCapability {};
struct FakeMemoryType {};
struct FakeCapabilityGPU {};

// No constructor is bound, so calling the class from Python raises TypeError. It only carries the
// class attributes that callers set on it.
template <class Tag>
py::class_<Tag, std::shared_ptr<Tag>> constant_holder(py::module_& m,
                                                      const char* name,
                                                      const char* doc) {
    return py::class_<Tag, std::shared_ptr<Tag>>(m, name, doc);
}

using PerfCurveTable = std::map<std::string, std::map<unsigned int, float>>;

// Settings shared by every device. The three enums are bound before the properties that take their
// values. The writable properties come first, then the read-only ones such as available_devices
// and model_name.
void add_common_properties(py::module_ m) {
    // py::arithmetic lets these enum values take part in integer arithmetic and comparisons in
    // Python. Every enum in this file is bound this way.
    py::enum_<qx::WorkloadType>(m, "WorkloadType", py::arithmetic())
        .value("DEFAULT", qx::WorkloadType::DEFAULT)
        .value("EFFICIENT", qx::WorkloadType::EFFICIENT);
    py::enum_<qx::CacheMode>(m, "CacheMode", py::arithmetic())
        .value("OPTIMIZE_SIZE", qx::CacheMode::OPTIMIZE_SIZE)
        .value("OPTIMIZE_SPEED", qx::CacheMode::OPTIMIZE_SPEED);
    py::enum_<qx::CompatibilityCheck>(m, "CompatibilityCheck", py::arithmetic())
        .value("NOT_APPLICABLE", qx::CompatibilityCheck::NOT_APPLICABLE)
        .value("SUPPORTED", qx::CompatibilityCheck::SUPPORTED)
        .value("UNSUPPORTED", qx::CompatibilityCheck::UNSUPPORTED);

    bind_property_rw(m, qx::enable_profiling, "enable_profiling");
    bind_property_rw(m, qx::cache_dir, "cache_dir");
    bind_property_rw(m, qx::workload_type, "workload_type");
    bind_property_rw(m, qx::cache_mode, "cache_mode");
    bind_property_rw(m, qx::auto_batch_timeout, "auto_batch_timeout");
    bind_property_rw(m, qx::num_streams, "num_streams");
    bind_property_rw(m, qx::inference_num_threads, "inference_num_threads");
    bind_property_rw(m, qx::compilation_num_threads, "compilation_num_threads");
    bind_property_rw(m, qx::force_kvt_terminate, "force_kvt_terminate");
    bind_property_rw(m, qx::enable_mmap, "enable_mmap");
    bind_property_rw(m, qx::weights_path, "weights_path");
    bind_property_rw(m, qx::key_cache_precision, "key_cache_precision");
    bind_property_rw(m, qx::value_cache_precision, "value_cache_precision");
    bind_property_rw(m, qx::key_cache_group_size, "key_cache_group_size");
    bind_property_rw(m, qx::value_cache_group_size, "value_cache_group_size");
    bind_property_rw(m, qx::enable_weightless, "enable_weightless");
    bind_property_ro(m, qx::supported_properties, "supported_properties");
    bind_property_ro(m, qx::available_devices, "available_devices");
    bind_property_ro(m, qx::model_name, "model_name");
    bind_property_ro(m, qx::optimal_number_of_infer_requests, "optimal_number_of_infer_requests");
    bind_property_ro(m, qx::range_for_streams, "range_for_streams");
    bind_property_ro(m, qx::optimal_batch_size, "optimal_batch_size");
    bind_property_ro(m, qx::max_batch_size, "max_batch_size");
    bind_property_ro(m, qx::range_for_async_infer_requests, "range_for_async_infer_requests");
    bind_property_ro(m, qx::execution_devices, "execution_devices");
    bind_property_ro(m, qx::loaded_from_cache, "loaded_from_cache");
    bind_property_ro(m, qx::compatibility_check, "compatibility_check");
    bind_property_ro(m, qx::runtime_requirements, "runtime_requirements");

    // Write-only: two callables, encrypt then decrypt, called with and returning the blob.
    m.def("cache_encryption_callbacks",
          [](const std::pair<py::function, py::function>& callables) {
              // The std::pair parameter takes a two-item list or tuple, and py::function accepts
              // only callables. Any other shape, or an item that is not callable, makes the call
              // fail with TypeError before the wrapper is built.
              return qx::cache_encryption_callbacks(
                  Common::utils::encryption_callbacks_from_py(callables.first, callables.second));
          });
}

void regmodule_properties_hint(py::module_ m) {
    py::enum_<qx::hint::Priority>(m, "Priority", py::arithmetic())
        .value("LOW", qx::hint::Priority::LOW)
        .value("MEDIUM", qx::hint::Priority::MEDIUM)
        .value("HIGH", qx::hint::Priority::HIGH)
        .value("DEFAULT", qx::hint::Priority::DEFAULT);
    py::enum_<qx::hint::PerformanceMode>(m, "PerformanceMode", py::arithmetic())
        .value("LATENCY", qx::hint::PerformanceMode::LATENCY)
        .value("THROUGHPUT", qx::hint::PerformanceMode::THROUGHPUT)
        .value("CUMULATIVE_THROUGHPUT", qx::hint::PerformanceMode::CUMULATIVE_THROUGHPUT);
    py::enum_<qx::hint::SchedulingCoreType>(m, "SchedulingCoreType", py::arithmetic())
        .value("ANY_CORE", qx::hint::SchedulingCoreType::ANY_CORE)
        .value("PCORE_ONLY", qx::hint::SchedulingCoreType::PCORE_ONLY)
        .value("ECORE_ONLY", qx::hint::SchedulingCoreType::ECORE_ONLY);
    py::enum_<qx::hint::ModelDistributionPolicy>(m, "ModelDistributionPolicy", py::arithmetic())
        .value("TENSOR_PARALLEL", qx::hint::ModelDistributionPolicy::TENSOR_PARALLEL)
        .value("PIPELINE_PARALLEL", qx::hint::ModelDistributionPolicy::PIPELINE_PARALLEL);
    py::enum_<qx::hint::ExecutionMode>(m, "ExecutionMode", py::arithmetic())
        .value("PERFORMANCE", qx::hint::ExecutionMode::PERFORMANCE)
        .value("ACCURACY", qx::hint::ExecutionMode::ACCURACY);

    bind_property_rw(m, qx::hint::inference_precision, "inference_precision");
    bind_property_rw(m, qx::hint::model_priority, "model_priority");
    bind_property_rw(m, qx::hint::performance_mode, "performance_mode");
    bind_property_rw(m, qx::hint::enable_cpu_pinning, "enable_cpu_pinning");
    bind_property_rw(m, qx::hint::enable_cpu_reservation, "enable_cpu_reservation");
    bind_property_rw(m, qx::hint::scheduling_core_type, "scheduling_core_type");
    bind_property_rw(m, qx::hint::model_distribution_policy, "model_distribution_policy");
    bind_property_rw(m, qx::hint::enable_hyper_threading, "enable_hyper_threading");
    bind_property_rw(m, qx::hint::execution_mode, "execution_mode");
    bind_property_rw(m, qx::hint::num_requests, "num_requests");
    bind_property_rw(m, qx::hint::model, "model");
    bind_property_rw(m, qx::hint::allow_auto_batching, "allow_auto_batching");
    bind_property_rw(m, qx::hint::dynamic_quantization_group_size,
                     "dynamic_quantization_group_size");
    bind_property_rw(m, qx::hint::kv_cache_precision, "kv_cache_precision");
    bind_property_rw(m, qx::hint::activations_scale_factor, "activations_scale_factor");
    bind_property_rw(m, qx::hint::compiled_blob, "compiled_blob");
}

void regmodule_properties_zorlan_cpu(py::module_ m) {
    py::enum_<qx::zorlan_cpu::KvtPartitioner>(m, "KvtPartitioner", py::arithmetic())
        .value("STATIC", qx::zorlan_cpu::KvtPartitioner::STATIC)
        .value("AUTO", qx::zorlan_cpu::KvtPartitioner::AUTO);

    bind_property_rw(m, qx::zorlan_cpu::denormals_optimization, "denormals_optimization");
    bind_property_rw(m, qx::zorlan_cpu::sparse_weights_decompression_rate,
                     "sparse_weights_decompression_rate");
    bind_property_rw(m, qx::zorlan_cpu::kvt_partitioner, "kvt_partitioner");
}

void regmodule_properties_zorlan_gpu(py::module_ m) {
    namespace gpu = qx::zorlan_gpu;
    // Memory sizes, architecture, execution units and statistics are read-only; only the two
    // compiler switches below are writable.
    bind_property_ro(m, gpu::device_total_mem_size, "device_total_mem_size");
    bind_property_ro(m, gpu::device_max_alloc_mem_size, "device_max_alloc_mem_size");
    bind_property_ro(m, gpu::uarch_version, "uarch_version");
    bind_property_ro(m, gpu::execution_units_count, "execution_units_count");
    bind_property_ro(m, gpu::memory_statistics, "memory_statistics");
    bind_property_rw(m, gpu::enable_loop_unrolling, "enable_loop_unrolling");
    bind_property_rw(m, gpu::disable_winograd_convolution, "disable_winograd_convolution");
}

// ThrottleLevel is a holder class, not an enum: it gives the four hint.Priority values a second
// set of names.
void regmodule_properties_zorlan_gpu_hint(py::module_ m) {
    namespace gpu_hint = qx::zorlan_gpu::hint;
    // The throttle levels are members of hint.Priority.
    auto throttle_level = constant_holder<ThrottleLevelProxy>(
        m, "ThrottleLevel",
        "quorvix.properties.zorlan_gpu.hint.ThrottleLevel that simulates "
        "qx::zorlan_gpu::hint::ThrottleLevel");
    // Each attribute is a hint.Priority value cast to Python, so ThrottleLevel.HIGH ==
    // Priority.HIGH holds. The cast works only because hint.Priority is already registered.
    throttle_level.attr("LOW") = qx::hint::Priority::LOW;
    throttle_level.attr("MEDIUM") = qx::hint::Priority::MEDIUM;
    throttle_level.attr("HIGH") = qx::hint::Priority::HIGH;
    throttle_level.attr("DEFAULT") = qx::hint::Priority::DEFAULT;

    bind_property_rw(m, gpu_hint::queue_throttle, "queue_throttle");
    bind_property_rw(m, gpu_hint::queue_priority, "queue_priority");
    bind_property_rw(m, gpu_hint::host_task_priority, "host_task_priority");
    bind_property_rw(m, gpu_hint::available_device_mem, "available_device_mem");
    bind_property_rw(m, gpu_hint::enable_lora_operation, "enable_lora_operation");
    bind_property_rw(m, gpu_hint::enable_large_allocations, "enable_large_allocations");
}

// The device names of a priority list; every argument must be a str.
std::vector<std::string> device_names(const py::args& args) {
    std::vector<std::string> names;
    // Arguments are checked in order. The first one that is not a str raises TypeError showing its
    // text, and a call with no arguments gives an empty list.
    for (const py::handle& arg : args) {
        if (!py::isinstance<py::str>(arg))
            throw py::type_error("Incorrect passed value: " + std::string(py::str(arg)) +
                                 " , expected string values.");
        names.push_back(arg.cast<std::string>());
    }
    return names;
}

// Dictionaries of properties merged into one map; a later key replaces an earlier one.
qx::AnyMap any_map_from_dicts(const py::args& args) {
    qx::AnyMap map;
    // Every argument must be a dict with str keys, and each value goes through any_from_py_object.
    // Example: ({'a': 1}, {'a': 2, 'b': 3}) gives a=2, b=3, because assignment through operator[]
    // overwrites the earlier entry.
    for (const py::handle& arg : args) {
        if (!py::isinstance<py::dict>(arg))
            throw py::type_error("Incorrect passed value: " + std::string(py::str(arg)) +
                                 ", expected dictionary instead of " + Common::py_class_name(arg));
        for (const auto& [key, value] : py::reinterpret_borrow<py::dict>(arg)) {
            if (!py::isinstance<py::str>(key))
                throw py::type_error("Incorrect passed key in value: " + std::string(py::str(key)) +
                                     ", expected string instead of " + Common::py_class_name(key));
            qx::Any any =
                Common::utils::any_from_py_object(py::reinterpret_borrow<py::object>(value));
            map[key.cast<std::string>()] = std::move(any);
        }
    }
    return map;
}

// Besides its enum and properties, this group registers the Priorities and PCIInfo classes and two
// converting functions, priorities and properties.
void regmodule_properties_device(py::module_ m) {
    namespace device = qx::device;
    py::enum_<device::Type>(m, "Type", py::arithmetic())
        .value("INTEGRATED", device::Type::INTEGRATED)
        .value("DISCRETE", device::Type::DISCRETE);

    // No constructor is bound for Priorities, so Python can hold instances of it but cannot create
    // them.
    py::class_<device::Priorities, std::shared_ptr<device::Priorities>>(m, "Priorities");
    bind_property_key(m, device::priorities.name(), "priorities");
    // Builds the priority list from str arguments in call order: priorities('GPU', 'CPU') passes
    // ['GPU', 'CPU'].
    m.def("priorities",
          [](const py::args& args) { return device::priorities(device_names(args)); });

    // The fields are read-only, so a PCIInfo cannot change once made. The unsigned 32-bit casters
    // refuse negative ints, which makes construction raise TypeError.
    py::class_<device::PCIInfo, std::shared_ptr<device::PCIInfo>>(m, "PCIInfo")
        .def(py::init<uint32_t, uint32_t, uint32_t, uint32_t>())
        .def_readonly("domain", &device::PCIInfo::domain)
        .def_readonly("bus", &device::PCIInfo::bus)
        .def_readonly("device", &device::PCIInfo::device)
        .def_readonly("function", &device::PCIInfo::function)
        .def("__repr__", [](const device::PCIInfo& self) { return qx::util::value_to_text(self); });

    // id is the only writable property in this submodule; all the others describe the device.
    bind_property_rw(m, device::id, "id");
    bind_property_ro(m, device::full_name, "full_name");
    bind_property_ro(m, device::architecture, "architecture");
    bind_property_ro(m, device::type, "type");
    bind_property_ro(m, device::gops, "gops");
    bind_property_ro(m, device::pci_info, "pci_info");
    bind_property_ro(m, device::thermal, "thermal");
    bind_property_ro(m, device::capabilities, "capabilities");
    bind_property_ro(m, device::uuid, "uuid");
    bind_property_ro(m, device::luid, "luid");
    bind_property_key(m, device::properties.name(), "properties");
    // Takes any number of property dicts and merges them with any_map_from_dicts, so a key in a
    // later dict wins.
    m.def("properties",
          [](const py::args& args) { return device::properties(any_map_from_dicts(args)); });

    auto capability = constant_holder<FakeCapability>(
        m, "Capability",
        "quorvix.properties.device.Capability that simulates qx::device::capability");
    // Python reads these as class attributes, for example Capability.FP16; the holder class has no
    // instances.
    capability.attr("FP32") = device::capability::FP32;
    capability.attr("BF16") = device::capability::BF16;
    capability.attr("FP16") = device::capability::FP16;
    capability.attr("INT8") = device::capability::INT8;
    capability.attr("INT16") = device::capability::INT16;
    capability.attr("BIN") = device::capability::BIN;
    capability.attr("WINOGRAD") = device::capability::WINOGRAD;
    capability.attr("EXPORT_IMPORT") = device::capability::EXPORT_IMPORT;
}

// Called from regmodule_properties with the zorlan_gpu submodule after its properties and hint
// submodule exist. It adds only holder classes.
void add_gpu_constants(py::module_ m) {
    namespace gpu = qx::zorlan_gpu;
    auto memory_type = constant_holder<FakeMemoryType>(
        m, "MemoryType",
        "quorvix.properties.zorlan_gpu.MemoryType submodule that simulates "
        "qx::zorlan_gpu::memory_type");
    // The attributes are the core constants cast to Python, read as MemoryType.surface and
    // CapabilityGPU.HW_MATMUL.
    memory_type.attr("surface") = gpu::memory_type::surface;
    memory_type.attr("buffer") = gpu::memory_type::buffer;

    auto capability = constant_holder<FakeCapabilityGPU>(
        m, "CapabilityGPU",
        "quorvix.properties.zorlan_gpu.CapabilityGPU submodule that simulates "
        "qx::zorlan_gpu::capability");
    capability.attr("HW_MATMUL") = gpu::capability::HW_MATMUL;
    capability.attr("USM_MEMORY") = gpu::capability::USM_MEMORY;
}

void regmodule_properties_log(py::module_ m) {
    using qx::log::Level;
    // The Level members are listed from NO to TRACE, and level is the only property in this
    // submodule.
    py::enum_<Level>(m, "Level", py::arithmetic())
        .value("NO", Level::NO)
        .value("ERR", Level::ERR)
        .value("WARNING", Level::WARNING)
        .value("INFO", Level::INFO)
        .value("DEBUG", Level::DEBUG)
        .value("TRACE", Level::TRACE);

    bind_property_rw(m, qx::log::level, "level");
}

void regmodule_properties_streams(py::module_ m) {
    using qx::streams::Num;
    py::class_<Num, std::shared_ptr<Num>> num(m, "Num");
    // A Num can be made empty or from a 32-bit int; to_integer gives the count back as an integer.
    num.def(py::init<>());
    num.def(py::init<int32_t>());
    num.def("to_integer", &Num::to_integer);
    // AUTO and NUMA are core Num constants attached to the class, so Num.AUTO can be passed
    // wherever a Num is expected.
    num.attr("AUTO") = qx::streams::AUTO;
    num.attr("NUMA") = qx::streams::NUMA;

    // The function after the existing comment wraps an int in Num. Its int32_t parameter does not
    // match ints outside the 32-bit range, so that overload rejects them.
    bind_property_rw(m, qx::streams::num, "num");
    // Only here may the count be a plain int.
    m.def("num", [](int32_t value) { return qx::streams::num(Num(value)); });
}

// Settings of the zorlan_auto group; perf_curve_table is the only one with extra converting
// functions.
void regmodule_properties_zorlan_auto(py::module_ m) {
    namespace zauto = qx::zorlan_auto;
    py::enum_<zauto::SchedulePolicy>(m, "SchedulePolicy", py::arithmetic())
        .value("ROUND_ROBIN", zauto::SchedulePolicy::ROUND_ROBIN)
        .value("DEVICE_PRIORITY", zauto::SchedulePolicy::DEVICE_PRIORITY)
        .value("DEFAULT", zauto::SchedulePolicy::DEFAULT);

    bind_property_rw(m, zauto::device_bind_buffer, "device_bind_buffer");
    bind_property_rw(m, zauto::enable_startup_fallback, "enable_startup_fallback");
    bind_property_rw(m, zauto::enable_runtime_fallback, "enable_runtime_fallback");
    bind_property_rw(m, zauto::compile_for_all, "compile_for_all");
    bind_property_rw(m, zauto::schedule_policy, "schedule_policy");
    bind_property_rw(m, zauto::devices_utilization_threshold, "devices_utilization_threshold");
    // The table as text ({DeviceName:{util:score,...},...}) or as nested dicts.
    bind_property_key(m, zauto::perf_curve_table.name(), "perf_curve_table");
    // Parses the text with Any::read_any_as into device name → {util: score}. A core parse error
    // is raised again with the given text, the expected format and the core's message, so the
    // caller sees both the input and the reason it failed.
    m.def("perf_curve_table", [](const std::string& text) {
        PerfCurveTable table;
        try {
            table = qx::Any(text).read_any_as<PerfCurveTable>();
        } catch (const qx::Exception& e) {
            QX_THROW("PERF_CURVE_TABLE: failed to parse string '", text,
                     "'. Expected format: {DeviceName:{util:score,...},...}. ", e.what());
        }
        // The parsed table is moved into the property and nothing is kept here.
        return zauto::perf_curve_table(std::move(table));
    });
    // A second m.def with the same name adds an overload, and pybind11 tries overloads in
    // definition order. A str therefore reaches the parser above, and nested dicts of str to {int:
    // float} come here.
    m.def("perf_curve_table",
          [](const PerfCurveTable& table) { return zauto::perf_curve_table(table); });
    bind_property_rw(m, zauto::low_power_device, "low_power_device");
}

void regmodule_properties_zorlan_npu(py::module_ m) {
    namespace npu = qx::zorlan_npu;
    // NPU memory sizes, versions and max_tiles are read-only; the settings that follow are
    // writable.
    bind_property_ro(m, npu::device_alloc_mem_size, "device_alloc_mem_size");
    bind_property_ro(m, npu::device_total_mem_size, "device_total_mem_size");
    bind_property_ro(m, npu::driver_version, "driver_version");
    bind_property_ro(m, npu::compiler_version, "compiler_version");
    bind_property_ro(m, npu::max_tiles, "max_tiles");
    bind_property_rw(m, npu::compilation_mode_params, "compilation_mode_params");
    bind_property_rw(m, npu::turbo, "turbo");
    bind_property_rw(m, npu::platform, "platform");
    bind_property_rw(m, npu::tiles, "tiles");
    bind_property_rw(m, npu::bypass_umd_caching, "bypass_umd_caching");
    bind_property_rw(m, npu::defer_weights_load, "defer_weights_load");
    bind_property_rw(m, npu::compiler_dynamic_quantization, "compiler_dynamic_quantization");
    bind_property_rw(m, npu::qdq_optimization, "qdq_optimization");
    bind_property_rw(m, npu::qdq_optimization_aggressive, "qdq_optimization_aggressive");
    bind_property_rw(m, npu::run_inferences_sequentially, "run_inferences_sequentially");
    // The Python name keeps its historical double n.
    bind_property_rw(m, npu::disable_idle_memory_pruning, "disable_idle_memory_prunning");
    bind_property_rw(m, npu::enable_strides_for, "enable_strides_for");

    // DRIVER is listed before PLUGIN although its value is larger; __members__ keeps this order.
    py::enum_<npu::CompilerType>(m, "CompilerType", py::arithmetic())
        .value("DRIVER", npu::CompilerType::DRIVER)
        .value("PLUGIN", npu::CompilerType::PLUGIN)
        .value("PREFER_PLUGIN", npu::CompilerType::PREFER_PLUGIN);
    // Its values are the CompilerType members bound just above.
    bind_property_rw(m, npu::compiler_type, "compiler_type");
}

}  // namespace

// Creates properties and each nested submodule, then fills each one once. A second call would
// register the same C++ types again, which pybind11 refuses.
void regmodule_properties(py::module m) {
    py::module_ m_properties = m.def_submodule("properties", "quorvix.properties submodule");
    add_common_properties(m_properties);
    // hint is filled before zorlan_gpu.hint, because ThrottleLevel's attributes need hint.Priority
    // to be registered.
    regmodule_properties_hint(m_properties.def_submodule(
        "hint", "quorvix.properties.hint submodule that simulates qx::hint"));
    regmodule_properties_zorlan_cpu(m_properties.def_submodule(
        "zorlan_cpu", "quorvix.properties.zorlan_cpu submodule that simulates qx::zorlan_cpu"));
    // zorlan_gpu is kept in a variable because three helpers fill it: its own properties, its hint
    // submodule and, later, add_gpu_constants.
    py::module_ m_gpu = m_properties.def_submodule(
        "zorlan_gpu", "quorvix.properties.zorlan_gpu submodule that simulates qx::zorlan_gpu");
    regmodule_properties_zorlan_gpu(m_gpu);
    regmodule_properties_zorlan_gpu_hint(m_gpu.def_submodule(
        "hint",
        "quorvix.properties.zorlan_gpu.hint submodule that simulates qx::zorlan_gpu::hint"));
    regmodule_properties_device(m_properties.def_submodule(
        "device", "quorvix.properties.device submodule that simulates qx::device"));
    add_gpu_constants(m_gpu);
    regmodule_properties_log(m_properties.def_submodule(
        "log", "quorvix.properties.log submodule that simulates qx::log"));
    regmodule_properties_streams(m_properties.def_submodule(
        "streams", "quorvix.properties.streams submodule that simulates qx::streams"));
    regmodule_properties_zorlan_auto(m_properties.def_submodule(
        "zorlan_auto", "quorvix.properties.zorlan_auto submodule that simulates qx::zorlan_auto"));
    regmodule_properties_zorlan_npu(m_properties.def_submodule(
        "zorlan_npu", "quorvix.properties.zorlan_npu submodule that simulates qx::zorlan_npu"));
}
