// The HTTP client: libcurl easy handles driven by one curl_multi loop on its
// own thread; completions are posted back to the awaiting coroutine's
// executor.
#include "net/http_client.hpp"
#include "net/curl_api.hpp"
#include "net/loopback.hpp"

#include <atomic>
#include <cctype>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <spdlog/spdlog.h>

#include "util/log.hpp"
#include "util/test_seams.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

namespace quenza::net {

// Matches text alone and resolves nothing. A name such as "127.0.0.1.example" fails at its first
// letter, so a DNS name cannot pass by starting with "127.". The comparison is case-sensitive, and
// an IPv6 loopback must come in brackets, the form in which curl's URL parser returns it.
bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  if (!host.starts_with("127.")) return false;
  return std::all_of(host.begin(), host.end(),
                     [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

namespace {

// The flag is separate from the number because zero milliseconds is itself a meaningful override:
// no limit. Without the test hooks nothing sets it, and each request keeps its own timeout.
std::atomic<bool> g_has_override{false};
std::atomic<long long> g_override_ms{0};

std::shared_ptr<spdlog::logger> logger() { return log::get("quenza_lib::net::http"); }

// The type-erased completion of one awaiting coroutine. It keeps tracked work
// on the coroutine's executor so that io_context::run() cannot return while
// the request is in flight.
struct Completion {
  virtual ~Completion() = default;
  virtual void complete(std::exception_ptr error, HttpResponse response) = 0;
};

// The handler must be declared before the guard, because the guard's initialiser reads the
// handler's associated executor and members are initialised in declaration order.
template <class Handler>
struct CompletionFor : Completion {
  explicit CompletionFor(Handler h)
      : handler(std::move(h)), guard(asio::make_work_guard(asio::get_associated_executor(handler))) {}

  // Runs on the curl thread, so it does not call the handler directly but posts it to the
  // coroutine's own executor. It moves the handler out and may therefore run once per object.
  void complete(std::exception_ptr error, HttpResponse response) override {
    auto executor = guard.get_executor();
    asio::post(executor, [h = std::move(handler), error, r = std::move(response)]() mutable {
      std::move(h)(error, std::move(r));
    });
    // Released after the post: the queued handler now counts as work itself, so the executor's
    // work count never touches zero in between.
    guard.reset();
  }

  Handler handler;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> guard;
};

// Owns everything one request needs until curl is done with it. Curl holds raw pointers to this
// object and to the body inside `request`, so it lives behind a unique_ptr, keeps one address and
// must outlast the easy handle's use.
struct Transfer {
  ~Transfer() {
    // The easy handle goes first, since it still refers to the header list and the mime tree.
    if (easy) curl().easy_cleanup(easy);
    if (header_list) curl().slist_free_all(header_list);
    if (mime) curl().mime_free(mime);
  }

  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_mime* mime = nullptr;
  HttpRequest request;
  BodyFailure on_body_failure = BodyFailure::Throw;
  HttpResponse response;
  // Describes the head that is being received at the moment; finish() copies it to the response's
  // status once the outcome is known.
  int head_status = 0;
  bool head_has_location = false;
  bool head_done = false;  // the final response's head has arrived
  std::unique_ptr<Completion> completion;
};

bool is_redirect_status(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Curl calls this once per header line, for interim and redirect answers too. Each status line
// therefore starts afresh and drops the headers gathered so far, which leaves those of the last
// head in the response.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    auto space = line.find(' ');
    int code = 0;
    // Reads digits after the first space, so "HTTP/1.1 404 Not Found" and "HTTP/2 404" both give
    // 404. A status line without a space gives 0.
    if (space != std::string_view::npos)
      for (std::size_t i = space + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
        code = code * 10 + (line[i] - '0');
    t->head_status = code;
    t->head_has_location = false;
    t->response.headers.clear();
  } else if (trim_ows(line).empty()) {
    // The blank line ends a head. A 1xx head is interim and a redirect with a Location will be
    // followed, so neither counts as the answer; a 302 without Location does, because curl has
    // nowhere to go.
    bool followed = is_redirect_status(t->head_status) && t->head_has_location;
    if (t->head_status >= 200 && !followed) t->head_done = true;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    auto name = trim_ows(line.substr(0, colon));
    auto value = trim_ows(line.substr(colon + 1));
    // The length is tested first because the view is not null-terminated and strncasecmp may read
    // eight bytes.
    if (name.size() == 8 && strncasecmp(name.data(), "location", 8) == 0) t->head_has_location = true;
    t->response.headers.emplace_back(std::string(name), std::string(value));
  }
  // Curl aborts the transfer when a callback reports fewer bytes than it was given, so ignored
  // lines count as consumed too.
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->response.body.append(data, size * count);
  return size * count;
}

struct Target {
  bool loopback = false;
  bool plain_http = false;
};

// Checks the address: http(s) only, plain http only to loopback.
Target check_url(const std::string& url) {
  CURLU* u = curl().url();
  if (!u) throw HttpError::builder();
  char* scheme = nullptr;
  char* host = nullptr;
  bool ok = curl().url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
            curl().url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl().url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK;
  Target target;
  // Scheme and host are read before the frees below, and the handle is released before the throws,
  // so no path leaks it.
  std::string scheme_text = ok ? scheme : "";
  if (ok) target.loopback = is_loopback_host(host);
  curl().free(scheme);
  curl().free(host);
  curl().url_cleanup(u);
  if (!ok) throw HttpError::builder();
  for (char& c : scheme_text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  target.plain_http = scheme_text == "http";
  if (scheme_text != "https" && !(target.plain_http && target.loopback)) throw HttpError::builder();
  return target;
}

std::chrono::milliseconds effective_timeout(std::chrono::milliseconds asked) {
  if (g_has_override.load()) return std::chrono::milliseconds(g_override_ms.load());
  return asked;
}

// Picks the curl options by method and body, with multipart parts taking precedence. A HEAD
// request drops its body; a POST with an empty body still goes on to send a length of zero.
void set_body(Transfer& t) {
  HttpRequest& r = t.request;
  CURL* e = t.easy;
  if (!r.parts.empty()) {
    t.mime = curl().mime_init(e);
    for (const MultipartPart& p : r.parts) {
      curl_mimepart* part = curl().mime_addpart(t.mime);
      curl().mime_name(part, p.name.c_str());
      curl().mime_data(part, p.data.data(), p.data.size());
      if (p.filename) curl().mime_filename(part, p.filename->c_str());
      if (p.content_type) curl().mime_type(part, p.content_type->c_str());
    }
    curl().easy_setopt(e, CURLOPT_MIMEPOST, t.mime);
    // CURLOPT_MIMEPOST makes the request a POST, so another method only replaces the word on the
    // request line.
    if (r.method != "POST") curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    return;
  }
  if (r.method == "GET") {
    curl().easy_setopt(e, CURLOPT_HTTPGET, 1L);
    if (r.body.empty()) return;
    // Setting POSTFIELDS below would turn the request into a POST; the custom word keeps it a GET
    // that carries a body.
    curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, "GET");
  } else if (r.method == "HEAD") {
    curl().easy_setopt(e, CURLOPT_NOBODY, 1L);
    return;
  } else if (r.method != "POST") {
    curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    if (r.body.empty()) return;
  }
  // The explicit size lets the body contain null bytes. POSTFIELDS does not copy, so `r.body` must
  // stay unchanged until the transfer ends.
  curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
  curl().easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
}

std::unique_ptr<Transfer> build_transfer(HttpRequest request, BodyFailure mode) {
  Target target = check_url(request.url);
  // A line break inside a name or value would start another header line, and a colon would split
  // the name, so such a request is refused before a handle exists.
  for (const HttpHeader& h : request.headers)
    if (h.name.empty() || h.name.find_first_of(":\r\n") != std::string::npos ||
        h.value.find_first_of("\r\n") != std::string::npos)
      throw HttpError::builder();

  auto t = std::make_unique<Transfer>();
  t->request = std::move(request);
  t->on_body_failure = mode;
  t->easy = curl().easy_init();
  if (!t->easy) throw HttpError::builder();
  CURL* e = t->easy;
  curl().easy_setopt(e, CURLOPT_URL, t->request.url.c_str());
  curl().easy_setopt(e, CURLOPT_PRIVATE, t.get());
  // Keeps curl from using signals for time-outs, which do not work well in a program with several
  // threads.
  curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // A request that began as https cannot be redirected down to plain http; finish() reports such
  // an attempt as a redirect failure.
  curl().easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, target.plain_http ? "http,https" : "https");
  curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl().easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  // Every call has its own connection, as if it had its own client.
  curl().easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  curl().easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl().easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl().easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // The asterisk matches every host and so switches off proxies taken from the environment, which
  // could not reach this machine's loopback.
  if (target.loopback) curl().easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl().easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(effective_timeout(t->request.timeout).count()));
  curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl().easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl().easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  for (const HttpHeader& h : t->request.headers) {
    // Curl reads "Name:" with nothing after it as an order to remove that header; "Name;" is its
    // form for sending one with an empty value.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    t->header_list = curl().slist_append(t->header_list, line.c_str());
  }
  // No "Expect: 100-continue" round trip for large bodies.
  t->header_list = curl().slist_append(t->header_list, "Expect:");
  curl().easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
  set_body(*t);
  return t;
}

// Turns the transfer's result into the response or the failure.
void finish(Transfer& t, CURLcode code) {
  std::exception_ptr error;
  long redirects = 0;
  curl().easy_getinfo(t.easy, CURLINFO_REDIRECT_COUNT, &redirects);
  if (code == CURLE_OK) {
    t.response.status = t.head_status;
  } else if (code == CURLE_TOO_MANY_REDIRECTS || (code == CURLE_UNSUPPORTED_PROTOCOL && redirects > 0)) {
    error = std::make_exception_ptr(HttpError::redirect());
  } else if (code == CURLE_URL_MALFORMAT) {
    error = std::make_exception_ptr(HttpError::builder());
  } else if (t.head_done) {
    if (t.on_body_failure == BodyFailure::Empty) {
      t.response.status = t.head_status;
      // Part of the body may have arrived already; it is cleared so that the caller sees an empty
      // text and never a truncated one.
      t.response.body.clear();
    } else {
      error = std::make_exception_ptr(HttpError::body());
    }
  } else {
    error = std::make_exception_ptr(HttpError::send(t.request.url));
  }
  if (error)
    logger()->debug("{} {} failed: {}", t.request.method, redact_url(t.request.url), curl().easy_strerror(code));
  else
    logger()->debug("{} {} -> {}", t.request.method, redact_url(t.request.url), t.response.status);
  // Comes last because it moves the response away, and the log line above still needs its status.
  t.completion->complete(error, std::move(t.response));
}

// One engine serves the whole process. Callers on other threads touch `m_incoming`, under the
// mutex, and the wake-up call; `m_active` belongs to the loop thread and needs no lock.
class CurlEngine {
 public:
  static CurlEngine& get() {
    static CurlEngine* engine = new CurlEngine();  // never destroyed: requests may outlive main
    return *engine;
  }

  void submit(std::unique_ptr<Transfer> transfer) {
    {
      std::lock_guard lock(m_mutex);
      m_incoming.push_back(std::move(transfer));
    }
    // Wakes the loop from its poll. A wake-up sent while the loop is busy is remembered by curl
    // and ends the next poll at once, so a new transfer does not wait out the second.
    curl().multi_wakeup(m_multi);
  }

 private:
  CurlEngine() {
    curl().global_init(CURL_GLOBAL_ALL);
    m_multi = curl().multi_init();
    // Started last, since the loop uses `m_multi` straight away.
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    for (;;) {
      take_incoming();
      int running = 0;
      curl().multi_perform(m_multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl().multi_info_read(m_multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        // Handle and result are copied out first, because removing the handle invalidates the
        // message that `msg` points to.
        CURL* easy = msg->easy_handle;
        CURLcode code = msg->data.result;
        curl().multi_remove_handle(m_multi, easy);
        auto it = m_active.find(easy);
        if (it == m_active.end()) continue;
        // Taking ownership here means the transfer is freed at the end of this pass, after its
        // handle has left the multi handle and finish() has read from it.
        std::unique_ptr<Transfer> transfer = std::move(it->second);
        m_active.erase(it);
        finish(*transfer, code);
      }
      curl().multi_poll(m_multi, nullptr, 0, 1000, nullptr);
    }
  }

  // Swaps the queue out under the lock and adds the handles after releasing it, so submit() never
  // waits for curl's work.
  void take_incoming() {
    std::deque<std::unique_ptr<Transfer>> batch;
    {
      std::lock_guard lock(m_mutex);
      batch.swap(m_incoming);
    }
    for (auto& t : batch) {
      CURL* easy = t->easy;
      if (curl().multi_add_handle(m_multi, easy) != CURLM_OK) {
        // The transfer never started, so `head_done` is false and the caller gets a send failure
        // instead of waiting for ever.
        finish(*t, CURLE_FAILED_INIT);
        continue;
      }
      m_active.emplace(easy, std::move(t));
    }
  }

  CURLM* m_multi = nullptr;
  std::mutex m_mutex;
  std::deque<std::unique_ptr<Transfer>> m_incoming;
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> m_active;
};

}  // namespace

Task<HttpResponse> send(HttpRequest request, BodyFailure on_body_failure) {
  std::unique_ptr<Transfer> transfer = build_transfer(std::move(request), on_body_failure);
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                          void(std::exception_ptr, HttpResponse)>(
      [](auto handler, std::unique_ptr<Transfer> t) {
        using Handler = decltype(handler);
        // The completion must be in place before submit(), as the curl thread may finish the
        // transfer before submit() even returns.
        t->completion = std::make_unique<CompletionFor<Handler>>(std::move(handler));
        CurlEngine::get().submit(std::move(t));
      },
      asio::use_awaitable, std::move(transfer));
}

#ifdef QUENZA_TEST_HOOKS
namespace testing {
void set_timeout_override(std::optional<std::chrono::milliseconds> timeout) {
  // The number is stored before the flag, so a thread that sees the flag newly set also sees its
  // number.
  g_override_ms.store(timeout ? timeout->count() : 0);
  g_has_override.store(timeout.has_value());
}
}  // namespace testing
#endif

}  // namespace quenza::net
