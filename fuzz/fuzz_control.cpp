// Fuzz target: the control socket's request line and the JSON of its replies.
//
// Input: any bytes. They are parsed as a request line, which must either be
// refused or name a command whose word is the input without its blanks and
// final CR; they are put into a reply as an outside string, which the strict
// reader must accept and give back (valid UTF-8 unchanged, every other byte
// as U+FFFD); and they are read as a JSON document, which, when it parses,
// must survive being written and read again.
#include <string>

#include "fuzz/FuzzSupport.h"
#include "service/ControlServer.h"
#include "common/Json.h"
#include "common/JsonReader.h"

namespace {

/// Writes a parsed value back as JSON.
void Write(const JsonValue& v, JsonWriter* w) {
  switch (v.kind) {
    case JsonValue::kNull: w->Null(); break;
    case JsonValue::kBool: w->Bool(v.boolean); break;
    case JsonValue::kNumber: w->String(v.text); break;  // numbers travel as their text
    case JsonValue::kString: w->String(v.text); break;
    case JsonValue::kArray:
      w->BeginArray();
      for (const JsonValue& item : v.items) Write(item, w);
      w->EndArray();
      break;
    case JsonValue::kObject:
      w->BeginObject();
      for (const auto& m : v.members) {
        w->Key(m.first);
        Write(m.second, w);
      }
      w->EndObject();
      break;
  }
}

/// Whether two parsed values are the same, numbers compared as text.
bool Same(const JsonValue& a, const JsonValue& b) {
  JsonValue::Kind ka = a.kind == JsonValue::kNumber ? JsonValue::kString : a.kind;
  JsonValue::Kind kb = b.kind == JsonValue::kNumber ? JsonValue::kString : b.kind;
  if (ka != kb || a.boolean != b.boolean || a.text != b.text) return false;
  if (a.items.size() != b.items.size() || a.members.size() != b.members.size()) return false;
  for (size_t i = 0; i < a.items.size(); ++i) {
    if (!Same(a.items[i], b.items[i])) return false;
  }
  for (size_t i = 0; i < a.members.size(); ++i) {
    if (a.members[i].first != b.members[i].first) return false;
    if (!Same(a.members[i].second, b.members[i].second)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<uint8_t[]> bytes = fuzz::Copy(data, size);
  const char* text = reinterpret_cast<const char*>(bytes.get());

  common::ControlRequest request = common::ParseControlRequest(text, size);
  if (request.command == common::ControlCommand::kInvalid) {
    FUZZ_CHECK(request.error != nullptr);
  } else {
    FUZZ_CHECK(request.error == nullptr && size <= common::kMaxControlRequest);
    std::string word(text, size);
    if (!word.empty() && word.back() == '\r') word.pop_back();
    size_t first = word.find_first_not_of(" \t");
    size_t last = word.find_last_not_of(" \t");
    FUZZ_CHECK(first != std::string::npos);
    FUZZ_CHECK(word.substr(first, last - first + 1) == common::ControlCommandName(request.command));
  }

  // The bytes as an outside string in a reply.
  JsonWriter w;
  const std::string outside(text, size);
  w.BeginObject().Key("message").String(outside).Key(outside).Int(1).EndObject();
  JsonValue doc;
  std::string error;
  FUZZ_CHECK(ParseJson(w.Text().data(), w.Text().size(), &doc, &error));
  const JsonValue* message = doc.Get("message");
  FUZZ_CHECK(message != nullptr && message->kind == JsonValue::kString);
  std::string expected;
  for (size_t i = 0; i < size;) {
    size_t n = static_cast<unsigned char>(text[i]) < 0x80
                   ? 1
                   : Utf8SequenceLength(reinterpret_cast<const unsigned char*>(text) + i, size - i);
    if (n == 0) {
      expected += "\xef\xbf\xbd";  // U+FFFD
      ++i;
    } else {
      expected.append(text + i, n);
      i += n;
    }
  }
  FUZZ_CHECK(message->text == expected);
  for (unsigned char c : w.Text()) FUZZ_CHECK(c >= 0x20 && c != 0x7F);

  // The bytes as a document: what parses survives a round trip.
  JsonValue parsed;
  if (ParseJson(text, size, &parsed)) {
    JsonWriter again;
    Write(parsed, &again);
    JsonValue back;
    FUZZ_CHECK(ParseJson(again.Text().data(), again.Text().size(), &back));
    FUZZ_CHECK(Same(parsed, back));
  }
  return 0;
}
