/*
 * Allocator handles forward allocate, deallocate and comparison to a shared Base implementation. A
 * default-constructed handle uses one host allocator, which calls ensure_memory_for and then takes
 * aligned heap memory with aligned operator new and delete.
 */
#include "quorvix/base/allocator.hpp"

#include <new>

#include "quorvix/base/except.hpp"
#include "quorvix/base/memory_guard.hpp"

namespace qx {

namespace {

class HostAllocator final : public Allocator::Base {
public:
    void* allocate(size_t bytes, size_t alignment) override {
        QX_ASSERT(alignment != 0 && (alignment & (alignment - 1)) == 0,
                  "Alignment must be a power of two, got ", alignment);
        // A zero-byte request gets null without touching the heap; deallocate skips null, so such
        // pairs stay balanced.
        if (bytes == 0)
            return nullptr;
        ensure_memory_for(bytes);
        return ::operator new(bytes, std::align_val_t(alignment));
    }
    void deallocate(void* ptr, size_t, size_t alignment) override {
        if (ptr)
            ::operator delete(ptr, std::align_val_t(alignment));
    }
    bool is_equal(const Base& other) const override {
        return dynamic_cast<const HostAllocator*>(&other) != nullptr;
    }
};

}  // namespace

Allocator::Base::~Base() = default;

Allocator::Allocator() {
    // Made once, thread-safely, and shared by every default handle, so comparing two of them is a
    // pointer match.
    static const auto host = std::make_shared<HostAllocator>();
    m_impl = host;
}

void* Allocator::allocate(size_t bytes, size_t alignment) const {
    return m_impl->allocate(bytes, alignment);
}

void Allocator::deallocate(void* ptr, size_t bytes, size_t alignment) const {
    m_impl->deallocate(ptr, bytes, alignment);
}

bool Allocator::operator==(const Allocator& other) const {
    return m_impl == other.m_impl || m_impl->is_equal(*other.m_impl);
}

}  // namespace qx
