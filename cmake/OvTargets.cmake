# ov_add_library(<target>) declares one library of libs/: its public headers live in
# include/, its sources are added by the module folders with target_sources.
# ov_add_test(<target> LIBS <libraries...> [PATHS <NAME> <path> ...]) declares the one
# GoogleTest program of a library; its sources are added by the test module folders with
# target_sources. It is given its tests/data folder as OV_TEST_DATA_DIR and the PATHS
# (ov/testing/build_paths.hpp).
#
# Both build as unity builds: the sources of a target are compiled in batches of
# OV_UNITY_BATCH_SIZE files, so the standard library, fmt, nlohmann/json and GoogleTest
# are parsed and their inline templates generated once per batch instead of once per file.
# File-local names must therefore be unique within a target (anonymous namespaces share a
# batch). Third-party sources are never declared through these functions.
#
# There are no precompiled headers: with batches each header is parsed a few times per
# target, less than building the precompiled header itself costs, and a precompiled header
# holds absolute paths, so ccache could not reuse its objects in a checkout elsewhere.

function(ov_unity target)
  if(OV_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${OV_UNITY_BATCH_SIZE})
  endif()
endfunction()

function(ov_add_library target)
  add_library(${target} STATIC)
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_compile_options(${target} PRIVATE ${OV_CXX_OPTIONS})
  target_compile_features(${target} PUBLIC cxx_std_20)
  ov_unity(${target})
endfunction()

# ov_build_paths(<target> <NAME> <path> ...) gives a program the paths of ov/testing/
# build_paths.hpp (generator expressions allowed) in "<program>.paths" beside it: the absolute
# paths of the checkout stay out of its objects, so ccache reuses them in a checkout elsewhere.
function(ov_build_paths target)
  set(lines "")
  set(args ${ARGN})
  while(args)
    list(POP_FRONT args name value)
    string(APPEND lines "${name}=${value}\n")
  endwhile()
  file(GENERATE OUTPUT "$<TARGET_FILE:${target}>.paths" CONTENT "${lines}")
  target_link_libraries(${target} PRIVATE ov_testing)
endfunction()

function(ov_add_test target)
  cmake_parse_arguments(ARG "" "" "LIBS;PATHS" ${ARGN})
  add_executable(${target})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} ov_testing GTest::gmock GTest::gtest GTest::gtest_main)
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_compile_options(${target} PRIVATE ${OV_CXX_OPTIONS} ${OV_TEST_OPTIMIZATION})
  ov_build_paths(${target} OV_TEST_DATA_DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests/data ${ARG_PATHS})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  ov_unity(${target})
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
endfunction()
