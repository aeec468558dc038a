// quenza-controlplane: the local account, organisation and team service the
// page signs in against.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "accounts.hpp"
#include "collab.hpp"
#include "extract.hpp"
#include "http.hpp"
#include "keys.hpp"
#include "org.hpp"
#include "vault.hpp"
#include "service.hpp"
#include "store.hpp"
#include "util/log.hpp"

namespace {

// The defaults quoted here are plain text: 8790 is set in ServerOptions and 15 in Options, so a
// change there needs one here too.
const char kUsage[] =
    "Usage: quenza-controlplane [--port N | --listen ADDR:PORT [--tls-cert PEM --tls-key PEM] [--public-name HOST]]\n"
    "                           [--data-dir DIR] [--database URI] [--allow-origin ORIGIN]... [--kdf-log-n N] [--no-vault]\n"
    "  --port N            port on 127.0.0.1 (default 8790, 0 = any free port)\n"
    "  --listen ADDR:PORT  the address of a team server; beyond loopback only with TLS\n"
    "  --tls-cert PEM      certificate chain: the listener speaks HTTPS only\n"
    "  --tls-key PEM       its private key\n"
    "  --public-name HOST  the name clients reach it by (Host and Origin checks;\n"
    "                      default the --listen address)\n"
    "  --data-dir DIR      database and organisation files\n"
    "                      (default $XDG_DATA_HOME/com.velmora.quenza-controlplane)\n"
    "  --database URI      postgresql://… to keep the data in a PostgreSQL server\n"
    "                      (default $QUENZA_CP_DATABASE, else controlplane.db in DIR)\n"
    "  --allow-origin O    a further origin allowed to call the service (loopback ones always are)\n"
    "  --kdf-log-n N       scrypt cost 2^N for new passwords (default 15; lower only for tests)\n"
    "  --no-vault          run without storage for the organisation vault\n";

// An empty variable counts as unset. With HOME=/srv/app and no XDG_DATA_HOME the result is
// /srv/app/.local/share/com.velmora.quenza-controlplane; without HOME the path is relative to the
// working directory. Nothing is created here.
std::filesystem::path default_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  std::filesystem::path base;
  if (xdg && *xdg) {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = std::filesystem::path(home && *home ? home : ".") / ".local" / "share";
  }
  return base / "com.velmora.quenza-controlplane";
}

struct Options {
  quenza::cp::ServerOptions server;
  std::filesystem::path data_dir = default_data_dir();
  std::string database;
  int kdf_log_n = 15;
  bool no_vault = false;
};

// Exits with status 2, while a failure at startup or while serving gives 1 in main. Being
// [[noreturn]] lets parse_int end in this call without returning a value.
[[noreturn]] void usage_error(const std::string& text) {
  std::cerr << "quenza-controlplane: " << text << "\n" << kUsage;
  std::exit(2);
}

// Accepts a value only when stoi consumed all of it: "80x" parses as 80 but uses 2 of 3
// characters, so it is refused. Both bounds are inclusive.
int parse_int(const std::string& flag, const std::string& value, int lo, int hi) {
  try {
    std::size_t used = 0;
    int n = std::stoi(value, &used);
    if (used == value.size() && n >= lo && n <= hi) return n;
  } catch (const std::exception&) {
    // Not a number: the usage error below says so.
  }
  usage_error(fmt::format("{} needs a number from {} to {}", flag, lo, hi));
}

// "ADDR:PORT" with ADDR an IPv4 address, "[IPv6]" or localhost.
void set_listen(Options& o, const std::string& listen) {
  // The last colon separates the port, since an IPv6 address has colons of its own: "[::1]:8790"
  // splits into "[::1]" and "8790", and the brackets are then stripped for make_address.
  auto colon = listen.rfind(':');
  if (colon == std::string::npos || colon == 0) usage_error("--listen needs ADDR:PORT");
  std::string address = listen.substr(0, colon);
  if (address.size() > 2 && address.front() == '[' && address.back() == ']') address = address.substr(1, address.size() - 2);
  // make_address takes only numeric addresses and resolves no names, so this one name is
  // translated by hand.
  if (address == "localhost") address = "127.0.0.1";
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(address, ec);
  if (ec) usage_error("--listen needs an IP address, not " + address);
  o.server.address = address;
  o.server.port = static_cast<std::uint16_t>(parse_int("--listen", listen.substr(colon + 1), 0, 65535));
  // Testing the certificate alone is enough, because parse has already refused a certificate
  // without a key and the reverse.
  const bool tls = !o.server.tls_cert.empty();
  if (!ip.is_loopback() && !tls) usage_error("--listen beyond loopback needs --tls-cert and --tls-key");
  if (o.server.public_name.empty() && !ip.is_unspecified())
    o.server.public_name = ip.is_v6() ? "[" + address + "]" : address;
}

// Collects the options first and checks their combinations after the loop, so the order on the
// command line does not matter for those checks. When an option with a single value is repeated,
// the last one wins; --allow-origin accumulates.
Options parse(int argc, char** argv) {
  Options o;
  // Held back until the loop ends, because set_listen needs the final TLS files and public name.
  std::string listen;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      std::exit(0);
    }
    if (arg == "--no-vault") {
      o.no_vault = true;
      continue;
    }
    // From here on each option takes a value, so a last argument without one is refused whether or
    // not its name is known.
    if (i + 1 >= argc) usage_error("unknown or incomplete option " + arg);
    std::string value = argv[++i];
    // The range given to parse_int makes the narrowing to 16 bits lossless.
    if (arg == "--port") o.server.port = static_cast<std::uint16_t>(parse_int(arg, value, 0, 65535));
    else if (arg == "--data-dir") o.data_dir = value;
    else if (arg == "--database") o.database = value;
    else if (arg == "--listen") listen = value;
    else if (arg == "--tls-cert") o.server.tls_cert = value;
    else if (arg == "--tls-key") o.server.tls_key = value;
    else if (arg == "--public-name") o.server.public_name = value;
    else if (arg == "--allow-origin") o.server.allowed_origins.push_back(value);
    else if (arg == "--kdf-log-n") o.kdf_log_n = parse_int(arg, value, 4, 20);
    else usage_error("unknown option " + arg);
  }
  if (o.server.tls_cert.empty() != o.server.tls_key.empty())
    usage_error("--tls-cert and --tls-key go together");
  // The port in --listen replaces one from --port, wherever the two stand on the command line.
  if (!listen.empty()) set_listen(o, listen);
  else if (!o.server.tls_cert.empty() || !o.server.public_name.empty())
    usage_error("--tls-cert, --tls-key and --public-name need --listen");
  // The environment is consulted only when the command line named no database, and its value
  // passes the same URI check below. If both are empty, the string stays empty and the check is
  // skipped.
  if (o.database.empty()) {
    const char* env = std::getenv("QUENZA_CP_DATABASE");
    if (env) o.database = env;
  }
  if (!o.database.empty() && !quenza::cp::is_postgres_uri(o.database))
    usage_error("--database needs a postgresql:// address");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quenza::cp;
  quenza::log::init_from_env();
  // Runs outside the try block: bad usage leaves through std::exit inside parse, before a store or
  // socket is opened.
  Options options = parse(argc, argv);
  const char* test_env = std::getenv("QUENZA_CP_TEST");
  // Only the exact value "1" turns test mode on; "true" or "yes" leaves it off.
  options.server.test_mode = test_env && std::string(test_env) == "1";
  // hardware_concurrency() may return 0 when the count is unknown, so the minimum of 4 also covers
  // that case.
  options.server.threads = std::max(4u, std::thread::hardware_concurrency());
  try {
    // The declaration order matters: store, service and router are declared before the server,
    // which refers to them, and so are destroyed after it.
    Store store(options.data_dir, options.database);
    Service service{store};
    service.kdf.log_n = options.kdf_log_n;
    service.test_mode = options.server.test_mode;
    service.master_key = load_or_create_master_key(options.data_dir);
    service.vault_configured = !options.no_vault;

    Router router;
    // The callback holds references and reads the service's clock on each call, so a token is
    // judged at the time of its request.
    Server server(router, options.server, [&store, &service](std::string_view token) {
      return authenticate_token(store, token, service.now());
    });
    // Binding comes before the base URL is read and the routes are added: with port 0 the real
    // port is known only now, and the route functions receive a service whose port and address are
    // filled in.
    service.port = server.bind();
    service.base_url = server.base_url();
    add_account_routes(router, service);
    add_collab_routes(router, service);
    add_extract_routes(router, service);
    add_org_routes(router, service);
    // Added even with --no-vault; the choice reaches these routes through
    // service.vault_configured.
    add_vault_routes(router, service);

    // std::endl flushes, so a reader on a pipe gets the address, including a port picked by the
    // system, before run() blocks.
    std::cout << "Quenza control plane is running at " << service.base_url << std::endl;
    server.run();
  } catch (const std::exception& e) {
    std::cerr << "quenza-controlplane: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
