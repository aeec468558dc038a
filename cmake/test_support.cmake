# Shared by the tests and the benchmarks: loopback fakes, temporary folders,
# process helpers.
find_package(GTest REQUIRED)

file(GLOB QUENZA_TEST_SUPPORT_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp
  ${CMAKE_SOURCE_DIR}/tests/fakes/*.cpp)
add_library(quenza_test_support STATIC ${QUENZA_TEST_SUPPORT_SOURCES})
target_include_directories(quenza_test_support PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(quenza_test_support PUBLIC quenza_core quenza_assets_empty GTest::gtest
  GTest::gmock)
target_compile_definitions(quenza_test_support PUBLIC
  QUENZA_BINARY="$<TARGET_FILE:quenza>"
  QUENZA_CONTROLPLANE_BINARY="$<TARGET_FILE:quenza-controlplane>"
  QUENZA_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  QUENZA_EMBED_TOOL="$<TARGET_FILE:quenza_embed>")
if(QUENZA_PCH)
  target_precompile_headers(quenza_test_support REUSE_FROM quenza_core)
endif()

