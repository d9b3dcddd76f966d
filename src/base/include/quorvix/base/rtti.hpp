#pragma once
// QX_RTTI: the type-information record of a class that overrides a virtual
//   `const qx::DiscreteTypeInfo& get_type_info() const`
// (operations, attribute adapters, passes ...). It declares
//   static const qx::DiscreteTypeInfo& get_type_info_static();   // the class' own record
//   const qx::DiscreteTypeInfo& get_type_info() const override;   // the record of the object
// Forms:
//   QX_RTTI("Name")                     no version, no parent
//   QX_RTTI("Name", "version")          no parent
//   QX_RTTI("Name", "version", Parent)  Parent's record becomes the parent, so
//                                       is_castable(Parent::get_type_info_static()) holds.
// The record lives in a function-local static, made on first use (thread-safe).

#include "quorvix/base/type_info.hpp"

#define QX_RTTI_DEFINE(TYPE_NAME, VERSION, PARENT_INFO)                                      \
    static const ::qx::DiscreteTypeInfo& get_type_info_static() {                           \
        static const ::qx::DiscreteTypeInfo type_info_static{TYPE_NAME, VERSION, PARENT_INFO}; \
        return type_info_static;                                                            \
    }                                                                                       \
    const ::qx::DiscreteTypeInfo& get_type_info() const override {                          \
        return get_type_info_static();                                                      \
    }

#define QX_RTTI_1(TYPE_NAME) QX_RTTI_DEFINE(TYPE_NAME, "", nullptr)
#define QX_RTTI_2(TYPE_NAME, VERSION) QX_RTTI_DEFINE(TYPE_NAME, VERSION, nullptr)
#define QX_RTTI_3(TYPE_NAME, VERSION, PARENT) \
    QX_RTTI_DEFINE(TYPE_NAME, VERSION, &PARENT::get_type_info_static())
#define QX_RTTI_SELECT(_1, _2, _3, CHOSEN, ...) CHOSEN
#define QX_RTTI(...) QX_RTTI_SELECT(__VA_ARGS__, QX_RTTI_3, QX_RTTI_2, QX_RTTI_1, )(__VA_ARGS__)
