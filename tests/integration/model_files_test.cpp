// The speech model's files through the real bridge, with a loopback fake as
// the model hub.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "net/endpoints.hpp"
#include "shell/app.hpp"
#include "shell/bridge_server.hpp"
#include "shell/config.hpp"
#include "fakes/fake_http.hpp"
#include "support/app_process.hpp"
#include "support/temp_env.hpp"
#include "util/test_seams.hpp"

namespace quenza {
namespace {

namespace fs = std::filesystem;
using testing::BridgeClient;
using testing::FakeHttpServer;
using testing::HttpReply;

class ModelFilesRoute : public ::testing::Test {
 protected:
  // The endpoints are read again after the variable is set, so that the app, started last, already
  // fetches from the fake hub.
  void SetUp() override {
    Runtime::get().start_workers();
    setenv("QUENZA_MODEL_HUB_URL", hub.base_url().c_str(), 1);
    net::reload_endpoints_for_tests();
    start();
  }
  // The app goes before the address is put back; the second reload keeps later tests in this
  // process off a hub that is gone.
  void TearDown() override {
    stop();
    unsetenv("QUENZA_MODEL_HUB_URL");
    net::reload_endpoints_for_tests();
  }

  // A launch of the app on the same data directory.
  void start() {
    app = std::make_unique<App>();
    server = std::make_unique<BridgeServer>(*app);
    server->bind();
    server->start();
  }
  // The server was built on a reference to the app, so it has to be destroyed first.
  void stop() {
    server.reset();
    app.reset();
  }

  // No leading slash: the fake hub's routes put one in front, while requests to the bridge put the
  // secret segment there.
  std::string model_path(const std::string& file) const {
    return std::string(built_in_speech_model_repo()) + "/resolve/" +
           std::string(built_in_speech_model_revision()) + "/" + file;
  }
  // `secret` is only the path segment; the client itself carries the server's real one, so a test
  // can vary the path alone.
  HttpReply get(const std::string& rest, const std::string& secret) const {
    BridgeClient client(server->port(), server->secret());
    return client.http_get("/model-files/" + secret + "/" + rest);
  }
  HttpReply get(const std::string& rest) const { return get(rest, server->secret()); }
  // On disk the repository, revision and file follow each other without the "resolve" segment of
  // the address.
  fs::path kept(const std::string& file) const {
    return home.app_data_dir() / "speech-model" / std::string(built_in_speech_model_repo()) /
           std::string(built_in_speech_model_revision()) / file;
  }

  testing::TempHome home;
  FakeHttpServer hub;
  std::unique_ptr<App> app;
  std::unique_ptr<BridgeServer> server;
};

TEST_F(ModelFilesRoute, FetchesOnceAndServesTheKeptFileAfterARestart) {
  const std::string file = "onnx/encoder_model_quantized.onnx";
  // The length is given because the bytes start with NUL, and it takes in the literal's closing
  // NUL too: 19 bytes written plus 1. A body cut at NUL or repaired as UTF-8 text would not
  // compare equal.
  const std::string bytes("\x00\x01junk\xff model bytes", 20);
  hub.on("GET", "/" + model_path(file), {.status = 200, .headers = {{"Content-Type", "application/octet-stream"}}, .body = bytes});

  HttpReply first = get(model_path(file));
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, bytes);
  EXPECT_EQ(first.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(first.header("Content-Length"), std::to_string(bytes.size()));
  EXPECT_EQ(get(model_path(file)).body, bytes);
  EXPECT_EQ(hub.request_count(), 1u);

  // The fake hub lives on through the restart, so its count of 1 also covers the new app.
  stop();
  start();
  HttpReply after = get(model_path(file));
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body, bytes);
  EXPECT_EQ(hub.request_count(), 1u);
  // Only the file itself is left in its folder.
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(kept(file).parent_path())) entries += e.is_regular_file();
  EXPECT_EQ(entries, 1u);
}

TEST_F(ModelFilesRoute, ServesOnlyThePinnedModel) {
  const std::string repo(built_in_speech_model_repo());
  const std::string rev(built_in_speech_model_revision());
  // In turn: another repository, another revision, climbing out of the revision, a parent step
  // inside it, an empty segment, percent-encoded dots and no file name.
  for (const std::string& rest : {
           std::string("other/model/resolve/") + rev + "/config.json",
           repo + "/resolve/0123456789abcdef/config.json",
           repo + "/resolve/" + rev + "/../../config.json",
           repo + "/resolve/" + rev + "/onnx/../config.json",
           repo + "/resolve/" + rev + "//etc/passwd",
           repo + "/resolve/" + rev + "/%2e%2e/config.json",
           repo + "/resolve/" + rev + "/",
       }) {
    SCOPED_TRACE(rest);
    EXPECT_EQ(get(rest).status, 404);
  }
  // The refusals come before any fetch, so the hub saw nothing.
  EXPECT_EQ(hub.request_count(), 0u);
}

TEST_F(ModelFilesRoute, AHubFailureAnswers502AndKeepsNothing) {
  hub.on("GET", "/" + model_path("config.json"), {.status = 500, .body = "down"});
  EXPECT_EQ(get(model_path("config.json")).status, 502);
  EXPECT_FALSE(fs::exists(kept("config.json")));
  // The hub's "not there" stays a 404 for the page's runtime.
  hub.on("GET", "/" + model_path("generation_config.json"), {.status = 404, .body = "{}"});
  EXPECT_EQ(get(model_path("generation_config.json")).status, 404);
  // Fixed, the next request fetches it.
  hub.on("GET", "/" + model_path("config.json"), {.status = 200, .body = R"({"ok":1})"});
  HttpReply fixed = get(model_path("config.json"));
  EXPECT_EQ(fixed.status, 200);
  EXPECT_EQ(fixed.header("Content-Type"), "application/json");
  EXPECT_TRUE(fs::exists(kept("config.json")));
}

TEST_F(ModelFilesRoute, NeedsTheSecretInThePath) {
  hub.on("GET", "/" + model_path("config.json"), {.status = 200, .body = "{}"});
  // Empty, too short, and the real secret with one character more, which a mere prefix match would
  // let through.
  for (const std::string& secret : {std::string(""), std::string("0123"), server->secret() + "0"}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(get(model_path("config.json"), secret).status, 401);
  }
  BridgeClient client(server->port(), server->secret());
  // The right secret with no slash and file after it is refused as well.
  EXPECT_EQ(client.http_get("/model-files/" + server->secret()).status, 401);
  EXPECT_EQ(hub.request_count(), 0u);
}

}  // namespace
}  // namespace quenza
