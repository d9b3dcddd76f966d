#include "quorvix/kernels/prepared_cache.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <vector>

#include "quorvix/kernels/cpu_features.hpp"

namespace qx::kernels {

namespace {

// What a prepared form was made from: the kind of form, the operand's address and the sizes and
// layout that the form depends on.
using Key = std::array<size_t, 8>;

struct Entry {
    std::weak_ptr<const void> owner;
    Key key;
    std::shared_ptr<const void> prepared;
};

bool same_owner(const std::weak_ptr<const void>& a, const std::shared_ptr<const void>& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

class Cache {
public:
    template <class Prepared, class Make>
    std::shared_ptr<const Prepared> get(const std::shared_ptr<const void>& owner, const Key& key, Make&& make) {
        {
            std::lock_guard lock(m_mutex);
            // Entries of freed constants go first: their memory may already hold another one.
            std::erase_if(m_entries, [](const Entry& e) { return e.owner.expired(); });
            for (const auto& e : m_entries)
                if (e.key == key && same_owner(e.owner, owner))
                    return std::static_pointer_cast<const Prepared>(e.prepared);
        }
        // Made outside the lock: making runs parallel loops, whose threads may call in here. Two
        // callers may both make it; either result serves.
        std::shared_ptr<const Prepared> prepared = make();
        std::lock_guard lock(m_mutex);
        m_entries.push_back({owner, key, prepared});
        return prepared;
    }

private:
    std::mutex m_mutex;
    std::vector<Entry> m_entries;
};

Cache& cache() {
    static Cache instance;
    return instance;
}

size_t address(const void* p) {
    return reinterpret_cast<size_t>(p);
}

}  // namespace

std::shared_ptr<const PreparedB> cached_prepare_b(const std::shared_ptr<const void>& owner,
                                                  const GemmShape& s,
                                                  const float* B) {
    if (!owner || !has_avx2_fma())
        return nullptr;
    const Key key{1, address(B), s.K, s.N, s.trans_b, s.ldb, narrow_row(s), 0};
    return cache().get<PreparedB>(owner, key, [&] { return prepare_b(s, B); });
}

std::shared_ptr<const PreparedFilters> cached_prepare_filters(const std::shared_ptr<const void>& owner,
                                                              const float* filters,
                                                              const reference::ConvGeometry& g) {
    if (!owner || !has_avx2_fma())
        return nullptr;
    const Key key{2, address(filters), g.groups, g.out_channels, g.in_channels, g.kernel[0], g.kernel[1], g.kernel[2]};
    return cache().get<PreparedFilters>(owner, key, [&] { return prepare_filters(filters, g); });
}

}  // namespace qx::kernels
