/*
 * Runs the transcribe_audio command against a fake HTTP server and checks its answer together with
 * the requests the server recorded. DictationEnv points the service's base URL at that server,
 * stores a key and registers a default answer; form_parts takes a recorded upload apart again. A
 * test that needs other answers resets the server and registers them before the next call.
 * Endpoints and the timeout override are process-wide, so the fixture's destructor puts them back.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "fakes/fake_http.hpp"
#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "support/command_env.hpp"
#include "support/log_capture.hpp"
#include "util/base64.hpp"
#include "util/test_seams.hpp"

namespace quenza {
namespace {

using testing::CommandEnv;
using testing::FakeAnswer;
using testing::FakeHttpServer;

// One part of a recorded multipart body: its name, file name and type.
struct FormPart {
  // A header that the part lacks leaves its field empty, as with filename on a plain form field.
  std::string name, filename, content_type, value;
};

// Walks from boundary to boundary and copies what lies between. A body that breaks off early
// yields the parts read up to there.
std::vector<FormPart> form_parts(const testing::RecordedRequest& request) {
  std::vector<FormPart> parts;
  std::string type = request.header("Content-Type").value_or("");
  // 9 is the length of "boundary=". The whole rest of the header is taken, so the boundary must
  // come last and unquoted.
  std::string boundary = "--" + type.substr(type.find("boundary=") + 9);
  const std::string& body = request.body;
  std::size_t pos = body.find(boundary);
  while (pos != std::string::npos) {
    std::size_t head = pos + boundary.size();
    // Two dashes after the boundary mark the end of the form.
    if (body.compare(head, 2, "--") == 0) break;
    std::size_t head_end = body.find("\r\n\r\n", head);
    // If head_end is npos this search finds nothing either, and the check below covers both.
    std::size_t next = body.find(boundary, head_end);
    if (head_end == std::string::npos || next == std::string::npos) break;
    std::string headers = body.substr(head, head_end - head);
    FormPart part;
    std::smatch m;
    // The pattern also fits inside "filename=", and the first hit wins, so this counts on name
    // being written before filename.
    if (std::regex_search(headers, m, std::regex("name=\"([^\"]*)\""))) part.name = m[1];
    if (std::regex_search(headers, m, std::regex("filename=\"([^\"]*)\""))) part.filename = m[1];
    if (std::regex_search(headers, m, std::regex("Content-Type: ([^\r\n]*)"))) part.content_type = m[1];
    // Takes off the 4 bytes of the blank line in front and the "\r\n" before the next boundary:
    // for 400 bytes of audio, next - head_end is 406.
    part.value = body.substr(head_end + 4, next - head_end - 4 - 2);
    parts.push_back(part);
    pos = next;
  }
  return parts;
}

struct DictationEnv : CommandEnv {
  DictationEnv() {
    env.set("QUENZA_OPENAI_BASE_URL", server.base_url());
    // The reload has to follow the change of the variable, or the endpoints would not see it.
    net::reload_endpoints_for_tests();
    // The spaces are deliberate: the request must carry "Bearer sk-dict" without them.
    set_setting("openai_api_key", " sk-dict ");
    server.on("POST", "/v1/audio/transcriptions", FakeAnswer{.body = R"({"text":"  hello there \n"})"});
  }
  ~DictationEnv() {
    net::testing::set_timeout_override(std::nullopt);
    // Members are destroyed after this body, so waiting for env to clean up would come too late
    // for the reload below.
    unsetenv("QUENZA_OPENAI_BASE_URL");
    net::reload_endpoints_for_tests();
  }
  // Sends that many equal bytes as base64. Without a type the argument is absent altogether, not
  // null.
  CallOutcome transcribe(std::size_t bytes, std::optional<std::string> mime = std::nullopt) {
    Json args = {{"audioBase64", base64::encode(std::string(bytes, '\x07'))}};
    if (mime) args["mimeType"] = *mime;
    return call("transcribe_audio", std::move(args));
  }
  FakeHttpServer server;
  testing::ScopedEnv env;
};

TEST(Dictation, LocalChecksComeFirstAndInOrder) {
  DictationEnv env;
  EXPECT_EQ(env.call("transcribe_audio", {{"audioBase64", "*"}}).error, "invalid_base64");
  // 399 is one byte under the smallest accepted size; the next test passes with 400.
  EXPECT_EQ(env.transcribe(399).error, "audio_too_short");
  // A blank key counts as none. The inputs are still bad or too short, so getting the key error
  // proves that this check comes first.
  env.set_setting("openai_api_key", "  ");
  EXPECT_EQ(env.call("transcribe_audio", {{"audioBase64", "*"}}).error, "no_openai_key");
  EXPECT_EQ(env.transcribe(10).error, "no_openai_key");
  EXPECT_EQ(env.server.request_count(), 0u);
}

TEST(Dictation, UploadsTheFormAndReturnsTheTrimmedText) {
  DictationEnv env;
  auto outcome = env.transcribe(400, "audio/ogg;codecs=opus");
  ASSERT_TRUE(outcome.ok) << outcome.error;
  EXPECT_EQ(outcome.value, "hello there");
  auto request = env.server.requests().at(0);
  EXPECT_EQ(request.header("Authorization"), "Bearer sk-dict");
  auto parts = form_parts(request);
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0].name + "=" + parts[0].value, "model=gpt-4o-mini-transcribe");
  EXPECT_EQ(parts[1].name + "=" + parts[1].value, "language=en");
  EXPECT_EQ(parts[2].name + "=" + parts[2].value, "response_format=json");
  EXPECT_EQ(parts[3].name, "file");
  EXPECT_EQ(parts[3].filename, "speech.ogg");
  EXPECT_EQ(parts[3].content_type, "audio/ogg");
  EXPECT_EQ(parts[3].value, std::string(400, '\x07'));

  struct Case {
    std::optional<std::string> mime;
    std::string filename, type;
  };
  // The type is cut at ";" and trimmed. A type without a known extension is sent as it is but
  // under the name speech.webm; a missing one becomes audio/webm.
  for (const Case& c : {Case{"audio/x-m4a", "speech.webm", "audio/x-m4a"}, Case{std::nullopt, "speech.webm", "audio/webm"},
                        Case{" audio/mpeg ; x", "speech.mp3", "audio/mpeg"}}) {
    SCOPED_TRACE(c.filename + c.type);
    // Clears the record, so at(0) and the count below belong to this row alone.
    env.server.reset();
    env.server.on("POST", "/v1/audio/transcriptions", FakeAnswer{.body = R"({"other":1})"});
    auto result = env.transcribe(500, c.mime);
    EXPECT_EQ(result.value, "");
    auto file = form_parts(env.server.requests().at(0)).at(3);
    EXPECT_EQ(file.filename, c.filename);
    EXPECT_EQ(file.content_type, c.type);
    EXPECT_EQ(env.server.request_count(), 1u);  // an empty text is no failure
  }
}

TEST(Dictation, OneRetryWithWhisper) {
  DictationEnv env;
  testing::LogCapture log({"quenza_lib::commands::speech"});
  env.server.on_sequence("POST", "/v1/audio/transcriptions",
                         {FakeAnswer{.status = 401, .body = "bad key"}, FakeAnswer{.body = R"({"text":"ok"})"}});
  EXPECT_EQ(env.transcribe(400).value, "ok");
  auto second = form_parts(env.server.requests().at(1));
  EXPECT_EQ(second.at(0).value, "whisper-1");
  EXPECT_EQ(log.matching("gpt-4o-mini-transcribe failed (OpenAI STT HTTP 401 Unauthorized: bad key); retrying whisper-1").size(), 1u);

  env.server.reset();
  env.server.on("POST", "/v1/audio/transcriptions", FakeAnswer{.status = 401, .body = "still bad"});
  // A second failure ends the attempt: two requests in all, and the error goes to the caller.
  EXPECT_EQ(env.transcribe(400).error, "OpenAI STT HTTP 401 Unauthorized: still bad");
  EXPECT_EQ(env.server.request_count(), 2u);

  env.server.reset();
  env.server.on("POST", "/v1/audio/transcriptions", FakeAnswer{.body = "not json"});
  // rfind with position 0 tests for a prefix; the parser's own wording after it is left open.
  EXPECT_EQ(env.transcribe(400).error.rfind("OpenAI STT parse failed: ", 0), 0u);

  env.server.reset();
  // Each attempt may wait 200 ms. A timeout is retried like an error status, so the call takes
  // about 0.4 s.
  net::testing::set_timeout_override(std::chrono::milliseconds(200));
  env.server.on("POST", "/v1/audio/transcriptions", FakeAnswer{.never_answer = true});
  EXPECT_EQ(env.transcribe(400).error.rfind("OpenAI STT request failed: ", 0), 0u);
  EXPECT_EQ(env.server.request_count(), 2u);
}

// A line break in the type would end the part's header line and start another one, so the command
// must refuse it before anything is sent.
TEST(Dictation, AMediaTypeThatCouldBreakTheFormIsRefused) {
  DictationEnv env;
  auto outcome = env.transcribe(400, "audio/webm\r\nX-Evil: 1");
  EXPECT_EQ(outcome.error, "invalid media type");
  EXPECT_EQ(env.server.request_count(), 0u);
}

}  // namespace
}  // namespace quenza
