# Compiler cache and a fast linker when present; warnings on and fatal in our code.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # ccache caches a unit that uses the precompiled header only when told to
  # overlook its defines and time macros; without it nearly every unit is
  # "uncacheable". Said here, so that a machine with no ccache.conf of its own
  # (a fresh CI machine) caches too. The depend mode takes a unit's headers
  # from the compiler's own dependency file instead of running the
  # preprocessor once more before compiling a unit it has not seen: on a
  # fresh machine, where it has seen none, that pass cost a tenth of the build.
  # The paths of this checkout are hashed relative to it (and the line
  # tables name them so), so a second clone of the project, or this one
  # moved, finds the units the first one cached.
  set(ccache_launcher /usr/bin/env CCACHE_DEPEND=1 "CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}"
    CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime "${CCACHE_PROGRAM}")
  add_compile_options("-fdebug-prefix-map=${PROJECT_SOURCE_DIR}=.")
  set(CMAKE_CXX_COMPILER_LAUNCHER ${ccache_launcher})
  set(CMAKE_C_COMPILER_LAUNCHER ${ccache_launcher})
endif()

find_program(MOLD_PROGRAM mold)
if(MOLD_PROGRAM)
  add_link_options(-fuse-ld=mold)
endif()

add_compile_options(-Wall -Wextra -Werror -Wno-missing-field-initializers)

# Unity build: a module's sources compiled a batch to a unit. Most of a unit's
# time goes to instantiating and optimising the same templates (JSON, fmt, the
# standard library) that every file of the module uses, so batches need about
# a third less processor time; units are fewer and longer, so a machine with many
# cores, which runs them side by side anyway, gains less from it than one with
# two. scripts/build turns it on where it builds with four jobs or fewer.
# So two files of a module must not define the same file-local name: a helper
# several files use has one definition in a header.
option(MURVO_UNITY_BUILD "Compile each module's sources in batches" OFF)
set(MURVO_UNITY_BATCH 8 CACHE STRING "Sources per unit of the unity build")
if(MURVO_UNITY_BUILD)
  # The batches are written here rather than by CMake's own unity build,
  # whose files include each source by its absolute path: a unit's text then
  # differs between two clones of the project, so the compiler cache of one
  # never served the other. These include each source relative to the batch.
  include("${CMAKE_CURRENT_LIST_DIR}/batches.cmake")
  cmake_language(DEFER DIRECTORY "${PROJECT_SOURCE_DIR}" CALL murvo_batch_directory "${PROJECT_SOURCE_DIR}")
  # In a batch a file-local type is used by the next file's classes (which is
  # fine: they are all file-local to the unit), and inlining across files gives
  # GCC's std::variant false alarms; the one-file-a-unit build keeps both checks.
  add_compile_options(-Wno-subobject-linkage -Wno-maybe-uninitialized)
endif()
# Debug info is kept small: line tables are enough for stack traces and gdb.
string(REPLACE "-g" "-g1" CMAKE_CXX_FLAGS_RELWITHDEBINFO "${CMAKE_CXX_FLAGS_RELWITHDEBINFO}")

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(fmt REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(GTest REQUIRED)
