// The control plane as a team server: HTTPS with a certificate made here,
// the public name in the Host and Origin checks, and the start-up refusals.
#include <strings.h>

#include <curl/curl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/controlplane_process.hpp"
#include "support/process_run.hpp"
#include "support/temp_env.hpp"
#include "support/test_paths.hpp"

namespace quenza::testing {
namespace {

// Runs the control plane as a child process with a freshly made self-signed certificate and checks
// how it behaves over HTTPS. Each certificate also serves as the client's only CA file, so a
// request succeeds only if the server presents that same certificate. Two libcurl helpers do the
// client work: one returns a whole reply for checks on status, body and CORS, the other only the
// transfer result for checks on protocol and cipher. The last test needs no client, since it
// expects the program to exit at start with a given status and first error line.
struct Tls {
  TempDir dir;
  // Both paths are built from `dir`, so `dir` has to stay declared above them: members are
  // initialised in declaration order.
  std::string cert = (dir / "cert.pem").string();
  std::string key = (dir / "key.pem").string();

  // An EC P-256 key, or with `rsa` a 2048-bit RSA key.
  explicit Tls(bool rsa = false) {
    std::vector<std::string> args = {"req", "-x509", "-newkey"};
    if (rsa) args.insert(args.end(), {"rsa:2048"});
    else args.insert(args.end(), {"ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"});
    args.insert(args.end(), {"-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost",
                             "-addext", "subjectAltName=DNS:localhost"});
    auto made = run_process("openssl", args);
    // A constructor can't use ASSERT_*, which returns from the function, so a failed openssl run
    // is recorded here and the test carries on.
    EXPECT_EQ(made.status, 0) << made.err;
  }
};

// If no response arrives, `status` stays 0 and `code` tells why. An empty `allow_origin` means no
// such header with a value was seen.
struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body, allow_origin;
};

// libcurl may deliver a body in several pieces, so each is appended. Returning any count other
// than size * n would make libcurl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// libcurl calls this once per header line, with the line ending included and no terminating null,
// hence the explicit length. The size test comes first so the comparison stays inside the line.
// Names are compared without regard to case, as HTTP requires, and the value is stored without its
// CR and LF.
std::size_t collect_header(char* data, std::size_t size, std::size_t n, void* out) {
  std::string_view line(data, size * n);
  constexpr std::string_view name = "access-control-allow-origin: ";
  if (line.size() > name.size() && strncasecmp(line.data(), name.data(), name.size()) == 0) {
    line.remove_prefix(name.size());
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    *static_cast<std::string*>(out) = std::string(line);
  }
  return size * n;
}

// One request with libcurl, trusting only `cert`; "localhost" is 127.0.0.1.
Reply https(std::uint16_t port, const std::string& cert, const std::string& method, const std::string& path,
            const std::string& body = {}, const std::vector<std::string>& headers = {}) {
  CURL* curl = curl_easy_init();
  Reply r;
  std::string url = fmt::format("https://localhost:{}{}", port, path);
  std::string resolve_entry = fmt::format("localhost:{}:127.0.0.1", port);
  curl_slist* resolve = curl_slist_append(nullptr, resolve_entry.c_str());
  curl_slist* list = nullptr;
  // With no headers `list` stays null and libcurl sends its defaults. An entry such as "Host: x"
  // replaces the header libcurl would have made itself.
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
  curl_easy_setopt(curl, CURLOPT_CAINFO, cert.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  // Bypasses any proxy set in the environment, so the request reaches the child process directly.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  // libcurl keeps this pointer and doesn't copy the text, so `body` must live until the transfer
  // ends.
  if (!body.empty()) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &r.allow_origin);
  r.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
  // The lists are freed only after the transfer, because libcurl uses them in place.
  curl_slist_free_all(list);
  curl_slist_free_all(resolve);
  curl_easy_cleanup(curl);
  return r;
}

TEST(ControlPlaneTls, ThePagesCallsWorkOverHttpsAndPlainHttpIsRefused) {
  Tls tls;
  ControlPlaneProcess cp({.args = {"--listen", "127.0.0.1:0", "--tls-cert", tls.cert, "--tls-key", tls.key,
                                   "--public-name", "localhost"}});
  const std::uint16_t port = cp.port();
  EXPECT_NE(cp.child().stdout_text().find(fmt::format("running at https://localhost:{}", port)), std::string::npos);

  Json signup = {{"email", "team@example.com"}, {"password", "correct horse"}, {"displayName", "Team"},
                 {"segment", "smb"}, {"orgName", "Team"}};
  auto made = https(port, tls.cert, "POST", "/auth/signup", signup.dump(), {"Content-Type: application/json"});
  // These are ASSERTs because the steps below need the token from this reply.
  ASSERT_EQ(made.code, CURLE_OK) << curl_easy_strerror(made.code);
  ASSERT_EQ(made.status, 200) << made.body;
  std::string token = Json::parse(made.body)["token"];
  auto me = https(port, tls.cert, "GET", "/me", {}, {"Authorization: Bearer " + token});
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(Json::parse(me.body)["user"]["email"], "team@example.com");

  // The app's loopback origins and the service's own public origin pass; others do not.
  struct Case {
    std::string origin;
    bool allowed;
  };
  for (const Case& c : {Case{"http://127.0.0.1:5173", true}, Case{fmt::format("https://localhost:{}", port), true},
                        Case{"https://evil.example", false}}) {
    SCOPED_TRACE(c.origin);
    auto r = https(port, tls.cert, "GET", "/health", {}, {"Origin: " + c.origin});
    EXPECT_EQ(r.status, c.allowed ? 200 : 403) << r.body;
    // An allowed origin must come back exactly as sent, not as a wildcard; a refused one gets no
    // value at all.
    EXPECT_EQ(r.allow_origin, c.allowed ? c.origin : "");
  }
  // Only the Host header changes. The URL still names localhost, so the TLS handshake succeeds and
  // the 403 comes from the HTTP layer.
  auto other_host = https(port, tls.cert, "GET", "/health", {}, {"Host: evil.example"});
  EXPECT_EQ(other_host.status, 403);
  EXPECT_EQ(other_host.body, R"({"error":"Host not allowed"})");

  // A certificate the client does not trust is refused by the client.
  auto untrusted = https(port, (tls.dir / "missing.pem").string(), "GET", "/health");
  EXPECT_NE(untrusted.code, CURLE_OK);
  // Plain HTTP gets no answer: the connection closes at the handshake.
  EXPECT_ANY_THROW(cp.raw("GET", "/health", ""));
  // Shows that the failed handshake and the plain request left the server still serving.
  EXPECT_EQ(https(port, tls.cert, "GET", "/health").status, 200);
}

// Whether a GET /health succeeds with a client limited to TLS 1.2 and
// `ciphers` (OpenSSL names), or with TLS 1.3 when `ciphers` is empty.
CURLcode handshake(std::uint16_t port, const std::string& cert, const std::string& ciphers) {
  CURL* curl = curl_easy_init();
  std::string url = fmt::format("https://localhost:{}/health", port);
  std::string resolve_entry = fmt::format("localhost:{}:127.0.0.1", port);
  curl_slist* resolve = curl_slist_append(nullptr, resolve_entry.c_str());
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
  curl_easy_setopt(curl, CURLOPT_CAINFO, cert.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  if (ciphers.empty()) {
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_3);
  } else {
    // The first flag sets the lowest version and the second the highest. Without the upper limit
    // the client could settle on TLS 1.3, which the cipher list below doesn't govern.
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2));
    curl_easy_setopt(curl, CURLOPT_SSL_CIPHER_LIST, ciphers.c_str());
  }
  CURLcode code = curl_easy_perform(curl);
  curl_slist_free_all(resolve);
  curl_easy_cleanup(curl);
  return code;
}

TEST(ControlPlaneTls, TlsOneTwoTakesOnlyEphemeralKeyExchangeWithAuthenticatedEncryption) {
  struct Case {
    std::string ciphers;
    bool accepted;
  };
  for (bool rsa : {true, false}) {
    SCOPED_TRACE(rsa ? "RSA certificate" : "EC certificate");
    Tls tls(rsa);
    ControlPlaneProcess cp({.args = {"--listen", "127.0.0.1:0", "--tls-cert", tls.cert, "--tls-key", tls.key,
                                     "--public-name", "localhost"}});
    // The suite's authentication part must match the certificate's key type, or the handshake
    // would fail for that reason alone. With RSA the first name becomes
    // "ECDHE-RSA-AES128-GCM-SHA256".
    const std::string kx = rsa ? "ECDHE-RSA" : "ECDHE-ECDSA";
    // The last two suites have ephemeral keys but use CBC with a separate MAC, so they must be
    // refused on the cipher alone.
    std::vector<Case> cases = {{"", true},
                               {kx + "-AES128-GCM-SHA256", true},
                               {kx + "-AES256-GCM-SHA384", true},
                               {kx + "-CHACHA20-POLY1305", true},
                               {kx + "-AES128-SHA", false},
                               {kx + "-AES256-SHA384", false}};
    // The first two use RSA key exchange, with no ephemeral key. The third is ephemeral and
    // authenticated, yet finite-field DHE is expected to be refused too. All three need an RSA
    // certificate, so they'd prove nothing in the EC round.
    if (rsa)
      cases.insert(cases.end(), {{"AES128-GCM-SHA256", false}, {"AES256-SHA", false},
                                 {"DHE-RSA-AES128-GCM-SHA256", false}});
    for (const Case& c : cases) {
      SCOPED_TRACE(c.ciphers.empty() ? "TLS 1.3" : c.ciphers);
      CURLcode code = handshake(cp.port(), tls.cert, c.ciphers);
      if (c.accepted) EXPECT_EQ(code, CURLE_OK) << curl_easy_strerror(code);
      else EXPECT_NE(code, CURLE_OK);
    }
  }
}

TEST(ControlPlaneTls, ListenerOptionsAreCheckedAtStart) {
  Tls tls;
  TempDir dir;
  const std::string data = (dir / "cp").string();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string first_line;  // ending in ": ", the start of it (OpenSSL's reason follows)
  };
  // Bad options or combinations exit with 2; a certificate that can't be loaded exits with 1. The
  // last case passes the key file as the certificate, so the file exists but holds no certificate.
  const std::vector<Case> cases = {
      {{"--listen", "0.0.0.0:0"}, 2, "quenza-controlplane: --listen beyond loopback needs --tls-cert and --tls-key"},
      {{"--listen", "127.0.0.1:0", "--tls-cert", tls.cert}, 2, "quenza-controlplane: --tls-cert and --tls-key go together"},
      {{"--tls-cert", tls.cert, "--tls-key", tls.key}, 2, "quenza-controlplane: --tls-cert, --tls-key and --public-name need --listen"},
      {{"--listen", "team.example:443"}, 2, "quenza-controlplane: --listen needs an IP address, not team.example"},
      {{"--database", "mysql://db"}, 2, "quenza-controlplane: --database needs a postgresql:// address"},
      {{"--listen", "127.0.0.1:0", "--tls-cert", tls.key, "--tls-key", tls.key}, 1,
       "quenza-controlplane: Cannot read the TLS certificate " + tls.key + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first_line);
    std::vector<std::string> args = {"--data-dir", data};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run_process(QUENZA_CONTROLPLANE_BINARY, args, {"QUENZA_CP_DATABASE="});
    EXPECT_EQ(r.status, c.status);
    std::string first = r.err.substr(0, r.err.find('\n'));
    // When the expected text ends in ": ", the actual line is cut to that length before comparing;
    // otherwise the whole line must match.
    EXPECT_EQ(c.first_line.ends_with(": ") ? first.substr(0, c.first_line.size()) : first, c.first_line);
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace quenza::testing
