/*
 * Implements the out-of-line parts of the type-erased Any and the text helpers its holders use. An
 * Any points to a Base holder. The Base defaults here give a text round trip, a clone on init, and
 * empty answers for numbers, attributes and merging. The util functions read one word from a
 * stream and turn it into a number, a bool or raw map entries, throwing with the demangled type
 * name when the text does not fit. The Impl instantiations at the end compile the holders for
 * common scalar, vector, set, map and tuple types in this file.
 */
#include "quorvix/base/any.hpp"

#include <cxxabi.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "quorvix/base/except.hpp"

namespace qx {

Any::~Any() = default;

// Takes over other's holder pointer and stores so in m_so beside it.
Any::Any(const Any& other, const std::shared_ptr<void>& so) : m_so(so), m_impl(other.m_impl) {}

const std::type_info& Any::type_info() const {
    // The assert fails on an empty Any, so the call below is reached only with a holder.
    impl_check();
    return m_impl->held_type_info();
}

bool Any::operator==(const Any& other) const {
    // Two empty values compare equal and an empty value never equals a filled one; only when both
    // hold something do the holders compare.
    if (!m_impl || !other.m_impl)
        return !m_impl && !other.m_impl;
    return m_impl->value_equals(*other.m_impl);
}

void Any::impl_check() const {
    QX_ASSERT(m_impl != nullptr, "Any does not hold a value");
}

void Any::bad_as(const std::type_info& wanted) const {
    QX_THROW("Bad as from: ", util::demangle(m_impl->held_type_info()),
             " to: ", util::demangle(wanted));
}

Meta::~Meta() = default;

// --- Base ----------------------------------------------------------------------------------

Any::Base::~Base() = default;

bool Any::Base::is(const std::type_info& type) const {
    return held_type_info() == type;
}

void Any::Base::read_from(const Base& other) {
    // Converts between holders through text: other writes its value and this holder parses it
    // back, so two holder types whose text forms agree can exchange values.
    std::stringstream text;
    other.write_to(text);
    read_from_stream(text);
}

Any::Number Any::Base::number() const {
    return {};
}

std::shared_ptr<RuntimeAttribute> Any::Base::as_runtime_attribute() const {
    return nullptr;
}

bool Any::Base::is_copyable() const {
    return true;
}

Any Any::Base::init(const std::shared_ptr<Node>&) const {
    // The default init ignores the node and returns a new Any holding a clone of this holder.
    Any copy;
    copy.m_impl = clone();
    return copy;
}

Any Any::Base::merge(const std::vector<std::shared_ptr<Node>>&) const {
    return {};
}

std::string Any::Base::to_string() const {
    std::ostringstream os;
    write_to(os);
    // Moving out of the rvalue stream lets str() hand over its buffer instead of copying it.
    return std::move(os).str();
}

bool Any::Base::visit_attributes(AttributeVisitor&) {
    return false;
}

namespace detail {
void throw_no_equality() {
    QX_THROW("Could not compare types without equality operator");
}
}  // namespace detail

// --- text ----------------------------------------------------------------------------------

namespace util {

std::string demangle(const std::type_info& type) {
    int status = 0;
    // __cxa_demangle allocates its result with malloc, so the unique_ptr frees it with std::free.
    std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    // Falls back to the raw mangled name when demangling fails.
    return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

std::string any_to_text(const Any& value) {
    return value_to_text(value);
}

void Read<Any>::operator()(std::istream& is, Any& value) const {
    std::string word;
    is >> word;
    // One whitespace-separated word is stored as a std::string, so the Any holds text, not a
    // parsed number.
    value = std::move(word);
}

namespace detail {

void throw_no_reader(const std::type_info& type) {
    QX_THROW("Could read type without std::istream& operator>>(std::istream&, T)",
             " defined or qx::util::Read<T> class specialization, T: ", demangle(type));
}

void throw_bad_text(const std::type_info& type) {
    QX_THROW("Could not read ", demangle(type), " from text");
}

template <class T>
void read_number(std::istream& is, T& value) {
    std::string word;
    is >> word;
    // from_chars takes no '+', which the stream's own reading does.
    const char* first = word.data();
    const char* last = first + word.size();
    // A leading '+' is dropped only when more follows and it is not another sign: "+42" parses as
    // 42, while "+" and "+-5" keep it and fail.
    if (word.size() > 1 && *first == '+' && word[1] != '-')
        ++first;
    T parsed{};
    auto [end, error] = std::from_chars(first, last, parsed);
    // The whole word must be consumed: "12abc" stops at 'a' and throws, as does a value outside
    // T's range or an empty word at the end of the stream.
    if (word.empty() || error != std::errc() || end != last)
        QX_THROW("Could not convert to ", demangle(typeid(T)), " from string \"", word, "\"");
    value = parsed;
}

// Every arithmetic type the holders may read.
template void read_number(std::istream&, char&);
template void read_number(std::istream&, signed char&);
template void read_number(std::istream&, unsigned char&);
template void read_number(std::istream&, short&);
template void read_number(std::istream&, unsigned short&);
template void read_number(std::istream&, int&);
template void read_number(std::istream&, unsigned int&);
template void read_number(std::istream&, long&);
template void read_number(std::istream&, unsigned long&);
template void read_number(std::istream&, long long&);
template void read_number(std::istream&, unsigned long long&);
template void read_number(std::istream&, float&);
template void read_number(std::istream&, double&);
template void read_number(std::istream&, long double&);

void read_bool(std::istream& is, bool& value) {
    std::string word;
    is >> word;
    std::string lower;
    // The unsigned char cast keeps tolower defined for negative chars; "TRUE" and "Yes" give true,
    // "No" gives false, and "2" or an empty word throws.
    for (char c : word)
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "yes" || lower == "true" || lower == "1")
        value = true;
    else if (lower == "no" || lower == "false" || lower == "0")
        value = false;
    else
        QX_THROW("Could not convert to bool from string \"", word, "\"");
}

std::vector<std::pair<std::string, std::string>> read_map_entries(std::istream& is) {
    std::vector<std::pair<std::string, std::string>> entries;
    char c = 0;
    // A stream with no non-space character left yields no entries instead of an error.
    if (!(is >> c))
        return entries;  // an empty map writes no text at all
    QX_ASSERT(c == '{', "Failed to parse std::map<K, T>. Starting symbols is not '{', it's ", c);
    // "{}" ends here with no entries; the peek sees '}' only when it directly follows the '{'.
    if (is.peek() == '}') {
        is.get();
        return entries;
    }
    for (char end = ','; end == ',' || end == ']';) {
        std::string key;
        // The key is taken raw up to ':', keeping any spaces, while the value below is read with
        // >> and so loses all whitespace.
        std::getline(is, key, ':');
        if (is.eof())
            QX_THROW("Failed to parse std::map<K, T>. No ':' after the key \"", key, "\"");
        // The value ends at a ',' or a closing bracket outside nested brackets.
        std::string value;
        // Example: {a:[1,2],b:3} gives key a with value [1,2], since the ',' inside the brackets
        // is kept at depth 1, then key b with value 3, ended by the '}'.
        int depth = 0;
        end = 0;
        while (is >> c) {
            if (depth == 0 && (c == ',' || c == '}' || c == ']')) {
                end = c;
                break;
            }
            if (c == '[' || c == '{')
                ++depth;
            else if (c == ']' || c == '}')
                --depth;
            value += c;
        }
        // end stays 0 only when the stream ran out before a separator at depth zero.
        if (!end)
            QX_THROW("Failed to parse std::map<K, T>. The text ends inside the value of \"", key,
                     "\"");
        entries.emplace_back(std::move(key), std::move(value));
    }
    return entries;
}

bool fits_integer(double value, bool is_signed, int digits) {
    // NaN fits no integer; infinities fail the comparisons below as well.
    if (std::isnan(value))
        return false;
    const double whole = std::trunc(value);
    const double limit = std::ldexp(1.0, digits);  // one past the largest value
    // The fraction is cut toward zero first: with 8 digits unsigned, 255.7 fits but 256.0 does
    // not; with 7 digits signed, whole values -128 through 127 fit.
    return whole < limit && (is_signed ? whole >= -limit : whole >= 0);
}

}  // namespace detail
}  // namespace util

// Compiles the holders for these common types once in this file.
template class Any::Impl<bool>;
template class Any::Impl<int>;
template class Any::Impl<unsigned int>;
template class Any::Impl<int64_t>;
template class Any::Impl<uint64_t>;
template class Any::Impl<float>;
template class Any::Impl<double>;
template class Any::Impl<std::string>;
template class Any::Impl<void*>;
template class Any::Impl<std::vector<int>>;
template class Any::Impl<std::vector<unsigned int>>;
template class Any::Impl<std::vector<int64_t>>;
template class Any::Impl<std::vector<float>>;
template class Any::Impl<std::vector<double>>;
template class Any::Impl<std::vector<bool>>;
template class Any::Impl<std::vector<std::string>>;
template class Any::Impl<std::vector<Any>>;
template class Any::Impl<std::set<std::string>>;
template class Any::Impl<std::set<int64_t>>;
template class Any::Impl<std::set<double>>;
template class Any::Impl<std::set<bool>>;
template class Any::Impl<std::map<std::string, std::string>>;
template class Any::Impl<std::map<std::string, int>>;
template class Any::Impl<std::map<std::string, unsigned int>>;
template class Any::Impl<std::map<std::string, uint64_t>>;
template class Any::Impl<std::map<std::string, std::map<unsigned int, float>>>;
template class Any::Impl<AnyMap>;
template class Any::Impl<std::tuple<unsigned int, unsigned int>>;
template class Any::Impl<std::tuple<unsigned int, unsigned int, unsigned int>>;

}  // namespace qx
