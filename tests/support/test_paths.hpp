#pragma once

// Where this build put its programs, and where the sources are. The paths
// differ in every clone, so they live in one generated object of the build
// rather than in a header: every other test object is then the same in each
// clone and ccache can reuse it.
namespace quenza::testing::build_paths {

const char* app_binary();
const char* controlplane_binary();
const char* source_dir();
const char* embed_tool();

}  // namespace quenza::testing::build_paths

#define QUENZA_BINARY ::quenza::testing::build_paths::app_binary()
#define QUENZA_CONTROLPLANE_BINARY ::quenza::testing::build_paths::controlplane_binary()
#define QUENZA_SOURCE_DIR ::quenza::testing::build_paths::source_dir()
#define QUENZA_EMBED_TOOL ::quenza::testing::build_paths::embed_tool()
