/*
 * Turns the command line into StartOptions and hands them to start_application, or answers
 * directly and returns. Arguments are read from left to right, and the first one that prints
 * something or is wrong ends the run, so those after it are not looked at. Wrong usage returns 2,
 * the printing options return 0.
 */
#include "app/run.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/command_lists.hpp"
#include "app/startup.hpp"
#include "commands/registry.hpp"
#include "util/memory.hpp"
#include "util/child_call.hpp"

namespace quenza {

namespace {

constexpr const char* kHelp =
    "Usage: quenza [options]\n"
    "\n"
    "Options:\n"
    "  --headless            serve the page without a window and print its address\n"
    "  --port N              listen on this loopback port (0 = any free port)\n"
    "  --dev-url URL         load the page from a development server\n"
    "  --test-dialogs FILE   answer file dialogs from a JSON queue (test runs)\n"
    "  --print-command-table print the command table as JSON and exit\n"
    "  --version             print the version and exit\n"
    "  --help                print this help and exit\n";

int usage_error(const std::string& text) {
  std::fprintf(stderr, "quenza: %s\n(see quenza --help)\n", text.c_str());
  return 2;
}

}  // namespace

int run(int argc, char** argv) {
  bound_malloc_arenas();
  // Comes before the option loop, which turns down every argument it does not know.
  serve_child_task_if_asked(argc, argv);
  StartOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Moves the loop's own index onto the value, so that in "--port 8080" the number is not read
    // as an option next. Returns false when the option was the last argument.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string text;
    if (arg == "--version") {
      std::printf("quenza %s\n", QUENZA_VERSION);
      return 0;
    } else if (arg == "--help") {
      std::fputs(kHelp, stdout);
      return 0;
    } else if (arg == "--print-command-table") {
      // The table has to be filled here because start_application, which otherwise does it, is not
      // reached.
      install_all_commands();
      std::printf("%s\n", command_table_json().dump(2).c_str());
      return 0;
    } else if (arg == "--headless") {
      options.headless = true;
    } else if (arg == "--port") {
      if (!value(text)) return usage_error("--port needs a number");
      char* end = nullptr;
      long port = std::strtol(text.c_str(), &end, 10);
      // The end pointer stops at the first character that is not part of the number, so "80x" is
      // refused. Empty text leaves it at the terminator and needs its own test. The upper bound
      // keeps the cast to 16 bits lossless.
      if (text.empty() || *end || port < 0 || port > 65535)
        return usage_error("--port takes a number from 0 to 65535");
      options.port = static_cast<std::uint16_t>(port);
    } else if (arg == "--dev-url") {
      if (!value(text)) return usage_error("--dev-url needs an address");
      options.dev_url = text;
    } else if (arg == "--test-dialogs") {
      if (!value(text)) return usage_error("--test-dialogs needs a file");
      options.test_dialogs = text;
    } else {
      return usage_error("unknown option " + arg);
    }
  }
  return start_application(options);
}

}  // namespace quenza
