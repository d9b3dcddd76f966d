#pragma once
// Value accessors and attribute adapters: how an operation hands one attribute to a visitor.
//
// ValueAccessor<void> is the untyped accessor every adapter derives from; ValueAccessor<T>
// adds get/set of a T; ValueAccessor<void*> presents raw memory. AttributeAdapter<A> wraps a
// reference to an attribute of type A as the accessor visitors understand:
//   bool, std::string, the 8- to 64-bit integers, double, and std::vector of each of these
//   and of float                   direct accessors of that type
//   float                          a double accessor (scalar reals are visited as doubles)
//   element::Type                  a std::string accessor ("f32")
//   element::TypeVector            a std::vector<std::string> accessor
//   Layout                         a std::string accessor ("NCHW")
//   Shape, Strides, Coordinate, CoordinateDiff, AxisVector, AxisSet
//                                  a std::vector<int64_t> accessor
//   PartialShape, Dimension        untyped (visitors find them by dynamic_cast to the adapter)
//   std::shared_ptr<Model>         an accessor of its own type, with an on_adapter of its own
//   enumerations                   a std::string accessor through EnumNames (see below)
// Each adapter names its type in get_type_info ("AttributeAdapter<PartialShape>").
//
// set_as_any sets the attribute from a held value: the accessor's own type, a number for a
// number (converted as static_cast does), numbers for a vector of numbers, a text for a type
// with a text form (an enumeration's name). Anything else, or an empty value, raises
// qx::AssertFailure.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "quorvix/base/any.hpp"
#include "quorvix/base/axis_set.hpp"
#include "quorvix/base/axis_vector.hpp"
#include "quorvix/base/coordinate.hpp"
#include "quorvix/base/coordinate_diff.hpp"
#include "quorvix/base/dimension.hpp"
#include "quorvix/base/element_type.hpp"
#include "quorvix/base/except.hpp"
#include "quorvix/core/layout.hpp"
#include "quorvix/base/partial_shape.hpp"
#include "quorvix/base/rtti.hpp"
#include "quorvix/base/shape.hpp"
#include "quorvix/base/strides.hpp"

namespace qx {

class Model;

template <class VAT>
class ValueAccessor;

template <>
class ValueAccessor<void> {
public:
    virtual ~ValueAccessor();
    virtual const DiscreteTypeInfo& get_type_info() const = 0;
    // See the header comment; the untyped default refuses every value.
    virtual void set_as_any(const Any& value);
};

namespace detail {

template <class T>
struct is_std_vector : std::false_type {};
template <class T, class A>
struct is_std_vector<std::vector<T, A>> : std::true_type {};

[[noreturn]] void throw_bad_attribute_value(const Any& value, const std::type_info& wanted);
void check_attribute_value(const Any& value);

// Numbers held in any of these vectors convert to a vector of another number type.
template <class To, class From>
bool convert_vector(const Any& value, std::vector<To>& out) {
    if (!value.is<std::vector<From>>())
        return false;
    const auto& from = value.as<std::vector<From>>();
    out.assign(from.begin(), from.end());
    return true;
}

template <class VAT>
VAT value_from_any(const Any& value) {
    check_attribute_value(value);
    if (value.is<VAT>())
        return value.as<VAT>();
    if constexpr (std::is_same_v<VAT, bool>) {
        if (value.is<std::string>())
            return value.read_any_as<bool>();
        if (auto n = value.impl()->number(); n.kind != Any::Number::Kind::none)
            return n.signed_value != 0 || n.unsigned_value != 0 || n.floating_value != 0;
    } else if constexpr (util::is_number_v<VAT>) {
        if (value.impl()->number().kind != Any::Number::Kind::none || value.is<std::string>())
            return value.read_any_as<VAT>();
    } else if constexpr (is_std_vector<VAT>::value) {
        using E = typename VAT::value_type;
        if constexpr (util::is_number_v<E>) {
            VAT out;
            if (convert_vector<E, int64_t>(value, out) || convert_vector<E, int32_t>(value, out) ||
                convert_vector<E, uint64_t>(value, out) || convert_vector<E, uint32_t>(value, out) ||
                convert_vector<E, double>(value, out) || convert_vector<E, float>(value, out))
                return out;
        }
    }
    throw_bad_attribute_value(value, typeid(VAT));
}

}  // namespace detail

template <class VAT>
class ValueAccessor : public ValueAccessor<void> {
public:
    virtual const VAT& get() = 0;
    virtual void set(const VAT& value) = 0;
    void set_as_any(const Any& value) override { set(detail::value_from_any<VAT>(value)); }
};

// Raw memory of an attribute (a constant's data).
template <>
class ValueAccessor<void*> : public ValueAccessor<void> {
public:
    virtual void* get_ptr() = 0;
    virtual size_t size() = 0;
};

// An accessor over an attribute of exactly the accessor's type.
template <class AT>
class DirectValueAccessor : public ValueAccessor<AT> {
public:
    explicit DirectValueAccessor(AT& ref) : m_ref(ref) {}
    const AT& get() override { return m_ref; }
    void set(const AT& value) override { m_ref = value; }

protected:
    AT& m_ref;
};

// An accessor presenting an AT attribute as a VAT value (converted with static_cast).
template <class AT, class VAT>
class IndirectScalarValueAccessor : public ValueAccessor<VAT> {
public:
    explicit IndirectScalarValueAccessor(AT& ref) : m_ref(ref) {}
    const VAT& get() override {
        m_buffer = static_cast<VAT>(m_ref);
        return m_buffer;
    }
    void set(const VAT& value) override { m_ref = static_cast<AT>(value); }

protected:
    AT& m_ref;
    VAT m_buffer{};
};

// An accessor presenting a sequence attribute as a vector of VAT elements.
template <class AT, class VAT>
class IndirectVectorValueAccessor : public ValueAccessor<VAT> {
public:
    explicit IndirectVectorValueAccessor(AT& ref) : m_ref(ref) {}
    const VAT& get() override {
        m_buffer.clear();
        for (const auto& element : m_ref)
            m_buffer.push_back(static_cast<typename VAT::value_type>(element));
        return m_buffer;
    }
    void set(const VAT& value) override {
        AT converted;
        for (const auto& element : value)
            converted.insert(converted.end(), static_cast<typename AT::value_type>(element));
        m_ref = std::move(converted);
    }

protected:
    AT& m_ref;
    VAT m_buffer;
};

template <class AT>
class AttributeAdapter;

// Adapters whose type name is given once, for the direct accessor types.
#define QX_DIRECT_ATTRIBUTE_ADAPTER(AT, TEXT)                                    \
    template <>                                                                  \
    class AttributeAdapter<AT> : public DirectValueAccessor<AT> {                \
    public:                                                                      \
        QX_RTTI("AttributeAdapter<" TEXT ">");                                   \
        explicit AttributeAdapter(AT& value) : DirectValueAccessor<AT>(value) {} \
    };

QX_DIRECT_ATTRIBUTE_ADAPTER(bool, "bool")
QX_DIRECT_ATTRIBUTE_ADAPTER(std::string, "std::string")
QX_DIRECT_ATTRIBUTE_ADAPTER(int8_t, "int8_t")
QX_DIRECT_ATTRIBUTE_ADAPTER(int16_t, "int16_t")
QX_DIRECT_ATTRIBUTE_ADAPTER(int32_t, "int32_t")
QX_DIRECT_ATTRIBUTE_ADAPTER(int64_t, "int64_t")
QX_DIRECT_ATTRIBUTE_ADAPTER(uint8_t, "uint8_t")
QX_DIRECT_ATTRIBUTE_ADAPTER(uint16_t, "uint16_t")
QX_DIRECT_ATTRIBUTE_ADAPTER(uint32_t, "uint32_t")
QX_DIRECT_ATTRIBUTE_ADAPTER(uint64_t, "uint64_t")
QX_DIRECT_ATTRIBUTE_ADAPTER(double, "double")
QX_DIRECT_ATTRIBUTE_ADAPTER(std::vector<std::string>, "std::vector<std::string>")
QX_DIRECT_ATTRIBUTE_ADAPTER(std::vector<int8_t>, "std::vector<int8_t>")
QX_DIRECT_ATTRIBUTE_ADAPTER(std::vector<int16_t>, "std::vector<int16_t>")
QX_DIRECT_ATTRIBUTE_ADAPTER(std::vector<int32_t>, "std::vector<int32_t>")
QX_DIRECT_ATTRIBUTE_ADAPTER(std::vector<int64_t>, "std::vector<int64_t>")
QX_DIRECT_ATTRIBUTE_ADAPTER(std::vector<uint8_t>, "std::vector<uint8_t>")
QX_DIRECT_ATTRIBUTE_ADAPTER(std::vector<uint16_t>, "std::vector<uint16_t>")
QX_DIRECT_ATTRIBUTE_ADAPTER(std::vector<uint32_t>, "std::vector<uint32_t>")
QX_DIRECT_ATTRIBUTE_ADAPTER(std::vector<uint64_t>, "std::vector<uint64_t>")
QX_DIRECT_ATTRIBUTE_ADAPTER(std::vector<float>, "std::vector<float>")
QX_DIRECT_ATTRIBUTE_ADAPTER(std::vector<double>, "std::vector<double>")
QX_DIRECT_ATTRIBUTE_ADAPTER(PartialShape, "PartialShape")
QX_DIRECT_ATTRIBUTE_ADAPTER(Dimension, "Dimension")
QX_DIRECT_ATTRIBUTE_ADAPTER(std::shared_ptr<Model>, "std::shared_ptr<Model>")

#undef QX_DIRECT_ATTRIBUTE_ADAPTER

// A float attribute is visited as a double, as every scalar real number is.
template <>
class AttributeAdapter<float> : public IndirectScalarValueAccessor<float, double> {
public:
    QX_RTTI("AttributeAdapter<float>");
    explicit AttributeAdapter(float& value) : IndirectScalarValueAccessor<float, double>(value) {}
};

// Sequences of axis lengths or indices, presented as std::vector<int64_t>.
#define QX_INT64_VECTOR_ATTRIBUTE_ADAPTER(AT)                                       \
    template <>                                                                     \
    class AttributeAdapter<AT> : public IndirectVectorValueAccessor<AT, std::vector<int64_t>> { \
    public:                                                                         \
        QX_RTTI("AttributeAdapter<" #AT ">");                                       \
        explicit AttributeAdapter(AT& value)                                        \
            : IndirectVectorValueAccessor<AT, std::vector<int64_t>>(value) {}       \
    };

QX_INT64_VECTOR_ATTRIBUTE_ADAPTER(Shape)
QX_INT64_VECTOR_ATTRIBUTE_ADAPTER(Strides)
QX_INT64_VECTOR_ATTRIBUTE_ADAPTER(Coordinate)
QX_INT64_VECTOR_ATTRIBUTE_ADAPTER(CoordinateDiff)
QX_INT64_VECTOR_ATTRIBUTE_ADAPTER(AxisVector)
QX_INT64_VECTOR_ATTRIBUTE_ADAPTER(AxisSet)

#undef QX_INT64_VECTOR_ATTRIBUTE_ADAPTER

// An accessor of a text kept in a buffer and converted on set.
template <class AT>
class TextValueAccessor : public ValueAccessor<std::string> {
public:
    explicit TextValueAccessor(AT& ref) : m_ref(ref) {}
    const std::string& get() override {
        m_buffer = to_text(m_ref);
        return m_buffer;
    }
    void set(const std::string& value) override { m_ref = from_text(value); }

protected:
    virtual std::string to_text(const AT& value) const = 0;
    virtual AT from_text(const std::string& text) const = 0;

    AT& m_ref;
    std::string m_buffer;
};

template <>
class AttributeAdapter<element::Type> : public TextValueAccessor<element::Type> {
public:
    QX_RTTI("AttributeAdapter<element::Type>");
    explicit AttributeAdapter(element::Type& value) : TextValueAccessor<element::Type>(value) {}

protected:
    std::string to_text(const element::Type& value) const override { return value.get_type_name(); }
    element::Type from_text(const std::string& text) const override { return element::Type(text); }
};

template <>
class AttributeAdapter<Layout> : public TextValueAccessor<Layout> {
public:
    QX_RTTI("AttributeAdapter<Layout>");
    explicit AttributeAdapter(Layout& value) : TextValueAccessor<Layout>(value) {}

protected:
    std::string to_text(const Layout& value) const override { return value.to_string(); }
    Layout from_text(const std::string& text) const override { return Layout(text); }
};

template <>
class AttributeAdapter<element::TypeVector> : public ValueAccessor<std::vector<std::string>> {
public:
    QX_RTTI("AttributeAdapter<element::TypeVector>");
    explicit AttributeAdapter(element::TypeVector& value) : m_ref(value) {}
    const std::vector<std::string>& get() override;
    void set(const std::vector<std::string>& value) override;

private:
    element::TypeVector& m_ref;
    std::vector<std::string> m_buffer;
};

// --- enumerations ------------------------------------------------------------------------------

// The names of an enumeration's values. An enumeration E becomes visitable by defining
//   template <> EnumNames<E>& EnumNames<E>::get() {
//       static auto names = EnumNames<E>("E", {{"numpy", E::NUMPY}, ...});
//       return names;
//   }
// in one source file (declared in E's header), and by declaring
//   template <> class AttributeAdapter<E> : public EnumAttributeAdapterBase<E> { ... };
// Names compare without regard to letter case when read.
template <class EnumType>
class EnumNames {
public:
    static EnumType as_enum(const std::string& name) {
        const EnumNames& names = get();
        for (const auto& [text, value] : names.m_string_enums)
            if (equal_ignoring_case(text, name))
                return value;
        QX_THROW("\"", name, "\" is not a member of enum ", names.m_enum_name);
    }
    static const std::string& as_string(EnumType value) {
        const EnumNames& names = get();
        for (const auto& [text, member] : names.m_string_enums)
            if (member == value)
                return text;
        QX_THROW("A value of enum ", names.m_enum_name, " has no name");
    }

protected:
    EnumNames(const std::string& enum_name, std::vector<std::pair<std::string, EnumType>> string_enums)
        : m_enum_name(enum_name),
          m_string_enums(std::move(string_enums)) {}

    static EnumNames& get();

private:
    static bool equal_ignoring_case(const std::string& a, const std::string& b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   return std::tolower(static_cast<unsigned char>(x)) ==
                          std::tolower(static_cast<unsigned char>(y));
               });
    }

    std::string m_enum_name;
    std::vector<std::pair<std::string, EnumType>> m_string_enums;
};

template <class EnumType>
EnumType as_enum(const std::string& name) {
    return EnumNames<EnumType>::as_enum(name);
}

template <class EnumType>
const std::string& as_string(EnumType value) {
    return EnumNames<EnumType>::as_string(value);
}

template <class AT>
class EnumAttributeAdapterBase : public ValueAccessor<std::string> {
public:
    explicit EnumAttributeAdapterBase(AT& value) : m_ref(value) {}
    const std::string& get() override { return as_string(m_ref); }
    void set(const std::string& value) override { m_ref = as_enum<AT>(value); }

protected:
    AT& m_ref;
};

}  // namespace qx
