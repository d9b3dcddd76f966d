#pragma once
// Memory for tensors: a cheap, copyable handle to an allocation strategy.
//
// Allocator() is the default host allocator: aligned blocks from the C++ heap. Any object with
//     void* allocate(size_t bytes, size_t alignment);
//     void deallocate(void* ptr, size_t bytes, size_t alignment);
// becomes an Allocator by construction (it is copied into a shared holder, so copies of the
// Allocator share that one object). Two allocators compare equal when they share the holder, or
// when they hold the same type and that type says so: through `bool is_equal(const A&) const` if
// it has one, else through its operator== if it has one; otherwise objects of one type are
// unequal. Equal allocators can free each other's blocks.

#include <concepts>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <typeinfo>

namespace qx {

class Allocator {
public:
    // The alignment of tensor memory: one cache line, enough for every SIMD load.
    static constexpr size_t default_alignment = 64;

    // The type-erased strategy behind an Allocator.
    class Base {
    public:
        virtual ~Base();
        virtual void* allocate(size_t bytes, size_t alignment) = 0;
        virtual void deallocate(void* ptr, size_t bytes, size_t alignment) = 0;
        virtual bool is_equal(const Base& other) const = 0;
    };

    // The default aligned host allocator. All default allocators share one holder.
    Allocator();

    template <class A>
        requires(!std::derived_from<std::decay_t<A>, Allocator> &&
                 requires(std::decay_t<A>& a, void* p, size_t n) {
                     { a.allocate(n, n) } -> std::convertible_to<void*>;
                     a.deallocate(p, n, n);
                 })
    Allocator(A&& allocator)
        : m_impl(std::make_shared<Holder<std::decay_t<A>>>(std::forward<A>(allocator))) {}

    // A block of `bytes` bytes aligned to `alignment` (a power of two). Zero bytes may give
    // nullptr. Failure throws (std::bad_alloc from the default allocator).
    void* allocate(size_t bytes, size_t alignment = default_alignment) const;
    // Frees a block with the size and alignment it was allocated with.
    void deallocate(void* ptr, size_t bytes, size_t alignment = default_alignment) const;

    bool operator==(const Allocator& other) const;

private:
    template <class A>
    class Holder final : public Base {
    public:
        template <class U>
        explicit Holder(U&& a) : m_a(std::forward<U>(a)) {}
        void* allocate(size_t bytes, size_t alignment) override {
            return m_a.allocate(bytes, alignment);
        }
        void deallocate(void* ptr, size_t bytes, size_t alignment) override {
            m_a.deallocate(ptr, bytes, alignment);
        }
        bool is_equal(const Base& other) const override {
            if (this == &other)
                return true;
            const auto* same = dynamic_cast<const Holder*>(&other);
            if (!same)
                return false;
            if constexpr (requires(const A& a) { { a.is_equal(a) } -> std::convertible_to<bool>; })
                return m_a.is_equal(same->m_a);
            else if constexpr (std::equality_comparable<A>)
                return m_a == same->m_a;
            else
                return false;
        }

    private:
        A m_a;
    };

    std::shared_ptr<Base> m_impl;
};

}  // namespace qx
