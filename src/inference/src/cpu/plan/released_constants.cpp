#include "released_constants.hpp"

#include <sys/mman.h>

#include <atomic>
#include <unordered_set>

#include "quorvix/base/except.hpp"
#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/op/constant.hpp"

namespace qx::cpu::plan {

namespace {

// What a constant whose bytes were let go of holds: pages of zeros that only reserve addresses
// (every one maps the system's single zero page), so that a reader that reaches the constant
// through the plan's own graph reads zeros rather than faulting.
class StandIn final : public AlignedBuffer {
public:
    explicit StandIn(size_t bytes) : AlignedBuffer(reserve(bytes), bytes) {}
    ~StandIn() override { munmap(m_aligned_buffer, m_byte_size); }

private:
    static void* reserve(size_t bytes) {
        void* pages = mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        QX_ASSERT(pages != MAP_FAILED, "Cannot reserve ", bytes, " bytes of addresses for a constant");
        return pages;
    }
};

// Gives a constant another buffer of its size, through the one door its attributes open for
// that (the weights of a reader).
class BufferSwap final : public AttributeVisitor {
public:
    explicit BufferSwap(std::shared_ptr<AlignedBuffer> buffer) : m_buffer(std::move(buffer)) {}
    void on_adapter(const std::string&, ValueAccessor<void>&) override {}
    void on_adapter(const std::string&, ValueAccessor<void*>& adapter) override {
        if (auto* bytes = dynamic_cast<AttributeAdapter<std::shared_ptr<AlignedBuffer>>*>(&adapter))
            bytes->set(m_buffer);
    }

private:
    std::shared_ptr<AlignedBuffer> m_buffer;
};

void swap_buffer(Node& constant, const std::shared_ptr<AlignedBuffer>& buffer) {
    BufferSwap swap(buffer);
    constant.visit_attributes(swap);
}

}  // namespace

std::vector<const Node*> ReleasedConstants::release(const NodeVector& ops,
                                                    const std::vector<HeldConstant>& held,
                                                    const std::vector<std::shared_ptr<Model>>& others) {
    std::unordered_map<const Node*, std::vector<const HeldConstant*>> holders;
    std::unordered_map<const AlignedBuffer*, const HeldConstant*> taken;  // by the bytes a pass took in
    for (const auto& entry : held)
        if (entry.constant)
            holders[entry.constant].push_back(&entry);
        else
            taken.emplace(entry.bytes, &entry);
    std::vector<const Node*> released;
    std::unordered_map<const AlignedBuffer*, std::shared_ptr<AlignedBuffer>> stand_in_of;  // by the bytes
    for (const auto& node : ops) {
        if (!op::util::is_constant(node))
            continue;
        auto& constant = static_cast<op::v0::Constant&>(*node);
        const std::shared_ptr<AlignedBuffer> original = constant.get_buffer();
        taken.erase(original.get());  // bytes the plan still reads stay
        const auto found = holders.find(node.get());
        if (found == holders.end() || constant.get_byte_size() == 0 ||
            constant.output(0).get_target_inputs().size() != found->second.size())
            continue;
        auto stand_in = let_go(original, constant.get_byte_size(), *found->second.front());
        stand_in_of.emplace(original.get(), stand_in);
        swap_buffer(constant, stand_in);
        released.push_back(node.get());
    }
    for (const auto& model : others)
        for (const auto& node : model->get_ordered_ops()) {
            if (!op::util::is_constant(node))
                continue;
            auto& constant = static_cast<op::v0::Constant&>(*node);
            const std::shared_ptr<AlignedBuffer> original = constant.get_buffer();
            const auto holder = taken.find(original.get());
            if (holder != taken.end() && constant.get_byte_size() != 0) {
                stand_in_of.emplace(original.get(), let_go(original, constant.get_byte_size(), *holder->second));
                taken.erase(holder);
            }
            // A constant over another extent of the bytes keeps them.
            if (const auto found = stand_in_of.find(original.get());
                found != stand_in_of.end() && found->second->size() == constant.get_byte_size())
                swap_buffer(constant, found->second);
        }
    return released;
}

std::shared_ptr<AlignedBuffer> ReleasedConstants::let_go(const std::shared_ptr<AlignedBuffer>& original, size_t bytes,
                                                         const HeldConstant& holder) {
    auto stand_in = std::make_shared<StandIn>(bytes);
    m_entries.emplace(stand_in.get(), Entry{bytes, holder.restore, holder.spending, original});
    m_stand_ins.push_back(stand_in);
    return stand_in;
}

std::shared_ptr<AlignedBuffer> ReleasedConstants::bytes_of(const Entry& entry) const {
    std::lock_guard lock(m_mutex);
    if (auto alive = entry.alive.lock()) {
        // Read after taking hold: a kernel that counts the holders after raising its flag either
        // sees this hold or has its flag seen here (ProductKernel::spend_source).
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (!entry.spending || !entry.spending())
            return alive;
    }
    auto bytes = std::make_shared<AlignedBuffer>(entry.bytes);
    entry.restore(bytes->get_ptr());
    entry.alive = bytes;
    return bytes;
}

std::shared_ptr<const Model> ReleasedConstants::restored(const std::shared_ptr<const Model>& model) const {
    if (m_entries.empty())
        return model;
    std::shared_ptr<Model> clone = model->clone();
    for (const auto& node : clone->get_ordered_ops())
        if (op::util::is_constant(node))
            if (const auto found = m_entries.find(static_cast<op::v0::Constant&>(*node).get_buffer().get());
                found != m_entries.end())
                swap_buffer(*node, bytes_of(found->second));
    return clone;
}

}  // namespace qx::cpu::plan
