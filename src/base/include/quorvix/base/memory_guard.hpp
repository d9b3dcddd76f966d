#pragma once
// A refusal, before the fact, of blocks the machine cannot give. With memory overcommitted (as
// Linux does by default) a block larger than the memory left is handed out anyway, and writing
// it gets the whole process killed; a model that asks for such a tensor (a shape read from a
// file, computed at run time) must fail with an error instead.

#include <cstddef>
#include <new>
#include <string>

namespace qx {

// std::bad_alloc with a message saying what was asked and what is left.
class OutOfMemory : public std::bad_alloc {
public:
    explicit OutOfMemory(std::string message) : m_message(std::move(message)) {}
    const char* what() const noexcept override { return m_message.c_str(); }

private:
    std::string m_message;
};

// Throws OutOfMemory when `bytes` exceed the memory the system can still give (available
// memory and free swap). Small blocks are not checked: the test reads /proc.
void ensure_memory_for(size_t bytes);

}  // namespace qx
