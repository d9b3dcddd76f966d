#pragma once
// Byte buffers behind constants.
//
// AlignedBuffer owns a block of `size` bytes aligned to `alignment`, not cleared (Constant
// clears the ones it must). Derived buffers present memory owned by something else:
// SharedBuffer<T> (shared_buffer.hpp) keeps that owner alive for as long as the buffer lives.
// Buffers are handed around as std::shared_ptr<AlignedBuffer>, and whoever holds one keeps the
// memory valid; a deleter given to that shared pointer may run on any thread.

#include <cstddef>

namespace qx {

class AlignedBuffer {
public:
    static constexpr size_t default_alignment = 64;

    // `byte_size` bytes of undefined content; alignment must be a power of two.
    explicit AlignedBuffer(size_t byte_size, size_t alignment = default_alignment);
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;
    virtual ~AlignedBuffer();

    void* get_ptr() { return m_aligned_buffer; }
    const void* get_ptr() const { return m_aligned_buffer; }
    template <class T>
    T* get_ptr() {
        return static_cast<T*>(m_aligned_buffer);
    }
    template <class T>
    const T* get_ptr() const {
        return static_cast<const T*>(m_aligned_buffer);
    }
    size_t size() const { return m_byte_size; }

protected:
    // Memory owned elsewhere (derived buffers).
    AlignedBuffer(void* data, size_t byte_size) : m_aligned_buffer(data), m_byte_size(byte_size) {}

    // Set only when this object allocated the memory.
    char* m_allocated_buffer = nullptr;
    void* m_aligned_buffer = nullptr;
    size_t m_byte_size = 0;
};

}  // namespace qx
