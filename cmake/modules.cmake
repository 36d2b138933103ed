# Helpers that keep each module's CMakeLists.txt to a few lines.
#
#   murvo_library(SOURCES a.cpp b.cpp DEPS murvo_base ...)
#   murvo_test(SOURCES a_test.cpp DEPS ... [LABELS slow])
#   murvo_program(NAME murvo-server SOURCES main.cpp DEPS ...)
#
# A module's target is named after its folder: pkg/base -> murvo_base,
# internal/fleet/podman -> murvo_fleet_podman.

function(murvo_module_name out)
  file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REGEX REPLACE "^(pkg|internal)/" "" rel "${rel}")
  string(REPLACE "/" "_" rel "${rel}")
  string(REPLACE "-" "_" rel "${rel}")
  set(${out} "murvo_${rel}" PARENT_SCOPE)
endfunction()

# The precompiled header of the heavy headers every module includes.
add_library(murvo_pch STATIC "${PROJECT_SOURCE_DIR}/cmake/pch.cpp")
target_link_libraries(murvo_pch PUBLIC nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)
target_precompile_headers(murvo_pch PRIVATE
  <nlohmann/json.hpp> <fmt/format.h> <string> <vector> <map> <memory> <functional>
  <chrono> <optional> <expected> <mutex> <thread> <condition_variable>)

function(murvo_use_pch target)
  target_precompile_headers(${target} REUSE_FROM murvo_pch)
endfunction()

# Test code is built for a quick build, not for speed: at -Og a test unit
# compiles in about two thirds of the time (most of it is spent optimising
# the many small functions a test body instantiates), and stays easy to debug.
# The code under test is the libraries', built with the project's flags. The
# tests have a header of their own, with the test framework in it, since a
# precompiled header is only used at the optimisation level it was made with.
add_library(murvo_test_pch STATIC "${PROJECT_SOURCE_DIR}/cmake/pch.cpp")
target_link_libraries(murvo_test_pch PUBLIC GTest::gmock GTest::gtest nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)
target_compile_options(murvo_test_pch PRIVATE -Og)
target_precompile_headers(murvo_test_pch PRIVATE
  <gtest/gtest.h> <gmock/gmock.h>
  <nlohmann/json.hpp> <fmt/format.h> <string> <vector> <map> <memory> <functional>
  <chrono> <optional> <expected> <mutex> <thread> <condition_variable>)

function(murvo_use_test_pch target)
  target_compile_options(${target} PRIVATE -Og)
  target_precompile_headers(${target} REUSE_FROM murvo_test_pch)
endfunction()

function(murvo_library)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  murvo_module_name(name)
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}")
  target_link_libraries(${name} PUBLIC ${A_DEPS} nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)
  murvo_use_pch(${name})
endfunction()

# The machine's podman is shared by the tests that start computers. Most of
# them touch only the containers their own servers make and label (a server
# removes no other server's computers), so they run side by side, each
# holding one slot of the "podman" resource that scripts/test hands to ctest
# (build/resources.json). A test that lists, removes or prunes containers it
# did not make, or makes unlabelled computers that another test's local
# server would take for orphans, holds every slot and the podman lock (the
# lock keeps such tests apart even when ctest runs without the slots).
set(MURVO_PODMAN_SLOTS 3)
file(WRITE "${CMAKE_BINARY_DIR}/resources.json"
  "{\"version\": {\"major\": 1, \"minor\": 0}, \"local\": [{\"podman\": [{\"id\": \"0\", \"slots\": ${MURVO_PODMAN_SLOTS}}]}]}\n")
set(MURVO_PODMAN_SHARED RESOURCE_GROUPS "podman:1")
set(MURVO_PODMAN_ALONE RESOURCE_GROUPS "podman:${MURVO_PODMAN_SLOTS}" RESOURCE_LOCK podman)

# The tests that take this machine's fixed ports (the desktop's 8110, the
# stand-ins' addresses under scripts/run) also hold one lock file of the
# machine while they run, so the suites of two checkouts on one machine take
# turns on those ports; within one suite ctest's RESOURCE_LOCK keeps them
# apart already. MURVO_FIXED_PORTS_TAKE goes before such a test's command.
set(MURVO_FIXED_PORTS_LOCK "/tmp/murvo-fixed-ports.lock")
find_program(MURVO_FLOCK flock)
if(MURVO_FLOCK)
  set(MURVO_FIXED_PORTS_TAKE "${MURVO_FLOCK}" "${MURVO_FIXED_PORTS_LOCK}")
else()
  set(MURVO_FIXED_PORTS_TAKE)
endif()

# Sets labels, resource groups and locks on every test gtest_discover_tests
# finds in a target:
#   murvo_discovered_properties(t LABELS gui slow RESOURCE_GROUPS podman:3 RESOURCE_LOCK podman)
# Passed to gtest_discover_tests itself, a property whose value is a list
# (LABELS "podman;slow") falls apart into names and values, so they are set
# by a script that ctest reads after the discovered tests.
function(murvo_discovered_properties target)
  cmake_parse_arguments(P "" "RESOURCE_GROUPS" "LABELS;RESOURCE_LOCK" ${ARGN})
  set(args "")
  foreach(k LABELS RESOURCE_GROUPS RESOURCE_LOCK)
    if(P_${k})
      string(APPEND args " ${k} [==[${P_${k}}]==]")
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY murvo_props_${target} "${args}")
  set_property(GLOBAL PROPERTY murvo_labels_${target} "${P_LABELS}")
  set_property(GLOBAL PROPERTY murvo_locks_${target} "${P_RESOURCE_LOCK}")
  set(file "${CMAKE_CURRENT_BINARY_DIR}/${target}_properties.cmake")
  file(WRITE "${file}" "if(${target}_TESTS)\n  set_tests_properties(\${${target}_TESTS} PROPERTIES${args})\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${file}")
endfunction()

# Gives the tests of a target that have podman to themselves (label podman)
# a single slot instead, for those whose names match MATCHING and not EXCEPT:
#   murvo_share_podman(t MATCHING "^Suite[.]" EXCEPT "[.]PrunesImages$" [LOCK name])
# For tests that touch only computers they make under names of their own and
# list, remove or prune nothing else. LOCK keeps them apart from one another
# (where they share something of the machine's but podman). Called after the
# target's murvo_discovered_properties, whose script it writes again: ctest
# adds up resource groups and locks set twice instead of replacing them.
function(murvo_share_podman target)
  cmake_parse_arguments(P "" "MATCHING;EXCEPT;LOCK" "" ${ARGN})
  get_property(all GLOBAL PROPERTY murvo_props_${target})
  get_property(labels GLOBAL PROPERTY murvo_labels_${target})
  get_property(locks GLOBAL PROPERTY murvo_locks_${target})
  list(REMOVE_ITEM locks podman)
  if(P_LOCK)
    list(APPEND locks ${P_LOCK})
  endif()
  set(shared " RESOURCE_GROUPS podman:1")
  if(labels)
    string(APPEND shared " LABELS [==[${labels}]==]")
  endif()
  if(locks)
    string(APPEND shared " RESOURCE_LOCK [==[${locks}]==]")
  endif()
  set(cond "t MATCHES [==[${P_MATCHING}]==]")
  if(P_EXCEPT)
    string(APPEND cond " AND NOT t MATCHES [==[${P_EXCEPT}]==]")
  endif()
  file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/${target}_properties.cmake" "foreach(t IN LISTS ${target}_TESTS)
  if(${cond})
    set_tests_properties(\${t} PROPERTIES${shared})
  else()
    set_tests_properties(\${t} PROPERTIES${all})
  endif()
endforeach()
")
endfunction()

function(murvo_test)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS;LABELS" ${ARGN})
  murvo_module_name(name)
  if(A_NAME)
    set(name "${A_NAME}")
  else()
    set(name "${name}_test")
  endif()
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}")
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)
  murvo_use_test_pch(${name})
  # A test of a parameter named by its own generator (".../sqlite") keeps the
  # name GoogleTest filters it by: with CMake's pretty values its ctest name
  # took on "  # GetParam() = ..." as well, a name with spaces that ctest's
  # file of test times cannot hold, so those tests never had a time and were
  # always started last.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES)
  if(A_LABELS)
    # A unit test of computers drives podman without an owner label and
    # looks at every container: it runs alone. Tests that route the same
    # test addresses into network namespaces they make never run together.
    set(groups "")
    set(locks "")
    if("podman" IN_LIST A_LABELS)
      set(groups RESOURCE_GROUPS "podman:${MURVO_PODMAN_SLOTS}")
      list(APPEND locks podman)
    endif()
    if("netns" IN_LIST A_LABELS)
      list(APPEND locks netns)
    endif()
    murvo_discovered_properties(${name} LABELS ${A_LABELS} ${groups} RESOURCE_LOCK ${locks})
  endif()
endfunction()

function(murvo_program)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  target_include_directories(${A_NAME} PRIVATE "${PROJECT_SOURCE_DIR}")
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)
  murvo_use_pch(${A_NAME})
endfunction()

function(murvo_add_modules)
  foreach(top ${ARGN})
    # Globbed even when the folder does not exist yet, so that a folder added
    # later is found at the next build without a fresh configure.
    file(GLOB_RECURSE lists CONFIGURE_DEPENDS
      "${PROJECT_SOURCE_DIR}/${top}/CMakeLists.txt")
    list(SORT lists)
    foreach(l ${lists})
      get_filename_component(dir "${l}" DIRECTORY)
      if(dir MATCHES "/node_modules/|/ui/")
        continue()
      endif()
      add_subdirectory("${dir}")
    endforeach()
  endforeach()
endfunction()
