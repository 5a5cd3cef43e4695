# Shared build helpers. Each module folder calls tidewell_module() and tidewell_test().

find_package(Threads REQUIRED)
# Boost's own package files: the FindBoost module of this CMake predates Boost 1.81.
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS url)
find_package(OpenSSL 3 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(SQLiteCpp REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
if(TIDEWELL_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
  enable_testing()
endif()
if(TIDEWELL_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

set(TIDEWELL_WARNINGS -Wall -Wextra -Wpedantic $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local> -Wnon-virtual-dtor -Wcast-align
    -Wnull-dereference -Wimplicit-fallthrough)

# g++ 12's flow-sensitive warnings misfire in optimised builds inside Boost.Asio and libstdc++
# (null dereferences and memcpy bounds on paths that never run, the frees of coroutine frames); the
# Debug builds, which CI checks with warnings as errors, keep them for our own code.
foreach(flow_warning -Wno-null-dereference -Wno-stringop-overflow -Wno-array-bounds -Wno-restrict
    -Wno-mismatched-new-delete)
  list(APPEND TIDEWELL_WARNINGS $<$<AND:$<CXX_COMPILER_ID:GNU>,$<NOT:$<CONFIG:Debug>>>:${flow_warning}>)
endforeach()

option(TIDEWELL_WERROR "Treat warnings as errors" OFF)
if(TIDEWELL_WERROR)
  list(APPEND TIDEWELL_WARNINGS -Werror)
endif()

add_library(tidewell_options INTERFACE)
target_compile_options(tidewell_options INTERFACE $<$<COMPILE_LANGUAGE:CXX>:${TIDEWELL_WARNINGS}>)
target_compile_definitions(tidewell_options INTERFACE
  BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION BOOST_ASIO_NO_DEPRECATED
  BOOST_URL_NO_LIB)
if(TIDEWELL_SANITIZE)
  target_compile_options(tidewell_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  target_link_options(tidewell_options INTERFACE -fsanitize=address,undefined)
endif()

# One precompiled header, built once and reused by every target: the JSON library and the standard
# headers dominate compile times otherwise. Asio and Beast stay out: only a few files need them,
# and a target whose flags made the header unusable would parse them in every file.
option(TIDEWELL_USE_PCH "Share one precompiled header across targets" ON)
add_library(tidewell_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
target_link_libraries(tidewell_pch PUBLIC tidewell_options nlohmann_json::nlohmann_json Boost::headers)
if(TIDEWELL_USE_PCH)
  target_precompile_headers(tidewell_pch PRIVATE
    <nlohmann/json.hpp>
    <algorithm> <chrono> <filesystem> <functional> <map> <memory> <mutex> <optional> <string>
    <string_view> <thread> <vector>)
endif()
function(tidewell_reuse_pch target)
  if(TIDEWELL_USE_PCH)
    target_precompile_headers(${target} REUSE_FROM tidewell_pch)
  endif()
endfunction()

# A module: one static library from every .cpp of the folder that is not a test, a main or a fuzzer.
# PUBLIC_DEPS are the modules and libraries its public headers include; DEPS are what only its
# sources use, so that a dependant sees no more of the graph than the headers it includes.
function(tidewell_module name)
  cmake_parse_arguments(M "" "" "PUBLIC_DEPS;DEPS;SOURCES;EXCLUDE" ${ARGN})
  if(NOT M_SOURCES)
    file(GLOB M_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    list(FILTER M_SOURCES EXCLUDE REGEX "(_test|_fuzz|main)\\.cpp$")
  endif()
  foreach(ex IN LISTS M_EXCLUDE)
    list(REMOVE_ITEM M_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  add_library(${name} STATIC ${M_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC tidewell_options ${M_PUBLIC_DEPS} PRIVATE ${M_DEPS})
  tidewell_reuse_pch(${name})
endfunction()

# A test executable with its module label and its kind: unit, integration, peer, gui or slow.
# PREFIX goes before each test's name; two executables built from one source need it, since the
# labels are set by name and would otherwise land on both.
function(tidewell_test name)
  if(NOT TIDEWELL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "LABEL;KIND;TIMEOUT;PREFIX" "SOURCES;DEPS" ${ARGN})
  if(NOT T_KIND)
    set(T_KIND unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} tidewell_test_support GTest::gmock GTest::gtest_main)
  tidewell_reuse_pch(${name})
  gtest_discover_tests(${name} TEST_PREFIX "${T_PREFIX}" PROPERTIES TIMEOUT ${T_TIMEOUT} DISCOVERY_TIMEOUT 60)
  # The discovery script flattens list-valued properties, so the two labels are set by a script of
  # our own that CTest reads after the discovered tests (their names are in <target>_TESTS).
  set(labels_script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${labels_script}
    "if(DEFINED ${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${T_LABEL};${T_KIND}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_script})
endfunction()

# TIDEWELL_SKIP_DIRS: module folders left out of this build tree (work in progress elsewhere).
set(TIDEWELL_SKIP_DIRS "" CACHE STRING "Module folders to leave out of the build")
macro(tidewell_add_module_dirs)
  foreach(dir ${ARGN})
    if(dir IN_LIST TIDEWELL_SKIP_DIRS)
      continue()
    endif()
    # A listed folder that is missing is a mistake in the list, not a module still to come.
    if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      message(FATAL_ERROR "module folder ${dir} has no CMakeLists.txt")
    endif()
    add_subdirectory(${PROJECT_SOURCE_DIR}/${dir} ${PROJECT_BINARY_DIR}/${dir})
  endforeach()
endmacro()
