// The pure parts of the shell commands: link checks, device keys, dialog
// arguments and the window argument readers.
#include <gtest/gtest.h>

#include "shell/device_storage.hpp"
#include "shell/dialogs.hpp"
#include "shell/open_link.hpp"
#include "shell/windows.hpp"
#include "util/error.hpp"

using namespace quenza;

// check_link returns the text of its refusal, or nothing when the link may be opened.
TEST(OpenLink, SchemeAllowList) {
  struct Case {
    const char* url;
    bool allowed;
  };
  for (const Case& c : {Case{"https://example.org", true}, Case{"http://127.0.0.1:8790/x", true},
                        Case{"HTTPS://Example.org", true}, Case{"mailto:a@b.c", true},
                        Case{"https://user@example.org/", true}, Case{"file:///etc/passwd", false},
                        Case{"javascript:alert(1)", false}, Case{"vbscript:x", false},
                        Case{"mailto:", false}, Case{"https://", false}, Case{"https:///path", false},
                        Case{"https://:80/", false}, Case{"ftp://example.org", false},
                        Case{"-https://example.org", false}, Case{"https://example.org/\n", false},
                        Case{"", false}, Case{"example.org", false}}) {
    SCOPED_TRACE(c.url);
    auto refused = check_link(c.url);
    EXPECT_EQ(!refused, c.allowed);
    if (refused) {
      EXPECT_EQ(*refused, "Only http, https and mailto addresses can be opened");
    }
  }
}

TEST(DeviceStorage, KeysAndTheme) {
  // Most keys are fixed names; the last one is a fixed prefix followed by a part that varies.
  for (const char* key : {"quenza-theme", "quenza-cp-url", "quenza-cp-token-v1", "quenza-org-session-v1",
                          "quenza.providerHealth.v1", "quenza-last-place-v1", "quenza.serverChoice.v1",
                          "quenza-analysis-logs-3f2a-11"}) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(DeviceStorage::is_device_key(key));
  }
  // The prefix needs something after it, and "../x" is not accepted there. A trailing space makes
  // a known key a different one.
  for (const char* key : {"quenza-analysis-logs-", "quenza-analysis-logs-../x", "token", "quenza-theme "}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(DeviceStorage::is_device_key(key));
  }
}

TEST(Dialogs, RequestsFlatOrUnderOptions) {
  // The arguments may sit under "options", as here, or directly at the top, as in the save request
  // below. The leading dot of ".md" is removed, so both spellings of an extension end up alike.
  Json wrapped = {{"options",
                   {{"title", "Attach"}, {"multiple", true}, {"filters", {{{"name", "Knowledge files"}, {"extensions", {".md", "pdf"}}}}}}}};
  OpenRequest open = parse_open_request(wrapped);
  EXPECT_EQ(open.title, "Attach");
  EXPECT_TRUE(open.multiple);
  EXPECT_FALSE(open.directory);
  ASSERT_EQ(open.filters.size(), 1u);
  EXPECT_EQ(open.filters[0].extensions, (std::vector<std::string>{"md", "pdf"}));

  SaveRequest save = parse_save_request(Json{{"title", "Save file"}, {"defaultPath", "notes.txt"}});
  EXPECT_EQ(save.title, "Save file");
  EXPECT_EQ(save.default_path, "notes.txt");

  try {
    // Text is not converted to a boolean; the error names both the argument and the command.
    parse_open_request(Json{{"multiple", "yes"}});
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "invalid args `multiple` for command `plugin:dialog|open`: expected a boolean");
  }
}

TEST(Windows, PositionAndSizeArguments) {
  struct Case {
    Json value;
    LogicalPair want;
  };
  // With the scale of 2.0 passed below, physical values are halved: 10 and 20 become 5 and 10.
  // Plain and "Logical" values stay as they are, negative ones included. The unit can be the key
  // around the pair or a "type" beside it.
  for (const Case& c : {Case{{{"x", -20000}, {"y", -20000}}, {-20000, -20000}},
                        Case{{{"Logical", {{"x", 10}, {"y", 20}}}}, {10, 20}},
                        Case{{{"Physical", {{"x", 10}, {"y", 20}}}}, {5, 10}},
                        Case{{{"type", "Physical"}, {"x", 4}, {"y", 8}}, {2, 4}}}) {
    SCOPED_TRACE(dump_json(c.value));
    LogicalPair got = read_position_arg(Json{{"value", c.value}}, "set_position", 2.0);
    EXPECT_DOUBLE_EQ(got.a, c.want.a);
    EXPECT_DOUBLE_EQ(got.b, c.want.b);
  }
  try {
    // A position is not taken for a size: without width and height the value is refused.
    read_size_arg(Json{{"value", {{"x", 1}}}}, "set_size", 1.0);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "invalid args `value` for command `plugin:window|set_size`: expected a size {width, height}");
  }
}
