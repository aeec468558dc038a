# Generates the compiled-in configuration (config/app.json) and the embedded
# front-end table (every file of QUENZA_UI_DIST, Brotli-compressed, identical
# contents stored once) with the host tool quenza_embed. A missing dist folder
# gives an empty table; the server then serves a page saying so.

add_executable(quenza_embed tools/embed_assets.cpp)
target_link_libraries(quenza_embed PRIVATE PkgConfig::BROTLI OpenSSL::Crypto
  nlohmann_json::nlohmann_json)
# A build tool: optimised and without the sanitizers of the test build.
set_target_properties(quenza_embed PROPERTIES COMPILE_OPTIONS "-O2" LINK_OPTIONS "")

set(QUENZA_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
# The compressed blobs, by digest, shared by every build folder of the source
# tree: Brotli at quality 11 over the page's 50 MB takes over a minute, which
# the debug and release builds of one run would otherwise each pay.
set(QUENZA_PAGE_CACHE_DIR "${CMAKE_SOURCE_DIR}/build/page-cache" CACHE PATH
  "Compressed front-end files shared by the build folders")
file(MAKE_DIRECTORY ${QUENZA_GENERATED_DIR})
file(GLOB_RECURSE QUENZA_UI_DIST_FILES CONFIGURE_DEPENDS "${QUENZA_UI_DIST}/*")

add_custom_command(
  OUTPUT ${QUENZA_GENERATED_DIR}/quenza_assets.cpp
         ${QUENZA_GENERATED_DIR}/quenza_assets.bin
         ${QUENZA_GENERATED_DIR}/quenza_assets.json
  COMMAND quenza_embed assets ${QUENZA_UI_DIST} ${QUENZA_GENERATED_DIR} ${QUENZA_PAGE_CACHE_DIR}
  DEPENDS quenza_embed ${QUENZA_UI_DIST_FILES}
  COMMENT "Embedding the front end from ${QUENZA_UI_DIST}"
  VERBATIM)

add_custom_command(
  OUTPUT ${QUENZA_GENERATED_DIR}/quenza_config.cpp
  COMMAND quenza_embed config ${CMAKE_SOURCE_DIR}/config/app.json
          ${QUENZA_GENERATED_DIR}/quenza_config.cpp
  DEPENDS quenza_embed ${CMAKE_SOURCE_DIR}/config/app.json
  COMMENT "Generating the shell configuration"
  VERBATIM)

# The table source pulls the byte block in with .incbin, which the compiler
# does not see as a dependency.
set_source_files_properties(${QUENZA_GENERATED_DIR}/quenza_assets.cpp PROPERTIES
  OBJECT_DEPENDS ${QUENZA_GENERATED_DIR}/quenza_assets.bin
  SKIP_PRECOMPILE_HEADERS ON)
set_source_files_properties(${QUENZA_GENERATED_DIR}/quenza_config.cpp PROPERTIES
  SKIP_PRECOMPILE_HEADERS ON)

set(QUENZA_GENERATED_SOURCES ${QUENZA_GENERATED_DIR}/quenza_config.cpp)

# The front end is a library of its own: a changed page rebuilds this table
# and relinks the app, not the tests, which link the empty table instead.
add_library(quenza_assets STATIC ${QUENZA_GENERATED_DIR}/quenza_assets.cpp)
add_library(quenza_assets_empty STATIC ${CMAKE_SOURCE_DIR}/tools/no_assets.cpp)
foreach(t quenza_assets quenza_assets_empty)
  target_include_directories(${t} PRIVATE ${CMAKE_SOURCE_DIR}/src)
endforeach()
