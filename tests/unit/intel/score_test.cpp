/*
 * Checks how a question is scored against stored contexts and how the rows behind that scoring are
 * written and read. The first two tests call pure functions: tokens, overlap, domain boost,
 * artifact kind and suggested name. The Store tests then use the same scoring through
 * match_best_context on database rows, so an expected score there is built from the overlap and
 * boost values fixed in the first test. The later Store tests cover links, counters, previews,
 * embedding text and defaults for unreadable columns. The last one drives the optional embedding
 * call against a fake OpenAI endpoint, where an empty result stands for both a missing key and a
 * server error.
 */
#include <cstring>

#include <gtest/gtest.h>

#include "intel/context_intel.hpp"
#include "support/async.hpp"
#include "support/intel_env.hpp"

namespace quenza {
namespace {

using testing::IntelEnv;
using testing::run_sync;

TEST(Scoring, OverlapTokensAndBoosts) {
  struct Case { std::string_view a, b; double want; };
  // The result is the number of distinct shared tokens divided by the token count of the second
  // text, repeats included. Leave policies HR has three tokens, of which leave and policy are
  // shared, giving 2/3. That is why the two vpn cases differ: 1/1 when the first text repeats the
  // word, 1/2 when the second does. One-letter words are no tokens, so a b scores 0 against a b c,
  // and an empty second text gives 0 instead of a division by zero.
  for (const Case& c : {Case{"a b", "a b c", 0.0}, Case{"anything", "", 0.0},
                        Case{"Leave policy", "Leave policies HR", 2.0 / 3.0},
                        Case{"vpn vpn", "vpn", 1.0}, Case{"vpn", "vpn vpn", 0.5}}) {
    SCOPED_TRACE(std::string(c.a) + " | " + std::string(c.b));
    EXPECT_EQ(lexical_overlap(c.a, c.b), c.want);
  }
  using V = std::vector<std::string>;
  // A hyphen stays inside a token, while the dots in e.g. split it into two single letters that
  // are both dropped. The minimum length counts bytes: é is one character but two bytes and is
  // kept, while a plain e is not.
  EXPECT_EQ(topic_tokens("work-from-home"), V{"work-from-home"});
  EXPECT_EQ(topic_tokens("e.g."), V{});
  EXPECT_EQ(topic_tokens("na\xC3\xAFve"), V{"na\xC3\xAFve"});
  EXPECT_EQ(topic_tokens("\xC3\xA9"), V{"\xC3\xA9"});
  EXPECT_EQ(topic_tokens("e"), V{});
  struct Norm { std::string in, out; };
  // One suffix is removed at most, so meetings stops at meeting. Short words are protected: lies
  // loses just its s where policies turns into policy, and sing, thing and bus stay whole. A
  // double s at the end is not a plural, and running becomes runn because the doubled letter is
  // not undone.
  for (const Norm& n : {Norm{"lies", "lie"}, Norm{"sing", "sing"}, Norm{"ss", "ss"},
                        Norm{"policies", "policy"}, Norm{"running", "runn"}, Norm{"thing", "thing"},
                        Norm{"class", "class"}, Norm{"bus", "bus"}, Norm{"meetings", "meeting"}}) {
    SCOPED_TRACE(n.in);
    EXPECT_EQ(normalize_token(n.in), n.out);
  }
  // The boost is a flat 0.35 when both texts belong to one family of words. The arguments are not
  // interchangeable: the letters hr inside three count in the second argument, as the pto case
  // shows, but not in the first.
  EXPECT_EQ(domain_query_boost("Annual leave request", "HR handbook"), 0.35);
  EXPECT_EQ(domain_query_boost("three things", "HR"), 0.0);
  EXPECT_EQ(domain_query_boost("pto", "three"), 0.35);
}

TEST(Scoring, KindsAndNames) {
  struct Kind { std::string_view path, text, want; };
  // An image suffix in front of .md decides the kind even when the text is plain, and an image
  // description in the text does so without help from the name. An indented chat heading alone
  // leaves the file a document; adding an Assistant heading makes it a chat summary.
  for (const Kind& k : {Kind{"notes/chat-export.md", "x", "chat_summary"},
                        Kind{"x.png.md", "plain text", "image"},
                        Kind{"a.md", "  # Chat knowledge", "document"},
                        Kind{"a.md", "  # Chat knowledge\n## Assistant", "chat_summary"},
                        Kind{"a.md", "# Chat Knowledge here", "chat_summary"},
                        Kind{"Screenshot 1.md", "", "image"},
                        Kind{"b.md", "**Image description** of", "image"},
                        Kind{"b.webp.md", "", "image"}, Kind{"report.md", "text", "document"}}) {
    SCOPED_TRACE(std::string(k.path) + " | " + std::string(k.text));
    EXPECT_EQ(detect_artifact_kind(k.path, k.text), k.want);
  }
  struct Name { std::string name, text, want; };
  for (const Name& n :
       {Name{"team_onboarding-notes.md", "any", "team onboarding notes"},
        Name{"ab.md", "# Heading\r\nHello world", "Hello world"},
        Name{"x", "# Only a heading", "# Only a heading"}, Name{"", "", "Untitled context"},
        Name{"notes.md.md.MD", "", "notes.md.md"}, Name{"Plan.Md", "", "Plan.Md"},
        Name{"one two three four five six seven eight nine ten", "", "one two three four five six seven eight nine ten"},
        Name{"Chat \u00B7 What does the mul function in calc.py return?", "",
             "Chat \u00B7 What does the mul function in calc.py return?"},
        Name{"Chat \u00B7 What does the mul function in the calculator module return for negative inputs?", "",
             "Chat \u00B7 What does the mul function in the calculator module\u2026"},
        Name{std::string(70, 'w') + " next", "", std::string(60, 'w') + "\u2026"},
        Name{"a", std::string(60, 'z') + "\nmore", std::string(48, 'z')}}) {
    SCOPED_TRACE(n.name);
    EXPECT_EQ(suggest_context_name(n.name, n.text), n.want);
  }
}

// GoogleTest builds a new fixture object for each test, so rows and settings made in one test do
// not come from another's environment.
class Store : public ::testing::Test, protected IntelEnv {};

TEST_F(Store, MatchBestContext) {
  DbPool p = pool();
  // With no context stored for the organisation the result is empty, which callers must tell apart
  // from a match with score 0.
  EXPECT_FALSE(run_sync(match_best_context(p, "o1", "anything", "", std::nullopt)));
  topic("Zulu");
  // There is no minimum score here: the sole context is returned even though nothing overlaps. A
  // caller that wants a threshold has to apply it to the score.
  auto one = run_sync(match_best_context(p, "o1", "unrelated words", "", std::nullopt));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->context.name, "Zulu");
  EXPECT_EQ(one->score, 0.0);
  topic("Yankee");  // equal score: the first inserted wins
  EXPECT_EQ(run_sync(match_best_context(p, "o1", "other", "", std::nullopt))->context.name, "Zulu");

  // Name bonus on a substring of the title; an empty name never gets it.
  sign_in("o2");
  run_sync(create_context(p, "o2", "", "", std::nullopt));
  run_sync(create_context(p, "o2", "Finance", "", std::nullopt));
  // The parts add up to 0.183 + 0.35 + 0.12, about 0.653. The name bonus is added after the cap at
  // 1.0, so a total score may exceed 1.
  auto finance = run_sync(match_best_context(p, "o2", "Q3 finance review", "", std::nullopt));
  ASSERT_TRUE(finance);
  EXPECT_EQ(finance->context.name, "Finance");
  // 0.55 × overlap 1/3 + 0.35 (finance family) + 0.12
  EXPECT_DOUBLE_EQ(finance->score, std::min(1.0 / 3 * 0.55 + 0.35, 1.0) + 0.12);

  // A caller embedding of 1536 values against a 3-value centroid keeps only
  // 0.35 × lexical; against no centroid the full lexical.
  Embedding query(1536, 0.5f);
  run_sync(create_context(p, "o3", "Alpha beta", "", Embedding{1, 2, 3}));
  auto odd = run_sync(match_best_context(p, "o3", "alpha gamma", "", query));
  // One of the two query tokens, alpha, is in the name, so the overlap is 0.5 and the lexical part
  // 0.275. With the mismatched centroid it shrinks to 0.09625.
  double lexical = 0.5 * 0.55;
  EXPECT_DOUBLE_EQ(odd->score, 0.35 * lexical);
  run_sync(create_context(p, "o4", "Alpha beta", "", std::nullopt));
  EXPECT_DOUBLE_EQ(run_sync(match_best_context(p, "o4", "alpha gamma", "", query))->score, lexical);
  // Equal lengths: the cosine counts 0.65.
  run_sync(create_context(p, "o5", "Qqq", "", Embedding{4, 3}));
  // The cosine of (4, 3) and (1, 0) is 4/5 = 0.8. The words share nothing, so the score is 0.65 ×
  // 0.8 = 0.52 with no lexical part.
  EXPECT_EQ(run_sync(match_best_context(p, "o5", "zz", "", Embedding{1, 0}))->score, 0.65 * 0.8);
}

TEST_F(Store, LinksCountsPreviewsEmbeddings) {
  DbPool p = pool();
  KnowledgeContext t = topic("T");
  ContextLink first = run_sync(insert_link(p, "o1", t.id, "a1", 0.4, "chat_suggest", "rejected"));
  // The creation time is moved far back so that the second insert can be seen to keep it while
  // renewing the update time. Without this, both calls could fall on the same timestamp and the
  // comparison below would prove nothing.
  exec("UPDATE context_links SET created_at = '2000-01-01T00:00:00+00:00'");
  // A second link for the same context and artifact updates the existing row: id and creation time
  // stay, while score, source and status are replaced, even from rejected to active.
  ContextLink again = run_sync(insert_link(p, "o1", t.id, "a1", 0.9, "auto", "active"));
  EXPECT_EQ(again.id, first.id);
  EXPECT_EQ(again.created_at, "2000-01-01T00:00:00+00:00");
  EXPECT_EQ(again.score, 0.9);
  EXPECT_EQ(again.link_source, "auto");
  EXPECT_EQ(again.status, "active");
  EXPECT_NE(again.updated_at, again.created_at);
  EXPECT_EQ(count("SELECT COUNT(*) FROM context_links"), 1);
  EXPECT_NE(run_sync(insert_link(p, "o1", t.id, "a2", 0.5, "auto", "active")).id, first.id);
  // JSON of a link without joined names, in the listed key order.
  EXPECT_EQ(dump_json(again.to_json()),
            "{\"id\":\"" + again.id + "\",\"orgId\":\"o1\",\"contextId\":\"" + t.id +
                "\",\"artifactId\":\"a1\",\"score\":0.9,\"linkSource\":\"auto\",\"status\":\"active\","
                "\"createdAt\":\"2000-01-01T00:00:00+00:00\",\"updatedAt\":\"" + again.updated_at +
                "\"}");

  exec("UPDATE contexts SET artifact_count = 2");
  // The counter is floored: 2 - 5 would be -3 and is stored as 0.
  run_sync(bump_artifact_count(p, t.id, -5));
  EXPECT_EQ(count("SELECT artifact_count FROM contexts"), 0);
  // An unknown context id must not throw; the test would fail on an exception here.
  run_sync(bump_artifact_count(p, "unknown", 1));

  std::string two_byte(4001, 'x');
  std::string accents;
  // Each é takes two bytes, so this text has 4001 characters in 8002 bytes. The expected cut at
  // byte 8000 shows that the preview limit counts characters and does not split one.
  for (int i = 0; i < 4001; ++i) accents += "\xC3\xA9";
  // The text is trimmed before it is measured, so exactly 4000 characters inside white space get
  // no ellipsis.
  EXPECT_EQ(preview_text("  " + std::string(4000, 'x') + "\n"), std::string(4000, 'x'));
  EXPECT_EQ(preview_text(two_byte), std::string(4000, 'x') + "\u2026");
  EXPECT_EQ(preview_text(accents), accents.substr(0, 8000) + "\u2026");
  EXPECT_EQ(preview_text("   "), "");

  // A float must be written with its own shortest digits. Widened to double first, 0.7f would
  // print as 0.699999988 and so on.
  std::string text = emb_json({0.7f, 0.3f});
  EXPECT_EQ(text, "[0.7,0.3]");
  auto back = parse_embedding(text);
  ASSERT_TRUE(back);
  float want[2] = {0.7f, 0.3f};
  // The comparison is on bytes, so a stored vector has to come back with identical bits, not
  // merely close values.
  EXPECT_EQ(std::memcmp(back->data(), want, sizeof want), 0);
  // An empty array is a valid embedding of length 0, unlike the inputs below, which give no
  // embedding at all.
  EXPECT_EQ(parse_embedding(std::string("[]")), Embedding{});
  for (const char* none : {"  ", "null", "not json", "{\"a\":1}"}) {
    SCOPED_TRACE(none);
    EXPECT_FALSE(parse_embedding(std::string(none)));
  }
  EXPECT_FALSE(parse_embedding(std::nullopt));
}

TEST_F(Store, RowsReadWithDefaults) {
  // SQLite keeps the text x in a numeric column because it cannot convert it, so the row really
  // holds an unreadable count next to unreadable alias JSON.
  exec("INSERT INTO contexts (id, org_id, name, aliases_json, summary, status, artifact_count, "
       "created_at, updated_at) VALUES ('c1', 'o1', 'N', 'not json', 'S', 'active', 'x', 't', 't')");
  KnowledgeContext c;
  {
    // Columns are read by position, so this order must match the reader. NULL stands in the status
    // place to exercise the default, which the stored value active would otherwise hide.
    auto st = db().prepare(
        "SELECT id, org_id, name, aliases_json, summary, NULL, artifact_count, created_at, "
        "updated_at FROM contexts");
    ASSERT_TRUE(st.step());
    c = context_from_row(st);
  }
  EXPECT_TRUE(c.aliases.empty());
  EXPECT_EQ(c.status, "active");
  EXPECT_EQ(c.artifact_count, 0);
  EXPECT_EQ(dump_json(c.to_json()),
            R"({"id":"c1","orgId":"o1","name":"N","aliases":[],"summary":"S","status":"active",)"
            R"("artifactCount":0,"createdAt":"t","updatedAt":"t"})");

  exec("INSERT INTO artifacts (id, org_id, project_id, kind, title, source_path, created_at, "
       "updated_at) VALUES ('a1', 'o1', NULL, 'document', 'T', NULL, 't', 't')");
  DbPool p = pool();
  KnowledgeArtifact a = run_sync(load_artifact(p, "a1"));
  EXPECT_EQ(dump_json(a.to_json()),
            R"({"id":"a1","orgId":"o1","projectId":null,"kind":"document","title":"T",)"
            R"("sourcePath":null,"contentPreview":"","createdAt":"t","updatedAt":"t"})");
  try {
    run_sync(load_artifact(p, "missing"));
    // Reached only if the load returned normally, which would let a missing artifact pass
    // unnoticed.
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), sql::kNoRowText);
  }

  Json meta = {{"score", 0.5}};
  run_sync(record_feedback(p, "o1", std::nullopt, std::string_view("a1"), "auto_attach", 0.5, meta));
  // COALESCE makes the absent context id visible as none; joining a NULL with || would turn the
  // whole row into NULL.
  EXPECT_EQ(column("SELECT COALESCE(context_id, 'none') || ' ' || artifact_id || ' ' || meta_json "
                   "FROM context_feedback"),
            std::vector<std::string>{"none a1 {\"score\":0.5}"});
}

TEST_F(Store, EmbedOptional) {
  // Without a key the function gives up before any request is sent, as the zero count proves.
  EXPECT_FALSE(run_sync(embed_optional(app(), "text")));
  EXPECT_EQ(openai().request_count(), 0u);
  use_key();
  answer_embedding({0.25f, 0.5f});
  std::string long_text;
  // The text is 20,000 bytes long. The request may carry its first 12,000, which is 6,000 whole é
  // characters, so the cut leaves valid UTF-8.
  for (int i = 0; i < 10000; ++i) long_text += "\xC3\xA9";
  auto vector = run_sync(embed_optional(app(), long_text));
  ASSERT_TRUE(vector);
  EXPECT_EQ(*vector, (Embedding{0.25f, 0.5f}));
  ASSERT_EQ(openai().request_count(), 1u);
  auto body = SortedJson::parse(openai().requests()[0].body);
  EXPECT_EQ(body["input"][0].get<std::string>(), long_text.substr(0, 12000));
  // A server error gives an empty result and no exception, so the caller can go on without a
  // vector.
  openai().on("POST", "/v1/embeddings", testing::FakeAnswer{.status = 500, .body = "{}"});
  EXPECT_FALSE(run_sync(embed_optional(app(), "text")));
}

}  // namespace
}  // namespace quenza
