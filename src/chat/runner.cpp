#include "chat/runner.hpp"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "chat/failure_reason.hpp"
#include "providers/providers.hpp"
#include "retrieval/qa_cache.hpp"
#include "shell/app.hpp"
#include "shell/events.hpp"
#include "util/error.hpp"
#include "util/expected.hpp"
#include "util/file.hpp"
#include "util/log.hpp"
#include "util/test_seams.hpp"
#include "util/text.hpp"

namespace quenza {

namespace fs = std::filesystem;

static_assert(kAnswerKeepLimit + kAnswerCutNotice.size() <= kQaCacheAnswerLimit,
              "a cut answer is still stored in the cache");

namespace {

constexpr const char* kRunnerLog = "quenza_lib::commands::chat";

constexpr std::string_view kNoModels =
    "No AI models available. Add provider API keys in Settings or install Claude/Gemini/Ollama CLI.";
constexpr std::string_view kAllFailed =
    "All AI models failed. Check your API keys in Settings or CLI login.";

// Every tool of claude's that reads a file or a folder (a folder mention
// lists it through the shell tool), and those that write or fetch.
constexpr std::string_view kClaudeDenySettings =
    R"({"permissions":{"deny":["Read","Glob","Grep","Bash","Edit","Write","NotebookEdit","WebFetch","WebSearch"]}})";

bool is_limit_line(std::string_view text) {
  return text::contains(text, "session limit") || text::contains(text, "rate limit") ||
         text::contains(text, "Rate limit") || text::contains(text, "credit limit");
}

bool is_model_unavailable_line(std::string_view text) {
  return text::contains(text, "There's an issue with the selected model") ||
         text::contains(text, "may not exist or you may not have access");
}

void emit_text(const App& app, const std::string& prefix, const std::string& id, const std::string& text) {
  app.emit(prefix + id, Json(text));
}

// Appends what `out.output` may still keep of `line` and returns that part:
// all of it within the bound, else the start that fits and the notice once,
// and nothing after the cut.
std::string keep_output(RunnerOutput& out, std::string_view line) {
  if (out.cut) return {};
  const std::size_t room = kAnswerKeepLimit - out.output.size();
  if (line.size() <= room) {
    out.output += line;
    return std::string(line);
  }
  std::string part(text::take_bytes(line, room));
  part += kAnswerCutNotice;
  out.output += part;
  out.cut = true;
  return part;
}

}  // namespace

std::string kept_answer(std::string answer) {
  if (answer.size() <= kAnswerKeepLimit) return answer;
  answer.resize(text::take_bytes(answer, kAnswerKeepLimit).size());
  answer += kAnswerCutNotice;
  return answer;
}

void emit_answer_chunks(const App& app, const std::string& conversation_id, std::string_view text) {
  const std::string event = "claude-chunk-" + conversation_id;
  for (std::string_view piece : text::byte_pieces(text, EventHub::kPieceBytes)) app.emit(event, Json(piece));
}

std::string without_file_mentions(std::string_view prompt) {
  std::string out;
  out.reserve(prompt.size());
  for (std::size_t i = 0; i < prompt.size(); ++i) {
    const bool mention = prompt[i] == '@' && (i == 0 || (!std::isalnum(static_cast<unsigned char>(prompt[i - 1])) &&
                                                        prompt[i - 1] != '\\'));
    if (mention) out += '\\';
    out += prompt[i];
  }
  return out;
}

Task<std::string> run_api_chat(ProviderKeys keys, ModelCandidate candidate, std::string prompt,
                               std::uint32_t max_tokens) {
  const std::string& provider = candidate.provider;
  if (provider == "openai") {
    if (!keys.openai_api_key) throw Error("OpenAI API key not configured");
    co_return co_await chat_openai(std::move(*keys.openai_api_key), std::move(candidate.model),
                                   std::move(prompt), max_tokens);
  }
  if (provider == "google") {
    if (!keys.google_api_key) throw Error("Google API key not configured");
    co_return co_await chat_google(std::move(*keys.google_api_key), std::move(candidate.model),
                                   std::move(prompt), max_tokens);
  }
  if (provider == "anthropic") {
    if (!keys.anthropic_api_key) throw Error("Anthropic API key not configured");
    co_return co_await chat_anthropic(std::move(*keys.anthropic_api_key), std::move(candidate.model),
                                      std::move(prompt), max_tokens);
  }
  throw Error("Unknown API provider: " + provider);
}

Json ChatModelEvent::to_json() const {
  Json out = Json::object();
  out["label"] = label;
  out["id"] = id;
  out["provider"] = provider;
  return out;
}

void emit_chat_model_candidate(const App& app, const std::string& conversation_id,
                               const ModelCandidate& candidate) {
  ChatModelEvent event{candidate.label, candidate.id, candidate.provider};
  app.emit("chat-model-" + conversation_id, event.to_json());
}

RunnerWorkdir::RunnerWorkdir() {
  std::error_code ec;
  // A runtime folder that is gone or refuses us (a stale XDG_RUNTIME_DIR
  // after a log-out) must not stop every command-line answer.
  std::vector<fs::path> bases;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) bases.emplace_back(runtime);
  fs::path temp = fs::temp_directory_path(ec);
  bases.push_back(temp.empty() ? fs::path("/tmp") : temp);
  int failure = 0;
  for (const fs::path& base : bases) {
    std::string name = (base / "quenza-runner-XXXXXX").string();
    if (::mkdtemp(name.data())) {
      m_root = name;
      break;
    }
    failure = errno;
  }
  if (m_root.empty()) throw Error(os_error_text(failure));
  if (::mkdir(work().c_str(), 0700) != 0) {
    Error failed(os_error_text(errno));
    fs::remove_all(m_root, ec);
    throw failed;
  }
  // Denied tools are left out of what the model is told it may call, so a
  // planted instruction has nothing to call; admin rules outrank the user's.
  auto written = write_file_atomic(gemini_policy(), "[[rule]]\ntoolName = \"*\"\ndecision = \"deny\"\npriority = 999\n");
  if (!written) {
    fs::remove_all(m_root, ec);
    throw Error(written.error().what());
  }
}

RunnerWorkdir::~RunnerWorkdir() {
  std::error_code ec;
  fs::remove_all(m_root, ec);
}

std::unique_ptr<RunnerWorkdir> make_runner_workdir(const ModelCandidate& candidate, std::string_view log_target) {
  Expected<std::unique_ptr<RunnerWorkdir>> made = attempt([] { return std::make_unique<RunnerWorkdir>(); });
  if (made) return std::move(*made);
  log::get(log_target)->warn("Model '{}' ({}) could not be started: {}", candidate.model, candidate.label,
                             made.error().what());
  return nullptr;
}

// Each assistant runs as a question answerer only: no file, shell or web
// tool and nothing that would wait for a person to approve it, so that an
// instruction planted in a document cannot make it read ~/.ssh.
ProcessSpec runner_command(const ModelCandidate& candidate, const std::string& prompt,
                           const RunnerWorkdir& workdir) {
  ProcessSpec spec;
  spec.cwd = workdir.work();
  if (candidate.provider == "ollama") {
    spec.program = "ollama";
    spec.args = {"run", candidate.model, prompt};
  } else if (candidate.provider == "gemini") {
    spec.program = "gemini";
    spec.args = {"--prompt", prompt};
    if (!candidate.model.empty()) spec.args.insert(spec.args.end(), {"--model", candidate.model});
    // "default" whatever the user's settings say: in a headless run a tool
    // that asks is refused, and the policy refuses every other one.
    spec.args.insert(spec.args.end(),
                     {"--approval-mode", "default", "--admin-policy", workdir.gemini_policy().string()});
    // A headless gemini refuses to start in a folder the user never trusted
    // (exit code 55). The folder is the run's own and empty, and the policy
    // above keeps every tool off whatever trust would allow.
    spec.extra_env.push_back("GEMINI_CLI_TRUST_WORKSPACE=true");
  } else {
    spec.program = "claude";
    spec.args = {"-p", without_file_mentions(prompt), "--output-format", "text"};
    if (!candidate.model.empty()) spec.args.insert(spec.args.end(), {"--model", candidate.model});
    // No built-in tool, no MCP server of the user's configuration, no skill,
    // and anything that would ask is refused. claude still reads the files
    // that "@" mentions name before the model speaks, through its own tools
    // and whatever --tools says; the deny rules stop that. Settings given on
    // the command line rank above the user's, and a deny rule outranks every
    // allow rule, so no settings file of the user's can undo them.
    spec.args.insert(spec.args.end(), {"--tools", "", "--strict-mcp-config", "--permission-mode", "dontAsk",
                                       "--disable-slash-commands", "--settings", std::string(kClaudeDenySettings)});
  }
  return spec;
}

std::chrono::milliseconds runner_idle_bound() {
  if (const char* ms = seams::env_value("QUENZA_RUNNER_IDLE_MS")) return std::chrono::milliseconds(std::atol(ms));
  return kRunnerSilenceBound;
}

RunnerStart start_runner(const ModelCandidate& candidate, const std::string& prompt, std::string_view log_target) {
  RunnerStart started;
  Expected<void> spawned = attempt([&] {
    started.workdir = std::make_unique<RunnerWorkdir>();
    ProcessSpec spec = runner_command(candidate, prompt, *started.workdir);
    spec.idle_timeout = runner_idle_bound();
    started.child = ChildProcess::spawn_events(std::move(spec));
  });
  if (!spawned) {
    // Without this line a prompt too long for one argument would end the
    // turn in "All AI models failed." with no trace of why.
    started.error = spawned.error().what();
    log::get(log_target)->warn("Model '{}' ({}) could not be started: {}", candidate.model, candidate.label,
                               started.error);
  }
  return started;
}

Task<RunnerOutput> read_runner_output(std::shared_ptr<ChildProcess> child, RunnerReadOptions options) {
  RunnerOutput result;
  for (;;) {
    std::optional<ProcessEvent> event = co_await child->next_event();
    if (!event) co_return result;
    if (event->kind == ProcessEvent::Kind::Terminated) {
      result.status = event->status;
      co_return result;
    }
    std::string line = text::to_valid_utf8(event->bytes);
    if (options.limit_lines && is_limit_line(line)) {
      result.stop = RunnerOutput::Stop::Limit;
      result.limit_line = std::move(line);
      co_return result;
    }
    if (is_model_unavailable_line(line)) {
      result.stop = RunnerOutput::Stop::ModelUnavailable;
      result.reason_line = std::move(line);
      co_return result;
    }
    if (event->kind == ProcessEvent::Kind::Stdout) {
      std::string kept = keep_output(result, line);
      if (options.on_output && !kept.empty()) options.on_output(kept, !result.output_seen);
      result.output_seen = true;
      continue;
    }
    if (!options.stderr_log_target.empty())
      log::get(options.stderr_log_target)->warn("Agent stderr ({}): {}", options.label, line);
    if (!text::is_blank(line)) result.reason_line = std::move(line);
  }
}

std::string runner_failure_reason(const RunnerOutput& out) {
  if (!out.reason_line.empty()) return out.reason_line;
  if (out.status) {
    if (out.status->timed_out)
      return fmt::format("no output for {} s",
                         std::chrono::duration_cast<std::chrono::seconds>(runner_idle_bound()).count());
    if (out.status->signal) return fmt::format("ended by signal {}", *out.status->signal);
    if (out.status->code && *out.status->code != 0) return fmt::format("exit code {}", *out.status->code);
  }
  return "no answer";
}

std::string limit_notice(std::string_view label, std::string_view line) {
  return fmt::format("\n\n\u26a0\ufe0f **Rate Limit on {}**\n\n{}\n\nAuto Mode will try the next model.", label,
                     text::trim(line));
}

namespace {

// The store waits for its end and ignores how it went.
Task<void> store_answer(App& app, const RunnerInput& input, std::string answer) {
  if (input.skip_cache) co_return;
  std::string project = input.project_id;
  std::string question = input.question;
  std::vector<RagCitation> citations = input.citations;
  Task<void> store =
      store_qa_cache(app, std::move(project), std::move(question), std::move(answer), std::move(citations));
  // The answer stands without its cache entry.
  std::shared_ptr<spdlog::logger> logger = log::get(kRunnerLog);
  std::string what = "Storing the answer in the Q&A cache";
  co_await best_effort(std::move(logger), std::move(what), std::move(store));
}

enum class Outcome { Ended, Next };

// Each try that hands over to the next candidate leaves its reason in `reason`.
Task<Outcome> try_api_candidate(App& app, const RunnerInput& input, const ModelCandidate& candidate,
                                std::string& reason) {
  ProviderKeys keys = input.keys;
  ModelCandidate c = candidate;
  std::string prompt = input.prompt;
  Task<std::string> chat = run_api_chat(std::move(keys), std::move(c), std::move(prompt), input.max_tokens);
  Expected<std::string> answered = co_await attempt(std::move(chat));
  auto logger = log::get(kRunnerLog);
  if (!answered) {
    std::string error = answered.error().what();
    logger->warn("API model {} failed: {}", candidate.label, error);
    if (input.model_mode != "auto") {
      emit_text(app, "claude-error-", input.conversation_id, error);
      co_return Outcome::Ended;
    }
    reason = std::move(error);
    co_return Outcome::Next;
  }
  std::string answer = kept_answer(std::move(*answered));
  if (text::is_blank(answer)) {
    logger->warn("API model {} returned empty response", candidate.label);
    reason = "empty answer";
    co_return Outcome::Next;
  }
  emit_chat_model_candidate(app, input.conversation_id, candidate);
  emit_answer_chunks(app, input.conversation_id, answer);
  // The page shows the answer while its cache row is written; done comes
  // once the row is there, as after a runner's answer.
  co_await store_answer(app, input, std::move(answer));
  app.emit("claude-done-" + input.conversation_id, Json(nullptr));
  co_return Outcome::Ended;
}

Task<Outcome> try_cli_candidate(App& app, const RunnerInput& input, const ModelCandidate& candidate,
                                std::string& reason) {
  RunnerStart started = start_runner(candidate, input.prompt, kRunnerLog);
  if (!started.child) {
    reason = "could not be started: " + started.error;
    co_return Outcome::Next;
  }
  std::shared_ptr<ChildProcess> child = started.child;
  RunnerReadOptions options;
  options.stderr_log_target = kRunnerLog;
  options.label = candidate.label;
  const std::string& cid = input.conversation_id;
  options.on_output = [&app, &cid, &candidate](const std::string& line, bool first) {
    if (first) emit_chat_model_candidate(app, cid, candidate);
    emit_answer_chunks(app, cid, line);
  };
  std::shared_ptr<ChildProcess> reading = child;
  RunnerOutput out = co_await read_runner_output(std::move(reading), std::move(options));
  if (out.stop == RunnerOutput::Stop::Limit) {
    emit_text(app, "claude-chunk-", cid, limit_notice(candidate.label, out.limit_line));
    app.emit("claude-done-" + cid, Json(nullptr));
    child->release();
    co_return Outcome::Ended;
  }
  bool failed = out.stop == RunnerOutput::Stop::ModelUnavailable || !out.output_seen;
  if (out.status) failed = failed || !(out.status->code && *out.status->code == 0) || out.status->timed_out;
  if (!failed) {
    co_await store_answer(app, input, std::move(out.output));
    // The run's folder is gone before the page hears it is done.
    started.workdir.reset();
    app.emit("claude-done-" + cid, Json(nullptr));
    child->release();
    co_return Outcome::Ended;
  }
  auto logger = log::get(kRunnerLog);
  if (out.status && out.status->timed_out)
    logger->warn("Model '{}' ({}) gave no output for {} s", candidate.model, candidate.label,
                 std::chrono::duration_cast<std::chrono::seconds>(runner_idle_bound()).count());
  logger->warn("Model '{}' ({}) failed. Trying next candidate...", candidate.model, candidate.label);
  child->release();
  reason = runner_failure_reason(out);
  co_return Outcome::Next;
}

}  // namespace

Task<void> run_candidates(App& app, RunnerInput input) {
  if (input.candidates.empty()) {
    emit_text(app, "claude-error-", input.conversation_id, std::string(kNoModels));
    co_return;
  }
  std::optional<CandidateFailure> last;
  for (const ModelCandidate& candidate : input.candidates) {
    Outcome outcome = Outcome::Next;
    std::string reason;
    if (candidate.is_cli)
      outcome = co_await try_cli_candidate(app, input, candidate, reason);
    else
      outcome = co_await try_api_candidate(app, input, candidate, reason);
    if (outcome == Outcome::Ended) co_return;
    last.emplace();
    last->label = candidate.label;
    last->reason = std::move(reason);
  }
  emit_text(app, "claude-error-", input.conversation_id, all_failed_text(kAllFailed, last, input.keys));
}

void start_candidate_runner(App& app, RunnerInput input) {
  spawn_detached(run_candidates(app, std::move(input)), "candidate runner");
}

Task<void> replay_cached_answer(App& app, std::string conversation_id, Json hit, std::string answer,
                                Json citations) {
  ChatModelEvent model{"Cached answer", "qa-cache", "cache"};
  app.emit("chat-model-" + conversation_id, model.to_json());
  app.emit("qa-cache-hit-" + conversation_id, hit);
  // Before the answer, as in a fresh turn, so the page keeps them with it.
  if (!citations.empty()) app.emit("rag-citations-" + conversation_id, citations);
  emit_answer_chunks(app, conversation_id, answer);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::milliseconds(40));
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  app.emit("claude-done-" + conversation_id, Json(nullptr));
}

}  // namespace quenza

namespace quenza {

void start_cache_replay(App& app, std::string conversation_id, const QaCacheHit& hit) {
  // An answer stored before answers were cut is cut now, in the hit's
  // payload too.
  QaCacheHit shown = hit;
  shown.answer = kept_answer(std::move(shown.answer));
  Json payload = qa_cache_hit_json(shown);
  spawn_detached(replay_cached_answer(app, std::move(conversation_id), std::move(payload), std::move(shown.answer),
                                     citations_json(hit.citations)),
                 "cache replay");
}

}  // namespace quenza
