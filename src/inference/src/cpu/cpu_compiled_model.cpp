/*
 * Compiles a model into an execution plan and serves infer requests, handing each new request the
 * next stream's thread arena in turn. Export writes the plan's exported model as IR text, then its
 * weights, either inline or as references into a source model's weights, then the explicitly given
 * settings as text pairs. Import reads those parts in the same order and rebuilds the model with
 * read_ir. A compiled model's settings cannot change; any property it does not know is passed to
 * CpuConfig::refuse. Weak references to the requests it made let release_memory reach the live
 * ones.
 */
#include "cpu_compiled_model.hpp"

#include <array>
#include <cstring>
#include <sstream>
#include <string_view>
#include <unordered_map>

#include <pugixml.hpp>

#include "core_blob.hpp"
#include "cpu_infer_request.hpp"
#include "quorvix/base/except.hpp"
#include "quorvix/core/ir_reader.hpp"
#include "quorvix/core/model.hpp"
#include "quorvix/core/serialize.hpp"
#include "quorvix/runtime/plugin/executor.hpp"
#include "quorvix/runtime/plugin/iplugin.hpp"

namespace qx::cpu {
namespace {

// These tags, written as a u64 after the IR text, say how the weights follow; import rejects any
// other value.
constexpr uint64_t weights_inline = 0;
constexpr uint64_t weights_by_reference = 1;

// The model whose weights an export may refer to instead of copying them.
std::shared_ptr<const Model> weights_source(const AnyMap& options) {
    const auto mode = options.find(cache_mode.name());
    const auto model = options.find(hint::model.name());
    // There is no source unless CACHE_MODE is OPTIMIZE_SIZE and a model is also given.
    if (mode == options.end() || model == options.end() || mode->second.as<CacheMode>() != CacheMode::OPTIMIZE_SIZE)
        return nullptr;
    return model->second.as<std::shared_ptr<const Model>>();
}

struct Serialized {
    std::string xml;
    std::string weights;
};

// Export and import both serialize the source model this way, so the offsets recorded at export
// are looked up in the same weights bytes at import.
Serialized serialized(const Model& model) {
    std::ostringstream xml;
    std::ostringstream bin;
    serialize(model, xml, bin);
    return {xml.str(), bin.str()};
}

// (offset, size) of every piece of raw memory an IR text places in its weights, by offset.
std::vector<std::pair<uint64_t, uint64_t>> raw_regions(const std::string& xml) {
    // The XPath picks each data element carrying both offset and size. Sorting orders the regions
    // by offset, then by size.
    pugi::xml_document document;
    QX_ASSERT(document.load_buffer(xml.data(), xml.size()), "Cannot read the IR text of a compiled model");
    std::vector<std::pair<uint64_t, uint64_t>> regions;
    for (const auto& found : document.select_nodes("//data[@offset and @size]"))
        regions.emplace_back(found.node().attribute("offset").as_ullong(), found.node().attribute("size").as_ullong());
    std::sort(regions.begin(), regions.end());
    return regions;
}

// The weights as the pieces the source holds as well, each (offset, size, offset in the
// source's weights), then the bytes around them in order.
void write_weights_by_reference(std::ostream& stream, const Serialized& own, const Serialized& source) {
    const std::string_view held(source.weights);
    // Keys are views into source.weights, which outlives the map. With duplicate contents, emplace
    // keeps the first offset.
    std::unordered_map<std::string_view, uint64_t> known;
    for (const auto& [offset, size] : raw_regions(source.xml))
        if (offset + size <= held.size())
            known.emplace(held.substr(offset, size), offset);
    const std::string_view weights(own.weights);
    std::vector<std::array<uint64_t, 3>> shared;
    std::string rest;
    uint64_t at = 0;
    for (const auto& [offset, size] : raw_regions(own.xml)) {
        // Regions that overlap an already consumed span, are empty, run past the end, or are not
        // in the source all stay in `rest`.
        if (offset < at || size == 0 || offset + size > weights.size())
            continue;
        const auto found = known.find(weights.substr(offset, size));
        if (found == known.end())
            continue;
        rest.append(weights.substr(at, offset - at));
        shared.push_back({offset, size, found->second});
        at = offset + size;
    }
    // Example: 100 bytes of weights where only (10, 40) is found, at source offset 60. This gives
    // shared = {(10, 40, 60)}, and rest holds bytes 0–10 plus 50–100, 60 bytes in all.
    rest.append(weights.substr(at));
    // Layout: total size, number of triples, the triples, then the rest as a byte string.
    blob::write_u64(stream, weights.size());
    blob::write_u64(stream, shared.size());
    for (const auto& piece : shared)
        for (const uint64_t number : piece)
            blob::write_u64(stream, number);
    blob::write_bytes(stream, rest);
}

std::string read_weights_by_reference(std::istream& stream, const std::string& source) {
    const uint64_t size = blob::read_u64(stream);
    const uint64_t count = blob::read_u64(stream);
    std::vector<std::array<uint64_t, 3>> shared(count);
    for (auto& piece : shared)
        for (uint64_t& number : piece)
            number = blob::read_u64(stream);
    const std::string rest = blob::read_bytes(stream);
    std::string weights;
    weights.reserve(size);
    uint64_t taken = 0;  // from rest
    // Continuing the example: offset 10 on empty weights takes a 10-byte gap from rest and then
    // source bytes 60–100. The final append adds the 50 bytes of rest that remain, reaching 100.
    for (const auto& [offset, length, from] : shared) {
        // Offsets must not go backwards, each gap must fit in the unused part of rest, and each
        // source range must lie inside the source.
        QX_ASSERT(offset >= weights.size() && offset - weights.size() <= rest.size() - taken &&
                      from <= source.size() && length <= source.size() - from,
                  "The compiled model blob does not fit the weights of the model given with it");
        const uint64_t gap = offset - weights.size();
        weights.append(rest, taken, gap);
        taken += gap;
        weights.append(source, from, length);
    }
    weights.append(rest, taken);
    // Catches a total size that does not match what was rebuilt.
    QX_ASSERT(weights.size() == size, "The compiled model blob does not fit the weights of the model given with it");
    return weights;
}

// Read-only keys of a compiled model besides the device settings it reports.
const std::vector<std::string>& own_names() {
    static const std::vector<std::string> names = {
        supported_properties.name(),       model_name.name(),        optimal_number_of_infer_requests.name(),
        execution_devices.name(),          loaded_from_cache.name(),
    };
    return names;
}

}  // namespace

// Profiling and threads per stream go into the plan's configuration. The plan takes ownership of
// the model.
std::shared_ptr<CpuCompiledModel> CpuCompiledModel::create(std::shared_ptr<Model> model,
                                                           const std::shared_ptr<const IPlugin>& plugin,
                                                           const CpuConfig& config,
                                                           bool loaded_from_cache) {
    PlanConfig plan_config;
    plan_config.profiling = config.profiling();
    plan_config.threads = config.threads_per_stream();
    auto plan = std::make_shared<const ExecutionPlan>(std::move(model), plan_config);
    return std::make_shared<CpuCompiledModel>(std::move(plan), plugin, config, loaded_from_cache);
}

CpuCompiledModel::CpuCompiledModel(std::shared_ptr<const ExecutionPlan> plan,
                                   const std::shared_ptr<const IPlugin>& plugin,
                                   const CpuConfig& config,
                                   bool loaded_from_cache)
    : ICompiledModel(plan->get_model(), plugin, make_thread_pool_executor(config.streams(), "qx-cpu-stream")),
      m_plan(std::move(plan)),
      m_config(config),
      m_loaded_from_cache(loaded_from_cache) {
    m_arenas.reserve(config.streams());
    for (size_t i = 0; i < config.streams(); ++i)
        m_arenas.emplace_back(config.threads_per_stream());
}

const ThreadArena& CpuCompiledModel::next_arena() const {
    // The counter only spreads requests across arenas, so relaxed ordering is enough. With two
    // arenas, requests 0, 1 and 2 get arenas 0, 1 and 0.
    return m_arenas[m_requests.fetch_add(1, std::memory_order_relaxed) % m_arenas.size()];
}

std::shared_ptr<ISyncInferRequest> CpuCompiledModel::create_sync_infer_request() const {
    // The request holds a shared pointer to this model, keeping it alive while the request exists.
    auto self = std::static_pointer_cast<const CpuCompiledModel>(shared_from_this());
    auto request = std::make_shared<CpuInferRequest>(self);
    std::lock_guard<std::mutex> lock(m_made_mutex);
    // Expired entries are pruned on each creation, so the list grows only with live requests.
    std::erase_if(m_made, [](const auto& made) { return made.expired(); });
    m_made.push_back(request);
    return request;
}

void CpuCompiledModel::release_memory() {
    std::vector<std::shared_ptr<CpuInferRequest>> requests;
    {
        // The lock is held only while strong references are collected. Each request's release runs
        // outside the lock, kept alive by those references.
        std::lock_guard<std::mutex> lock(m_made_mutex);
        for (const auto& made : m_made)
            if (auto request = made.lock())
                requests.push_back(std::move(request));
    }
    for (const auto& request : requests)
        request->release_memory();
    hand_back_freed_pages();
}

void CpuCompiledModel::export_model(std::ostream& stream) const {
    // No options means no weights source, so the weights are written inline.
    export_model(stream, {});
}

void CpuCompiledModel::export_model(std::ostream& stream, const AnyMap& options) const {
    std::ostringstream xml;
    std::ostringstream bin;
    // The IR text is always written first, because import reads it before the weights tag.
    serialize(*m_plan->get_exported_model(), xml, bin);
    blob::write_bytes(stream, xml.str());
    if (const auto source = weights_source(options)) {
        blob::write_u64(stream, weights_by_reference);
        write_weights_by_reference(stream, {xml.str(), bin.str()}, serialized(*source));
    } else {
        blob::write_u64(stream, weights_inline);
        blob::write_bytes(stream, bin.str());
    }
    // Only explicitly set values are written, so any other setting takes the importer's default.
    const AnyMap& values = m_config.explicit_values();
    blob::write_u64(stream, values.size());
    for (const auto& [name, value] : values) {
        blob::write_bytes(stream, name);
        blob::write_bytes(stream, value.read_any_as<std::string>());
    }
}

std::shared_ptr<CpuCompiledModel> CpuCompiledModel::import(std::istream& stream,
                                                           const std::shared_ptr<const IPlugin>& plugin,
                                                           CpuConfig config,
                                                           const AnyMap& properties,
                                                           bool loaded_from_cache,
                                                           const std::shared_ptr<const Model>& source,
                                                           const OperationFactory& factory) {
    // The reads mirror export_model's order exactly; any change to one must be made in the other.
    const std::string xml = blob::read_bytes(stream);
    const uint64_t form = blob::read_u64(stream);
    std::string bin;
    if (form == weights_inline) {
        bin = blob::read_bytes(stream);
    } else {
        QX_ASSERT(form == weights_by_reference, "The compiled model blob is damaged: unknown weights form ", form);
        // A blob holding weights by reference cannot be rebuilt without the model it was compiled
        // from.
        QX_ASSERT(source, "The blob holds the weights of the model it was compiled from only by reference: ",
                  "import it with that model as ", hint::model.name());
        bin = read_weights_by_reference(stream, serialized(*source).weights);
    }
    AnyMap kept;
    const uint64_t count = blob::read_u64(stream);
    for (uint64_t i = 0; i < count; ++i) {
        std::string name = blob::read_bytes(stream);
        kept[name] = blob::read_bytes(stream);
    }
    // The kept settings are applied first, so `properties` overrides them.
    config.set(kept);
    config.set(properties);
    // The weights get a block of their own: the model's constants may keep viewing it.
    Tensor weights(element::u8, Shape{bin.size()});
    // An empty weights string skips the copy.
    if (!bin.empty())
        std::memcpy(weights.data(), bin.data(), bin.size());
    return create(read_ir(xml, weights, factory), plugin, config, loaded_from_cache);
}

std::shared_ptr<const Model> CpuCompiledModel::get_runtime_model() const {
    return m_plan->get_runtime_model();
}

void CpuCompiledModel::set_property(const AnyMap& properties) {
    for (const auto& entry : properties) {
        const auto& own = own_names();
        // A key the compiled model knows is refused with a hint to pass it to compile_model
        // instead; any other key goes to CpuConfig::refuse.
        const bool known =
            CpuConfig::is_writable(entry.first) || std::find(own.begin(), own.end(), entry.first) != own.end();
        if (known)
            QX_THROW("The property '", entry.first,
                     "' of a compiled model cannot change: give it to compile_model instead");
        CpuConfig::refuse(entry.first, false, "CPU compiled model");
    }
}

Any CpuCompiledModel::get_property(const std::string& name) const {
    if (name == supported_properties.name()) {
        // Every key is reported read-only, the device settings included, because set_property
        // accepts none of them.
        std::vector<PropertyName> names;
        for (const auto& key : own_names())
            names.emplace_back(key, PropertyMutability::RO);
        for (const auto& key : CpuConfig::writable_names())
            names.emplace_back(key, PropertyMutability::RO);
        return names;
    }
    if (name == model_name.name())
        return m_plan->get_model()->get_friendly_name();
    if (name == optimal_number_of_infer_requests.name())
        return m_config.optimal_requests();
    if (name == execution_devices.name())
        return std::vector<std::string>{get_plugin() ? get_plugin()->get_device_name() : std::string("CPU")};
    if (name == loaded_from_cache.name())
        return m_loaded_from_cache;
    if (CpuConfig::is_writable(name))
        return m_config.get(name);
    // Names not handled above go to CpuConfig::refuse.
    CpuConfig::refuse(name, false, "CPU compiled model");
}

}  // namespace qx::cpu
