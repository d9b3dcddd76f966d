#pragma once
// The five failures of model import. Every front end reports through them, in one message format:
//   "Check '<condition>' failed at <unit>:<line>:\nFrontEnd API failed with <Kind>:\n<explanation>\n"
// (docs/errors.md). They are qx::AssertFailure kinds, so code that catches the core's errors
// catches them too; the Python module gives each its own exception class.

#include "quorvix/base/except.hpp"

namespace qx::frontend {

#define QX_FRONTEND_FAILURE(Kind)                                                                    \
    class Kind : public AssertFailure {                                                              \
    public:                                                                                          \
        using AssertFailure::AssertFailure;                                                          \
        ~Kind() override;                                                                            \
        [[noreturn]] static void create(const char* file, int line, const char* check_string,       \
                                        const std::string& explanation);                             \
    };

QX_FRONTEND_FAILURE(InitializationFailure)
QX_FRONTEND_FAILURE(GeneralFailure)
QX_FRONTEND_FAILURE(OpConversionFailure)
QX_FRONTEND_FAILURE(OpValidationFailure)
QX_FRONTEND_FAILURE(NotImplementedFailure)

#undef QX_FRONTEND_FAILURE

}  // namespace qx::frontend

#define QX_FRONTEND_CHECK_AS(Kind, condition, ...)                                                  \
    do {                                                                                            \
        if (!(condition))                                                                           \
            ::qx::frontend::Kind::create(__FILE__, __LINE__, #condition, ::qx::detail::concat(__VA_ARGS__)); \
    } while (0)

#define FRONT_END_GENERAL_CHECK(condition, ...) QX_FRONTEND_CHECK_AS(GeneralFailure, condition, __VA_ARGS__)
#define FRONT_END_INITIALIZATION_CHECK(condition, ...) \
    QX_FRONTEND_CHECK_AS(InitializationFailure, condition, __VA_ARGS__)
#define FRONT_END_OP_CONVERSION_CHECK(condition, ...) \
    QX_FRONTEND_CHECK_AS(OpConversionFailure, condition, __VA_ARGS__)
#define FRONT_END_OP_VALIDATION_CHECK(condition, ...) \
    QX_FRONTEND_CHECK_AS(OpValidationFailure, condition, __VA_ARGS__)
#define FRONT_END_NOT_IMPLEMENTED(NAME)                                                             \
    ::qx::frontend::NotImplementedFailure::create(__FILE__, __LINE__, "not implemented",            \
                                                  std::string(#NAME) + " is not implemented for this FrontEnd class")
#define FRONT_END_THROW(...) \
    ::qx::frontend::GeneralFailure::create(__FILE__, __LINE__, "failure", ::qx::detail::concat(__VA_ARGS__))
