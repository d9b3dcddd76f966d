#include "core/result_memory.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>

#include "core/tensor_conversion.hpp"
#include "quorvix/base/except.hpp"

namespace Common {
namespace {

// Allocations below this size come from the heap's pages. Larger ones would too, but the heap
// hands its top back to the system once that much is free there (the C library's trim threshold,
// from 128 KB): a run's results of 128 KB to a few hundred KB, freed together, mapped afresh on
// every run.
constexpr size_t smallest_kept = size_t{64} << 10;
// At most this much freed memory waits for reuse; beyond it, memory is freed.
constexpr size_t most_kept = size_t{64} << 20;

// The bytes of the block that holds `bytes` of a result: sizes of 64 KB and more rounded up to
// a multiple of an eighth of the power of two at or above them, so that results that grow by a
// little on each run (a decoding loop's key/value cache, a position longer each time) fit the
// blocks earlier results freed.
size_t block_size(size_t bytes) {
    if (bytes < smallest_kept)
        return bytes;
    size_t eighth = smallest_kept / 8;
    while (eighth * 8 < bytes)
        eighth *= 2;
    return (bytes + eighth - 1) / eighth * eighth;
}

// Freed blocks by their block size (numpy frees a block with the size it last asked for, which
// gives the same block size).
class KeptBlocks {
public:
    void* take(size_t bytes) {
        const size_t block_bytes = block_size(bytes);
        if (bytes >= smallest_kept) {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (const auto it = m_free.find(block_bytes); it != m_free.end()) {
                void* block = it->second;
                m_free.erase(it);
                m_kept -= block_bytes;
                return block;
            }
        }
        return std::malloc(block_bytes);
    }

    void give_back(void* block, size_t bytes) {
        const size_t block_bytes = block_size(bytes);
        if (block && bytes >= smallest_kept) {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_kept + block_bytes <= most_kept) {
                m_free.emplace(block_bytes, block);
                m_kept += block_bytes;
                return;
            }
        }
        std::free(block);
    }

private:
    std::mutex m_mutex;
    std::multimap<size_t, void*> m_free;
    size_t m_kept = 0;
};

// Never destroyed: arrays may die after the module's statics, during the interpreter's exit.
KeptBlocks& kept_blocks() {
    static auto* blocks = new KeptBlocks();
    return *blocks;
}

// Tensors whose memory arrays own, by the address of their data: the array's free lets go of
// the tensor instead of freeing the memory.
class Loans {
public:
    void add(qx::Tensor tensor) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_tensors.emplace(tensor.data(), std::move(tensor));
    }
    // The tensor lent at `data`, taken out (empty when none was).
    qx::Tensor take_back(void* data) {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_tensors.find(data);
        if (it == m_tensors.end())
            return {};
        qx::Tensor tensor = std::move(it->second);
        m_tensors.erase(it);
        return tensor;
    }

private:
    std::mutex m_mutex;
    std::unordered_map<void*, qx::Tensor> m_tensors;
};

Loans& loans() {
    static auto* lent = new Loans();
    return *lent;
}

// The tensor whose memory the next array this thread makes takes (set by result_array_over).
thread_local qx::Tensor* next_lent = nullptr;

void* result_malloc(size_t bytes) {
    if (next_lent && bytes <= next_lent->get_byte_size()) {
        void* data = next_lent->data();
        loans().add(std::move(*next_lent));
        next_lent = nullptr;
        return data;
    }
    return kept_blocks().take(bytes);
}

void result_free(void* data, size_t bytes) {
    if (!loans().take_back(data))
        kept_blocks().give_back(data, bytes);
}

// A lent tensor's memory is not the handler's to resize: its elements move to a block of its own.
void* result_realloc(void* data, size_t bytes) {
    const qx::Tensor lent = loans().take_back(data);
    if (!lent)
        return std::realloc(data, block_size(bytes));
    void* block = kept_blocks().take(bytes);
    if (!block) {
        loans().add(lent);  // a failed resize leaves the array its memory
        return nullptr;
    }
    std::memcpy(block, data, std::min(bytes, lent.get_byte_size()));
    return block;
}

// numpy's memory handler (PyDataMem_Handler, version 1), declared as its C interface lays it out.
struct MemoryHandler {
    char name[127];
    uint8_t version;
    struct {
        void* ctx;
        void* (*malloc)(void* ctx, size_t size);
        void* (*calloc)(void* ctx, size_t count, size_t size);
        void* (*realloc)(void* ctx, void* ptr, size_t size);
        void (*free)(void* ctx, void* ptr, size_t size);
    } allocator;
};

MemoryHandler result_handler = {
    "quorvix_results",
    1,
    {nullptr, [](void*, size_t size) { return result_malloc(size); },
     // Blocks of every size that a free hands back hold their block size, however they were made.
     [](void*, size_t count, size_t size) -> void* {
         if (size != 0 && count > SIZE_MAX / size)
             return nullptr;
         void* block = kept_blocks().take(count * size);
         if (block)
             std::memset(block, 0, count * size);
         return block;
     },
     [](void*, void* ptr, size_t size) { return result_realloc(ptr, size); },
     [](void*, void* ptr, size_t size) { result_free(ptr, size); }},
};

// numpy's PyDataMem_SetHandler (slot 304 of its C interface, numpy 1.22 and later): sets the handler
// that new arrays of this context take, returns the one set before (a new reference).
using SetHandler = PyObject* (*)(PyObject*);

SetHandler set_handler() {
    static const SetHandler function = [] {
        const py::object api = py::detail::import_numpy_core_submodule("multiarray").attr("_ARRAY_API");
        auto** slots = static_cast<void**>(PyCapsule_GetPointer(api.ptr(), nullptr));
        if (!slots)
            throw py::error_already_set();
        return reinterpret_cast<SetHandler>(slots[304]);
    }();
    return function;
}

// Sets the results' handler while it lives, then the one before.
class ResultHandlerScope {
public:
    ResultHandlerScope() {
        static PyObject* capsule = PyCapsule_New(&result_handler, "mem_handler", nullptr);
        if (!capsule)
            throw py::error_already_set();
        m_previous = py::reinterpret_steal<py::object>(set_handler()(capsule));
        if (!m_previous)
            throw py::error_already_set();
    }
    ~ResultHandlerScope() { Py_XDECREF(set_handler()(m_previous.ptr())); }
    ResultHandlerScope(const ResultHandlerScope&) = delete;
    ResultHandlerScope& operator=(const ResultHandlerScope&) = delete;

private:
    py::object m_previous;
};

}  // namespace

py::array new_result_array(const py::dtype& dtype, const qx::Shape& shape) {
    size_t bytes = static_cast<size_t>(dtype.itemsize());
    for (const size_t dim : shape)
        bytes *= dim;
    if (bytes < smallest_kept)
        return new_c_array(dtype, shape);
    const ResultHandlerScope scope;
    return new_c_array(dtype, shape);
}

py::array result_array_over(qx::Tensor tensor) {
    const ResultHandlerScope scope;
    next_lent = &tensor;
    struct Clear {
        ~Clear() { next_lent = nullptr; }
    } clear;
    py::array array = new_c_array(type_helpers::dtype_of_element_type(tensor.get_element_type()), tensor.get_shape());
    QX_ASSERT(!next_lent, "The result array did not take the memory it was given");
    return array;
}

}  // namespace Common
