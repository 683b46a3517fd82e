# Shared settings for every Kelvane target: warnings, sanitizers and the
# precompiled headers that keep asio and nlohmann::json from being parsed in
# every translation unit.

set(KELVANE_PCH_HEADERS <asio.hpp> <nlohmann/json.hpp> <string> <vector> <optional> <functional> <memory> <chrono>)

function(kelvane_apply_settings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter)
  if(KELVANE_CCACHE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # A precompiled header without its time stamp, so ccache can reuse it.
    target_compile_options(${target} PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
  endif()
  # asio does not detect C++20 coroutines on clang with libstdc++; say so.
  target_compile_definitions(${target} PUBLIC ASIO_NO_DEPRECATED ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1)
  if(KELVANE_SANITIZE)
    # clang 14 cannot emit the "function" check for coroutine frames.
    target_compile_options(${target} PRIVATE -O1 -fsanitize=address,undefined -fno-sanitize=function -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
  if(KELVANE_TSAN)
    target_compile_options(${target} PRIVATE -O1 -g -fsanitize=thread -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=thread)
    # asio keeps coroutine frames in per-thread caches and hands them out
    # again without a free; ThreadSanitizer would then never see a frame end,
    # and a read from a frame that another thread has already finished would
    # go unreported. Allocate them plainly here.
    target_compile_definitions(${target} PUBLIC ASIO_DISABLE_AWAITABLE_FRAME_RECYCLING)
  endif()
endfunction()

# kelvane_library(<name> SOURCES ... [DEPS ...])
function(kelvane_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    # A folder without sources yet (header-only or still empty).
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  kelvane_apply_settings(${name})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  target_precompile_headers(${name} PRIVATE ${KELVANE_PCH_HEADERS})
endfunction()

# kelvane_executable(<name> SOURCES ... [DEPS ...])
function(kelvane_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  kelvane_apply_settings(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()

# kelvane_test(<name> SOURCES ... [DEPS ...] [LABELS ...])
# One GoogleTest executable; every test case becomes a CTest test carrying the
# labels. "unit" suites also run under the sanitizer configuration; suites that
# start real peers (Samba, an OpenID provider, D-Bus mocks) carry the label "peer".
# Suites that run their code on a real asio::thread_pool carry "tsan" as well:
# the ThreadSanitizer configuration (KELVANE_TSAN) builds and runs only those
# (target kelvane_tsan_suites, `ctest -L tsan`), so they must stay quick.
function(kelvane_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  if("peer" IN_LIST ARG_LABELS AND NOT KELVANE_PEER_TESTS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  kelvane_apply_settings(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_precompile_headers(${name} PRIVATE ${KELVANE_PCH_HEADERS} <gtest/gtest.h>)
  set(environment "")
  if("tsan" IN_LIST ARG_LABELS)
    set_property(GLOBAL APPEND PROPERTY KELVANE_TSAN_SUITES ${name})
  endif()
  if(KELVANE_TSAN)
    set(environment ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${PROJECT_SOURCE_DIR}/cmake/tsan.supp")
  endif()
  gtest_discover_tests(${name} TEST_LIST ${name}_TESTS
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} ${environment}
    DISCOVERY_TIMEOUT 60)
  # The labels are set by a file of our own that CTest reads after the
  # discovered tests: gtest_discover_tests passes a property value with
  # several labels ("unit;tsan") on as separate words, so only the first
  # would stick.
  # Suites labelled "serial" run alone: they start the application, whose
  # launch ends this user's tunnel helpers, which other suites' runs use.
  set(serial "")
  if("serial" IN_LIST ARG_LABELS)
    set(serial " RUN_SERIAL TRUE")
  endif()
  set(labels_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
  file(WRITE "${labels_file}"
    "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${ARG_LABELS}\"${serial})\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_file}")
endfunction()
