/*
 * Tensors are handles to a shared Impl holding the element type, shape, byte strides, a data
 * pointer and a shared_ptr that keeps the addressed memory alive. Owning tensors allocate a Block
 * sized by checked_byte_size and may grow it in set_shape. Host tensors wrap memory from the
 * caller, with optional strides. Regions and views copy another Impl and address part or all of
 * its memory without owning capacity. copy_to reduces both layouts to Loop axes, walks the outer
 * axes with for_each_position and copies each innermost run. RemoteTensor attaches a device name
 * and parameters to the Impl.
 */
#include "quorvix/base/tensor.hpp"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "quorvix/base/except.hpp"
#include "quorvix/base/remote_tensor.hpp"

namespace qx {

namespace {

// Types without byte strides: the packed sub-byte types (and dynamic, which has no elements).
bool is_packed(const element::Type& type) {
    return type.bitwidth() < 8;
}

// The innermost axis steps by the element size, and each outer axis by the product of the lengths
// inside it: f32 [2,3,4] gives [48,16,4]. Packed types get no strides.
Strides dense_strides(const element::Type& type, const Shape& shape) {
    if (is_packed(type))
        return {};
    Strides strides(shape.size());
    size_t stride = type.size();
    for (size_t axis = shape.size(); axis-- > 0;) {
        strides[axis] = stride;
        stride *= shape[axis];
    }
    return strides;
}

// The byte size of a tensor of `shape`, refusing shapes whose size does not fit in size_t, so
// that no allocation is ever smaller than the elements addressed in it.
size_t checked_byte_size(const element::Type& type, const Shape& shape) {
    size_t count = 1;
    // A zero length returns 0 before any product is formed, so a shape like [0, huge, huge] is
    // accepted without overflowing the count.
    for (size_t length : shape)
        if (length == 0)
            return 0;
    for (size_t length : shape)
        QX_ASSERT(!__builtin_mul_overflow(count, length, &count),
                  "Tensor shape ", shape, " has too many elements");
    // The size in bits must fit too, not only the element count.
    size_t bits = 0;
    QX_ASSERT(!__builtin_mul_overflow(count, type.bitwidth(), &bits),
              "Tensor of shape ", shape, " and type ", type, " is too large");
    return element::byte_size(type, count);
}

// The memory of an owning tensor. String elements are constructed over the whole capacity, so a
// later set_shape within it finds valid strings everywhere.
class Block {
public:
    Block(const element::Type& type, size_t bytes, const Allocator& allocator)
        : m_allocator(allocator),
          m_bytes(bytes),
          m_data(static_cast<char*>(allocator.allocate(bytes))) {
        // A failed allocation is fatal unless nothing was requested.
        QX_ASSERT(m_data || bytes == 0, "Failed to allocate ", bytes, " bytes for a tensor");
        if (type == element::string) {
            // Only whole std::string slots are constructed. The destructor destroys exactly
            // m_strings of them, which stays 0 for other types.
            m_strings = bytes / sizeof(std::string);
            std::uninitialized_value_construct_n(reinterpret_cast<std::string*>(m_data), m_strings);
        }
    }
    // Strings are destroyed before the memory goes back to the same allocator copy that supplied
    // it.
    ~Block() {
        std::destroy_n(reinterpret_cast<std::string*>(m_data), m_strings);
        m_allocator.deallocate(m_data, m_bytes);
    }
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;

    char* data() const { return m_data; }

private:
    Allocator m_allocator;
    size_t m_bytes;
    char* m_data;
    size_t m_strings = 0;
};

// One axis of a copy: `count` steps of the given byte strides on each side.
struct Loop {
    size_t count;
    size_t src_stride;
    size_t dst_stride;
};

// The copy loops of a shape, outermost first: axes of length 1 dropped, and neighbouring axes
// merged wherever both sides step across them evenly, so the innermost loop is as long as it
// can be.
std::vector<Loop> copy_loops(const Shape& shape, const Strides& src, const Strides& dst) {
    std::vector<Loop> loops;
    for (size_t axis = 0; axis < shape.size(); ++axis) {
        const size_t n = shape[axis];
        if (n == 1)
            continue;
        if (!loops.empty()) {
            Loop& outer = loops.back();
            // Both sides must step over the outer axis exactly as far as the inner axis runs.
            // Dense f32 [2,3] with strides [12,4] on both sides merges into {6,4,4}. If dst
            // strides were [16,4], the two axes would stay separate.
            if (outer.src_stride == src[axis] * n && outer.dst_stride == dst[axis] * n) {
                outer = {outer.count * n, src[axis], dst[axis]};
                continue;
            }
        }
        loops.push_back({n, src[axis], dst[axis]});
    }
    return loops;
}

// Calls run(src, dst) at every position of the loops (once when there are none).
template <class Run>
void for_each_position(const std::vector<Loop>& loops, const char* src, char* dst, Run&& run) {
    // Works like an odometer. After each run the last loop advances; when an axis reaches its
    // count, its pointers rewind by stride times count and the next outer axis advances. The call
    // returns once the outermost axis wraps. With no loops, it runs once.
    std::vector<size_t> index(loops.size(), 0);
    for (;;) {
        run(src, dst);
        size_t axis = loops.size();
        for (;;) {
            if (axis == 0)
                return;
            const Loop& loop = loops[--axis];
            src += loop.src_stride;
            dst += loop.dst_stride;
            if (++index[axis] < loop.count)
                break;
            index[axis] = 0;
            src -= loop.src_stride * loop.count;
            dst -= loop.dst_stride * loop.count;
        }
    }
}

// A compile-time Size gives each memcpy a constant length.
template <size_t Size>
void copy_strided(const char* src, char* dst, const Loop& loop) {
    for (size_t i = 0; i < loop.count; ++i, src += loop.src_stride, dst += loop.dst_stride)
        std::memcpy(dst, src, Size);
}

// Common element sizes go to the fixed-size copies; any other size is copied with a runtime
// length.
void copy_strided(const char* src, char* dst, const Loop& loop, size_t size) {
    switch (size) {
    case 1: return copy_strided<1>(src, dst, loop);
    case 2: return copy_strided<2>(src, dst, loop);
    case 4: return copy_strided<4>(src, dst, loop);
    case 8: return copy_strided<8>(src, dst, loop);
    default:
        for (size_t i = 0; i < loop.count; ++i, src += loop.src_stride, dst += loop.dst_stride)
            std::memcpy(dst, src, size);
    }
}

// Assignment through std::string copies the characters properly, because the destination strings
// already exist: Block constructs them for owning tensors.
void copy_strings(const char* src, char* dst, const Loop& loop) {
    for (size_t i = 0; i < loop.count; ++i, src += loop.src_stride, dst += loop.dst_stride)
        *reinterpret_cast<std::string*>(dst) = *reinterpret_cast<const std::string*>(src);
}

// Copies the elements of `shape` between two strided layouts of one element type: whole runs
// with memcpy where both sides are dense, element by element elsewhere.
void copy_elements(const element::Type& type,
                   const Shape& shape,
                   const char* src,
                   const Strides& src_strides,
                   char* dst,
                   const Strides& dst_strides) {
    const size_t size = type.size();
    std::vector<Loop> loops = copy_loops(shape, src_strides, dst_strides);
    // The innermost loop is handled in every run rather than walked. With no loops, as when every
    // length is 1, one element is copied through Loop{1,size,size}.
    const Loop inner = loops.empty() ? Loop{1, size, size} : loops.back();
    if (!loops.empty())
        loops.pop_back();
    // When both innermost strides equal the element size, the whole run is a single memcpy of
    // count times size bytes. String elements always go one by one, so each is assigned rather
    // than byte-copied.
    const bool dense_run = inner.src_stride == size && inner.dst_stride == size;
    for_each_position(loops, src, dst, [&](const char* s, char* d) {
        if (type == element::string)
            copy_strings(s, d, inner);
        else if (dense_run)
            std::memcpy(d, s, inner.count * size);
        else
            copy_strided(s, d, inner, size);
    });
}

}  // namespace

struct RemoteTensor::Info {
    std::string device_name;
    AnyMap params;
};

class Tensor::Impl {
public:
    // owning: allocated its block, may reallocate; host: addresses memory it was given;
    // region: addresses part (or, for a view, all) of another tensor's block.
    enum class Kind { owning, host, region };

    Kind kind = Kind::owning;
    element::Type type;
    Shape shape;
    Strides strides;  // bytes; empty for packed types
    char* data = nullptr;
    std::shared_ptr<void> memory;  // keeps the addressed memory alive (may be null for host)
    size_t capacity = 0;           // bytes of the block (owning)
    Allocator allocator;           // (owning)
    std::shared_ptr<const RemoteTensor::Info> remote;

    // The new Block replaces `memory`, and the old one is freed only when no view or region still
    // shares it. Old contents are not carried over.
    void allocate(size_t bytes) {
        auto block = std::make_shared<Block>(type, bytes, allocator);
        data = block->data();
        memory = std::move(block);
        capacity = bytes;
    }
};

namespace {

// One past the last byte a tensor with elements addresses.
const char* bytes_end(const Tensor::Impl& t) {
    // Needs a shape with no zero length, since length - 1 would wrap; copy_to calls it only after
    // its empty check. For f32 [2,3] with strides [12,4], last is 12 + 8 = 20 and the end is data
    // + 24.
    size_t last = 0;
    for (size_t axis = 0; axis < t.shape.size(); ++axis)
        last += (t.shape[axis] - 1) * t.strides[axis];
    return t.data + last + t.type.size();
}

}  // namespace

// Dense strides over a new block of exactly the checked byte size, which also becomes the
// capacity.
Tensor::Tensor(const element::Type& type, const Shape& shape, const Allocator& allocator)
    : m_impl(std::make_shared<Impl>()) {
    Impl& d = *m_impl;
    d.type = type;
    d.shape = shape;
    d.strides = dense_strides(type, shape);
    d.allocator = allocator;
    d.allocate(checked_byte_size(type, shape));
}

Tensor::Tensor(const element::Type& type,
               const Shape& shape,
               void* host_ptr,
               const Strides& strides,
               std::shared_ptr<void> owner)
    : m_impl(std::make_shared<Impl>()) {
    // The byte size is computed here only to reject shapes that overflow and null pointers to
    // non-empty data; nothing is allocated.
    const size_t bytes = checked_byte_size(type, shape);
    QX_ASSERT(host_ptr || bytes == 0, "A tensor of shape ", shape,
              " over host memory needs a pointer to it");
    Impl& d = *m_impl;
    d.kind = Impl::Kind::host;
    d.type = type;
    d.shape = shape;
    // Empty strides mean a dense layout. Given strides must match the rank, be multiples of the
    // element size, and are refused for packed types: for f32, a stride of 6 fails because 6 % 4
    // != 0.
    if (strides.empty()) {
        d.strides = dense_strides(type, shape);
    } else {
        QX_ASSERT(!is_packed(type), "Strides cannot be given for a tensor of element type ", type,
                  ": its elements are packed densely");
        QX_ASSERT(strides.size() == shape.size(), "Strides ", strides,
                  " do not match the rank of shape ", shape);
        for (size_t stride : strides)
            QX_ASSERT(stride % type.size() == 0, "Strides ", strides,
                      " must be multiples of the element size ", type.size(), " of ", type);
        d.strides = strides;
    }
    d.data = static_cast<char*>(host_ptr);
    // The optional `owner` keeps the host memory alive; when it is null, the caller must keep that
    // memory valid for as long as the tensor is used.
    d.memory = std::move(owner);
}

// Copies the other Impl, so the memory handle and remote tag are shared, and the parent's strides
// are kept. For f32 [4,5] with strides [20,4], begin [1,2] and end [3,5] give shape [2,3] at
// offset 1*20 + 2*4 = 28.
Tensor::Tensor(const Tensor& other, const Coordinate& begin, const Coordinate& end)
    : m_impl(std::make_shared<Impl>(other.impl())) {
    Impl& d = *m_impl;
    QX_ASSERT(!is_packed(d.type),
              "A region of interest cannot be made of a tensor of element type ", d.type);
    QX_ASSERT(begin.size() == d.shape.size() && end.size() == d.shape.size(), "Region of interest from ",
              begin, " to ", end, " does not match the rank of shape ", d.shape);
    Shape shape(d.shape.size());
    size_t offset = 0;
    for (size_t axis = 0; axis < shape.size(); ++axis) {
        QX_ASSERT(begin[axis] <= end[axis] && end[axis] <= d.shape[axis], "Region of interest from ",
                  begin, " to ", end, " is not inside shape ", d.shape);
        shape[axis] = end[axis] - begin[axis];
        offset += begin[axis] * d.strides[axis];
    }
    // A region of a host tensor stays host; any other source becomes a region. With zero capacity
    // it can never reallocate.
    d.kind = d.kind == Impl::Kind::host ? Impl::Kind::host : Impl::Kind::region;
    d.shape = std::move(shape);
    if (d.data)
        d.data += offset;
    d.capacity = 0;
}

// The shift is applied as given, so the caller must keep the moved region inside the memory it
// addresses.
void Tensor::move_region(std::ptrdiff_t bytes) {
    Impl& d = impl();
    // A region of a host tensor stays a host tensor: either addresses memory it does not own.
    QX_ASSERT(d.kind != Impl::Kind::owning, "An owning tensor cannot move along its memory");
    d.data += bytes;
}

Tensor::Impl& Tensor::impl() const {
    QX_ASSERT(m_impl, "Tensor was not initialized.");
    return *m_impl;
}

const element::Type& Tensor::get_element_type() const {
    return impl().type;
}

const Shape& Tensor::get_shape() const {
    return impl().shape;
}

// An unchanged shape returns at once, even for tensors that cannot reshape. Otherwise only an
// owning tensor may reshape. f32 [2,3] (24 bytes) becoming [3,2] reuses the block, while [4,4] (64
// bytes) allocates a new one whose contents start fresh. Capacity never shrinks, and strides are
// reset to dense.
void Tensor::set_shape(const Shape& shape) {
    Impl& d = impl();
    if (shape == d.shape)
        return;
    QX_ASSERT(d.kind == Impl::Kind::owning, "Could not set new shape ", shape, " for a tensor of shape ",
              d.shape,
              d.kind == Impl::Kind::host ? " that wraps memory it does not own"
                                         : " that is a region of interest or a view of another tensor");
    const size_t bytes = checked_byte_size(d.type, shape);
    if (bytes > d.capacity)
        d.allocate(bytes);
    d.shape = shape;
    d.strides = dense_strides(d.type, shape);
}

size_t Tensor::get_size() const {
    return shape_size(impl().shape);
}

// Counts the bytes of the elements as if packed densely, not the span a strided layout covers.
size_t Tensor::get_byte_size() const {
    const Impl& d = impl();
    return element::byte_size(d.type, shape_size(d.shape));
}

Strides Tensor::get_strides() const {
    const Impl& d = impl();
    QX_ASSERT(!is_packed(d.type),
              "Could not get strides for types with bitwidths less than 8 bit. Tensor type: ", d.type);
    return d.strides;
}

// Walks from the innermost axis as dense_strides does. Length-1 axes are skipped, since their
// stride never moves: f32 [2,1,3] with strides [12,100,4] counts as continuous.
bool Tensor::is_continuous() const {
    const Impl& d = impl();
    if (is_packed(d.type) || shape_size(d.shape) == 0)
        return true;
    // Unchecked axes (every inference call asks this of its tensors): both have the same rank.
    const size_t* dims = d.shape.data();
    const size_t* strides = d.strides.data();
    size_t expected = d.type.size();
    for (size_t axis = d.shape.size(); axis-- > 0;) {
        if (dims[axis] != 1 && strides[axis] != expected)
            return false;
        expected *= dims[axis];
    }
    return true;
}

void* Tensor::data() const {
    return impl().data;
}

void* Tensor::data(const element::Type& type) const {
    const Impl& d = impl();
    // Raw bytes of a packed type may be read as u8 or i8; otherwise the requested type must be
    // dynamic or exactly the tensor's type.
    const bool packed_bytes = is_packed(d.type) && (type == element::u8 || type == element::i8);
    QX_ASSERT(type.is_dynamic() || type == d.type || packed_bytes, "Tensor data with element type ",
              d.type, ", is not representable as pointer to ", type);
    return d.data;
}

void Tensor::copy_to(Tensor& dst) const {
    const Impl& s = impl();
    Impl& d = dst.impl();
    if (&s == &d)
        return;
    QX_ASSERT(s.type == d.type, "Tensor element types are not equal. (src: ", s.type, " != dst: ", d.type,
              ")");
    // Shapes must match exactly: a caller that wants the destination reshaped sets its shape first.
    QX_ASSERT(s.shape == d.shape, "Tensor shapes are not equal. (src: ", s.shape, " != dst: ", d.shape, ")");
    // Nothing is copied when there are no elements, or when both sides address the same memory
    // with the same layout.
    if (shape_size(s.shape) == 0 || (s.data == d.data && s.strides == d.strides))
        return;
    if (is_packed(s.type)) {
        // Packed tensors have no strides and are always dense, so one memmove of the byte size
        // copies them and tolerates overlap.
        std::memmove(d.data, s.data, get_byte_size());
        return;
    }
    // Tests whether the half-open byte spans [data, bytes_end) of the two tensors intersect.
    // Interleaved layouts whose elements never touch still count as overlapping.
    if (s.data < bytes_end(d) && d.data < bytes_end(s)) {
        // Overlapping memory (a region copied into its own reshaped parent): a temporary keeps
        // elements from being overwritten before they are read.
        Tensor temporary(s.type, s.shape);
        copy_to(temporary);
        temporary.copy_to(dst);
        return;
    }
    copy_elements(s.type, s.shape, s.data, s.strides, d.data, d.strides);
}

// Shares the memory through a copied Impl. An owning source becomes a region, so the view can
// neither reshape nor reallocate; a host source stays host.
Tensor Tensor::view() const {
    auto view = std::make_shared<Impl>(impl());
    if (view->kind == Impl::Kind::owning)
        view->kind = Impl::Kind::region;
    view->capacity = 0;
    return Tensor(std::move(view));
}

// True when another Impl, such as a view or region, holds the same memory. A host tensor with no
// owner has a use count of 0 and gives false.
bool Tensor::memory_shared() const {
    return impl().memory.use_count() > 1;
}

// Requires an owning, non-remote tensor whose Impl has a single handle and whose memory no view or
// region shares.
bool Tensor::is_sole_owner() const {
    return m_impl && m_impl->kind == Impl::Kind::owning && !m_impl->remote && m_impl.use_count() == 1 &&
           !memory_shared();
}

// Exchanges everything but kind, type and the remote tag. Views and regions of either tensor keep
// addressing their old block.
void Tensor::swap_memory(Tensor& other) {
    Impl& a = impl();
    Impl& b = other.impl();
    QX_ASSERT(a.kind == Impl::Kind::owning && b.kind == Impl::Kind::owning && a.type == b.type,
              "Memory can be swapped only between owning tensors of one element type");
    std::swap(a.shape, b.shape);
    std::swap(a.strides, b.strides);
    std::swap(a.data, b.data);
    std::swap(a.memory, b.memory);
    std::swap(a.capacity, b.capacity);
    std::swap(a.allocator, b.allocator);
}

// --- RemoteTensor ---------------------------------------------------------------------------

RemoteTensor::RemoteTensor(const Tensor& memory, std::string device_name, AnyMap params)
    : Tensor(memory) {
    Impl& d = impl();
    // A tensor can be tagged remote only once.
    QX_ASSERT(!d.remote, "The tensor is already a remote tensor of device ", d.remote->device_name);
    d.remote = std::make_shared<const Info>(Info{std::move(device_name), std::move(params)});
}

// The copied Impl carries the remote tag, so a region of a remote tensor is itself remote.
RemoteTensor::RemoteTensor(const RemoteTensor& other, const Coordinate& begin, const Coordinate& end)
    : Tensor(other, begin, end) {}

const RemoteTensor::Info& RemoteTensor::info() const {
    const Impl& d = impl();
    QX_ASSERT(d.remote, "The tensor is not a remote tensor");
    return *d.remote;
}

const std::string& RemoteTensor::get_device_name() const {
    return info().device_name;
}

const AnyMap& RemoteTensor::get_params() const {
    return info().params;
}

void RemoteTensor::copy_from(const Tensor& source) {
    source.copy_to(*this);
}

// An empty tensor is never remote.
bool RemoteTensor::is(const Tensor& tensor) {
    return tensor && impl_of(tensor).remote;
}

RemoteTensor RemoteTensor::cast(const Tensor& tensor) {
    // After the tag is checked, the Tensor part of a default RemoteTensor is assigned from
    // `tensor`.
    QX_ASSERT(is(tensor), "The tensor is not a remote tensor");
    RemoteTensor remote;
    static_cast<Tensor&>(remote) = tensor;
    return remote;
}

// An empty `out` becomes a new owning tensor. Otherwise its type must match, and a different shape
// goes through set_shape, which only an owning tensor accepts.
Tensor& prepare_output(Tensor& out, const element::Type& type, const Shape& shape) {
    if (!out) {
        out = Tensor(type, shape);
        return out;
    }
    QX_ASSERT(out.get_element_type() == type, "An output tensor of element type ", out.get_element_type(),
              " cannot receive ", type, " values");
    if (out.get_shape() != shape)
        out.set_shape(shape);
    return out;
}

}  // namespace qx
