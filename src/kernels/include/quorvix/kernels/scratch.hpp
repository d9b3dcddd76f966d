#pragma once
// Scratch memory of the calling thread, reused from call to call so that hot loops allocate
// nothing. A lease holds its buffer until it ends; a lease taken while another is held on the same
// thread (a thread that, waiting for a parallel loop, runs a task that leases again) gets a buffer
// of its own.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qx::kernels {

template <class T>
class ScratchLease {
public:
    explicit ScratchLease(size_t size) : m_pool(pool()) {
        if (m_pool.buffers.size() <= m_pool.depth)
            m_pool.buffers.emplace_back();
        auto& buffer = m_pool.buffers[m_pool.depth++];
        if (buffer.size() < size)
            buffer.resize(size);
        m_data = buffer.data();
    }
    ~ScratchLease() { --m_pool.depth; }
    ScratchLease(const ScratchLease&) = delete;
    ScratchLease& operator=(const ScratchLease&) = delete;

    T* data() const { return m_data; }

private:
    struct Pool {
        std::vector<std::vector<T>> buffers;
        size_t depth = 0;
    };
    static Pool& pool() {
        thread_local Pool p;
        return p;
    }

    Pool& m_pool;
    T* m_data = nullptr;
};

// The first address at or after p that is a multiple of `count` elements (a power of two):
// leases are allocated with room for `count` more elements wherever a kernel wants its loads
// aligned.
template <class T>
T* aligned_up(T* p, size_t count) {
    const uintptr_t bytes = count * sizeof(T), at = reinterpret_cast<uintptr_t>(p);
    return p + ((at + bytes - 1) / bytes * bytes - at) / sizeof(T);
}

}  // namespace qx::kernels
