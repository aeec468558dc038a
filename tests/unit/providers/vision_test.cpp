/*
 * Checks how an image is described by trying OpenAI, Anthropic and Google in turn, and how that
 * description becomes a Markdown note. The Vision fixture passes keys in directly, scripts the
 * fake server and captures warnings in a shared stream that is emptied before each test.
 * ImageIngest builds on it with a temporary home, an app and a migrated database, so there the
 * keys are read from settings rows. Both fixtures turn an Error into its text, which lets one
 * comparison cover success and failure.
 */
#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "knowledge/image_ingest.hpp"
#include "db/migrations.hpp"
#include "providers/models.hpp"
#include "db/pool.hpp"
#include "providers/providers.hpp"
#include "workspace/settings.hpp"
#include "fakes/fake_http.hpp"
#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "shell/app.hpp"
#include "support/async.hpp"
#include "support/fake_provider_suite.hpp"
#include "support/temp_env.hpp"
#include "util/log.hpp"
#include "util/test_seams.hpp"
#include "util/text.hpp"

namespace quenza {
namespace {

using testing::FakeAnswer;
using testing::FakeHttpServer;
using testing::run_sync;

constexpr const char* kOpenAi = "/v1/chat/completions";
constexpr const char* kAnthropic = "/v1/messages";
// Google's model is part of the path, so this constant also fixes which model is expected.
constexpr const char* kGoogle = "/v1beta/models/gemini-2.0-flash:generateContent";

// Expected both when no key is given to the cascade and when each provider that was tried has
// failed.
const std::string kNoneWorked =
    "No vision-capable API key worked. Add an OpenAI, Anthropic, or Google key in Settings → Providers.";

// Builds just the nesting the reader walks, choices[0].message.content. Going through the JSON
// type escapes newlines and quotes in the text.
FakeAnswer openai_says(std::string text) {
  SortedJson choice{{"message", SortedJson{{"content", text}}}};
  return FakeAnswer{.body = SortedJson{{"choices", SortedJson::array({choice})}}.dump()};
}
FakeAnswer google_says(std::string text) {
  SortedJson part{{"text", text}};
  SortedJson candidate{{"content", SortedJson{{"parts", SortedJson::array({part})}}}};
  return FakeAnswer{.body = SortedJson{{"candidates", SortedJson::array({candidate})}}.dump()};
}
// The "nope" text and the 400 status reappear in the expected warning lines, so changing them here
// means changing those too.
FakeAnswer failing() { return FakeAnswer{.status = 400, .body = R"({"error":{"message":"nope"}})"}; }

// The model named in each recorded request body (Google's is in the path).
std::vector<std::string> models_asked(const FakeHttpServer& server) {
  // Requests are kept in arrival order, so the result shows the order of the cascade as well as
  // its members. A body without a "model" key is taken to be Google's and adds its path instead.
  std::vector<std::string> models;
  for (const auto& r : server.requests()) {
    auto body = SortedJson::parse(r.body);
    models.push_back(body.contains("model") ? body["model"].get<std::string>() : r.path());
  }
  return models;
}

class Vision : public quenza::testing::FakeProviderSuite {
 protected:
  static void SetUpTestSuite() {
    start_fake_providers({"QUENZA_OPENAI_BASE_URL", "QUENZA_ANTHROPIC_BASE_URL", "QUENZA_GOOGLE_BASE_URL"});
    // The logger is fetched by name and gets one more sink, so what the code under test logs under
    // that name lands in s_log.
    auto logger = log::get("quenza_lib::commands::providers");
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(s_log);
    // Level and message only. Without a time stamp the log can be compared as a whole string.
    sink->set_pattern("%l %v");
    logger->sinks().push_back(sink);
    logger->set_level(spdlog::level::warn);
  }
  void SetUp() override {
    FakeProviderSuite::SetUp();
    // The stream outlives each test, so lines from the one before would otherwise show up in the
    // next comparison.
    s_log.str("");
  }

  static std::string describe(VisionKeys keys, std::string image = "abc",
                              std::string media = "image/png") {
    // Success reads as label and text, for example "gpt-4o:four", so a test sees which model
    // answered. The prompt is fixed to "P", which the expected request bodies rely on.
    try {
      VisionResult r = run_sync(vision_describe(std::move(keys), std::move(image), std::move(media), "P"));
      return r.label + ":" + r.text;
    } catch (const Error& e) {
      return e.what();
    }
  }

  // The sink holds a reference to this stream and the logger keeps the sink after a test ends, so
  // the stream must be static and not belong to one fixture object.
  static inline std::ostringstream s_log;
};

TEST_F(Vision, RequestBodiesKeepMediaTypeExceptAnthropic) {
  // With every route failing, the cascade has to go through all its steps, which records one
  // request of each kind.
  for (const char* path : {kOpenAi, kAnthropic, kGoogle}) server().on("POST", path, failing());
  VisionKeys keys{"ok-key", "an-key", "go-key"};
  EXPECT_EQ(describe(keys, "abc", "application/octet-stream"), kNoneWorked);
  auto seen = server().requests();
  // Four requests for three keys, because the OpenAI key is tried with two models.
  ASSERT_EQ(seen.size(), 4u);
  // "YWJj" is the base64 form of the image bytes "abc". MODEL is a placeholder, since the two
  // OpenAI requests differ only in the model name.
  const std::string openai_body =
      R"({"messages":[{"content":[{"text":"P","type":"text"},{"image_url":{"detail":"high","url":"data:application/octet-stream;base64,YWJj"},"type":"image_url"}],"role":"user"}],"model":"MODEL","temperature":0.2})";
  auto with_model = [&](std::string model) {
    std::string b = openai_body;
    return b.replace(b.find("MODEL"), 5, model);
  };
  EXPECT_EQ(seen[0].body, with_model("gpt-4o-mini"));
  EXPECT_EQ(seen[1].body, with_model("gpt-4o"));
  EXPECT_EQ(seen[0].header("authorization"), "Bearer ok-key");
  // Anthropic's request names image/jpeg in place of application/octet-stream and puts the image
  // before the prompt. OpenAI and Google get the media type unchanged, with the prompt first.
  EXPECT_EQ(seen[2].body,
            R"({"max_tokens":4096,"messages":[{"content":[{"source":{"data":"YWJj","media_type":"image/jpeg","type":"base64"},"type":"image"},{"text":"P","type":"text"}],"role":"user"}],"model":"claude-sonnet-4-20250514"})");
  EXPECT_EQ(seen[2].header("x-api-key"), "an-key");
  EXPECT_EQ(seen[2].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(seen[3].target, kGoogle);
  EXPECT_EQ(seen[3].header("x-goog-api-key"), "go-key");
  EXPECT_EQ(seen[3].body,
            R"({"contents":[{"parts":[{"text":"P"},{"inline_data":{"data":"YWJj","mime_type":"application/octet-stream"}}]}]})");
  for (const auto& r : seen) EXPECT_EQ(r.header("content-type"), "application/json");
  // Every step's failure is logged, except the second OpenAI attempt's.
  EXPECT_EQ(s_log.str(),
            "warning Vision gpt-4o-mini failed: OpenAI vision HTTP 400 Bad Request: nope\n"
            "warning Vision Anthropic failed: Anthropic vision HTTP 400 Bad Request: nope\n"
            "warning Vision Gemini failed: Google vision HTTP 400 Bad Request: nope\n");
  EXPECT_EQ(s_log.str().find("go-key"), std::string::npos);
}

TEST_F(Vision, Cascade) {
  struct Case {
    std::string name;
    VisionKeys keys;
    // Answers for each route in the order they are given out. An empty list means the route fails.
    std::vector<FakeAnswer> openai, anthropic, google;
    std::string want;
    std::vector<std::string> models;
  };
  // The text sits in the second block, so the vision reader has to search past the first one. The
  // plain chat call does not do that.
  const std::string anthropic_two_blocks =
      R"({"content":[{"type":"thinking","thinking":"hm"},{"type":"text","text":"second block"}]})";
  // A provider without a key is skipped without a request. An answer with empty text still counts
  // as success and stops the cascade, so the result is "gpt-4o-mini:" and the other two keys go
  // unused. An Anthropic reply with no text block counts as a failure instead.
  const std::vector<Case> cases = {
      {"only google", {{}, {}, "g"}, {}, {}, {google_says("G!")}, "gemini-2.0-flash:G!", {kGoogle}},
      {"mini fails, 4o answers", {"o", {}, {}}, {failing(), openai_says("four")}, {}, {}, "gpt-4o:four",
       {"gpt-4o-mini", "gpt-4o"}},
      {"both openai fail, anthropic answers", {"o", "a", {}}, {failing()}, {FakeAnswer{.body = anthropic_two_blocks}},
       {}, "claude-sonnet-4:second block", {"gpt-4o-mini", "gpt-4o", "claude-sonnet-4-20250514"}},
      {"empty answer ends the cascade", {"o", "a", "g"}, {openai_says("")}, {}, {}, "gpt-4o-mini:",
       {"gpt-4o-mini"}},
      {"anthropic without text block", {{}, "a", {}}, {}, {FakeAnswer{.body = R"({"content":[{"type":"x"}]})"}}, {},
       kNoneWorked, {"claude-sonnet-4-20250514"}},
      {"no keys", {}, {}, {}, {}, kNoneWorked, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // models_asked reads the whole record, so requests from the previous case must go first.
    server().reset();
    s_log.str("");
    for (const auto& [path, answers] :
         {std::pair{kOpenAi, c.openai}, std::pair{kAnthropic, c.anthropic}, std::pair{kGoogle, c.google}})
      server().on_sequence("POST", path, answers.empty() ? std::vector{failing()} : answers);
    EXPECT_EQ(describe(c.keys), c.want);
    EXPECT_EQ(models_asked(server()), c.models);
  }
}

// The step that succeeds adds nothing to the log; only the failed attempt before it does.
TEST_F(Vision, FirstFailureIsOneWarnLine) {
  server().on_sequence("POST", kOpenAi, {failing(), openai_says("ok")});
  EXPECT_EQ(describe({"o", {}, {}}), "gpt-4o:ok");
  EXPECT_EQ(s_log.str(), "warning Vision gpt-4o-mini failed: OpenAI vision HTTP 400 Bad Request: nope\n");
}

TEST_F(Vision, ImageSizeLimits) {
  server().on("POST", kGoogle, google_says("fine"));
  VisionKeys google{{}, {}, "g"};
  // No keys are given either, yet the image is what gets reported: its size is checked before the
  // keys matter.
  EXPECT_EQ(describe({}, ""), "Image file is empty");
  // The limit is 8 * 1024 * 1024 = 8388608 bytes and is inclusive. One byte more is refused
  // although it still rounds to 8.0 MB; 12345678 / 1048576 is about 11.77 and shows as 11.8.
  EXPECT_EQ(describe(google, std::string(8388609, 'x')),
            "Image is too large (8.0 MB). Please use a file under 8 MB.");
  EXPECT_EQ(describe(google, std::string(12345678, 'x')),
            "Image is too large (11.8 MB). Please use a file under 8 MB.");
  // Refused images must not cause any request, so this count comes before the call that is allowed
  // through.
  EXPECT_EQ(server().request_count(), 0u);
  EXPECT_EQ(describe(google, std::string(8388608, 'x')), "gemini-2.0-flash:fine");
}

// The last extension decides, whatever its case, and anything unknown falls back to JPEG. A
// leading dot as in ".png" makes a name, not an extension, and a dot in a folder name does not
// count.
TEST(ImageMime, FromPath) {
  struct Case { const char* path; const char* want; };
  for (const Case& c : {Case{"Photo.PNG", "image/png"}, Case{"anim.tar.GIF", "image/gif"},
                        Case{"/a/b/x.webp", "image/webp"}, Case{"x.JPeG", "image/jpeg"},
                        Case{"scan.jpg", "image/jpeg"}, Case{"scan.tiff", "image/jpeg"},
                        Case{"noextension", "image/jpeg"}, Case{"endsindot.", "image/jpeg"},
                        Case{".png", "image/jpeg"}, Case{"dir.png/file", "image/jpeg"}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(image_mime_from_path(c.path), c.want);
  }
}

// A missing key stays nullopt and does not turn into an empty string, which the cascade could take
// for a key.
TEST(VisionKeysTest, FromProviderKeysCopiesPresence) {
  ProviderKeys only_anthropic{std::nullopt, "a-key", std::nullopt};
  VisionKeys keys = VisionKeys::from_provider_keys(only_anthropic);
  EXPECT_EQ(keys.openai, std::nullopt);
  EXPECT_EQ(keys.anthropic, "a-key");
  EXPECT_EQ(keys.google, std::nullopt);
}

class ImageIngest : public Vision {
 protected:
  void SetUp() override {
    Vision::SetUp();
    m_home = std::make_unique<testing::TempHome>();
    // Drops a pool left from an earlier test, so that this one does not go on using another home's
    // database.
    reset_pool_for_tests();
    // No runner on the search path the login shell reports, none in the
    // fixed folders: the provider context then only reads the keys.
    m_runners = std::make_unique<testing::RunnerSearchEnv>(m_home->home(), m_home->home() / "empty");
    m_app = std::make_unique<App>();
    // The migrations create the settings table, so they must run before set_key is called.
    auto c = sql::Connection::open(db_path(*m_app));
    apply_migrations(c);
  }
  // The pool is dropped while the app and the home folder still exist, so its connections are
  // closed before the database file's folder goes. The home goes last because the other members
  // depend on its path.
  void TearDown() override {
    m_runners.reset();
    reset_pool_for_tests();
    m_app.reset();
    m_home.reset();
  }
  // Written straight into the table: the fixture is the settings row, not
  // the command that saves it.
  void set_key(const std::string& key, const std::string& value) {
    auto c = sql::Connection::open(db_path(*m_app));
    c.prepare("INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)").bind_all(key, value).run();
  }
  std::string convert(const std::filesystem::path& path) {
    try {
      return run_sync(image_to_markdown(*m_app, path));
    } catch (const Error& e) {
      return e.what();
    }
  }
  // The bytes are no real picture. That is enough because the content is passed on without being
  // decoded and the media type comes from the file name.
  std::filesystem::path image(const std::string& name) {
    auto path = m_home->home() / name;
    testing::write_file(path, "PNGDATA");
    return path;
  }

  std::unique_ptr<testing::TempHome> m_home;
  std::unique_ptr<App> m_app;
  std::unique_ptr<testing::RunnerSearchEnv> m_runners;
};

TEST_F(ImageIngest, PromptIsExact) {
  // 1148 bytes against 1140 characters, because some characters take more than one byte in UTF-8.
  // Any edit to the prompt will usually change these figures, so they have to be updated with it.
  EXPECT_EQ(PHOTO_INGEST_PROMPT.size(), 1148u);
  EXPECT_EQ(text::char_count(PHOTO_INGEST_PROMPT), 1140u);
  EXPECT_EQ(std::count(PHOTO_INGEST_PROMPT.begin(), PHOTO_INGEST_PROMPT.end(), '\n'), 13);
  EXPECT_TRUE(PHOTO_INGEST_PROMPT.ends_with("only include what you can read"));
}

TEST_F(ImageIngest, MarkdownLayout) {
  // The spaces around the stored key are deliberate: the header check below expects the trimmed
  // "g-key".
  set_key("google_api_key", "  g-key  ");
  struct Case { std::string file; std::string description; std::string want; };
  // The description is trimmed, and a title made from the file name without its last extension is
  // added only when the text does not already start with a heading. So "receipt.png" gains "#
  // receipt", while the second case keeps "# Invoice" alone.
  const std::vector<Case> cases = {
      {"receipt.png", "  Total 12 EUR \n\n", "# receipt\n\nTotal 12 EUR\n\n> Source: photo/screenshot `receipt.png` · vision model `gemini-2.0-flash`\n"},
      {"shot.v2.jpg", "# Invoice\n\nBody  \n", "# Invoice\n\nBody\n\n> Source: photo/screenshot `shot.v2.jpg` · vision model `gemini-2.0-flash`\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    server().reset();
    server().on("POST", kGoogle, google_says(c.description));
    EXPECT_EQ(convert(image(c.file)), c.want);
    auto seen = server().requests();
    ASSERT_EQ(seen.size(), 1u);
    auto body = SortedJson::parse(seen[0].body);
    // The prompt is the first part and the image the second.
    EXPECT_EQ(body["contents"][0]["parts"][0]["text"], std::string(PHOTO_INGEST_PROMPT));
    EXPECT_EQ(body["contents"][0]["parts"][1]["inline_data"]["mime_type"],
              c.file.ends_with(".png") ? "image/png" : "image/jpeg");
    EXPECT_EQ(seen[0].header("x-goog-api-key"), "g-key");
  }
}

TEST_F(ImageIngest, Failures) {
  auto path = image("blank.png");
  EXPECT_EQ(convert(path),
            "Photo/screenshot ingest needs an OpenAI, Anthropic, or Google API key in Settings → Providers.");
  // No key is stored yet, but the read error wins over the missing-key message, so the file is
  // read before the keys are checked.
  EXPECT_EQ(convert(m_home->home() / "missing.png"),
            "Failed to read image " + (m_home->home() / "missing.png").string() +
                ": No such file or directory (os error 2)");
  set_key("google_api_key", "g");
  // The cascade accepts whitespace as an answer; the ingest step trims it to nothing and reports
  // it with the path.
  server().on("POST", kGoogle, google_says(" \n\t "));
  EXPECT_EQ(convert(path), "Vision model returned empty text for " + path.string());
  server().on("POST", kGoogle, failing());
  // Once a key exists, the cascade's own message passes through unchanged.
  EXPECT_EQ(convert(path), kNoneWorked);
}

}  // namespace
}  // namespace quenza
