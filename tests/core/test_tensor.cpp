/*
 * Checks the tensor handle against plain byte arithmetic. The helpers list coordinates in
 * row-major order and find each element's address from the byte strides, so copies and regions are
 * compared with a separate reference. A counting allocator records allocations, frees, live bytes
 * and the last alignment in a shared Counts block. This shows when a block is taken, kept or
 * released. The tests cover sizes of packed and byte-sized types, shared handles, typed access,
 * refusal of huge blocks, owning and host memory lifetimes, regions and their movement, strided
 * and overlapping copies, string elements and remote tensors.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>
#include <numeric>
#include <string>
#include <vector>

#include "error_checks.hpp"
#include "quorvix/base/except.hpp"
#include "quorvix/base/memory_guard.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/base/remote_tensor.hpp"
#include "quorvix/base/tensor.hpp"

using qx::Coordinate;
using qx::Shape;
using qx::Strides;
using qx::Tensor;
namespace element = qx::element;

namespace {

using qx::test::expect_error;

// Counts the blocks an allocator hands out and takes back.
struct Counts {
    int allocations = 0;
    int deallocations = 0;
    // Bytes taken minus bytes given back. Zero after all blocks are freed means each free passed
    // the size its allocation used.
    size_t live_bytes = 0;
    // Alignment of the most recent allocation, checked against the allocator's default.
    size_t last_alignment = 0;
};

// Every copy of this allocator shares one Counts through the shared_ptr. So the numbers read
// through the test's own instance include allocations made by copies held elsewhere.
struct CountingAllocator {
    std::shared_ptr<Counts> counts = std::make_shared<Counts>();

    void* allocate(size_t bytes, size_t alignment) {
        ++counts->allocations;
        counts->live_bytes += bytes;
        counts->last_alignment = alignment;
        // Aligned operator new throws std::bad_alloc on failure instead of returning null.
        return ::operator new(bytes, std::align_val_t(alignment));
    }
    // The aligned delete below must get the same alignment the block was allocated with.
    void deallocate(void* ptr, size_t bytes, size_t alignment) {
        ++counts->deallocations;
        counts->live_bytes -= bytes;
        ::operator delete(ptr, std::align_val_t(alignment));
    }
    // Two allocators are equal exactly when they share one Counts object. Copies of one instance
    // compare equal; separately built ones do not.
    bool is_equal(const CountingAllocator& other) const { return counts == other.counts; }
};

// Every coordinate of `shape` in row-major order.
std::vector<Coordinate> coordinates(const Shape& shape) {
    // A rank-0 shape yields one empty coordinate, since the loop pushes before the carry check.
    std::vector<Coordinate> all;
    // Any zero extent leaves no coordinates at all. Without this return the loop would emit an
    // all-zero coordinate that does not exist.
    if (qx::shape_size(shape) == 0)
        return all;
    Coordinate c(shape.size(), 0);
    for (;;) {
        all.push_back(c);
        // Odometer step: increment the last axis. Each axis that reaches its extent resets to zero
        // and carries into the axis before it. For shape {2,3}, {0,2} becomes {1,0}.
        size_t axis = shape.size();
        while (axis > 0 && ++c[axis - 1] == shape[axis - 1])
            c[--axis] = 0;
        // The carry ran past the first axis, so every coordinate has been emitted. For rank 0 this
        // happens right after the single empty coordinate.
        if (axis == 0)
            return all;
    }
}

// The address of an element, straight from the byte strides.
char* element_at(const Tensor& t, const Coordinate& c) {
    // Strides are in bytes, so this works for regions and custom layouts alike. get_strides throws
    // for types narrower than 8 bits, so packed tensors cannot use this helper.
    const Strides strides = t.get_strides();
    size_t offset = 0;
    // For an i32 {4,6} tensor with strides {24,4}, coordinate {1,2} gives 24 + 2*4 = 32 bytes.
    for (size_t i = 0; i < c.size(); ++i)
        offset += c[i] * strides[i];
    return static_cast<char*>(t.data()) + offset;
}

// Fills every element with distinct bytes.
void fill_pattern(const Tensor& t, int seed) {
    const size_t size = t.get_element_type().size();
    // The counter runs on across elements, so neighbouring bytes always differ by 7 modulo 256.
    // Seeds 0 and 1000 start at different bytes (3 and 7003 mod 256 = 91).
    int n = seed;
    for (const auto& c : coordinates(t.get_shape())) {
        char* p = element_at(t, c);
        for (size_t b = 0; b < size; ++b)
            p[b] = static_cast<char>(n++ * 7 + 3);
    }
}

// Compares element by element through the strides, so tensors of equal shape but different layouts
// compare by content. ASSERT stops at the first mismatch and reports its coordinate.
void expect_same_elements(const Tensor& a, const Tensor& b) {
    ASSERT_EQ(a.get_shape(), b.get_shape());
    const size_t size = a.get_element_type().size();
    for (const auto& c : coordinates(a.get_shape()))
        ASSERT_EQ(std::memcmp(element_at(a, c), element_at(b, c), size), 0) << "at " << c;
}

}  // namespace

TEST(Tensor, SizesAndStrides) {
    struct Case {
        element::Type type;
        Shape shape;
        // Expected get_byte_size. Packed types round the total bits up to whole bytes: u3 {3} is 9
        // bits, so 2 bytes, and i4 {5} is 20 bits, so 3. String elements take one std::string
        // each, and a zero extent gives 0.
        size_t byte_size;
    };
    const std::vector<Case> cases = {
        {element::f32, {2, 3}, 24},
        {element::u8, {}, 1},
        {element::i64, {2, 0, 3}, 0},
        {element::string, {3}, 3 * sizeof(std::string)},
        {element::u1, {8}, 1},
        {element::u1, {9}, 2},
        {element::u2, {5}, 2},
        {element::u3, {3}, 2},
        {element::u4, {2, 3}, 3},
        {element::i4, {5}, 3},
        {element::u6, {4}, 3},
        {element::nf4, {3}, 2},
        {element::f4e2m1, {1}, 1},
    };
    for (const auto& [type, shape, byte_size] : cases) {
        SCOPED_TRACE(type.to_string() + " " + shape.to_string());
        const Tensor t(type, shape);
        EXPECT_EQ(t.get_element_type(), type);
        EXPECT_EQ(t.get_shape(), shape);
        EXPECT_EQ(t.get_size(), qx::shape_size(shape));
        EXPECT_EQ(t.get_byte_size(), byte_size);
        // A freshly constructed tensor is dense, including the empty and rank-0 cases.
        EXPECT_TRUE(t.is_continuous());
        // A sub-byte element cannot have a byte stride, so asking for strides throws with the type
        // named.
        if (type.bitwidth() < 8)
            expect_error([&] { (void)t.get_strides(); },
                         "Could not get strides for types with bitwidths less than 8 bit. Tensor type: " +
                             type.to_string());
    }
    // Row-major byte strides: the last axis steps one f32 (4 bytes), the middle 4*4 = 16 and the
    // first 3*16 = 48.
    EXPECT_EQ(Tensor(element::f32, {2, 3, 4}).get_strides(), Strides({48, 16, 4}));
    EXPECT_EQ(Tensor(element::i16, {}).get_strides(), Strides());
}

TEST(Tensor, HandlesShareOneImplementation) {
    // A default-constructed handle is empty: it converts to false and its accessors throw.
    Tensor empty;
    EXPECT_FALSE(empty);
    expect_error([&] { (void)empty.get_shape(); }, "Tensor was not initialized.");

    Tensor a(element::f32, {2, 3});
    // Copying a Tensor copies the handle, not the data. Both refer to one implementation, so a
    // reshape through b is seen through a.
    Tensor b = a;
    EXPECT_TRUE(a);
    EXPECT_EQ(a, b);
    // Equality compares the implementation, not contents: a fresh tensor of the same type and
    // shape is unequal.
    EXPECT_FALSE(a == Tensor(element::f32, {2, 3}));
    b.set_shape({3, 4});
    EXPECT_EQ(a.get_shape(), Shape({3, 4}));
    EXPECT_EQ(a.data(), b.data());
}

TEST(Tensor, TypedDataAccess) {
    Tensor f(element::f32, {4});
    EXPECT_EQ(f.data<float>(), f.data());
    // element::dynamic is accepted for an f32 tensor and yields the same pointer as untyped
    // data().
    EXPECT_EQ(f.data(element::dynamic), f.data());
    // A pointer type of another element type is refused, even one of the same byte size as f32.
    expect_error([&] { (void)f.data<int32_t>(); },
                 "Tensor data with element type f32, is not representable as pointer to i32");
    // Packed types hand out their bytes.
    Tensor u4(element::u4, {5});
    // For a packed type, pointers to 8-bit types of either signedness are accepted and point at
    // the packed bytes. Wider types are refused.
    EXPECT_EQ(u4.data<uint8_t>(), u4.data());
    EXPECT_EQ(u4.data<int8_t>(), u4.data());
    expect_error([&] { (void)u4.data<uint16_t>(); }, "is not representable as pointer to u16");
}

TEST(Tensor, AllocatorEquality) {
    CountingAllocator counting;
    // a and same_counts wrap the same CountingAllocator and so share its Counts. other wraps a
    // fresh one with its own Counts.
    const qx::Allocator a(counting), same_counts(counting), other(CountingAllocator{});
    // Default allocators compare equal to each other but not to one wrapping a custom allocator.
    EXPECT_EQ(qx::Allocator(), qx::Allocator());
    EXPECT_EQ(a, same_counts);
    EXPECT_FALSE(a == other);
    EXPECT_FALSE(a == qx::Allocator());
}

// Blocks beyond what the system has left are refused with a message instead of being handed out
// by an overcommitting kernel; ordinary blocks are not affected.
TEST(Tensor, BlocksBeyondTheMemoryLeftAreRefused) {
    // 2^52 bytes, far more than any host has. Both the tensor and the constant must throw
    // OutOfMemory, and the message gives the exact byte count.
    const size_t beyond = size_t{1} << 52;  // 4 PiB
    for (const auto& allocate : std::vector<std::function<void()>>{
             [&] { qx::Tensor(qx::element::u8, qx::Shape{beyond}); },
             [&] { qx::op::v0::Constant(qx::element::u8, qx::Shape{beyond}); }}) {
        try {
            allocate();
            FAIL() << "no exception";
        } catch (const qx::OutOfMemory& error) {
            EXPECT_NE(std::string(error.what()).find("Cannot allocate 4503599627370496 bytes"), std::string::npos)
                << error.what();
        }
    }
    // 128 << 20 bytes is 128 MiB, an ordinary block that the same check lets through without
    // throwing.
    EXPECT_NO_THROW(qx::ensure_memory_for(size_t{128} << 20));
}

TEST(Tensor, OwningMemoryLifetime) {
    CountingAllocator counting;
    // This reference stays valid after the inner scope because counting, which holds the
    // shared_ptr, lives until the test ends.
    const auto& counts = *counting.counts;
    {
        // One allocation of 2*3*4 = 24 bytes at the default alignment.
        Tensor t(element::f32, {2, 3}, counting);
        EXPECT_EQ(counts.allocations, 1);
        EXPECT_EQ(counts.live_bytes, 24u);
        EXPECT_EQ(counts.last_alignment, qx::Allocator::default_alignment);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(t.data()) % qx::Allocator::default_alignment, 0u);
        // Values 0 to 5 in row-major order, used below to check what the view and region still
        // see.
        std::iota(t.data<float>(), t.data<float>() + 6, 0.f);

        // Shrinking and growing within the capacity keeps the block.
        t.set_shape({3});
        t.set_shape({3, 2});
        EXPECT_EQ(counts.allocations, 1);

        // Views and regions made before a reallocation keep the old block and its contents.
        const Tensor view = t.view();
        // Row 1, columns 0 and 1 of the {3,2} tensor, holding the values 2 and 3.
        const Tensor row(t, {1, 0}, {2, 2});
        void* const old_data = t.data();
        // {4,4} needs 64 bytes, beyond the block, so a second block is allocated. The first is not
        // freed while view and row still address it.
        t.set_shape({4, 4});
        EXPECT_EQ(counts.allocations, 2);
        EXPECT_EQ(counts.deallocations, 0);
        EXPECT_NE(t.data(), old_data);
        EXPECT_EQ(view.data(), old_data);
        EXPECT_EQ(view.get_shape(), Shape({3, 2}));
        EXPECT_EQ(row.data<float>()[0], 2.f);
        EXPECT_EQ(row.data<float>()[1], 3.f);
        // A reshape through any handle of a view is refused when the shape actually changes.
        expect_error([&] { Tensor(view).set_shape({1}); }, "that is a region of interest or a view");
        Tensor(view).set_shape({3, 2});  // the same shape is no change
    }
    // Both blocks are freed once t, view and row are gone. live_bytes returning to zero shows each
    // free used its allocation's size.
    EXPECT_EQ(counts.deallocations, 2);
    EXPECT_EQ(counts.live_bytes, 0u);
}

TEST(Tensor, HostMemoryAndKeepAlive) {
    std::vector<float> values(6, 1.f);
    bool released = false;
    // A shared_ptr built from nullptr with a deleter still runs the deleter when its last owner
    // goes. So released tells when the tensor lets go of its keep-alive.
    std::shared_ptr<void> owner(nullptr, [&](void*) { released = true; });
    {
        Tensor region;
        {
            Tensor t(element::f32, {2, 3}, values.data(), {}, owner);
            // The test drops its own reference, so from here only the tensor and what shares it
            // keep the owner alive.
            owner.reset();
            EXPECT_EQ(t.data(), values.data());
            // Empty strides mean row-major defaults: 3*4 = 12 bytes per row and 4 per element.
            EXPECT_EQ(t.get_strides(), Strides({12, 4}));
            expect_error([&] { t.set_shape({6}); }, "that wraps memory it does not own");
            // The region starts at column 1, so its data is one float past values.data(). Like its
            // parent, it refuses reshapes.
            region = Tensor(t, {0, 1}, {2, 3});
            expect_error([&] { region.set_shape({1}); }, "that wraps memory it does not own");
        }
        EXPECT_FALSE(released);  // the region still addresses the memory
        EXPECT_EQ(region.data(), values.data() + 1);
    }
    // Once the region is destroyed, no handle remains and the deleter runs.
    EXPECT_TRUE(released);

    // A null pointer is accepted when the shape has no elements.
    const Tensor no_elements(element::f32, {0, 3}, nullptr);
    EXPECT_EQ(no_elements.get_size(), 0u);
}

TEST(Tensor, HostConstructionErrors) {
    std::vector<int32_t> buffer(16);
    struct Case {
        element::Type type;
        Shape shape;
        Strides strides;
        bool null_pointer;
        std::string error;
    };
    // Each case breaks one rule: strides of the wrong rank, a byte stride not divisible by 4,
    // strides for a packed type, a null pointer for a non-empty shape, and 2^40 * 2^40 = 2^80
    // elements, which overflows size_t.
    const std::vector<Case> cases = {
        {element::i32, {2, 2}, {8}, false, "do not match the rank of shape [2,2]"},
        {element::i32, {2, 2}, {8, 2}, false, "must be multiples of the element size 4 of i32"},
        {element::u4, {4}, {1}, false, "Strides cannot be given for a tensor of element type u4"},
        {element::i32, {2}, {}, true, "over host memory needs a pointer to it"},
        {element::f32, {size_t(1) << 40, size_t(1) << 40}, {}, false, "has too many elements"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        void* const ptr = c.null_pointer ? nullptr : buffer.data();
        expect_error([&] { Tensor(c.type, c.shape, ptr, c.strides); }, c.error);
    }
    // 2^62 elements of 8 bytes is 2^65 bytes. The element count fits in size_t but the byte size
    // does not, which gives a different message.
    expect_error([] { Tensor(element::u64, {size_t(1) << 62}); }, "is too large");
}

TEST(Tensor, RegionsOfInterest) {
    Tensor t(element::i32, {4, 6});
    std::iota(t.data<int32_t>(), t.data<int32_t>() + 24, 0);

    // Rows 1 and 2 at full width form one contiguous run starting at element 1*6 = 6.
    const Tensor rows(t, {1, 0}, {3, 6});
    EXPECT_EQ(rows.get_shape(), Shape({2, 6}));
    EXPECT_TRUE(rows.is_continuous());
    EXPECT_EQ(rows.data<int32_t>()[0], 6);

    // Rows 1 and 2, columns 2 to 4. A region keeps its parent's strides, so its rows are 6
    // elements apart with only 3 used, which is not continuous.
    const Tensor block(t, {1, 2}, {3, 5});
    EXPECT_EQ(block.get_shape(), Shape({2, 3}));
    EXPECT_EQ(block.get_strides(), t.get_strides());
    EXPECT_FALSE(block.is_continuous());
    // Block coordinate {1,2} is parent coordinate {2,4}, that is, element 2*6 + 4.
    EXPECT_EQ(*reinterpret_cast<int32_t*>(element_at(block, {1, 2})), 2 * 6 + 4);

    // A region of a region starts from its parent's origin.
    const Tensor inner(block, {0, 1}, {2, 3});
    EXPECT_EQ(inner.get_shape(), Shape({2, 2}));
    // Inner origin {0,1} of block is parent coordinate {1,3}, that is, element 9.
    EXPECT_EQ(inner.data<int32_t>()[0], 1 * 6 + 3);
    EXPECT_FALSE(inner.is_continuous());
    const Tensor column(t, {0, 2}, {4, 3});
    // A single column spanning several rows is not continuous.
    EXPECT_FALSE(column.is_continuous());
    EXPECT_TRUE(Tensor(t, {2, 1}, {3, 4}).is_continuous());  // a piece of one row
    // Begin equal to end on an axis yields zero elements, not an error.
    EXPECT_EQ(Tensor(t, {2, 2}, {2, 4}).get_size(), 0u);

    expect_error([&] { Tensor(t, {0}, {1, 1}); }, "does not match the rank of shape [4,6]");
    expect_error([&] { Tensor(t, {0, 0}, {5, 1}); }, "is not inside shape [4,6]");
    // A begin past the end on an axis is refused with the same message as an end past the extent.
    expect_error([&] { Tensor(t, {2, 0}, {1, 1}); }, "is not inside shape [4,6]");
    expect_error([] { Tensor(Tensor(element::u1, {8}), {0}, {4}); },
                 "A region of interest cannot be made of a tensor of element type u1");
    expect_error([] { Tensor(Tensor(), {}, {}); }, "Tensor was not initialized.");
}

// A region moved along its tensor's memory addresses the planes there with its own shape and
// strides, and every handle to it follows; a host tensor's region moves too, an owning tensor not.
TEST(Tensor, RegionsMoveAlongTheirMemory) {
    Tensor t(element::i32, {4, 6});
    std::iota(t.data<int32_t>(), t.data<int32_t>() + 24, 0);
    // window and same are handles of one region, so moving it is seen through both.
    Tensor window(t, {0, 0}, {1, 6});
    const Tensor same = window;
    // 2 rows of 6 i32 is 48 bytes. This shifts the first element from value 0 to 12 and keeps the
    // {1,6} shape.
    window.move_region(2 * 6 * sizeof(int32_t));
    EXPECT_EQ(same.data<int32_t>()[0], 12);
    EXPECT_EQ(same.get_shape(), Shape({1, 6}));
    Tensor column(t, {3, 1}, {4, 2});
    // A negative offset moves backward: column starts at element 3*6 + 1 = 19 and moves three rows
    // up to element 1.
    column.move_region(-3 * 6 * static_cast<std::ptrdiff_t>(sizeof(int32_t)));
    EXPECT_EQ(column.data<int32_t>()[0], 1);

    // host wraps rows 1 and 2 of t. Its row region moves one row forward from t's element 6 to
    // element 12.
    Tensor host(element::i32, {2, 6}, t.data<int32_t>() + 6);
    Tensor host_row(host, {0, 0}, {1, 6});
    host_row.move_region(6 * sizeof(int32_t));
    EXPECT_EQ(host_row.data<int32_t>()[0], 12);
    // Moving the owning tensor itself is refused.
    expect_error([&] { t.move_region(4); }, "An owning tensor cannot move along its memory");
}

// Every pairing of source and destination layouts against a copy made element by element from
// the strides; the destination's whole memory is compared, so stray writes show too.
TEST(Tensor, StridedCopiesMatchReference) {
    // Makes a tensor of a shape in one layout, and the tensor that holds all its memory.
    using Make = std::function<Tensor(const element::Type&, const Shape&, Tensor& memory)>;
    const std::vector<std::pair<std::string, Make>> layouts = {
        {"dense",
         [](const element::Type& type, const Shape& shape, Tensor& memory) {
             // The dense tensor is its own memory, so the assignment both stores and returns it.
             return memory = Tensor(type, shape);
         }},
        {"region",
         [](const element::Type& type, const Shape& shape, Tensor& memory) {
             // The parent is 3 larger on each axis and the region starts at 1, so every side has
             // padding the copy must leave alone.
             Shape parent = shape;
             Coordinate end(shape);
             for (size_t axis = 0; axis < shape.size(); ++axis) {
                 parent[axis] += 3;
                 end[axis] += 1;
             }
             memory = Tensor(type, parent);
             return Tensor(memory, Coordinate(shape.size(), 1), end);
         }},
        {"reversed axes",  // column-major, as a transposed array
         [](const element::Type& type, const Shape& shape, Tensor& memory) {
             // Memory for every element plus one spare.
             memory = Tensor(type, Shape{qx::shape_size(shape) + 1});
             Strides strides(shape.size());
             // The first axis steps one element and each later axis the product of the extents
             // before it. For f32 {2,3,4} this gives strides {4,8,24}.
             size_t stride = type.size();
             for (size_t axis = 0; axis < shape.size(); ++axis) {
                 strides[axis] = stride;
                 stride *= shape[axis];
             }
             return Tensor(type, shape, memory.data(), strides);
         }},
        {"broadcast",  // every element at one address: a valid source
         [](const element::Type& type, const Shape& shape, Tensor& memory) {
             memory = Tensor(type, Shape{1});
             // All strides zero put every element at one address, so this layout serves only as a
             // source.
             return Tensor(type, shape, memory.data(), Strides(shape.size(), 0));
         }},
    };
    const std::vector<Shape> shapes = {{}, {5}, {2, 3, 4}, {3, 1, 4}, {1, 7}, {2, 0, 3}};
    const std::vector<element::Type> types = {element::u8, element::f16, element::f32, element::f64};
    for (const auto& type : types)
        for (const auto& shape : shapes)
            for (const auto& [src_name, make_src] : layouts)
                for (size_t d = 0; d + 1 < layouts.size(); ++d) {  // no broadcast destination
                    const auto& [dst_name, make_dst] = layouts[d];
                    SCOPED_TRACE(type.to_string() + " " + shape.to_string() + " " + src_name + " to " +
                                 dst_name);
                    Tensor src_memory, dst_memory;
                    const Tensor src = make_src(type, shape, src_memory);
                    Tensor dst = make_dst(type, shape, dst_memory);
                    // Source and destination get different patterns, so an untouched destination
                    // byte is distinguishable from a copied one.
                    fill_pattern(src_memory, 0);
                    fill_pattern(dst_memory, 1000);

                    auto* const dst_bytes = static_cast<char*>(dst_memory.data());
                    // The expected image covers the destination's whole memory. Padding and spare
                    // bytes keep their pattern; only addressed elements take the source bytes.
                    std::vector<char> expected(dst_bytes, dst_bytes + dst_memory.get_byte_size());
                    for (const auto& c : coordinates(shape))
                        std::memcpy(&expected[element_at(dst, c) - dst_bytes], element_at(src, c),
                                    type.size());

                    src.copy_to(dst);
                    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), dst_bytes));
                }
}

TEST(Tensor, CopyChecksTypeThenShape) {
    const Tensor src(element::f32, {2, 3});
    fill_pattern(src, 0);

    // A destination of another shape is refused, whether or not it owns its memory.
    Tensor owning(element::f32, {3, 2});
    expect_error([&] { src.copy_to(owning); }, "Tensor shapes are not equal. (src: [2,3] != dst: [3,2])");
    // The refused copy leaves owning with its own shape; it is not reshaped to fit.
    EXPECT_EQ(owning.get_shape(), Shape({3, 2}));
    // The same 24 bytes in the source's shape, after which the copy is accepted.
    owning.set_shape({2, 3});
    src.copy_to(owning);
    expect_same_elements(src, owning);

    std::vector<float> memory(6);
    Tensor host(element::f32, {3, 2}, memory.data());
    expect_error([&] { src.copy_to(host); }, "Tensor shapes are not equal. (src: [2,3] != dst: [3,2])");

    // The type is checked first, so a mismatched tensor is not reshaped.
    Tensor other_type(element::i32, {6});
    expect_error([&] { src.copy_to(other_type); },
                 "Tensor element types are not equal. (src: f32 != dst: i32)");
    // The type mismatch is reported first and leaves the shape {6} in place, although 6 elements
    // match 2x3.
    EXPECT_EQ(other_type.get_shape(), Shape({6}));

    Tensor same = src;
    src.copy_to(same);  // onto itself: nothing to do
    expect_same_elements(src, owning);

    // Overlapping regions of one tensor: every element read before it is overwritten.
    Tensor parent(element::i32, {4, 4});
    std::iota(parent.data<int32_t>(), parent.data<int32_t>() + 16, 0);
    // Rows and columns 1 to 3. The source, rows and columns 0 to 2, overlaps it in the 2x2 block
    // from {1,1} to {2,2}.
    Tensor lower_right(parent, {1, 1}, {4, 4});
    Tensor(parent, {0, 0}, {3, 3}).copy_to(lower_right);
    // Each destination {i,j} holds the original value at {i-1,j-1}. For example, {2,2} gets 5, not
    // the 0 that a forward element-order copy would carry down from {1,1}.
    const std::vector<int32_t> expected = {0, 1, 2, 3, 4, 0, 1, 2, 8, 4, 5, 6, 12, 8, 9, 10};
    EXPECT_EQ(std::vector<int32_t>(parent.data<int32_t>(), parent.data<int32_t>() + 16), expected);

    Tensor empty;
    // An empty destination is refused as uninitialized.
    expect_error([&] { src.copy_to(empty); }, "Tensor was not initialized.");
}

TEST(Tensor, PackedCopies) {
    Tensor src(element::u4, {5});
    const uint8_t bytes[] = {0x21, 0x43, 0x05};
    std::memcpy(src.data(), bytes, 3);
    // Created with 2 elements, one byte, then resized to 5 elements, which need 3 bytes.
    Tensor dst(element::u4, {2});
    dst.set_shape({5});
    src.copy_to(dst);
    EXPECT_EQ(dst.get_byte_size(), 3u);
    // All 3 packed bytes match, including the partly used last one.
    EXPECT_EQ(std::memcmp(dst.data(), bytes, 3), 0);
}

TEST(Tensor, StringElements) {
    CountingAllocator counting;
    const auto& counts = *counting.counts;
    const std::string long_text(100, 'x');  // held on the heap, not inside std::string
    {
        // A new string tensor holds four empty std::string objects in the counted block.
        Tensor t(element::string, {2, 2}, counting);
        auto* strings = t.data<std::string>();
        for (size_t i = 0; i < 4; ++i)
            EXPECT_TRUE(strings[i].empty());
        strings[0] = "a";
        strings[1] = long_text;
        strings[3] = "bcd";

        // Copies assign the strings: the copy is independent.
        Tensor copy(element::string, {1}, counting);
        copy.set_shape({2, 2});
        t.copy_to(copy);
        EXPECT_EQ(copy.get_shape(), Shape({2, 2}));
        // Changing the source after the copy leaves the copied string untouched.
        t.data<std::string>()[1] = "changed";
        const std::vector<std::string> expected = {"a", long_text, "", "bcd"};
        const auto* copied = copy.data<std::string>();
        EXPECT_EQ(std::vector<std::string>(copied, copied + 4), expected);

        // Regions copy element by element.
        const Tensor column(copy, {0, 1}, {2, 2});
        Tensor picked(element::string, {2, 1});
        column.copy_to(picked);
        EXPECT_EQ(picked.data<std::string>()[0], long_text);
        EXPECT_EQ(picked.data<std::string>()[1], "bcd");

        // Growing gives new empty strings; the old block lives on in the region.
        copy.set_shape({3, 3});
        EXPECT_TRUE(copy.data<std::string>()[8].empty());
        EXPECT_EQ(*reinterpret_cast<std::string*>(column.data()), long_text);
        // t, copy, copy reshaped (its first block freed), copy grown.
        EXPECT_EQ(counts.allocations, 4);
        EXPECT_EQ(counts.deallocations, 1);
    }
    // Leaving the scope frees the remaining three counted blocks: t's, the old block column held,
    // and copy's grown block. picked uses the default allocator.
    EXPECT_EQ(counts.deallocations, 4);
    EXPECT_EQ(counts.live_bytes, 0u);
}

TEST(Tensor, RemoteTensors) {
    using qx::RemoteTensor;
    Tensor memory(element::f32, {2, 3});
    // Wraps memory as a remote tensor with a device name and parameters. It compares equal to the
    // tensor it wraps.
    const RemoteTensor remote(memory, "GPU.1", {{"VA_PLANE", qx::Any(1)}});
    EXPECT_EQ(remote, memory);
    EXPECT_EQ(remote.get_device_name(), "GPU.1");
    EXPECT_EQ(remote.get_params().at("VA_PLANE").as<int>(), 1);

    // A plain handle of a remote tensor stays remote; its regions too.
    const Tensor handle = remote;
    // The remote identity travels with the handle, so is and cast work on a plain Tensor copy.
    EXPECT_TRUE(RemoteTensor::is(handle));
    EXPECT_EQ(RemoteTensor::cast(handle).get_device_name(), "GPU.1");
    const RemoteTensor region(remote, {0, 1}, {2, 3});
    EXPECT_EQ(region.get_shape(), Shape({2, 2}));
    EXPECT_EQ(region.get_device_name(), "GPU.1");

    // target wraps host memory, so copy_from can be checked by comparing element bytes directly.
    RemoteTensor target(Tensor(element::f32, {2, 2}), "GPU.1", {});
    Tensor source(element::f32, {2, 2});
    fill_pattern(source, 5);
    target.copy_from(source);
    expect_same_elements(source, target);

    const Tensor plain(element::f32, {1});
    EXPECT_FALSE(RemoteTensor::is(plain));
    // An empty handle is reported as not remote rather than throwing.
    EXPECT_FALSE(RemoteTensor::is(Tensor()));
    expect_error([&] { RemoteTensor::cast(plain); }, "The tensor is not a remote tensor");
    // Wrapping an already remote tensor again is refused, naming the device it already has.
    expect_error([&] { RemoteTensor(memory, "CPU", {}); },
                 "The tensor is already a remote tensor of device GPU.1");
}
