#include "app/run.hpp"

#include <cstdio>
#include <cstring>
#include <string>

namespace quenza {

namespace {

constexpr const char* kHelp =
    "Usage: quenza [options]\n"
    "\n"
    "Options:\n"
    "  --headless           serve the page without a window and print its address\n"
    "  --port N             listen on this loopback port (0 = any free port)\n"
    "  --dev-url URL        load the page from a development server\n"
    "  --test-dialogs FILE  answer file dialogs from a JSON queue (test runs)\n"
    "  --version            print the version and exit\n"
    "  --help               print this help and exit\n";

}  // namespace

int run(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("quenza %s\n", QUENZA_VERSION);
      return 0;
    }
    if (std::strcmp(argv[i], "--help") == 0) {
      std::fputs(kHelp, stdout);
      return 0;
    }
  }
  return 0;
}

}  // namespace quenza
