#pragma once
// Why the last model candidate of a turn failed, in the words the user reads
// at the end of "All AI models failed…": the tool's or the provider's own
// reason, cleaned for the page and with every key and token taken out.
#include <optional>
#include <string>
#include <string_view>

#include "providers/models.hpp"

namespace quenza {

// `raw` as the page may show it: invalid UTF-8 replaced, colour and cursor
// sequences removed, other control characters read as spaces, runs of white
// space made one space and the ends trimmed; every configured key in `keys`
// and every word shaped like a key or token (sk-…, AIza…, a long hex or
// mixed-case base64-like word, the word after "Bearer", the value of a
// "…key=", "…token=", "…secret=" or "…password=") replaced by "[redacted]";
// then cut to at most 300 characters, a cut one ending in "…".
std::string shown_failure_reason(std::string_view raw, const ProviderKeys& keys);

// The last candidate that failed: its display label and its reason, raw.
struct CandidateFailure {
  std::string label;
  std::string reason;
};

// `prefix`, then " Last error ({label}): {reason}" with both shaped by
// `shown_failure_reason`; `prefix` alone without a failure or when nothing
// of the reason is left to show.
std::string all_failed_text(std::string_view prefix, const std::optional<CandidateFailure>& last,
                            const ProviderKeys& keys);

}  // namespace quenza
