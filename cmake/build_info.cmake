# The build identifier compiled into both libquorvix and _pyquorvix: version, build number,
# commit and branch joined by hyphens. A tree without git metadata is a development build and
# gets a "custom_" identifier, which the module's version check accepts.
set(QUORVIX_BUILD_NUMBER "0" CACHE STRING "Build number of a release build")
find_package(Git QUIET)
set(_commit "")
set(_branch "")
if(GIT_FOUND AND EXISTS "${CMAKE_SOURCE_DIR}/.git")
  execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --short=10 HEAD
                  WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}" OUTPUT_VARIABLE _commit
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --abbrev-ref HEAD
                  WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}" OUTPUT_VARIABLE _branch
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(_commit)
  set(QUORVIX_BUILD_ID "${PROJECT_VERSION}-${QUORVIX_BUILD_NUMBER}-${_commit}-${_branch}")
else()
  set(QUORVIX_BUILD_ID "custom_${PROJECT_VERSION}")
endif()
message(STATUS "Quorvix build identifier: ${QUORVIX_BUILD_ID}")

# One generated source per side, so a new commit recompiles only these two small files.
set(QUORVIX_BUILD_INFO_DIR "${CMAKE_BINARY_DIR}/generated")
set(BUILD_ID_NAMESPACE "qx::build_info")
configure_file("${CMAKE_SOURCE_DIR}/cmake/build_id.cpp.in" "${QUORVIX_BUILD_INFO_DIR}/core_build_id.cpp" @ONLY)
set(BUILD_ID_NAMESPACE "pyquorvix::build_info")
configure_file("${CMAKE_SOURCE_DIR}/cmake/build_id.cpp.in" "${QUORVIX_BUILD_INFO_DIR}/python_build_id.cpp" @ONLY)
