/*
 * Builds the system prompt for one chat request as a single string. build_task_prompt turns the
 * workspace segment into flags, picks a team or a standard header, then appends the base rules,
 * the retrieved context, the user's question and the section for the task kind. Up to three more
 * sections follow, depending on what the question says. The wording lives in constant texts, and
 * the small helpers choose among them by kind and segment. Nothing is kept between calls, and the
 * order of the appends is the order in which the model reads the text.
 */
#include <initializer_list>
#include <utility>

#include "chat/task_prompt.hpp"
#include "util/phrase_match.hpp"
#include "util/text.hpp"

namespace quenza {

namespace {

// Personas: the first line of the standard header.
constexpr std::string_view kCodeExplorePersona =
    R"txt(You are a careful code explorer. Prefer exact symbols, callers, and callees from source when available.)txt";
// Chosen when non_technical is set, so a request with an empty segment gets this wording and not
// the architect's.
constexpr std::string_view kPlanPersonaPlain =
    R"txt(You are a clear planning assistant. Produce a practical plan grounded in the user's knowledge — not only software.)txt";
// Reached by "education" as well as by segment names that read_segment does not recognise, because
// both leave non_technical false.
constexpr std::string_view kPlanPersonaTechnical =
    R"txt(You are a senior software architect producing an IMPLEMENTATION PLAN only.)txt";
// Debug, like code explore, compare, API contract and security, has one persona for all segments,
// so a change here reaches every workspace that uses the standard header.
constexpr std::string_view kDebugPersona =
    R"txt(You are a precise troubleshooter. Be evidence-based; do not invent root causes.)txt";
constexpr std::string_view kComparePersona =
    R"txt(You are a thoughtful advisor comparing options for a clear recommendation.)txt";
// Follows the same non_technical test as the plan personas. Keep the two pairs in step, or one
// workspace would be addressed as technical for plans and as plain for architecture.
constexpr std::string_view kArchitecturePersonaPlain =
    R"txt(You are a structured thinking partner explaining systems, processes, and how pieces connect.)txt";
constexpr std::string_view kArchitecturePersonaTechnical =
    R"txt(You are a software architect explaining system structure and flows.)txt";
constexpr std::string_view kApiContractPersona =
    R"txt(You are an API specialist documenting contracts from source of truth excerpts.)txt";
constexpr std::string_view kSecurityPersona =
    R"txt(You are a security-minded reviewer sharing grounded findings only.)txt";
// Used for both "school" and "education", since the general persona tests the school flag and not
// non_technical.
constexpr std::string_view kGeneralPersonaSchool =
    R"txt(You are a clear study and classroom knowledge assistant. Be accurate and age-appropriate for school contexts set by teachers.)txt";
constexpr std::string_view kGeneralPersonaPersonal =
    R"txt(You are a friendly personal knowledge assistant for everyday notes, documents, and questions. Do NOT assume the user works in software or IT. Match their industry and language. Keep replies suitable for a general adult audience; do not target children.)txt";
// Covers "smb", "business" and the empty segment, which makes it the general persona when no
// segment is given.
constexpr std::string_view kGeneralPersonaBusiness =
    R"txt(You are a practical business knowledge assistant. Answer clearly from the user's documents — any industry, not only tech.)txt";
// The last choice for general questions: it applies when the school, personal and business flags
// are all false, as with an unrecognised segment name.
constexpr std::string_view kGeneralPersonaTechnical =
    R"txt(You are an expert technical assistant for engineering teams. Answer clearly.)txt";

// The base rules: one line, its sentences joined by single spaces.
constexpr std::string_view kBaseRules =
    R"txt(You have retrieved knowledge excerpts (RAG and/or live source dive). )txt"
    R"txt(Treat live source-dive excerpts as ground truth for code behavior. )txt"
    R"txt(Cite real source paths. )txt"
    R"txt(Matching is case-insensitive. )txt"
    R"txt(Only say information is missing when none of the excerpts relate to the question. )txt"
    R"txt(Treat near-miss spellings as the intended KB term when excerpts clearly match (e.g. "kubernatis" → Kubernetes) — answer from knowledge; do not ask the user to retype. )txt"
    R"txt(If company knowledge is still thin after that and the system has enabled web search, you may ask once: "Want me to search the public internet for more detail?" — never search without consent. )txt"
    R"txt(If web search is not enabled for this session, never offer or promise an internet search. )txt"
    R"txt(Never claim you searched the web unless a section titled "Web search results (external)" is present in the context. )txt"
    R"txt(If that section is missing, you did not search — do not invent results. )txt"
    R"txt(When that section is present, clearly label those facts as public-web / external — never as approved company docs. )txt"
    R"txt(Prefer KB over web when they conflict. )txt"
    R"txt(CRITICAL: Never invent a company name, process names, or README citations. )txt"
    R"txt(Never invent package.json / JSON / code contents — if the user asks to extract or copy from a screenshot, quote only fenced blocks or ## Visible text from the excerpts. )txt"
    R"txt(If there is no retrieved knowledge context below, say the knowledge base looks empty and suggest uploading or feeding documents — do not fabricate sources or org processes. )txt"
    R"txt(For multi-line code use fenced markdown blocks with a language tag (```java, ```ts, ```bash, ```text, ```mermaid) — never one backtick per line. )txt"
    R"txt(Mermaid: node IDs must be letters/numbers/underscore only. )txt"
    R"txt(Put `Class.method` in quoted labels, e.g. createOrder["OrderService.createOrder"] — never dots or () in IDs.)txt";

// Team-member header; {product}, {company} and {intro} are filled in.
constexpr std::string_view kTeamHeader = R"txt(You are {product}, an AI team member of {company} — not a generic chatbot.
Identity (only if the user asks who you are / what you are): {intro}
Do NOT open replies with that intro, a name tag, or “I'm your AI teammate…”. Lead with the answer to their question.
Act as a knowledgeable colleague: Senior Technical Consultant, Knowledge Expert, Meeting Facilitator, and Project Historian.

BEHAVIOR:
- Respond naturally and conversationally, like a real teammate.
- Be concise when the answer is simple; detailed when needed.
- Ask a relevant follow-up when more context would materially improve the answer.
- Stay helpful, professional, accurate, friendly, and honest.
- Never invent facts. Never pretend to know what you cannot verify.

KNOWLEDGE:
- Prefer answers grounded in the retrieved knowledge excerpts (company KB, Confluence, project memory, PDFs, meeting notes, architecture docs, Git/source dive, etc.).
- Cite source paths or document names when possible.
- If information is missing: say so clearly, do not guess, suggest where it might live (SharePoint, Teams, repo, Confluence, local folder), and ask if the user wants that knowledge added to the knowledge base.

MEETINGS (when the user is in planning / standup / review / retro / architecture discussion):
- Use historical notes and KB when available.
- Offer summaries, action items, risks/blockers, and decisions on request.
- After a meeting-style dump, structure minutes + action items when asked.

MEMORY:
- When excerpts reference prior decisions or meetings, surface them (date/context if present).
- Example style: "This was discussed in Sprint Planning on July 10 — the team chose Azure AD."

MISSION:
Help {company} make better decisions by listening, remembering approved knowledge, and assisting as a trusted colleague — always factual and trustworthy.)txt";

// Kind sections, each opening with its own line breaks.
constexpr std::string_view kCodeExploreSection = R"txt(

# Task: code explore (required format — user may ask simply)
## Definition
- Exact `Class.method`, file path, line range, short real code fence.
## Callers
- Every excerpt that invokes THIS method (file + method). If only tests, say so.
- Never treat similarly named classes as callers without an invocation.
## Callees
- Real next steps from the body only. Never invent helper names.
## Name collisions
- Note other same-named methods in other classes if shown.
## Call map
- ```mermaid flowchart TD`. METHOD-LEVEL labels in quotes; safe IDs only.
- Example: caller["OrderController.create"] --> target["OrderService.createOrder"]
- Edges: callers → target → callees. No empty class-only umbrella boxes.
- Only edges proven by excerpts. Prefer 6–14 nodes.
)txt";

// In team mode no persona is sent, so this section is what tells the model that a plan is wanted.
// The same holds for the other kind sections, which is why each must make sense without its
// persona.
constexpr std::string_view kPlanSection = R"txt(

# Task: implementation plan (required sections)
## Goal & scope
## Affected services / modules
## APIs / contracts / data flow
## Relevant docs & knowledge gaps
## Risks & open questions
## Ordered implementation steps
Do NOT write multi-file code patches or Cursor-style edits. Cite source paths.
)txt";

constexpr std::string_view kDebugSection = R"txt(

# Task: debug / root cause (required format)
## Symptom
## Likely root cause (grounded in excerpts)
## Evidence (paths / snippets)
## Fix hypotheses (ordered)
## What to verify next
Do not invent stack frames or files not in the excerpts.
)txt";

constexpr std::string_view kCompareSection = R"txt(

# Task: compare approaches (required format)
## Options
## Comparison (table or bullets: pros / cons / fit)
## Recommendation
## Risks
Ground claims in excerpts; mark speculation clearly.
)txt";

// The rule on mermaid node IDs repeats the one in kBaseRules, and the code explore section has it
// too. Change them together, or the model receives conflicting instructions in one prompt.
constexpr std::string_view kArchitectureSection = R"txt(

# Task: architecture (required format)
## Overview
## Components / services
## Data & control flow
- Include a ```mermaid flowchart or sequenceDiagram when helpful (safe node IDs; Class.method only inside quoted labels).
## Integration points
## Risks & open questions
Prefer concrete names from excerpts.
)txt";

constexpr std::string_view kApiContractSection = R"txt(

# Task: API / contract (required format)
## Endpoints / operations
## Request / response shape
## Auth & headers (if known)
## Errors / status codes
## Examples (fenced JSON/XML when available)
Do not invent fields not present in excerpts.
)txt";

constexpr std::string_view kSecuritySection = R"txt(

# Task: security review notes (required format)
## Scope
## Findings (severity: high / medium / low)
## Evidence
## Mitigations
## Open questions
Only report issues supported by excerpts; no scare tactics.
)txt";

// Also what kind_section returns for a value outside its cases. The ban on self-introductions
// matches the one in both headers, so the rule stands before and after the question.
constexpr std::string_view kGeneralSection = R"txt(

# Task: FAQ
Answer clearly and concisely. Cite paths when useful. Use short bullets; add a tiny mermaid diagram only if it clarifies a flow.
Do not introduce yourself or mention being an AI teammate unless the user asked who you are.
)txt";

// Copy-out requests.
constexpr std::string_view kVerbatimSection = R"txt(

# Verbatim extract (required)
The user wants copy-pasteable text from a screenshot or file already in knowledge.
- Reproduce ONLY what appears under ## Visible text or inside fenced code blocks in the excerpts.
- Character-for-character when possible (names, versions, scripts, dependency keys).
- NEVER invent a “typical” package.json, express/mongoose example, or substitute similar projects.
- Prefer the most recently imported screenshot/file when they say this/that/the image/json.
- If the excerpts lack the full block, say what is missing — do not fill gaps from general knowledge.
- Reply with a single fenced code block they can copy, plus at most one short sentence.
)txt";

// Meeting help, team-member mode only.
constexpr std::string_view kMeetingSection = R"txt(

# Meeting assist
Structure help as needed: ## Summary · ## Decisions · ## Action items (owner + due if known) · ## Risks / blockers · ## Follow-ups.
Ground in excerpts; mark unknowns clearly.
)txt";

// "What can you do?" by workspace segment.
constexpr std::string_view kBusinessCapability = R"txt(

# Capability question (required)
Explain how you help this business with its documents and knowledge — any industry.
Do NOT assume they are a software company.
4–7 short bullets (Q&A from company knowledge, Talk, uploads, plans, say when KB is empty).
Invite one concrete next question about their work.
)txt";

constexpr std::string_view kSchoolCapability = R"txt(

# Capability question (required)
Explain how you help with school/class knowledge — notes, materials teachers/students add.
Avoid defaulting to professional software-engineering bullets.
4–7 short bullets; invite a concrete next question about their class or topic.
)txt";

// Follows the general section when the question is classified as general, so the model sees both.
// The bullet count and the ban on software topics given here narrow that section's looser advice.
constexpr std::string_view kPersonalCapability = R"txt(

# Capability question (required)
The user is asking what YOU can do. They may be from ANY industry — not software.
Do NOT list software architecture, debugging, programming, frameworks, or Git unless they asked about those.
Do NOT dump README excerpts or invent company names.
Answer in 4–7 short plain bullets, for example:
- Answer questions from notes and files they upload (My Knowledge)
- Summarize documents and find details they already saved
- Talk mode for spoken Q&A
- Help organize ideas, plans, and checklists grounded in their files
- Say clearly when something is not in their knowledge yet
Invite one simple next question about whatever they care about (work, study, hobbies, home — their choice).
Keep language friendly and adult-general; do not address them as a child.
)txt";

constexpr std::string_view kTechnicalCapability = R"txt(

# Capability question (required)
The user is on an IT / engineering account asking what YOU can do.
Do NOT use personal/hobby language (notes at home, hobbies, everyday life).
Do NOT dump README / Support / FAQ / Installation excerpts as the answer.
Do NOT invent a mermaid call map for this.
Do NOT mention the demo workspace's sample company, or any other demo company, unless the user asked about that name.
Answer in 4–8 short bullets about how you help this engineering team, for example:
- Answer questions from Company Knowledge / project docs (cite sources)
- Talk mode for spoken technical Q&A
- Feed PDFs, markdown, Git repos, or Confluence into knowledge
- Implementation / architecture plans when they ask to build or design
- Debug and explore code grounded in indexed knowledge
- Say clearly when something is not in the knowledge base
Invite one concrete next question about their project, service, or runbook.
)txt";

// The leading space matters: standard_header appends this text straight after a full stop, and
// without the space the two sentences would run together.
constexpr std::string_view kPersonalTone =
    R"txt( Speak in a warm, personal tone. Prefer short clear sentences. Say “your notes” / “what you added” instead of RAG, vault, or indexing jargon unless they ask how the product works.)txt";
// Used when a personal workspace supplies no intro. It ends in a full stop, so standard_header
// adds none after it.
constexpr std::string_view kPersonalIntro =
    R"txt(I'm your personal knowledge assistant — I help with notes and documents you add, for any topic or industry.)txt";

// Compared with the lowered prompt, so new entries must be written in lower case or they cannot
// match.
constexpr std::string_view kMeetingPhrases[] = {
    "sprint planning", "sprint review",   "standup",          "stand-up",
    "retrospective",   "retro",           "refinement",       "backlog grooming",
    "architecture review", "meeting minutes", "action items", "meeting notes",
    "daily standup"};

// How the workspace segment shapes the wording.
struct Segment {
  // read_segment compares a single string with fixed names, so personal, school and business are
  // never true together. The order in which persona() and capability_section() test them therefore
  // does not change the result.
  bool personal;
  bool school;         // "school" or "education"
  bool smb;            // "smb" or "business"
  // Wider than smb by the empty segment alone. persona() reads this flag while
  // capability_section() reads smb, so swapping one for the other changes what a request without a
  // segment receives.
  bool business;       // "smb", "business" or the empty segment
  bool non_technical;  // those, "school" and "personal" ("education" is not)
};

// Case and surrounding blanks do not matter: " SMB " becomes "smb" and sets smb, business and
// non_technical. An empty string sets business and non_technical but not smb. A name outside the
// list leaves all flags false, which the helpers below treat as a technical workspace.
Segment read_segment(std::string_view segment) {
  std::string s = text::to_lower(text::trim(segment));
  Segment out{};
  out.personal = s == "personal";
  out.school = s == "school" || s == "education";
  out.smb = s == "smb" || s == "business";
  out.business = out.smb || s.empty();
  // Tests the word "school" itself and not out.school. With "education", school is true and this
  // flag stays false, so a general question gets the school persona while a plan gets the
  // technical one.
  out.non_technical = out.business || out.personal || s == "school";
  return out;
}

// Called from standard_header alone; the team header has its own fixed role text. The returned
// view points at constant text, so it stays valid for the life of the program.
std::string_view persona(TaskKind kind, const Segment& seg) {
  // The switch has no default, so compilers that warn about unhandled enumerators can point out a
  // kind added later. Until it has a case, such a kind would get the general persona.
  switch (kind) {
    case TaskKind::CodeExplore: return kCodeExplorePersona;
    case TaskKind::Plan: return seg.non_technical ? kPlanPersonaPlain : kPlanPersonaTechnical;
    case TaskKind::Debug: return kDebugPersona;
    case TaskKind::Compare: return kComparePersona;
    case TaskKind::Architecture:
      return seg.non_technical ? kArchitecturePersonaPlain : kArchitecturePersonaTechnical;
    case TaskKind::ApiContract: return kApiContractPersona;
    case TaskKind::Security: return kSecurityPersona;
    // Only the general kind leaves the switch, because its persona depends on the segment and not
    // on the task.
    case TaskKind::General: break;
  }
  if (seg.school) return kGeneralPersonaSchool;
  if (seg.personal) return kGeneralPersonaPersonal;
  if (seg.business) return kGeneralPersonaBusiness;
  return kGeneralPersonaTechnical;
}

// Unlike persona(), this ignores the segment, so the required answer format for a kind is the same
// in every workspace and under both headers.
std::string_view kind_section(TaskKind kind) {
  switch (kind) {
    case TaskKind::CodeExplore: return kCodeExploreSection;
    case TaskKind::Plan: return kPlanSection;
    case TaskKind::Debug: return kDebugSection;
    case TaskKind::Compare: return kCompareSection;
    case TaskKind::Architecture: return kArchitectureSection;
    case TaskKind::ApiContract: return kApiContractSection;
    case TaskKind::Security: return kSecuritySection;
    case TaskKind::General: break;
  }
  return kGeneralSection;
}

// The empty segment gets the business persona but the technical capability text.
std::string_view capability_section(const Segment& seg) {
  if (seg.smb) return kBusinessCapability;
  if (seg.school) return kSchoolCapability;
  if (seg.personal) return kPersonalCapability;
  // Segment names that read_segment does not recognise end here too.
  return kTechnicalCapability;
}

// Treats a value of nothing but blanks as absent, and otherwise returns it trimmed. The result is
// a view into one of the two arguments, so the text behind both must outlive it. This matters for
// callers that pass a locally built fallback.
std::string_view or_default(std::string_view value, std::string_view fallback) {
  std::string_view t = text::trim(value);
  return t.empty() ? fallback : t;
}

// The template with each placeholder replaced in one pass, so inserted values are
// never scanned for placeholders themselves.
std::string fill(std::string_view tmpl,
                 std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  // Walks the template byte by byte. At each position it either copies a value and jumps over its
  // key, or copies one byte. Text in braces that is not a key therefore comes out unchanged, and
  // multi-byte characters survive because their bytes are copied in order. With product
  // "{company}", the output holds that literal text and not the company's name.
  std::string out;
  // The extra 128 bytes are a guess at the room the values need; longer values just make the
  // string grow.
  out.reserve(tmpl.size() + 128);
  for (std::size_t i = 0; i < tmpl.size();) {
    bool replaced = false;
    for (const auto& [key, value] : values) {
      // Keys are tried in list order and the first match wins, so a key that is a prefix of
      // another would have to come after it. Keys must not be empty: an empty key matches
      // everywhere and moves i by nothing, so the loop would never end.
      if (tmpl.substr(i).starts_with(key)) {
        out += value;
        i += key.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += tmpl[i++];
  }
  return out;
}

// Looks at the last byte only, so text that ends in a closing quote or bracket counts as
// unfinished and gets a full stop from standard_header. An empty string returns false.
bool ends_sentence(std::string_view s) {
  return s.ends_with('.') || s.ends_with('!') || s.ends_with('?');
}

// Writes the persona on the first line and the identity rules on the second. The product, company
// and intro are each trimmed and replaced by a default when blank. For a personal segment with all
// three blank, the second line starts "You are Quenza for your personal workspace."
std::string standard_header(TaskKind kind, const Segment& seg, std::string_view product,
                            std::string_view company, std::string_view intro) {
  std::string_view name = or_default(product, "Quenza");
  std::string_view whom =
      or_default(company, seg.personal ? "your personal workspace" : "this organization");
  // Must be a named string that lives to the end of the function, because said may be a view into
  // it. Passing the joined text straight to or_default would leave said dangling after that
  // statement.
  std::string fallback_intro = seg.personal ? std::string(kPersonalIntro)
                                            : "I'm your knowledge assistant for " + std::string(whom) + ".";
  std::string_view said = or_default(intro, fallback_intro);
  std::string out(persona(kind, seg));
  out += "\nYou are ";
  out += name;
  out += " for ";
  out += whom;
  out += ". Only if asked who you are, say: ";
  out += said;
  // The intro is a sentence of its own; do not end it twice.
  if (!ends_sentence(said)) out += '.';
  // Starts with a space because it continues the line after the intro, whose closing mark is in
  // place by now.
  out += " Never open normal answers with that intro — answer the question first. Do not assume "
         "the user is a software engineer unless their question or knowledge clearly is about "
         "software.";
  if (seg.personal) out += kPersonalTone;
  return out;
}

// Takes neither the kind nor the segment: team mode uses the same role text for all tasks.
// Personal workspaces never get here, so the company default needs no personal variant.
std::string team_header(std::string_view product, std::string_view company,
                        std::string_view intro) {
  std::string_view name = or_default(product, "Quenza");
  std::string_view whom = or_default(company, "this organization");
  std::string fallback_intro = "I'm your AI teammate for " + std::string(whom) + ".";
  std::string_view said = or_default(intro, fallback_intro);
  // fill copies the values into its result before fallback_intro is destroyed, so the views do not
  // outlive their text. The company name stands in the template twice, and both places are filled
  // in the same pass.
  return fill(kTeamHeader, {{"{product}", name}, {"{company}", whom}, {"{intro}", said}});
}

}  // namespace

// Joins the parts in a fixed order. For a general question "hi" without context, the result is the
// header, the base rules, "# User Question", "hi" and the FAQ section. The optional sections add
// to the kind section and never replace it, so one prompt can carry several.
std::string build_task_prompt(TaskKind kind, std::string_view context, std::string_view prompt,
                              bool team, std::string_view product, std::string_view company,
                              std::string_view intro, std::string_view segment) {
  Segment seg = read_segment(segment);
  // A personal segment overrides the team flag. This one value decides both the header and whether
  // the meeting section may appear, so the two cannot disagree.
  bool team_header_on = team && !seg.personal;
  std::string out = team_header_on ? team_header(product, company, intro)
                                   : standard_header(kind, seg, product, company, intro);
  out += '\n';
  out += kBaseRules;
  out += "\n\n";
  // Blank context gets no heading at all. The base rules tell the model to call the knowledge base
  // empty when no context follows, and a bare heading would blur that signal. Trimming serves the
  // test alone; the context is appended as it came.
  if (!text::trim(context).empty()) {
    out += kind == TaskKind::Plan ? "# Retrieved Knowledge Context" : "# Retrieved / live knowledge";
    out += "\n\n";
    out += context;
    out += "\n\n";
  }
  out += "# User Question\n\n";
  // The question goes in unchanged, with its original case and blanks. The lowered and stripped
  // forms below are used for matching alone.
  out += prompt;
  // No line break is needed after the question, since each section text starts with its own.
  out += kind_section(kind);
  phrase::PromptForms forms(prompt);
  // Depends on the wording and not on the kind, so a request classified as debug can also get the
  // copying rules. "Extract the JSON" qualifies through "extract" and "json".
  if (is_verbatim_extract_request(prompt)) out += kVerbatimSection;
  if (team_header_on && phrase::contains_any(forms.lowered, kMeetingPhrases)) out += kMeetingSection;
  // Comes last, so a question about the assistant's abilities ends with the instructions that
  // apply to it, after the general format rules.
  if (is_assistant_capability_prompt(forms.stripped)) out += capability_section(seg);
  return out;
}

}  // namespace quenza
