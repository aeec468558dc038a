/*
 * Draws words, separators, texts and paths from fixed lists through one generator. Each draw moves
 * the generator on, so the output depends on the seed and on the calls made before it: an added,
 * dropped or reordered call changes what later calls return.
 */
#pragma once
// Generated texts for comparing the optimised scoring with the plain
// transcription: common words, their plurals and typos, stop words,
// non-ASCII words (final sigma, dotted capital I, ideographs), numbers,
// underscores, punctuation and emoji. Fixed seeds keep runs reproducible.
#include <random>
#include <string>
#include <vector>

namespace quenza::testing {

class Corpus {
 public:
  explicit Corpus(unsigned seed) : m_rng(seed) {}

  std::string word() {
    // The literal with the sharp s is split before its final e because a hex escape takes in every
    // hex digit that follows it.
    static const std::vector<std::string> kWords = {
        "deploy", "deploys", "deploymnet", "deployment", "kubernetes", "kubernetse", "billing",
        "service", "services", "invoice", "invoices", "invioce", "report", "reports", "summary",
        "final", "plan", "plans", "goals", "roadmap", "the", "and", "what", "about", "this",
        "with", "is", "to", "of", "a", "b", "x", "API", "Design", "Q3", "2026", "v1_2",
        "config_file", "\xC3\x84RGER", "caf\xC3\xA9", "Stra\xC3\x9F" "e", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3",
        "\xC4\xB0ZM\xC4\xB0R", "\xE4\xB8\xAD\xE6\x96\x87", "\xC3\xA9", "\xE2\x85\xAB", "\xC2\xBD",
        "color", "colour", "recieve", "receive", "files", "file", "class", "clas"};
    return kWords[pick(kWords.size())];
  }

  std::string separator() {
    // The plain space is listed three times among 13 entries to give it a weight of 3 in 13.
    static const std::vector<std::string> kSeps = {" ", " ", " ", ", ", ". ", "\n", " - ",
                                                   "/", "\xE2\x80\x94", " \xF0\x9F\x98\x80 ",
                                                   "'", "(", ") "};
    return kSeps[pick(kSeps.size())];
  }

  std::string text(std::size_t words) {
    std::string out;
    for (std::size_t i = 0; i < words; ++i) out += word() + separator();
    return out;
  }

  std::string path() {
    static const std::vector<std::string> kDirs = {"", "notes/", "docs/", "projects/billing-service/",
                                                   "projects/x-y/", "Projects\\Billing\\",
                                                   "reports/", "projects/report-reports/", "src/"};
    std::string name = word() + (pick(2) ? "-" + word() : "");
    // pick(3) is nonzero for two of its three values, so about two paths in three end in .md.
    return kDirs[pick(kDirs.size())] + name + (pick(3) ? ".md" : ".ts");
  }

  // Both bounds are inclusive, hence n - 1. n must be at least 1, as 0 would wrap to the largest
  // size_t.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(m_rng); }

 private:
  std::mt19937 m_rng;
};

}  // namespace quenza::testing
