// The reply writer's escaping and the strict reader that checks it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/Json.h"
#include "common/JsonReader.h"
#include "tests/TovraProcess.h"

namespace {

// Passes the length along with the bytes, so a NUL inside the text is escaped rather than ending
// it. The output string starts empty, so what comes back is the whole literal with both its
// quotes.
std::string Quoted(const std::string& text) {
  std::string out;
  AppendJsonString(&out, text.data(), text.size());
  return out;
}

}  // namespace

TEST(Json, EscapesEveryOutsideByte) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir", "\"C:\\\\dir\""},
      {"a\nb\rc\td", "\"a\\nb\\rc\\td\""},
      {std::string("nul\0byte", 8), "\"nul\\u0000byte\""},
      {"\x01\x1b[2J\x1f\x7f", "\"\\u0001\\u001b[2J\\u001f\\u007f\""},
      {"/ stays", "\"/ stays\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"line\xe2\x80\xa8sep\xe2\x80\xa9", "\"line\\u2028sep\\u2029\""},
      {"csi\xc2\x9b"
       "2J \xc2\x80 \xc2\xa0",
       "\"csi\\u009b2J \\u0080 \xc2\xa0\""},  // C1 codes
      // Bytes that are not UTF-8: each becomes U+FFFD.
      {"\xff", "\"\\ufffd\""},
      {"a\xc3", "\"a\\ufffd\""},                                 // cut short at the end
      {"\xc3(", "\"\\ufffd(\""},                                 // bad continuation
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},                        // overlong '/'
      {"\xe0\x80\xaf", "\"\\ufffd\\ufffd\\ufffd\""},             // overlong, three bytes
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},             // a surrogate
      {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},  // above U+10FFFF
      {"\x80x", "\"\\ufffdx\""},                                 // a lone continuation byte
  };
  for (const auto& c : cases) {
    // The escaped form labels a failure, since the input may hold control bytes or broken UTF-8.
    SCOPED_TRACE(c.out);
    EXPECT_EQ(Quoted(c.in), c.out);
  }
}

TEST(Json, WriterSeparatesMembersAndNests) {
  JsonWriter w;
  w.BeginObject()
      .Key("state")
      .String("logged-in")
      .Key("user")
      .StringOrNull(nullptr)
      .Key("since")
      .Int(-5)
      .Key("ok")
      .Bool(true)
      .Key("counts")
      .BeginObject()
      .Key("sent")
      .Int(3)
      .Key("received")
      .Int(0)
      .EndObject()
      .Key("list")
      .BeginArray()
      .Int(1)
      .String("two")
      .BeginObject()
      .EndObject()
      .EndArray()
      .Key("k\"ey")
      .Null()
      .EndObject();
  // The exact text pins down member order and the absence of spaces, and shows that a null pointer
  // given to StringOrNull is written as a bare null, not as a quoted string.
  EXPECT_EQ(w.Text(),
            "{\"state\":\"logged-in\",\"user\":null,\"since\":-5,\"ok\":true,"
            "\"counts\":{\"sent\":3,\"received\":0},\"list\":[1,\"two\",{}],\"k\\\"ey\":null}");

  JsonValue v;
  ASSERT_TRUE(ParseJson(w.Text().data(), w.Text().size(), &v));
  EXPECT_EQ(v.Get("state")->text, "logged-in");
  EXPECT_EQ(v.Get("user")->kind, JsonValue::kNull);
  EXPECT_EQ(v.Get("since")->Integer(), -5);
  EXPECT_TRUE(v.Get("ok")->boolean);
  EXPECT_EQ(v.Get("counts")->Get("sent")->Integer(), 3);
  EXPECT_EQ(v.Get("list")->items.size(), 3u);
  // Looked up by its decoded name, without the backslash. Its value is null, yet the member is
  // found; only a name that is not there gives a null pointer.
  EXPECT_NE(v.Get("k\"ey"), nullptr);
  EXPECT_EQ(v.Get("absent"), nullptr);
}

TEST(Json, StringsRoundTripThroughTheReader) {
  std::string every_byte;
  for (int c = 0; c < 256; ++c) every_byte.push_back(static_cast<char>(c));
  const std::string cases[] = {
      "",
      "quote \" backslash \\ slash /",
      std::string("\0\x01\x1f\x7f", 4),
      "caf\xc3\xa9 \xf0\x9f\x98\x80 \xe2\x80\xa8",
      every_byte,
  };
  for (const auto& text : cases) {
    std::string doc = "{\"m\":" + Quoted(text) + "}";
    JsonValue v;
    std::string error;
    ASSERT_TRUE(ParseJson(doc.data(), doc.size(), &v, &error)) << error << ": " << doc;
    const std::string& back = v.Get("m")->text;
    // Picks out every_byte by its address, so the loop must go by reference and every_byte must
    // stay at index 4.
    if (&text == &cases[4]) {
      // ASCII survives; each byte from 0x80 up is not UTF-8 on its own.
      EXPECT_EQ(back.substr(0, 128), text.substr(0, 128));
      // From 0x80 up the bytes ascend, so no lead byte is followed by a continuation byte and each
      // of the 128 is replaced alone: 128 + 384 = 512 bytes.
      EXPECT_EQ(back.size(), 128u + 128u * 3u);  // U+FFFD is three bytes
    } else {
      EXPECT_EQ(back, text);
    }
  }
}

TEST(Json, KeysKeepEveryByteThroughTheWriter) {
  const std::string key("a\0b\"", 4);
  JsonWriter w;
  w.BeginObject().Key(key).Int(1).EndObject();
  EXPECT_EQ(w.Text(), "{\"a\\u0000b\\\"\":1}");
  JsonValue v;
  ASSERT_TRUE(ParseJson(w.Text().data(), w.Text().size(), &v));
  // The member's name is compared as a whole string, so a key cut at its NUL would fail here.
  ASSERT_EQ(v.members.size(), 1u);
  EXPECT_EQ(v.members[0].first, key);
}

TEST(Json, ReaderRefusesWhatIsNotStrictJson) {
  // The brackets are closed again in the list below, so the depth alone is at fault; the same
  // shape one level shallower is among the accepted documents.
  const std::string deep(kMaxJsonDepth + 1, '[');
  const std::string bad[] = {
      "",
      "{",
      "{\"a\":1,}",
      "[1,]",
      "{\"a\" 1}",
      "{a:1}",
      "'a'",
      "\"unterminated",
      "\"raw\ttab\"",
      std::string("\"nul\0\"", 6),
      "\"\xff\"",
      "\"\\x41\"",
      "\"\\ud800\"",
      "\"\\udc00\"",
      "\"\\ud800\\u0041\"",
      "01",
      "1.",
      "-",
      "1e",
      "tru",
      "nul",
      "{} {}",
      "/* c */ {}",
      deep + std::string(kMaxJsonDepth + 1, ']'),
  };
  for (const auto& doc : bad) {
    SCOPED_TRACE(doc);
    JsonValue v;
    std::string error;
    EXPECT_FALSE(ParseJson(doc.data(), doc.size(), &v, &error));
    // A refusal must also say why.
    EXPECT_FALSE(error.empty());
  }
  const std::string good[] = {
      "{}\n",
      " [ ] ",
      "0",
      "-0.5e+3",
      "\"\\ud83d\\ude00\\u00e9\\/\"",
      "[true,false,null]",
      std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']'),
  };
  for (const auto& doc : good) {
    SCOPED_TRACE(doc);
    JsonValue v;
    EXPECT_TRUE(ParseJson(doc.data(), doc.size(), &v));
  }
  JsonValue v;
  // The two escapes are one surrogate pair: 0x10000 + 0x3d * 0x400 + 0x200 = U+1F600, four bytes
  // in UTF-8. The length 14 is two escapes of six characters and the two quotes.
  ASSERT_TRUE(ParseJson("\"\\ud83d\\ude00\"", 14, &v));
  EXPECT_EQ(v.text, "\xf0\x9f\x98\x80");
  // This is 2^63, one more than a signed 64-bit integer holds. It still parses as valid JSON; only
  // IsInteger turns it down.
  ASSERT_TRUE(ParseJson("9223372036854775808", 19, &v));
  EXPECT_FALSE(v.IsInteger());  // out of range is not taken as a number of seconds
}

// A reader that is not ours agrees that the escaped text is valid JSON and
// decodes to what we meant.
TEST(Json, AnIndependentReaderAcceptsTheEscapes) {
  ProcessOptions check;
  check.program = "python3";
  check.args = {"-c", "import json"};
  // Probes for the interpreter and the module in one run, so that a machine without them skips the
  // test instead of failing it.
  if (RunProcess(check).exit_status != 0) {
    GTEST_SKIP() << "python3 with its json module is not installed";
  }
  std::string every_byte;
  for (int c = 1; c < 256; ++c) every_byte.push_back(static_cast<char>(c));
  // The NUL goes in front separately, as the loop starts at 1, which puts the values 0 to 255 in
  // order. U+2028 follows as a valid sequence that must survive after the broken bytes.
  std::string doc = "{\"m\":" + Quoted(std::string("\0", 1) + every_byte + "\xe2\x80\xa8") + "}";
  TempDir dir;
  std::string path = dir.Write("doc.json", doc);
  // Prints the code points of the decoded text, one per line.
  ProcessOptions decode;
  decode.program = "python3";
  decode.args = {"-c",
                 "import json,sys; d=json.load(open(sys.argv[1], encoding=\"utf-8\"));"
                 " print(\" \".join(str(ord(c)) for c in d[\"m\"]))",
                 path};
  ProcessResult run = RunProcess(decode);
  // Python's json refuses raw control characters in strings, and opening the file as UTF-8 fails
  // on malformed bytes, so a zero exit status already shows that the document is well formed.
  ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
  const std::string& out = run.out;
  std::string expected;
  for (int c = 0; c < 128; ++c) expected += std::to_string(c) + " ";
  // 65533 is U+FFFD, once for each byte from 0x80 up; 8232 below is U+2028, followed by the
  // newline that print adds.
  for (int c = 128; c < 256; ++c) expected += "65533 ";
  expected += "8232\n";
  EXPECT_EQ(out, expected);
}
