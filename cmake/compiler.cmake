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
# so that form is mapped to the root too.
file(RELATIVE_PATH QX_SOURCE_FROM_BUILD "${CMAKE_BINARY_DIR}" "${CMAKE_SOURCE_DIR}")
string(REGEX REPLACE "/$" "" QX_SOURCE_FROM_BUILD "${QX_SOURCE_FROM_BUILD}")
add_compile_options(
  -Wall -Wextra
  "-ffile-prefix-map=${CMAKE_SOURCE_DIR}/="
  "-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/="
  "-fmacro-prefix-map=${QX_SOURCE_FROM_BUILD}/=")
