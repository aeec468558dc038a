#include "shell/model_files.hpp"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>

#include "net/http_client.hpp"
#include "util/file.hpp"
#include "util/log.hpp"
#include "util/path.hpp"

namespace quenza {

namespace fs = std::filesystem;

namespace {

// A large model file over a slow line still finishes; a hub that stops
// answering does not hold the page's request for ever.
constexpr std::chrono::minutes kFetchTimeout{15};

// Each part between slashes is a plain name made of the characters hub file
// names use; nothing percent-encoded, no "." or "..", no empty part.
bool plain_file_name(std::string_view name) {
  if (name.empty() || !is_relative_inside(name)) return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (!is_plain_path_name(part)) return false;
    for (char c : part) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '.' || c == '_' || c == '-';
      if (!ok) return false;
    }
    start = end + 1;
  }
  return true;
}

ModelFiles::Result refuse_file(int status, std::string text) {
  return {status, {}, std::move(text)};
}

}  // namespace

ModelFiles::ModelFiles(fs::path folder, std::string hub, std::string repo, std::string revision)
    : m_folder(std::move(folder)),
      m_hub(std::move(hub)),
      m_repo(std::move(repo)),
      m_revision(std::move(revision)) {
  while (!m_hub.empty() && m_hub.back() == '/') m_hub.pop_back();
}

Task<ModelFiles::Result> ModelFiles::resolve(std::string request) {
  const std::string prefix = fmt::format("{}/resolve/{}/", m_repo, m_revision);
  if (!request.starts_with(prefix)) co_return refuse_file(404, "Not found");
  std::string name = request.substr(prefix.size());
  if (!plain_file_name(name)) co_return refuse_file(404, "Not found");
  // Kept per repository and revision, so a newly pinned revision never
  // serves an older one's files.
  const std::string relative = fmt::format("{}/{}/{}", m_repo, m_revision, name);
  auto located = checked_join(m_folder, relative);
  if (!located) co_return refuse_file(404, "Not found");
  fs::path target = std::move(*located);

  auto kept = [target] { return is_regular_file_at(target); };
  if (co_await run_blocking(std::move(kept))) co_return Result{200, target, {}};

  // One download per file: a second request for it waits and then finds it.
  std::string key = name;
  KeyedLock::Guard guard = co_await m_fetching.lock(std::move(key));
  auto kept_now = [target] { return is_regular_file_at(target); };
  if (co_await run_blocking(std::move(kept_now))) co_return Result{200, target, {}};

  net::HttpRequest hub_request;
  hub_request.url = fmt::format("{}/{}", m_hub, request);
  hub_request.timeout = kFetchTimeout;
  net::HttpResponse response;
  try {
    response = co_await net::send(std::move(hub_request));
  } catch (const std::exception& e) {
    log::get("quenza_lib::shell")->warn("Speech model file {} could not be fetched: {}", name, e.what());
    co_return refuse_file(502, "Model hub unreachable");
  }
  if (response.status == 404) co_return refuse_file(404, "Not found");
  if (!response.is_success()) {
    log::get("quenza_lib::shell")->warn("Speech model file {} could not be fetched: {}", name,
                                         net::status_text(response.status));
    co_return refuse_file(502, fmt::format("Model hub answered {}", net::status_text(response.status)));
  }
  auto store = [target, body = std::move(response.body)]() -> std::optional<std::string> {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return os_error_text(ec);
    Expected<void> written = write_file_atomic(target, body);
    if (!written) return std::string(written.error().what());
    return std::nullopt;
  };
  std::optional<std::string> failure = co_await run_blocking(std::move(store));
  if (failure) {
    log::get("quenza_lib::shell")->warn("Speech model file {} could not be kept: {}", name, *failure);
    co_return refuse_file(502, "Model file could not be kept");
  }
  co_return Result{200, target, {}};
}

}  // namespace quenza
