#pragma once
// qx::Any: one value of any copyable type behind a shared, type-erased holder.
//
// A held value of type T lives in an Any::Impl<T>. What a holder can do with its value comes from
// T itself, found when the holder is instantiated:
//   - equality: T's operator==; a type without one refuses comparison with another holder of T;
//   - text:     qx::util::Write<T> / qx::util::Read<T>. Their primary templates use the stream
//               operators of T (found by argument-dependent lookup), so a value type gets its
//               text form by declaring `operator<<` / `operator>>` next to itself, or by
//               specialising Write / Read in its own header. A type without a writer writes no
//               text; reading a type without a reader fails.
//   - base type: a T that names `using any_base_type = U;` is also held as a U (is<U>, as<U>),
//                which must then be its first member of a standard-layout T.
// All of these must be visible wherever Any::Impl<T> is instantiated, which holds as long as they
// are declared in the header that defines T, in T's own namespace.
//
// Text forms used here:
//   scalars      the stream's own output; numbers are read as one word, whole.
//   bool         "YES" / "NO"; reads yes/no, true/false, 1/0 in any letter case.
//   std::string  the characters exactly; read as one word (a string holder filled from another
//                holder by read_from takes the whole text).
//   sequences    std::vector and std::set: elements separated by one blank, no brackets;
//                read as one element per word until the text ends (so "" is empty).
//   maps         "{k1:v1,k2:v2}" in key order, nothing at all for an empty map; "" and "{}"
//                read as empty, malformed text fails.
//   tuples       members separated by one blank.

#include <concepts>
#include <cstdint>
#include <istream>
#include <limits>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "quorvix/base/type_info.hpp"

namespace qx {

class Node;
class AttributeVisitor;
class RuntimeAttribute;

namespace util {

// The readable name of a type ("int", "std::vector<long, ...>").
std::string demangle(const std::type_info& type);

template <class T>
struct Read;
template <class T>
struct Write;

}  // namespace util

class Any {
public:
    class Base;
    template <class T>
    class Impl;

    // The arithmetic class of a held value, for numeric conversions.
    struct Number {
        enum class Kind : uint8_t { none, signed_integral, unsigned_integral, floating_point };
        Kind kind = Kind::none;
        long long signed_value = 0;
        unsigned long long unsigned_value = 0;
        double floating_value = 0;
    };

    // Copies share the holder, so a value changed through as<T>() shows in every copy; use
    // impl()->clone() for an independent value. Reading is safe from several threads at once.
    Any() = default;
    Any(const Any&) = default;
    Any(Any&&) noexcept = default;
    Any& operator=(const Any&) = default;
    Any& operator=(Any&&) noexcept = default;
    ~Any();

    // Holds a copy (or the moved value) of `value`; character arrays, character pointers and
    // string views are held as std::string.
    template <class T>
        requires(!std::is_same_v<std::decay_t<T>, Any>)
    Any(T&& value);

    // Same value; `so` keeps alive the library whose code created the holder.
    Any(const Any& other, const std::shared_ptr<void>& so);

    bool empty() const { return m_impl == nullptr; }

    // The held type; fails on an empty Any.
    const std::type_info& type_info() const;

    // Whether the held value is a T, or is based on T (see Impl::matches_type). False when empty.
    template <class T>
    bool is() const;

    // The held value itself; fails with "Bad as from: <held> to: <wanted>" unless is<T>().
    template <class T>
    T& as();
    template <class T>
    const T& as() const;

    // The held value read as T, always a new value:
    //   - a copy of the held value when it is a T;
    //   - for a number T, a held number converted as static_cast does (a floating value outside
    //     an integer T's range fails instead);
    //   - for a number or any T with a text reader, a held string parsed by T's text form;
    //   - for std::string, the written text of whatever is held ("" for an empty Any).
    // Anything else fails with "Bad as from: <held> to: <wanted>"; an empty Any fails unless T
    // is std::string.
    template <class T>
    T read_any_as() const;

    // Equal when both are empty, or both hold the same type with equal values. Fails for a
    // type without equality when both hold it.
    bool operator==(const Any& other) const;

    const std::shared_ptr<Base>& impl() const { return m_impl; }

    // Fails unless a value is held.
    void impl_check() const;

private:
    [[noreturn]] void bad_as(const std::type_info& wanted) const;
    template <class T>
    static T convert_number(const Number& number, const Any& from);

    std::shared_ptr<void> m_so;
    std::shared_ptr<Base> m_impl;
};

using AnyMap = std::map<std::string, Any>;
using AnyVector = std::vector<Any>;

// A value that presents itself as a map, such as a section of runtime information read lazily.
class Meta {
public:
    virtual ~Meta();
    virtual const AnyMap& as_map() const = 0;
};

class Any::Base : public std::enable_shared_from_this<Base> {
public:
    Base() = default;
    Base(const Base&) = delete;
    Base& operator=(const Base&) = delete;
    virtual ~Base();

    // Exactly the held type.
    bool is(const std::type_info& type) const;
    template <class T>
    bool is() const {
        return is(typeid(T));
    }
    void* addressof() { return const_cast<void*>(value_address()); }
    const void* addressof() const { return value_address(); }

    virtual const std::type_info& held_type_info() const = 0;
    // Whether `type` is the holder's base type: the held type itself, or a type the held value
    // may be read as directly (a type that names `any_base_type`).
    virtual bool matches_type(const std::type_info& type) const = 0;
    virtual const void* value_address() const = 0;
    virtual std::shared_ptr<Base> clone() const = 0;
    virtual bool value_equals(const Base& other) const = 0;
    virtual void write_to(std::ostream& os) const = 0;
    virtual void read_from_stream(std::istream& is) = 0;
    // Replaces the held value by `other`'s written text read back as this holder's type.
    virtual void read_from(const Base& other);
    virtual Number number() const;
    // One record per held type: the platform's type name, version "util".
    virtual const DiscreteTypeInfo& discrete_type_info() const = 0;

    // Runtime-information hooks; the defaults suit a plain value.
    virtual std::shared_ptr<RuntimeAttribute> as_runtime_attribute() const;
    virtual bool is_copyable() const;
    // A value for a node that receives this one (a copy of this value).
    virtual Any init(const std::shared_ptr<Node>& node) const;
    // The value merged from several nodes' values; empty when the type has no merge rule.
    virtual Any merge(const std::vector<std::shared_ptr<Node>>& nodes) const;
    virtual std::string to_string() const;
    virtual bool visit_attributes(AttributeVisitor& visitor);

    bool is_signed_integral() const { return number().kind == Number::Kind::signed_integral; }
    bool is_unsigned_integral() const { return number().kind == Number::Kind::unsigned_integral; }
    bool is_floating_point() const { return number().kind == Number::Kind::floating_point; }
};

namespace util {

// --- traits --------------------------------------------------------------------------------

template <class T>
concept stream_writable = requires(std::ostream& os, const T& value) { os << value; };
template <class T>
concept stream_readable = requires(std::istream& is, T& value) { is >> value; };

// Numbers for conversions and the number text form: arithmetic types except bool.
template <class T>
inline constexpr bool is_number_v = std::is_arithmetic_v<T> && !std::is_same_v<T, bool>;

template <class T>
struct has_equality
    : std::bool_constant<requires(const T& a, const T& b) {
          { a == b } -> std::convertible_to<bool>;
      }> {};
template <class T, class A>
struct has_equality<std::vector<T, A>> : has_equality<T> {};
template <class T, class C, class A>
struct has_equality<std::set<T, C, A>> : has_equality<T> {};
template <class K, class V, class C, class A>
struct has_equality<std::map<K, V, C, A>> : std::conjunction<has_equality<K>, has_equality<V>> {};
template <class... Ts>
struct has_equality<std::tuple<Ts...>> : std::conjunction<has_equality<Ts>...> {};

// Whether T has a text reader: Read<T>::readable when Read<T> says so, else true (a
// specialisation of Read that does not say is taken as a reader).
template <class T>
consteval bool has_reader() {
    if constexpr (requires { Read<T>::readable; })
        return Read<T>::readable;
    else
        return true;
}

namespace detail {
[[noreturn]] void throw_no_reader(const std::type_info& type);
[[noreturn]] void throw_bad_text(const std::type_info& type);
template <class T>
void read_number(std::istream& is, T& value);
void read_bool(std::istream& is, bool& value);
// The entries of a map text "{k:v,...}" as key and value texts, in text order; fails on
// malformed text. An empty text gives no entries.
std::vector<std::pair<std::string, std::string>> read_map_entries(std::istream& is);
// Whether a truncated double fits the integer type of `digits` value bits.
bool fits_integer(double value, bool is_signed, int digits);
}  // namespace detail

// --- readers and writers -------------------------------------------------------------------

template <class T>
struct Write {
    void operator()(std::ostream& os, const T& value) const {
        if constexpr (stream_writable<T>)
            os << value;
    }
};

// A failed extraction is an error rather than a default value passed off as read.
template <class T>
struct Read {
    static constexpr bool readable = stream_readable<T>;
    void operator()(std::istream& is, T& value) const {
        if constexpr (stream_readable<T>) {
            is >> value;
            if (is.fail())
                detail::throw_bad_text(typeid(T));
        } else {
            detail::throw_no_reader(typeid(T));
        }
    }
};

// One word; no text at all gives the empty string.
template <>
struct Read<std::string> {
    static constexpr bool readable = true;
    void operator()(std::istream& is, std::string& value) const { is >> value; }
};

template <class T>
    requires is_number_v<T>
struct Write<T> {
    void operator()(std::ostream& os, const T& value) const {
        if constexpr (std::is_integral_v<T>)
            os << +value;  // characters as numbers
        else
            os << value;
    }
};

template <class T>
    requires is_number_v<T>
struct Read<T> {
    static constexpr bool readable = true;
    void operator()(std::istream& is, T& value) const { detail::read_number(is, value); }
};

template <>
struct Write<bool> {
    void operator()(std::ostream& os, const bool& value) const { os << (value ? "YES" : "NO"); }
};

template <>
struct Read<bool> {
    static constexpr bool readable = true;
    void operator()(std::istream& is, bool& value) const { detail::read_bool(is, value); }
};

template <>
struct Write<Any> {
    void operator()(std::ostream& os, const Any& value) const {
        if (!value.empty())
            value.impl()->write_to(os);
    }
};

// One word, held as std::string: text carries no type.
template <>
struct Read<Any> {
    static constexpr bool readable = true;
    void operator()(std::istream& is, Any& value) const;
};

// --- whole values as text ------------------------------------------------------------------

// The text of `value` written on a fresh stream with default settings.
template <class T>
std::string value_to_text(const T& value) {
    std::ostringstream os;
    Write<T>{}(os, value);
    return os.str();
}

// A value read from `text`; a std::string is the text itself.
template <class T>
T value_from_text(const std::string& text) {
    if constexpr (std::is_same_v<T, std::string>) {
        return text;
    } else {
        std::istringstream is(text);
        T value{};
        Read<T>{}(is, value);
        return value;
    }
}

std::string any_to_text(const Any& value);

// --- sequences, maps, tuples ---------------------------------------------------------------

namespace detail {

template <class C>
void write_sequence(std::ostream& os, const C& values) {
    bool first = true;
    for (const typename C::value_type& value : values) {
        if (!first)
            os << ' ';
        os << value_to_text(value);
        first = false;
    }
}

// Appends one element per word until the text ends.
template <class C>
void read_sequence(std::istream& is, C& values) {
    std::string word;
    while (is >> word)
        values.insert(values.end(), value_from_text<typename C::value_type>(word));
}

}  // namespace detail

template <class T, class A>
struct Write<std::vector<T, A>> {
    void operator()(std::ostream& os, const std::vector<T, A>& v) const {
        detail::write_sequence(os, v);
    }
};
template <class T, class A>
struct Read<std::vector<T, A>> {
    static constexpr bool readable = true;
    void operator()(std::istream& is, std::vector<T, A>& v) const { detail::read_sequence(is, v); }
};
template <class T, class C, class A>
struct Write<std::set<T, C, A>> {
    void operator()(std::ostream& os, const std::set<T, C, A>& s) const {
        detail::write_sequence(os, s);
    }
};
template <class T, class C, class A>
struct Read<std::set<T, C, A>> {
    static constexpr bool readable = true;
    void operator()(std::istream& is, std::set<T, C, A>& s) const { detail::read_sequence(is, s); }
};

template <class K, class V, class C, class A>
struct Write<std::map<K, V, C, A>> {
    void operator()(std::ostream& os, const std::map<K, V, C, A>& m) const {
        if (m.empty())
            return;
        os << '{';
        bool first = true;
        for (const auto& [key, value] : m) {
            if (!first)
                os << ',';
            os << value_to_text(key) << ':' << value_to_text(value);
            first = false;
        }
        os << '}';
    }
};

// The first occurrence of a key wins. Blanks inside a value are dropped; blanks before a key
// belong to it.
template <class K, class V, class C, class A>
struct Read<std::map<K, V, C, A>> {
    static constexpr bool readable = true;
    void operator()(std::istream& is, std::map<K, V, C, A>& m) const {
        for (auto& [key_text, value_text] : detail::read_map_entries(is)) {
            V value = value_from_text<V>(value_text);
            K key = value_from_text<K>(key_text);
            m.emplace(std::move(key), std::move(value));
        }
    }
};

template <class... Ts>
struct Write<std::tuple<Ts...>> {
    void operator()(std::ostream& os, const std::tuple<Ts...>& t) const {
        std::apply(
            [&os](const Ts&... members) {
                const char* sep = "";
                ((os << sep << value_to_text(members), sep = " "), ...);
            },
            t);
    }
};
template <class... Ts>
struct Read<std::tuple<Ts...>> {
    static constexpr bool readable = true;
    void operator()(std::istream& is, std::tuple<Ts...>& t) const {
        std::apply([&is](Ts&... members) { (Read<Ts>{}(is, members), ...); }, t);
    }
};

}  // namespace util

// --- the holder ----------------------------------------------------------------------------

namespace detail {
template <class T>
struct any_base {
    using type = T;
};
template <class T>
    requires requires { typename T::any_base_type; }
struct any_base<T> {
    using type = typename T::any_base_type;
};
// What an Any made from a T holds: text is always owned.
template <class T>
using any_stored_t = std::conditional_t<std::is_same_v<T, const char*> || std::is_same_v<T, char*> ||
                                            std::is_same_v<T, std::string_view>,
                                        std::string,
                                        T>;
[[noreturn]] void throw_no_equality();
}  // namespace detail

template <class T>
class Any::Impl final : public Any::Base {
public:
    template <class... Args>
    explicit Impl(Args&&... args) : m_value(std::forward<Args>(args)...) {}

    T& value() { return m_value; }
    const T& value() const { return m_value; }

    const std::type_info& held_type_info() const override { return typeid(T); }
    bool matches_type(const std::type_info& type) const override {
        return typeid(typename detail::any_base<T>::type) == type;
    }
    const void* value_address() const override { return &m_value; }
    std::shared_ptr<Base> clone() const override { return std::make_shared<Impl<T>>(m_value); }

    bool value_equals(const Base& other) const override {
        if (!other.is(typeid(T)))
            return false;
        if constexpr (util::has_equality<T>::value)
            return m_value == *static_cast<const T*>(other.addressof());
        else
            detail::throw_no_equality();
    }

    void write_to(std::ostream& os) const override { util::Write<T>{}(os, m_value); }
    void read_from_stream(std::istream& is) override { util::Read<T>{}(is, m_value); }

    void read_from(const Base& other) override {
        if constexpr (std::is_same_v<T, std::string>) {
            std::ostringstream os;
            other.write_to(os);
            m_value = std::move(os).str();
        } else {
            Base::read_from(other);
        }
    }

    const DiscreteTypeInfo& discrete_type_info() const override {
        static const DiscreteTypeInfo info(typeid(T).name(), "util");
        return info;
    }

    Number number() const override {
        Number n;
        if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
            n.kind = Number::Kind::signed_integral;
            n.signed_value = static_cast<long long>(m_value);
        } else if constexpr (std::is_integral_v<T>) {
            n.kind = Number::Kind::unsigned_integral;
            n.unsigned_value = static_cast<unsigned long long>(m_value);
        } else if constexpr (std::is_floating_point_v<T>) {
            n.kind = Number::Kind::floating_point;
            n.floating_value = static_cast<double>(m_value);
        }
        return n;
    }

private:
    T m_value;
};

template <class T>
    requires(!std::is_same_v<std::decay_t<T>, Any>)
Any::Any(T&& value)
    : m_impl(std::make_shared<Impl<detail::any_stored_t<std::decay_t<T>>>>(std::forward<T>(value))) {}

template <class T>
bool Any::is() const {
    return m_impl && (m_impl->is(typeid(T)) || m_impl->matches_type(typeid(T)));
}

// Shorthand used by the conversions: whether `any` holds a T.
template <class T>
bool any_holds(const Any& any) {
    return any.is<T>();
}

template <class T>
T& Any::as() {
    impl_check();
    if (!is<T>())
        bad_as(typeid(T));
    return *static_cast<T*>(m_impl->addressof());
}

template <class T>
const T& Any::as() const {
    impl_check();
    if (!is<T>())
        bad_as(typeid(T));
    return *static_cast<const T*>(m_impl->addressof());
}

template <class T>
T Any::convert_number(const Number& n, const Any& from) {
    switch (n.kind) {
    case Number::Kind::signed_integral:
        return static_cast<T>(n.signed_value);
    case Number::Kind::unsigned_integral:
        return static_cast<T>(n.unsigned_value);
    case Number::Kind::floating_point:
        // A float outside the target's range has no integer value: refuse it.
        if constexpr (std::is_integral_v<T>) {
            if (!util::detail::fits_integer(n.floating_value, std::is_signed_v<T>,
                                            std::numeric_limits<T>::digits))
                from.bad_as(typeid(T));
        }
        return static_cast<T>(n.floating_value);
    case Number::Kind::none:
        break;
    }
    from.bad_as(typeid(T));
}

template <class T>
T Any::read_any_as() const {
    if constexpr (std::is_same_v<T, std::string>) {
        if (!m_impl)
            return {};
        if (m_impl->is(typeid(std::string)))
            return *static_cast<const std::string*>(m_impl->addressof());
        std::ostringstream os;
        m_impl->write_to(os);
        return std::move(os).str();
    } else {
        impl_check();
        if (is<T>())
            return *static_cast<const T*>(m_impl->addressof());
        if constexpr (util::is_number_v<T> || util::has_reader<T>()) {
            if (m_impl->is(typeid(std::string)))
                return util::value_from_text<T>(*static_cast<const std::string*>(m_impl->addressof()));
        }
        if constexpr (util::is_number_v<T>)
            return convert_number<T>(m_impl->number(), *this);
        bad_as(typeid(T));
    }
}

// Holders compiled once in the core library.
extern template class Any::Impl<bool>;
extern template class Any::Impl<int>;
extern template class Any::Impl<unsigned int>;
extern template class Any::Impl<int64_t>;
extern template class Any::Impl<uint64_t>;
extern template class Any::Impl<float>;
extern template class Any::Impl<double>;
extern template class Any::Impl<std::string>;
extern template class Any::Impl<void*>;
extern template class Any::Impl<std::vector<int>>;
extern template class Any::Impl<std::vector<unsigned int>>;
extern template class Any::Impl<std::vector<int64_t>>;
extern template class Any::Impl<std::vector<float>>;
extern template class Any::Impl<std::vector<double>>;
extern template class Any::Impl<std::vector<bool>>;
extern template class Any::Impl<std::vector<std::string>>;
extern template class Any::Impl<std::vector<Any>>;
extern template class Any::Impl<std::set<std::string>>;
extern template class Any::Impl<std::set<int64_t>>;
extern template class Any::Impl<std::set<double>>;
extern template class Any::Impl<std::set<bool>>;
extern template class Any::Impl<std::map<std::string, std::string>>;
extern template class Any::Impl<std::map<std::string, int>>;
extern template class Any::Impl<std::map<std::string, unsigned int>>;
extern template class Any::Impl<std::map<std::string, uint64_t>>;
extern template class Any::Impl<std::map<std::string, std::map<unsigned int, float>>>;
extern template class Any::Impl<AnyMap>;
extern template class Any::Impl<std::tuple<unsigned int, unsigned int>>;
extern template class Any::Impl<std::tuple<unsigned int, unsigned int, unsigned int>>;

}  // namespace qx
