#pragma once
// The second half of a streamed chat turn: the model candidates tried one
// after another until one answers, everything reported as events of the
// conversation; and the replay of a cached answer through the same events.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/models.hpp"
#include "retrieval/ranking.hpp"
#include "shell/process.hpp"
#include "util/json.hpp"
#include "util/runtime.hpp"

namespace quenza {

class App;
struct QaCacheHit;

// One API completion, dispatched on the candidate's provider text (exact,
// case-sensitive): "openai", "google", "anthropic". Throws Error with the
// missing-key text, "Unknown API provider: <provider>" or the client's text.
Task<std::string> run_api_chat(ProviderKeys keys, ModelCandidate candidate, std::string prompt,
                               std::uint32_t max_tokens);

// The payload of chat-model-<conversationId>.
struct ChatModelEvent {
  std::string label;
  std::string id;
  std::string provider;
  Json to_json() const;
};

// Sends chat-model-<conversationId> for the candidate; never fails.
void emit_chat_model_candidate(const App& app, const std::string& conversation_id,
                               const ModelCandidate& candidate);

// The private, empty working directory of one command-line run, so that the
// assistant starts nowhere near the user's files: a folder
// "quenza-runner-XXXXXX" (mode 0700) under the runtime folder
// ($XDG_RUNTIME_DIR; the temporary folder when that is unset or cannot take
// it, a stale folder after a log-out say), removed with everything in
// it when the object goes. The child runs in its "work" folder, which stays
// empty; the files the tools' options name lie beside it.
class RunnerWorkdir {
 public:
  // Throws Error with the operating system's text when it cannot be made.
  RunnerWorkdir();
  ~RunnerWorkdir();
  RunnerWorkdir(const RunnerWorkdir&) = delete;
  RunnerWorkdir& operator=(const RunnerWorkdir&) = delete;

  const std::filesystem::path& root() const { return m_root; }
  std::filesystem::path work() const { return m_root / "work"; }
  // A gemini policy that denies every tool.
  std::filesystem::path gemini_policy() const { return m_root / "no-tools.toml"; }

 private:
  std::filesystem::path m_root;
};

// A new working directory for one run, or nullptr (logged at warn level on
// `log_target`) when none could be made.
std::unique_ptr<RunnerWorkdir> make_runner_workdir(const ModelCandidate& candidate, std::string_view log_target);

// The prompt as claude gets it: claude replaces an "@" mention (an "@" at
// the start or after white space, then a path: "@~/.ssh/id", "@/etc/x",
// "@../x", "@\"~/x\"") with the contents of the file it names before the
// model sees anything, and a document in the prompt is outside text. A
// backslash goes before every "@" that does not follow a letter or a digit,
// so that none is a mention; an e-mail address keeps its "@" as it is.
std::string without_file_mentions(std::string_view prompt);

// The command line of a command-line candidate, run in `workdir`'s work
// folder as a question answerer only: `ollama run <model> <prompt>`;
// `gemini --prompt <prompt> [--model <model>] --approval-mode default
// --admin-policy <no-tools policy>` with GEMINI_CLI_TRUST_WORKSPACE=true
// in its environment; otherwise `claude -p <prompt> --output-format text
// [--model <model>] --tools "" --strict-mcp-config --permission-mode
// dontAsk --disable-slash-commands --settings <deny rules>` with the prompt
// `without_file_mentions`. The prompt is always one argument.
ProcessSpec runner_command(const ModelCandidate& candidate, const std::string& prompt,
                           const RunnerWorkdir& workdir);

// The page gives up on an answer after 180 s (ANSWER_TIMEOUT_MS in
// ui/chat/sendChatTurn.ts). A command-line candidate silent for 90 s is ended
// and counts as failed, so that after one hung candidate the next one still
// has the other half of the page's wait to answer in.
inline constexpr std::chrono::seconds kPageAnswerWait{180};
inline constexpr std::chrono::seconds kRunnerSilenceBound{90};
static_assert(2 * kRunnerSilenceBound <= kPageAnswerWait);

// How long a command-line candidate may stay silent before it counts as
// failed (kRunnerSilenceBound; test builds read QUENZA_RUNNER_IDLE_MS).
std::chrono::milliseconds runner_idle_bound();

// A command-line candidate started in event mode with the idle bound, in a
// new working directory of its own (declared first, so it outlives the
// child).
struct RunnerStart {
  std::unique_ptr<RunnerWorkdir> workdir;
  std::shared_ptr<ChildProcess> child;  // nullptr when either step failed
  std::string error;                    // then the reason
};

// Makes the working directory and starts the candidate's program in it. A
// failure is logged at warn level on `log_target` ("Model '{model}'
// ({label}) could not be started: {error}") and comes back as a start
// without child.
RunnerStart start_runner(const ModelCandidate& candidate, const std::string& prompt, std::string_view log_target);

// The most of one answer the chat keeps: what reaches the page and the
// cache. The rest of a longer answer is dropped and kAnswerCutNotice shown
// in its place.
constexpr std::size_t kAnswerKeepLimit = 2u * 1024 * 1024;
constexpr std::string_view kAnswerCutNotice =
    "\n\n*The answer was cut here: it passed the 2 MiB one answer may keep.*";

// `answer` within kAnswerKeepLimit: as it is, or its start (on a character
// boundary) followed by kAnswerCutNotice.
std::string kept_answer(std::string answer);

// Sends `text` as claude-chunk-<conversationId> events of at most
// EventHub::kPieceBytes each, in order; none for an empty text.
void emit_answer_chunks(const App& app, const std::string& conversation_id, std::string_view text);

// What one command-line candidate's output came to.
struct RunnerOutput {
  enum class Stop { None, ModelUnavailable, Limit };
  Stop stop = Stop::None;
  std::string limit_line;  // the line that reported a limit
  // stdout lines as read, terminators included, up to kAnswerKeepLimit;
  // then kAnswerCutNotice, and `cut` is set.
  std::string output;
  bool cut = false;
  bool output_seen = false;
  // The Terminated event, or nothing when the events ended without one.
  std::optional<ExitStatus> status;
  // The tool's own last word on a failure: the line that reported the model
  // unavailable, else the last non-blank stderr line (as read).
  std::string reason_line;
};

struct RunnerReadOptions {
  // The streamed turn tests for session, rate and credit limit lines.
  bool limit_lines = true;
  // Stderr lines other than the tested phrases: logged at warn level on the
  // target, or dropped when empty.
  std::string stderr_log_target;
  std::string label;  // for the stderr log line
  // Each stdout line as forwarded (after the tests), the first one with
  // `first` set: what `output` keeps of it (the line that passes the bound
  // cut and followed by the notice; nothing after it); may be empty.
  std::function<void(const std::string& line, bool first)> on_output;
};

// Reads the child's events (invalid UTF-8 turned into U+FFFD before any
// test) until a stop, the Terminated event or the end.
Task<RunnerOutput> read_runner_output(std::shared_ptr<ChildProcess> child, RunnerReadOptions options);

// Why a failed command-line run failed, raw: its reason line, else how it
// ended ("no output for {n} s", "ended by signal {n}", "exit code {n}"),
// else "no answer".
std::string runner_failure_reason(const RunnerOutput& out);

// The limit notice sent when a runner reports a limit.
std::string limit_notice(std::string_view label, std::string_view line);

// Everything the candidate runner owns for its run.
struct RunnerInput {
  std::vector<ModelCandidate> candidates;
  std::string conversation_id;
  std::string prompt;       // the assembled prompt
  std::string project_id;   // cache key
  std::string question;     // as the page sent it: the cache key
  std::string model_mode;   // "auto", a catalog or a custom model id
  ProviderKeys keys;
  std::uint32_t max_tokens = 0;
  bool skip_cache = false;
  // The turn's rag-citations as the page received them: stored with the
  // answer in the cache.
  std::vector<RagCitation> citations;
};

// The run itself: ends with exactly one claude-done or claude-error event.
// When every candidate failed, the error is "All AI models failed. Check your
// API keys in Settings or CLI login." followed by the last one's reason
// (`all_failed_text`): the provider's message, or the runner's last error
// line or how it ended.
Task<void> run_candidates(App& app, RunnerInput input);

// Starts `run_candidates` as a background task that nobody awaits.
void start_candidate_runner(App& app, RunnerInput input);

// Plays a cached answer back: chat-model {"Cached answer","qa-cache","cache"},
// qa-cache-hit, the stored sources as rag-citations (when there are any),
// the answer as chunks (`emit_answer_chunks`, `kept_answer` of it), and done
// 40 ms later. Stores nothing. `hit` is the qa-cache-hit
// payload, `answer` its answer text, `citations` the rag-citations payload.
Task<void> replay_cached_answer(App& app, std::string conversation_id, Json hit, std::string answer,
                                Json citations);
// Starts the replay of a lookup's hit as a background task.
void start_cache_replay(App& app, std::string conversation_id, const QaCacheHit& hit);

}  // namespace quenza
