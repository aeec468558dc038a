// One analysis prompt answered by the first usable model candidate: the
// command-line runners with their output mirrored to the page, or the web
// APIs.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <fmt/format.h>

#include "analysis/analysis.hpp"
#include "analysis/pipeline.hpp"
#include "chat/runner.hpp"
#include "db/pool.hpp"
#include "providers/models.hpp"
#include "shell/app.hpp"
#include "shell/process.hpp"
#include "util/error.hpp"
#include "util/expected.hpp"
#include "util/log.hpp"
#include "util/test_seams.hpp"
#include "util/text.hpp"
#include "workspace/context_budget.hpp"
#include "workspace/settings.hpp"

namespace quenza::analysis {

namespace {

constexpr const char* kRunnerLog = "quenza_lib::commands::analysis";
constexpr const char* kNoModels =
    "No AI models available. Add provider API keys in Settings or install Claude/Gemini/Ollama CLI.";
constexpr const char* kAllFailed =
    "All Auto Mode models failed. Ensure Claude/Gemini CLIs are installed and authenticated.";
constexpr const char* kModelIssue = "There's an issue with the selected model";


bool has_limit_phrase(std::string_view line) {
  for (std::string_view phrase :
       {"You've hit your session limit", "session limit", "rate limit", "Rate limit", "credit limit"})
    if (text::contains(line, phrase)) return true;
  return false;
}

bool has_model_issue(std::string_view line) {
  return text::contains(line, kModelIssue) || text::contains(line, "may not exist or you may not have access");
}

Error rate_limit_error(const ModelCandidate& candidate, std::string_view line) {
  return Error(fmt::format(
      "\u26a0\ufe0f Rate limit reached on {}: {}\n\nAuto Mode will rotate to another model on the next run, or "
      "pick Gemini / Haiku in Agent Mode.",
      candidate.label, text::trim(line)));
}

std::string without_line_end(std::string_view line) {
  if (line.ends_with("\r\n")) line.remove_suffix(2);
  else if (line.ends_with('\n')) line.remove_suffix(1);
  return std::string(line);
}

// Says on the page's log and progress that the candidate's answer is too
// long to be a document.
void refuse_long_answer(App& app, const std::string& project_id, const ModelCandidate& candidate) {
  std::string text = fmt::format("{} wrote more than the {} KiB a document may have: its answer is refused",
                                 candidate.label, kMaxDocumentBytes / 1024);
  log::get(kRunnerLog)->warn("{}", text);
  emit_log(app, project_id, "[error] " + text);
  emit_progress(app, project_id, "analyzing", 2, 5, text);
}

// The events of one runner child, read by a task of their own so that the
// attempt can stop listening (a cancel) while the child is still read to its
// end and reaped, never left blocked on a full pipe. nullopt marks the end.
using EventChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<ProcessEvent>)>;

Task<void> pump_events(std::shared_ptr<ChildProcess> child, std::shared_ptr<EventChannel> channel) {
  for (;;) {
    std::optional<ProcessEvent> event = co_await child->next_event();
    bool last = !event || event->kind == ProcessEvent::Kind::Terminated;
    if (channel->is_open()) {
      // A listener that went away closed the channel: the send then fails at
      // once and the rest is only drained.
      co_await channel->async_send(boost::system::error_code{}, std::move(event),
                                   asio::as_tuple(asio::use_awaitable));
    }
    if (last) co_return;
  }
}

enum class Attempt { Answered, Failed };

struct CliResult {
  Attempt attempt = Attempt::Failed;
  std::string answer;
};

// The next event, or nothing once the project's analysis was cancelled.
Task<std::optional<std::optional<ProcessEvent>>> next_or_cancel(EventChannel& channel,
                                                              std::shared_ptr<StopFlag> flag) {
  using namespace asio::experimental::awaitable_operators;
  auto receive = channel.async_receive(asio::as_tuple(asio::use_awaitable));
  if (!flag) {
    auto [ec, event] = co_await std::move(receive);
    if (ec) co_return std::optional<ProcessEvent>{};
    co_return std::move(event);
  }
  auto wake = flag->wait();
  auto either = std::move(receive) || std::move(wake);
  auto result = co_await std::move(either);
  if (result.index() == 1) co_return std::nullopt;
  auto& [ec, event] = std::get<0>(result);
  if (ec) co_return std::optional<ProcessEvent>{};
  co_return std::move(event);
}

// One API model's answer to the prompt, within the output budget.
Task<std::string> ask_api_model(App& app, ProviderKeys keys, ModelCandidate candidate, std::string prompt) {
  ContextBudgets budgets = co_await load_context_budgets(app);
  co_return co_await run_api_chat(std::move(keys), std::move(candidate), std::move(prompt),
                                  budgets.max_output_tokens);
}

// A document is written whole before claude prints it, so a runner may be
// silent for minutes while it works; one silent for longer, or one still
// running after the total bound, is ended and counts as failed.
std::chrono::milliseconds silence_bound() {
  if (const char* ms = seams::env_value("QUENZA_ANALYSIS_IDLE_MS")) return std::chrono::milliseconds(std::atol(ms));
  return std::chrono::minutes(10);
}

std::chrono::milliseconds total_bound() {
  if (const char* ms = seams::env_value("QUENZA_ANALYSIS_LIMIT_MS")) return std::chrono::milliseconds(std::atol(ms));
  return std::chrono::minutes(30);
}

Task<CliResult> run_cli_candidate(App& app, const std::string& project_id, const ModelCandidate& candidate,
                                  const std::string& prompt) {
  auto logger = log::get(kRunnerLog);
  std::unique_ptr<RunnerWorkdir> workdir = make_runner_workdir(candidate, kRunnerLog);
  if (!workdir) co_return CliResult{};
  auto spawn = [&] {
    ProcessSpec spec = runner_command(candidate, prompt, *workdir);
    spec.idle_timeout = silence_bound();
    spec.timeout = total_bound();
    return ChildProcess::spawn_events(std::move(spec));
  };
  // A runner that cannot be started is passed over like one that fails.
  std::string what = fmt::format("Model '{}' ({}) could not be started", candidate.model, candidate.label);
  std::optional<std::shared_ptr<ChildProcess>> spawned = best_effort(logger, what, spawn, spdlog::level::warn);
  if (!spawned) co_return CliResult{};
  std::shared_ptr<ChildProcess> child = std::move(*spawned);
  auto channel = std::make_shared<EventChannel>(Runtime::get().io().get_executor(), 64);
  asio::co_spawn(Runtime::get().io(), pump_events(child, channel), asio::detached);
  // However the attempt ends (an answer, a limit, a cancel), nothing of the
  // runner's group outlives it: a cancelled analysis leaves no model
  // running.
  struct EndOnExit {
    std::shared_ptr<EventChannel> channel;
    std::shared_ptr<ChildProcess> child;
    ~EndOnExit() {
      channel->close();
      child->release();
    }
  } end_on_exit{channel, std::move(child)};

  std::shared_ptr<StopFlag> flag = cancel_flag(app, project_id);
  std::string output;
  bool failed = false;
  // A runner reports a limit in its first words; once an answer has begun,
  // a document that talks about rate limits is only content.
  bool limit_test_stdout = true;
  for (;;) {
    if (is_cancelled(app, project_id)) throw Error(kCancelledText);
    std::optional<std::optional<ProcessEvent>> got = co_await next_or_cancel(*channel, flag);
    if (!got || is_cancelled(app, project_id)) throw Error(kCancelledText);
    std::optional<ProcessEvent>& event = *got;
    if (!event) break;
    if (event->kind == ProcessEvent::Kind::Terminated) {
      if (!event->status.code || *event->status.code != 0) failed = true;
      if (event->status.timed_out)
        logger->warn("Model '{}' ({}) ended: no output for {} s or no answer within {} s", candidate.model,
                     candidate.label, std::chrono::duration_cast<std::chrono::seconds>(silence_bound()).count(),
                     std::chrono::duration_cast<std::chrono::seconds>(total_bound()).count());
      break;
    }
    std::string line = text::to_valid_utf8(event->bytes);
    if (event->kind == ProcessEvent::Kind::Stdout) {
      if (limit_test_stdout && has_limit_phrase(line)) {
        emit_log(app, project_id, "[error] " + line);
        throw rate_limit_error(candidate, line);
      }
      if (has_model_issue(line)) failed = true;
      if (output.size() + line.size() > kMaxDocumentBytes) {
        // The rest of the output is read and dropped as after a cancel.
        refuse_long_answer(app, project_id, candidate);
        co_return CliResult{};
      }
      output += line;
      if (!failed) {
        emit_log(app, project_id, line);
        std::string bare = without_line_end(line);
        std::string_view trimmed = text::trim(bare);
        if (!trimmed.empty()) {
          limit_test_stdout = false;
          emit_progress(app, project_id, "analyzing", 2, 5,
                        fmt::format("{} writing: {}...", candidate.label, text::take_chars(trimmed, 85)));
        }
      }
    } else {
      if (has_limit_phrase(line)) throw rate_limit_error(candidate, line);
      if (has_model_issue(line)) failed = true;
      logger->warn("Agent stderr ({}): {}", candidate.label, line);
    }
  }
  if (failed || text::is_blank(output) || text::contains(output, kModelIssue)) co_return CliResult{};
  co_return CliResult{Attempt::Answered, std::string(text::trim(output))};
}

}  // namespace

Task<AnalysisCandidates> resolve_analysis_candidates(App& app) {
  DbPool pool = co_await get_pool(app);
  (void)pool;
  AnalysisCandidates out;
  std::string mode_key = setting_key::agent_mode;
  out.mode = (co_await read_setting_or_none(app, std::move(mode_key))).value_or("auto");
  std::string custom_key = setting_key::custom_models;
  std::optional<std::string> custom_text = co_await read_setting_or_none(app, std::move(custom_key));
  std::vector<CustomModelConfig> custom;
  if (custom_text) {
    // Unreadable custom models: the built-in ones still run.
    auto parse = [&] { return parse_custom_models(*custom_text).value_or(std::vector<CustomModelConfig>{}); };
    custom = best_effort("Reading the custom models", parse).value_or(std::vector<CustomModelConfig>{});
  }
  ProviderContext context = co_await load_provider_context(app);
  out.candidates = resolve_model_candidates(out.mode, custom, context);
  out.keys = std::move(context.keys);
  co_return out;
}

Task<std::string> call_claude_for_analysis(App& app, std::string project_id, std::string prompt,
                                           std::uint32_t slot) {
  auto logger = log::get(kRunnerLog);
  AnalysisCandidates resolved = co_await resolve_analysis_candidates(app);
  const std::string& mode = resolved.mode;
  std::vector<ModelCandidate>& candidates = resolved.candidates;
  if (candidates.empty()) throw Error(kNoModels);
  std::rotate(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(slot % candidates.size()),
              candidates.end());
  emit_log(app, project_id, fmt::format("Auto/Agent route \u2192 {} (slot {})", candidates.front().label, slot));

  for (const ModelCandidate& candidate : candidates) {
    if (is_cancelled(app, project_id)) throw Error(kCancelledText);
    if (candidate.is_cli) {
      CliResult result = co_await run_cli_candidate(app, project_id, candidate, prompt);
      if (result.attempt == Attempt::Answered) co_return std::move(result.answer);
      logger->warn("Model '{}' ({}) failed during analysis. Auto-falling back to next candidate...",
                   candidate.model, candidate.label);
      continue;
    }
    auto asking = ask_api_model(app, resolved.keys, candidate, prompt);
    Expected<std::string> answer = co_await attempt(std::move(asking));
    if (!answer) {
      logger->warn("API model {} failed during analysis: {}", candidate.label, answer.error().what());
      if (mode == "auto") continue;
      throw Error(answer.error().what());
    }
    if (answer->size() > kMaxDocumentBytes) {
      refuse_long_answer(app, project_id, candidate);
      continue;
    }
    emit_log(app, project_id, *answer);
    emit_progress(app, project_id, "analyzing", 2, 5, fmt::format("{} finished via API", candidate.label));
    if (!text::is_blank(*answer)) co_return std::move(*answer);
    logger->warn("API model {} returned empty during analysis", candidate.label);
  }
  throw Error(kAllFailed);
}

}  // namespace quenza::analysis
