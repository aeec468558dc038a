// The reason a failed turn shows: cleaned of terminal codes and control
// characters, cut short, and never holding a key or token.
#include <gtest/gtest.h>

#include "chat/failure_reason.hpp"
#include "util/text.hpp"

namespace quenza {
namespace {

TEST(FailureReason, ShapedForThePage) {
  ProviderKeys keys;
  // Configured keys need not look like keys to be taken out.
  keys.openai_api_key = "  office-laptop-openai  ";
  keys.google_api_key = "abc";  // too short to look for
  struct Case {
    const char* name;
    std::string raw;
    std::string shown;
  };
  const Case cases[] = {
      {"colours and a link", "\x1b[1;31mError:\x1b[0m see \x1b]8;;https://x.example\x07the docs\x1b]8;;\x1b\\ now",
       "Error: see the docs now"},
      {"control characters and runs of space", "\r\n a\tb\x07" "c\x7f d \xc2\x9b e\n\n", "a b c d e"},
      {"invalid UTF-8", "caf\xe9 closed", "caf\uFFFD closed"},
      {"a configured key anywhere", "rejected office-laptop-openai (key office-laptop-openaiX)",
       "rejected [redacted] (key [redacted]X)"},
      {"a short configured key is left", "abc def", "abc def"},
      {"OpenAI and Anthropic keys", "Incorrect API key provided: sk-proj-AbC123xyz. Also sk-ant-api03-Zz_9-q.",
       "Incorrect API key provided: [redacted]. Also [redacted]."},
      {"a Google key in an address", "GET https://host/v1beta/models?key=AIzaSyD3fGh1jKlMn0pQrStUvWxYz12345678 failed",
       "GET https://host/v1beta/models?key=[redacted] failed"},
      {"a bearer token with dots", "Authorization: Bearer eyJhbGc.eyJzdWIi.sig-1 refused",
       "Authorization: Bearer [redacted] refused"},
      {"secret values after =", "GEMINI_API_KEY=hunter2 token=x1 password=pw ok=yes",
       "GEMINI_API_KEY=[redacted] token=[redacted] password=[redacted] ok=yes"},
      {"long hex and mixed-case tokens", "id 0123456789abcdef0123456789abcdef and Qx7TzR2mLp9WvB4nKs8dFg3H",
       "id [redacted] and [redacted]"},
      {"names, models, paths and codes stay",
       "gemini-2.5-flash-preview-05-20 claude-3-5-sonnet-20241022 /home/user/.gemini/settings.json exit code 55",
       "gemini-2.5-flash-preview-05-20 claude-3-5-sonnet-20241022 /home/user/.gemini/settings.json exit code 55"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shown_failure_reason(c.raw, keys), c.shown);
  }
}

TEST(FailureReason, LongReasonsAreCutTo300Characters) {
  std::string raw;
  for (int i = 0; i < 100; ++i) raw += "d\u00e9j\u00e0 ";  // 5 characters and a space each
  std::string shown = shown_failure_reason(raw, {});
  EXPECT_EQ(text::char_count(shown), 300u);
  EXPECT_TRUE(shown.ends_with("\u2026"));
  EXPECT_TRUE(shown.starts_with("d\u00e9j\u00e0 d\u00e9j\u00e0"));
  EXPECT_EQ(shown_failure_reason(std::string(300, 'x'), {}), std::string(300, 'x'));
}

TEST(FailureReason, TheAllFailedTextEndsWithTheLastReason) {
  ProviderKeys keys;
  keys.anthropic_api_key = "team-anthropic-key";
  const std::string prefix = "All AI models failed.";
  struct Case {
    const char* name;
    std::optional<CandidateFailure> last;
    std::string text;
  };
  const Case cases[] = {
      {"no candidate failed", std::nullopt, prefix},
      {"a reason", CandidateFailure{"Claude Haiku", "\x1b[31mError: key team-anthropic-key refused\x1b[0m\n"},
       prefix + " Last error (Claude Haiku): Error: key [redacted] refused"},
      {"nothing left of the reason", CandidateFailure{"Gemini", "\x1b[0m \n"}, prefix},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(all_failed_text(prefix, c.last, keys), c.text);
  }
}

}  // namespace
}  // namespace quenza
