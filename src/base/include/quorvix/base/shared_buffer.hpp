#pragma once
// SharedBuffer<T>: an AlignedBuffer over memory that an object of type T owns (a tensor, a
// mapped file, a numpy array in the bindings). The buffer holds that object until it is
// destroyed, so the memory stays valid while anything holds the buffer. The object is released
// by the buffer's destructor on whatever thread drops the last reference: give the
// std::shared_ptr a deleter that takes the locks T needs (the bindings take the GIL).

#include <memory>
#include <string>
#include <typeinfo>
#include <utility>

#include "quorvix/base/aligned_buffer.hpp"

namespace qx {

template <class T>
class SharedBuffer : public AlignedBuffer {
public:
    SharedBuffer(void* data, size_t byte_size, T shared_object)
        : AlignedBuffer(data, byte_size),
          m_shared_object(std::move(shared_object)) {}

    ~SharedBuffer() override {
        m_aligned_buffer = nullptr;
        m_byte_size = 0;
    }

    const T& get_shared_object() const { return m_shared_object; }

private:
    T m_shared_object;
};

// Whether `buffer` is the only way to its memory: its last reference, over memory it allocated
// or a string that it alone holds (a file's bytes as a reader read them), not a caller's array or
// a mapped file. Its holder may then spend the memory (hand pages back) as it pleases.
inline bool holds_memory_alone(const std::shared_ptr<AlignedBuffer>& buffer) {
    if (!buffer || buffer.use_count() != 1)
        return false;
    if (typeid(*buffer) == typeid(AlignedBuffer))
        return true;
    const auto* text = dynamic_cast<const SharedBuffer<std::shared_ptr<std::string>>*>(buffer.get());
    return text && text->get_shared_object().use_count() == 1;
}

}  // namespace qx
