/*
 * Supplies the base Place's default answers. Apart from the defaulted destructor, each query here,
 * in each of its overloads (by index, by name, or by name with index), ends in
 * FRONT_END_NOT_IMPLEMENTED naming itself. A front end's place type overrides the queries its
 * model can answer, and any other call reaches that macro with the query's name.
 */
#include "quorvix/frontend/place.hpp"

#include "quorvix/frontend/exception.hpp"

namespace qx::frontend {

using Ptr = Place::Ptr;
Place::~Place() = default;

std::vector<std::string> Place::get_names() const { FRONT_END_NOT_IMPLEMENTED(get_names); }

// None of the overloads falls back to another, so a subclass that overrides only the plain form
// still reports the indexed and named forms as not implemented.
std::vector<Ptr> Place::get_consuming_operations() const { FRONT_END_NOT_IMPLEMENTED(get_consuming_operations); }
std::vector<Ptr> Place::get_consuming_operations(int) const { FRONT_END_NOT_IMPLEMENTED(get_consuming_operations); }
std::vector<Ptr> Place::get_consuming_operations(const std::string&) const {
    FRONT_END_NOT_IMPLEMENTED(get_consuming_operations);
}
std::vector<Ptr> Place::get_consuming_operations(const std::string&, int) const {
    FRONT_END_NOT_IMPLEMENTED(get_consuming_operations);
}

Ptr Place::get_target_tensor() const { FRONT_END_NOT_IMPLEMENTED(get_target_tensor); }
Ptr Place::get_target_tensor(int) const { FRONT_END_NOT_IMPLEMENTED(get_target_tensor); }
Ptr Place::get_target_tensor(const std::string&) const { FRONT_END_NOT_IMPLEMENTED(get_target_tensor); }
Ptr Place::get_target_tensor(const std::string&, int) const { FRONT_END_NOT_IMPLEMENTED(get_target_tensor); }

// The producing-operation overloads follow the same plain, index, name and name-with-index pattern
// as the consuming ones, with no fallback between them.
Ptr Place::get_producing_operation() const { FRONT_END_NOT_IMPLEMENTED(get_producing_operation); }
Ptr Place::get_producing_operation(int) const { FRONT_END_NOT_IMPLEMENTED(get_producing_operation); }
Ptr Place::get_producing_operation(const std::string&) const { FRONT_END_NOT_IMPLEMENTED(get_producing_operation); }
Ptr Place::get_producing_operation(const std::string&, int) const {
    FRONT_END_NOT_IMPLEMENTED(get_producing_operation);
}

Ptr Place::get_producing_port() const { FRONT_END_NOT_IMPLEMENTED(get_producing_port); }

Ptr Place::get_input_port() const { FRONT_END_NOT_IMPLEMENTED(get_input_port); }
Ptr Place::get_input_port(int) const { FRONT_END_NOT_IMPLEMENTED(get_input_port); }
Ptr Place::get_input_port(const std::string&) const { FRONT_END_NOT_IMPLEMENTED(get_input_port); }
Ptr Place::get_input_port(const std::string&, int) const { FRONT_END_NOT_IMPLEMENTED(get_input_port); }

Ptr Place::get_output_port() const { FRONT_END_NOT_IMPLEMENTED(get_output_port); }
Ptr Place::get_output_port(int) const { FRONT_END_NOT_IMPLEMENTED(get_output_port); }
Ptr Place::get_output_port(const std::string&) const { FRONT_END_NOT_IMPLEMENTED(get_output_port); }
Ptr Place::get_output_port(const std::string&, int) const { FRONT_END_NOT_IMPLEMENTED(get_output_port); }

std::vector<Ptr> Place::get_consuming_ports() const { FRONT_END_NOT_IMPLEMENTED(get_consuming_ports); }

// The predicates have no default answer either: is_input and is_output report not implemented
// rather than returning false.
bool Place::is_input() const { FRONT_END_NOT_IMPLEMENTED(is_input); }
bool Place::is_output() const { FRONT_END_NOT_IMPLEMENTED(is_output); }
// The other place is taken only for comparison, and neither default reads it.
bool Place::is_equal(const Ptr&) const { FRONT_END_NOT_IMPLEMENTED(is_equal); }
bool Place::is_equal_data(const Ptr&) const { FRONT_END_NOT_IMPLEMENTED(is_equal_data); }

Ptr Place::get_source_tensor() const { FRONT_END_NOT_IMPLEMENTED(get_source_tensor); }
Ptr Place::get_source_tensor(int) const { FRONT_END_NOT_IMPLEMENTED(get_source_tensor); }
Ptr Place::get_source_tensor(const std::string&) const { FRONT_END_NOT_IMPLEMENTED(get_source_tensor); }
Ptr Place::get_source_tensor(const std::string&, int) const { FRONT_END_NOT_IMPLEMENTED(get_source_tensor); }

}  // namespace qx::frontend
