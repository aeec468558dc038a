// The seven generated knowledge documents: one model job each, run in
// parallel within a fixed number of model slots, cleaned and written into
// the memory folder by the collecting task.
#include <algorithm>
#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <fmt/format.h>

#include "analysis/analysis.hpp"
#include "analysis/pipeline.hpp"
#include "shell/app.hpp"
#include "util/error.hpp"
#include "util/expected.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/file.hpp"
#include "util/path.hpp"

namespace quenza::analysis {

namespace fs = std::filesystem;

// The position in this table is the job's index: run_job looks its document up by it and the
// collector finds the document again through JobOutcome::index. The guidelines go word for word
// into both prompts, and the title is the heading that the model is told to start with.
const std::array<KnowledgeDoc, 7> kKnowledgeDocs = {{
    {"project-overview.md", "Project Overview",
     "Cover project purpose, tech stack (in clean table format), main features, target users, and getting "
     "started instructions based on the codebase."},
    {"architecture.md", "Architecture",
     "Explain system design, layer separation, design patterns, component relationships, and external/internal "
     "dependencies."},
    {"api-summary.md", "API Summary",
     "Detail all REST/GraphQL endpoints, service methods, and RPC calls detected with signatures and "
     "request/response notes."},
    {"business-rules.md", "Business Rules",
     "Document domain logic, validation rules, business constraints, and workflows observed in code and test "
     "fixtures."},
    {"entities.md", "Entities & Data Models",
     "Detail data models, database schemas/documents, types, interfaces, and their entity relationships."},
    {"glossary.md", "Glossary",
     "Provide domain terms, abbreviations, project-specific acronyms, and technical jargon used in the codebase "
     "with definitions."},
    {"decisions.md", "Key Technical Decisions",
     "Capture technology choices, architectural decisions, and patterns adopted along with inferred or "
     "documented rationale."},
}};

namespace {

constexpr const char* kDocsLog = "quenza_lib::commands::analysis";
// Sets the number of jobs, the room in the outcome channel, the outcomes awaited and the total
// shown in progress events. It must equal the size of kKnowledgeDocs, since a larger value would
// index past the table and a smaller one would leave documents out.
constexpr std::uint32_t kTotal = 7;
// Linux refuses a single command-line argument of 128 KiB or more, and the
// prompt is one argument of a command-line runner.
constexpr std::size_t kMaxPromptBytes = 128 * 1024 - 1;

// Only joins the pieces, with no limit of its own; build_doc_prompt measures the result and calls
// it again with fewer key files when it is too long. The code map section is left out whole when
// the excerpt is empty.
std::string compose_prompt(const KnowledgeDoc& doc, std::string_view tree, std::string_view key_files,
                           std::string_view excerpt) {
  std::string out = "You are an expert software architect analyzing a repository.\nRepository File Structure:\n```\n";
  out += tree;
  out += "\n```\n\nKey Configuration & Documentation Files:\n";
  out += key_files;
  out += "\n";
  if (!excerpt.empty()) {
    out += "\n\nDeterministic Code Map (symbols / APIs \u2014 prefer these over guessing):\n";
    out += excerpt;
    out += "\n";
  }
  out += fmt::format("\nYour task: Generate ONLY the `{}` documentation file titled `{}`.\nGuidelines for `{}`:\n",
                     doc.file_name, doc.title, doc.file_name);
  out += doc.guidelines;
  out += fmt::format(
      "\n\nGround claims in the code map and key files when possible. Prefer real paths and symbol names.\n"
      "Return ONLY the complete markdown content for `{}` starting with `# {}`. Do NOT return JSON. Do NOT wrap "
      "in ```markdown code fences.",
      doc.file_name, doc.title);
  return out;
}

// The prompt for the second try after a stalled answer: the file tree and the guidelines only,
// without key files or code map, so that the model has less to read and write.
std::string concise_prompt(const KnowledgeDoc& doc, std::string_view tree) {
  return fmt::format(
      "Repository structure:\n```\n{}\n```\n\nGenerate concise markdown documentation for `{}` ({}) starting "
      "with `# {}`. No code fences.",
      tree, doc.file_name, doc.guidelines, doc.title);
}

// A counting semaphore: a channel with room for `permits` messages; sending
// takes a permit (waiting while none is left), receiving gives one back.
using PermitChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// What one job hands to the collector. The index is needed because outcomes arrive in the order
// the jobs finish, not in table order. When cancelled is set the other results are not looked at;
// otherwise a missing answer means that error holds the reason.
struct JobOutcome {
  std::size_t index = 0;
  std::optional<std::string> answer;
  std::string error;
  bool cancelled = false;
};

using OutcomeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, JobOutcome)>;

// Shared by the jobs and the collector through a shared_ptr, so the channels live until the last
// of them lets go. The outcome channel has room for all seven results, so a finished job need not
// wait for a collector that is busy writing or retrying. The done counter counts finished model
// calls, failed ones included, but not jobs cancelled before their call.
struct Generation {
  Generation(std::uint32_t slots)
      : permits(Runtime::get().io().get_executor(), slots), outcomes(Runtime::get().io().get_executor(), kTotal) {}
  PermitChannel permits;
  OutcomeChannel outcomes;
  std::atomic<std::uint32_t> done{0};
};

// True with a permit held; false when the analysis was cancelled first.
Task<bool> take_permit(Generation& generation, std::shared_ptr<StopFlag> flag) {
  using namespace asio::experimental::awaitable_operators;
  // as_tuple delivers an error as a value instead of an exception, so that a failed send reads as
  // "no permit" below.
  auto send = generation.permits.async_send(boost::system::error_code{}, asio::as_tuple(asio::use_awaitable));
  if (!flag) {
    auto [ec] = co_await std::move(send);
    co_return !ec;
  }
  auto wake = flag->wait();
  // The operator waits for whichever ends first and cancels the other, so a cancelled analysis
  // does not leave its jobs queued for a slot. Index 0 means that the send ended first; its error
  // code must still be clear for the permit to count.
  auto either = std::move(send) || std::move(wake);
  auto result = co_await std::move(either);
  co_return result.index() == 0 && !std::get<0>(std::get<0>(result));
}

// One read-only copy of the scan for all jobs. Sharing it avoids seven copies of long texts and
// keeps them alive for as long as a detached job needs them.
struct ScanInput {
  std::string project_id;
  std::string tree;
  std::string key_files;
  std::string excerpt;
};

// Both branches end by sending one outcome, and the collector waits for exactly kTotal of them: a
// new early return that skips the send would leave it waiting. The shared pointers are taken by
// value because the job is detached from its starter.
Task<void> run_job(App& app, std::shared_ptr<Generation> generation, std::size_t index,
                   std::shared_ptr<const ScanInput> input) {
  const KnowledgeDoc& doc = kKnowledgeDocs[index];
  JobOutcome outcome;
  outcome.index = index;
  auto flag = cancel_flag(app, input->project_id);
  bool permit = co_await take_permit(*generation, flag);
  // The flag is looked at again after the wait, because the cancel may come just as a permit is
  // granted; no model call is started then.
  if (!permit || is_cancelled(app, input->project_id)) {
    outcome.cancelled = true;
  } else {
    std::string prompt = build_doc_prompt(doc, input->tree, input->key_files, input->excerpt);
    std::string id = input->project_id;
    auto calling = call_claude_for_analysis(app, std::move(id), std::move(prompt), static_cast<std::uint32_t>(index));
    // attempt turns an exception into a value, so one failed model call still gives its permit
    // back and reports its outcome.
    Expected<std::string> answer = co_await attempt(std::move(calling));
    if (answer)
      outcome.answer = std::move(*answer);
    else
      outcome.error = answer.error().what();
    // fetch_add returns the count before the addition, so the first finished call reports 1/7 and
    // the last 7/7, whichever documents they belong to.
    std::uint32_t n = generation->done.fetch_add(1) + 1;
    if (outcome.answer) {
      emit_progress(app, input->project_id, "analyzing", n, kTotal,
                    fmt::format("Finished {} ({}/{})", doc.file_name, n, kTotal));
    } else if (is_cancelled(app, input->project_id)) {
      // Only the flag says the user stopped: a model error that merely
      // mentions "cancelled" skips its document like any other.
      outcome.cancelled = true;
    } else {
      log::get(kDocsLog)->error("Failed to generate {}: {}", doc.file_name, outcome.error);
      emit_progress(app, input->project_id, "analyzing", n, kTotal,
                    fmt::format("Skipped {} ({}/{})", doc.file_name, n, kTotal));
    }
    // Taking one message out of the channel frees its place for the next waiting job. This comes
    // before the outcome is sent, and after failed calls as well as good ones, since a permit kept
    // back would cost a model slot for the rest of the run.
    generation->permits.try_receive([](boost::system::error_code) {});
  }
  co_await generation->outcomes.async_send(boost::system::error_code{}, std::move(outcome),
                                           asio::as_tuple(asio::use_awaitable));
}

// False when the file could not be written; the collector then leaves the document out of its
// count and goes on with the others.
bool write_doc(const fs::path& memory_dir, const KnowledgeDoc& doc, const std::string& text) {
  fs::path target = memory_dir / std::string(doc.file_name);
  if (!write_file_atomic(target, text)) return false;
  log::get(kDocsLog)->info("Wrote memory file: {}", text::to_valid_utf8(target.string()));
  return true;
}

}  // namespace

std::string build_doc_prompt(const KnowledgeDoc& doc, std::string_view tree, std::string_view key_files,
                             std::string_view excerpt) {
  std::string prompt = compose_prompt(doc, tree, key_files, excerpt);
  // The key-files text has no bound of its own (one block per package.json of
  // a monorepo): drop whole blocks from its end until the prompt fits.
  while (prompt.size() > kMaxPromptBytes && !key_files.empty()) {
    // Each pass cuts at the last block heading. "### a\n\n### b" becomes "### a\n\n", and with no
    // heading left to cut at the text becomes empty, which ends the loop. Keeping the two line
    // breaks still shortens the text each time, because the search needs "### " after them. Only
    // this view shrinks; the text shared by the jobs is untouched.
    auto cut = key_files.rfind("\n\n### ");
    key_files = cut == std::string_view::npos ? std::string_view{} : key_files.substr(0, cut + 2);
    prompt = compose_prompt(doc, tree, key_files, excerpt);
  }
  return prompt;
}

// Models often wrap the document in a code fence although the prompt forbids it. An answer of
// "```markdown\n# A\n```" comes back as "# A". The result may be empty, and the caller must check
// for that.
std::string clean_doc_answer(std::string_view answer) {
  std::string_view text = text::trim(answer);
  // The longest fence must be tried first: a plain "```" also matches the start of "```markdown"
  // and would leave the word "markdown" in the document.
  for (std::string_view fence : {"```markdown", "```md", "```"})
    while (text.starts_with(fence)) text.remove_prefix(fence.size());
  while (text.ends_with("```")) text.remove_suffix(3);
  return std::string(text::trim(text));
}

Task<std::uint32_t> analysis_model_slot_count(App& app) {
  // Unknown model set: one generation slot, the safe default.
  auto resolving = resolve_analysis_candidates(app);
  std::optional<AnalysisCandidates> resolved =
      co_await best_effort(log::get(kDocsLog), "Counting the analysis models", std::move(resolving));
  // The result stays between 1 and kTotal: 3 candidates give 3 slots, 12 give 7. Zero must not get
  // through, because a permit channel without room would keep every job waiting.
  if (!resolved || resolved->candidates.empty()) co_return 1;
  co_return static_cast<std::uint32_t>(std::min<std::size_t>(resolved->candidates.size(), kTotal));
}

// Returns how many documents were written; one that fails, is empty or stalls twice only lowers
// the number. A cancel throws instead, but only after the outcomes are drained, and documents
// written before it stay in the folder.
Task<std::size_t> generate_knowledge_docs(App& app, std::string project_id, fs::path memory_dir,
                                          std::string tree, std::string key_files, std::string excerpt) {
  auto logger = log::get(kDocsLog);
  std::uint32_t slots = co_await analysis_model_slot_count(app);
  emit_progress(app, project_id, "analyzing", 0, kTotal,
                fmt::format("Generating {} docs in parallel across {} Auto Mode model slot(s)...", kTotal, slots));
  auto generation = std::make_shared<Generation>(slots);
  auto input = std::make_shared<const ScanInput>(
      ScanInput{project_id, std::move(tree), std::move(key_files), std::move(excerpt)});
  // The jobs are detached, so nobody awaits them directly: their results come back only through
  // the outcome channel.
  for (std::size_t i = 0; i < kTotal; ++i)
    asio::co_spawn(Runtime::get().io(), run_job(app, generation, i, input), asio::detached);

  std::size_t written = 0;
  bool cancelled = false;
  for (std::size_t received = 0; received < kTotal; ++received) {
    auto [ec, outcome] = co_await generation->outcomes.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    // After a cancel the remaining jobs end at once (a waiting job wakes, a
    // runner stops listening); their outcomes are only drained, so that no
    // job outlives the generation.
    if (cancelled) continue;
    if (is_cancelled(app, project_id) || outcome.cancelled) {
      cancelled = true;
      continue;
    }
    const KnowledgeDoc& doc = kKnowledgeDocs[outcome.index];
    if (!outcome.answer) {
      logger->error("Doc task failed for {}: {}", doc.file_name, outcome.error);
      continue;
    }
    std::string text = clean_doc_answer(*outcome.answer);
    if (text.empty()) continue;
    // A stalled stream comes back as ordinary answer text, not as an error, so it has to be
    // recognised by its words or it would be saved as the document. The retry runs here in the
    // collecting task while other jobs go on and their outcomes wait in the channel.
    if (text.find("API Error: Response stalled mid-stream") != std::string::npos) {
      logger->warn("File {} stalled, attempting 1 retry with concise prompt...", doc.file_name);
      std::string prompt = concise_prompt(doc, input->tree);
      std::string id = project_id;
      // A failed retry leaves the document out, as a failed first try does.
      auto retrying = call_claude_for_analysis(app, std::move(id), std::move(prompt), 0);
      std::optional<std::string> retry =
          co_await best_effort(logger, "Retrying a stalled document", std::move(retrying));
      if (!retry) continue;
      std::string again = clean_doc_answer(*retry);
      // There is no third try: a second stall or an empty answer leaves the document out.
      if (again.empty() || again.find("API Error: Response stalled") != std::string::npos) continue;
      if (write_doc(memory_dir, doc, again)) ++written;
      continue;
    }
    if (write_doc(memory_dir, doc, text)) ++written;
  }
  // The flag is read once more because a cancel may arrive after the last outcome was checked. The
  // text must be exactly kCancelledText, since the knowledge feed compares it to tell the user's
  // stop from a failure.
  if (cancelled || is_cancelled(app, project_id)) throw Error(kCancelledText);
  co_return written;
}

}  // namespace quenza::analysis
