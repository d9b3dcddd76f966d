/*
 * For each front-end failure kind, defines its destructor and a create function that throws that
 * kind.
 */
#include "quorvix/frontend/exception.hpp"

namespace qx::frontend {

// #Kind puts the class name into the message, for example "FrontEnd API failed with
// GeneralFailure", after the failing check's file, line and text.
#define QX_FRONTEND_FAILURE_DEFINE(Kind)                                                          \
    Kind::~Kind() = default;                                                                       \
    void Kind::create(const char* file, int line, const char* check_string, const std::string& explanation) { \
        throw Kind(make_what(file, line, check_string, "FrontEnd API failed with " #Kind, explanation)); \
    }

QX_FRONTEND_FAILURE_DEFINE(InitializationFailure)
QX_FRONTEND_FAILURE_DEFINE(GeneralFailure)
QX_FRONTEND_FAILURE_DEFINE(OpConversionFailure)
QX_FRONTEND_FAILURE_DEFINE(OpValidationFailure)
QX_FRONTEND_FAILURE_DEFINE(NotImplementedFailure)

}  // namespace qx::frontend
