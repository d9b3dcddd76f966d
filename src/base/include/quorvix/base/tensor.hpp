#pragma once
// qx::Tensor: an element type, a shape, byte strides and a block of memory, behind a shared handle.
//
// Handles. A Tensor is a handle to one implementation object, like a shared_ptr: copies share it,
// so set_shape through one copy shows in every copy, and two handles are equal exactly when they
// share it. A default-constructed handle is empty (false); calling a member on it throws.
//
// Memory and ownership. The memory a tensor addresses sits in a block whose ownership is shared:
//   - owning tensors, Tensor(type, shape, allocator), allocate their block from the allocator;
//   - host tensors, Tensor(type, shape, host_ptr, strides, owner), address memory they do not
//     own; `owner`, when given, is held as long as the memory is in use (e.g. the object that
//     owns the memory, such as a numpy array: its deleter must be safe to run on any thread);
//   - region-of-interest tensors, Tensor(other, begin, end), address part of another tensor's
//     memory with its strides;
//   - view() gives a handle to the memory a tensor has now, as it is now. Whatever keeps a raw
//     pointer into the memory (a numpy array) should hold a view, not a copy of the handle,
//     since the handle follows set_shape to a new block.
// Every handle that addresses a block shares its ownership: a block is freed (its owner
// released) only when the last tensor addressing it is gone. set_shape of an owning tensor may
// move it to a new block; region-of-interest tensors and views made before keep the old block
// alive and keep addressing it, so memory that something still points to is never freed. Only
// owning tensors can change shape; set_shape on a host or region-of-interest tensor throws
// unless the shape stays the same.
//
// Layout. Strides are in bytes, one per axis; empty strides given to a constructor mean dense
// row-major. Sub-byte element types (u1, u2, u3, u4, u6, i4, nf4, f4e2m1) are always dense and
// packed (see quorvix/base/type/packed.hpp); they have no byte strides, and get_byte_size is
// ceil(bits * count / 8).
//
// Strings. Elements of the string type are std::string objects. Owning tensors construct them
// (empty) when they allocate and destroy them with the block; copies assign the strings.
//
// Threads. A handle may be copied and used on any thread; reading elements concurrently is safe.
// Changing the shape or writing elements while another thread uses the same tensor is a data race
// the caller must avoid.

#include <cstddef>
#include <memory>
#include <type_traits>
#include <vector>

#include "quorvix/base/coordinate.hpp"
#include "quorvix/base/element_type.hpp"
#include "quorvix/base/shape.hpp"
#include "quorvix/base/strides.hpp"
#include "quorvix/base/allocator.hpp"

namespace qx {

class Tensor {
public:
    // An empty handle.
    Tensor() = default;

    // An owning tensor: dense memory for `shape` from `allocator` (string elements constructed
    // empty, other elements uninitialised).
    Tensor(const element::Type& type, const Shape& shape, const Allocator& allocator = {});

    // A host tensor over `host_ptr` with byte `strides` (empty: dense; else one per axis, each a
    // multiple of the element size; sub-byte types take only empty strides). The memory must
    // stay valid while the tensor or anything made from it is in use: pass its owner as `owner`
    // to have it kept alive that long. host_ptr may be null only for a tensor with no elements.
    Tensor(const element::Type& type,
           const Shape& shape,
           void* host_ptr,
           const Strides& strides = {},
           std::shared_ptr<void> owner = {});

    // The region of `other` from `begin` (included) to `end` (excluded) on every axis, sharing
    // the memory of `other` with its strides. Not for sub-byte element types.
    Tensor(const Tensor& other, const Coordinate& begin, const Coordinate& end);

    const element::Type& get_element_type() const;
    const Shape& get_shape() const;
    // Changes the shape of an owning tensor; reallocates only when the new byte size exceeds the
    // block's capacity (element contents are then unspecified). See the ownership rules above.
    void set_shape(const Shape& shape);

    // Number of elements (1 for a scalar).
    size_t get_size() const;
    // Bytes the elements occupy: ceil(bitwidth * get_size() / 8).
    size_t get_byte_size() const;
    // Byte strides; throws for element types narrower than a byte.
    Strides get_strides() const;
    // Whether the elements lie dense in row-major order (axes of length 1 aside).
    bool is_continuous() const;

    // The first element. May be null for a tensor without elements.
    void* data() const;
    // As data(), after checking that the elements can be read as `type`: the tensor's own
    // type; dynamic (any type); or, for sub-byte types, u8 or i8 (the packed bytes).
    void* data(const element::Type& type) const;
    template <class T>
    T* data() const {
        return static_cast<T*>(data(element::from<std::remove_cv_t<T>>()));
    }

    // Copies the elements into `dst`. The element types must be equal (checked first); a `dst`
    // of another shape takes this shape when it is an owning tensor and is refused otherwise.
    // Any strides on either side. Overlapping source and destination memory (regions of one
    // tensor) is copied through a temporary; a tensor copied onto its own memory is left as is.
    void copy_to(Tensor& dst) const;

    // A new handle to this tensor's memory as it is now: same element type, shape, strides and
    // data, sharing the block's ownership. It cannot be reshaped, and later set_shape of this
    // tensor does not affect it. Gives a consumer (e.g. a numpy array) memory that cannot
    // dangle.
    Tensor view() const;

    // Moves a region-of-interest tensor `bytes` along the memory of the tensor it was made from,
    // keeping its shape and strides: a window that walks a larger tensor (a loop's slice of each
    // iteration) without a new handle each step. The caller keeps it inside that tensor.
    void move_region(std::ptrdiff_t bytes);

    // Whether anything besides this tensor (a view, a region) holds its memory.
    bool memory_shared() const;
    // Whether this handle alone reaches its memory: an owning tensor with no other handle, and
    // no view or region over its block.
    bool is_sole_owner() const;
    // Exchanges the memory (block, shape and strides) of two owning tensors of one element type.
    // Each tensor keeps its identity, so other handles to it follow its new memory; views made
    // before keep the block they were made of.
    void swap_memory(Tensor& other);

    explicit operator bool() const noexcept { return static_cast<bool>(m_impl); }
    // Identity: whether both handles share one implementation.
    bool operator==(const Tensor& other) const noexcept { return m_impl == other.m_impl; }

    class Impl;

protected:
    explicit Tensor(std::shared_ptr<Impl> impl) : m_impl(std::move(impl)) {}
    Impl& impl() const;
    static Impl& impl_of(const Tensor& tensor) { return tensor.impl(); }

    std::shared_ptr<Impl> m_impl;
};

using TensorVector = std::vector<Tensor>;

// Makes `out` a tensor of `type` and `shape`: a new owning tensor when the handle is empty,
// else set_shape (its element type must be `type`). Returns `out`. Operations make each output
// right with it before writing, whatever tensor the caller handed them.
Tensor& prepare_output(Tensor& out, const element::Type& type, const Shape& shape);

}  // namespace qx
