// The status document built from a snapshot: types, nulls and escaping.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "service/ControlChannel.h"
#include "common/JsonReader.h"

using service::ServiceSnapshot;
using service::State;

// The document is parsed back instead of compared as text, so the order of its fields may change
// without breaking the test.
TEST(StatusJson, EveryFieldWithItsTypeAndNullsForWhatIsNotThere) {
  ServiceSnapshot s;
  s.state = State::kRetrying;
  s.family = "Digital";
  // A quote, a backslash and a control byte each need escaping in JSON. The parsed value below
  // must give back the same bytes.
  s.user = "bo\"b\\\x01";
  s.since = 1000;
  s.last_keepalive_seconds_ago = 20;
  s.keepalives_sent = 7;
  s.keepalives_received = 8;
  s.relogins = 2;
  s.last_error_code = 101;
  s.last_error = "Login retry limit exceeded";
  s.next_retry_seconds = 20;
  // 0xFF can never occur in UTF-8, so it is expected back as U+FFFD, the bytes EF BF BD.
  s.servers = {{"Login", "127.0.0.1"}, {"Status", "10.0.0.\xff"}};
  const std::string text = service::StatusJson(s);
  JsonValue doc;
  std::string error;
  ASSERT_TRUE(ParseJson(text.data(), text.size(), &doc, &error)) << error << text;
  EXPECT_EQ(doc.Get("state")->text, "retrying");
  EXPECT_EQ(doc.Get("family")->text, "Digital");
  EXPECT_EQ(doc.Get("user")->text, "bo\"b\\\x01");
  EXPECT_EQ(doc.Get("since")->Integer(), 1000);
  // Never set above, so it must be null even though the other counters have values.
  EXPECT_EQ(doc.Get("session_seconds")->kind, JsonValue::kNull);
  EXPECT_EQ(doc.Get("last_keepalive_seconds_ago")->Integer(), 20);
  EXPECT_EQ(doc.Get("keepalives")->Get("sent")->Integer(), 7);
  EXPECT_EQ(doc.Get("keepalives")->Get("received")->Integer(), 8);
  EXPECT_EQ(doc.Get("relogins")->Integer(), 2);
  EXPECT_EQ(doc.Get("last_error")->Get("code")->Integer(), 101);
  EXPECT_EQ(doc.Get("last_error")->Get("message")->text, "Login retry limit exceeded");
  EXPECT_EQ(doc.Get("next_retry_seconds")->Integer(), 20);
  EXPECT_EQ(doc.Get("server")->Get("Status")->text, "10.0.0.\xef\xbf\xbd");
  EXPECT_EQ(doc.Get("version")->text, TOVRA_VERSION);
  // Searches the raw text, so a secret's name is caught at any depth, as a key or inside a value.
  for (const char* absent : {"password", "Password", "nonce", "Nonce", "digest"}) {
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
  }

  // Before detection and before any session: nulls, not zeros or empty texts.
  ServiceSnapshot fresh;
  fresh.since = 5;
  const std::string empty = service::StatusJson(fresh);
  ASSERT_TRUE(ParseJson(empty.data(), empty.size(), &doc));
  EXPECT_EQ(doc.Get("state")->text, "logging-in");
  for (const char* key : {"family", "user", "session_seconds", "last_keepalive_seconds_ago",
                          "last_error", "next_retry_seconds"}) {
    // Get gives null for a missing key, so presence is checked first: the field must be there and
    // hold a JSON null.
    ASSERT_NE(doc.Get(key), nullptr) << key;
    EXPECT_EQ(doc.Get(key)->kind, JsonValue::kNull) << key;
  }
  // With no servers known this is an empty object, not null, so a reader can go through it without
  // a special case.
  EXPECT_EQ(doc.Get("server")->members.size(), 0u);
  // A session just begun lasts 0 seconds, not null.
  fresh.state = State::kLoggedIn;
  fresh.session_seconds = 0;
  const std::string begun = service::StatusJson(fresh);
  ASSERT_TRUE(ParseJson(begun.data(), begun.size(), &doc));
  EXPECT_EQ(doc.Get("session_seconds")->Integer(), 0);
}

// The manual page lists every field of the status document.
TEST(StatusJson, TheManualPageNamesEveryField) {
  FILE* file = fopen(TOVRA_SOURCE_DIR "/docs/tovra.1", "r");
  ASSERT_NE(file, nullptr);
  std::string page;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) page.append(buffer, n);
  fclose(file);
  // A default snapshot is enough, since fields without a value are written as null rather than
  // left out.
  const std::string text = service::StatusJson(ServiceSnapshot());
  JsonValue doc;
  ASSERT_TRUE(ParseJson(text.data(), text.size(), &doc));
  for (const auto& member : doc.members) {
    // These two are not looked for in the page.
    if (member.first == "ok" || member.first == "request") continue;
    // For the member state the page must contain .BR state " (, its name followed by an opening
    // parenthesis. Only top-level members are checked, not those nested in keepalives.
    EXPECT_NE(page.find(".BR " + member.first + " \" ("), std::string::npos) << member.first;
  }
}
