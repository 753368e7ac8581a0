# ov_add_library(<target> [PCH]) declares one library of libs/: its public headers
# live in include/, its sources are added by the module folders with target_sources.
function(ov_add_library target)
  add_library(${target} STATIC)
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_compile_options(${target} PRIVATE ${OV_WARNINGS})
  target_compile_features(${target} PUBLIC cxx_std_20)
  if(OV_USE_PCH)
    target_precompile_headers(${target} PRIVATE ${CMAKE_SOURCE_DIR}/cmake/ov_pch.hpp)
  endif()
endfunction()

# ov_add_test(<target> LIBS <libraries...>) declares the one GoogleTest program of a
# library; its sources are added by the test module folders with target_sources.
function(ov_add_test target)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  add_executable(${target})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} ov_testing GTest::gmock GTest::gtest GTest::gtest_main)
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_compile_options(${target} PRIVATE ${OV_WARNINGS})
  target_compile_definitions(${target} PRIVATE OV_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(OV_USE_PCH)
    target_precompile_headers(${target} PRIVATE ${CMAKE_SOURCE_DIR}/cmake/ov_pch_test.hpp)
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
endfunction()
