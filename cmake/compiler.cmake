# Compiler launcher, warnings and source paths shared by every target.
# Precompiled headers change timestamps on every rebuild; the sloppiness must reach ccache when
# the compiler runs, so it travels in the launcher rather than in CMake's own environment.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER
      "${CMAKE_COMMAND};-E;env;CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime;${CCACHE_PROGRAM}")
endif()

# Messages carry source units relative to the project root ("src/core/src/dimension.cpp"),
# and ccache hits survive a change of checkout folder.
# ccache's base_dir hands the compiler sources relative to the build folder ("../../src/..."),
# so that form is mapped to the root too. Unity batches include their units relative to the root
# for the same reason (base_dir rewrites the command line, not the batch files).
set(CMAKE_UNITY_BUILD_RELOCATABLE ON)
file(RELATIVE_PATH QX_SOURCE_FROM_BUILD "${CMAKE_BINARY_DIR}" "${CMAKE_SOURCE_DIR}")
string(REGEX REPLACE "/$" "" QX_SOURCE_FROM_BUILD "${QX_SOURCE_FROM_BUILD}")
add_compile_options(
  -Wall -Wextra
  "-ffile-prefix-map=${CMAKE_SOURCE_DIR}/="
  "-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/="
  "-fmacro-prefix-map=${QX_SOURCE_FROM_BUILD}/=")

# quorvix_unity_batches(<target>): the target's units compile in unity batches of eight, so the
# headers they share are read once a batch. Helpers local to a unit therefore need names of their
# own within the target. A class a unit defines for itself may hold a type of the unit's unnamed
# namespace; in a batch GCC takes the unit for a header and warns of it, wrongly.
function(quorvix_unity_batches target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()
