/*
 * Builds small keyed stores and checks what they hold, in which order, and where each call leaves
 * the cursor. Lookups by name and the stepping calls share one cursor, so a Find in the middle of
 * a walk would send the walk elsewhere. Order is therefore read back through Walk, which goes
 * round the ring from the first entry until it meets the sentinel. Failures are pinned as exact
 * negative codes, and their meaning depends on the method: a missing name is -2 from Value, -3
 * from Delete and -1 from ReadOnly.
 */
#include "bl/BLDataSeg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The keys from First to the sentinel, as the shell's listing walks them.
std::vector<std::string> Walk(BLDataSeg& store) {
  std::vector<std::string> keys;
  // AtSentinel is tested ahead of Key because Key is null on the sentinel, and a std::string
  // cannot be built from null. The cursor ends on the sentinel, so a caller that needs its old
  // position must set it again.
  for (store.First(); !store.AtSentinel(); store.Next()) keys.push_back(store.Key());
  return keys;
}

using Keys = std::vector<std::string>;

// With no entries the sentinel is its own neighbour, so First, Last and Next all land on it again.
// The unnamed Value still yields an empty BLData there and may be dereferenced, while Key gives
// null.
TEST(BLDataSeg, ANewStoreIsEmpty) {
  BLDataSeg store;
  EXPECT_TRUE(store.AtSentinel());
  store.First();
  EXPECT_TRUE(store.AtSentinel());
  EXPECT_EQ(store.Key(), nullptr);
  EXPECT_EQ(store.Value()->Kind(), BLData::kEmpty);
  store.Last();
  EXPECT_TRUE(store.AtSentinel());
  store.Next();
  EXPECT_TRUE(store.AtSentinel());
  EXPECT_TRUE(Walk(store).empty());
}

// Setting an existing name drops its old place in the order and appends it: A, B becomes B, A
// after the second Set of A. Setting C and then B gives A, C, B.
TEST(BLDataSeg, SetAppendsAndASecondSetMovesTheVariableToTheEnd) {
  BLDataSeg store;
  store.Set("A", 1);
  store.Set("B", "x");
  EXPECT_EQ(Walk(store), (Keys{"A", "B"}));
  store.Set("A", 2);
  EXPECT_EQ(Walk(store), (Keys{"B", "A"}));
  int a = 0;
  EXPECT_EQ(store.Value("A", &a), 0);
  EXPECT_EQ(a, 2);
  EXPECT_EQ(store.Find("A")->Kind(), BLData::kInteger);
  store.Set("C", 1.5);
  // B held the text "x". Assigning 7 to that BLData would have kept the string kind, so finding
  // kInteger shows that Set builds a new value.
  store.Set("B", BLData(7, 1));
  EXPECT_EQ(Walk(store), (Keys{"A", "C", "B"}));
  EXPECT_EQ(store.Find("B")->Kind(), BLData::kInteger);  // replaced, not converted
}

// Three entries make a ring of four stops, with the sentinel between C and A. Stepping past either
// end therefore needs two moves to reach the entry at the other end.
TEST(BLDataSeg, TheCursorWalksARingThroughTheSentinel) {
  BLDataSeg store;
  store.Set("A", 1);
  store.Set("B", 2);
  store.Set("C", 3);
  store.Last();
  EXPECT_STREQ(store.Key(), "C");
  store.Prev();
  EXPECT_STREQ(store.Key(), "B");
  store.First();
  store.Prev();  // before the first comes the sentinel
  EXPECT_TRUE(store.AtSentinel());
  store.Prev();  // and before the sentinel the last
  EXPECT_STREQ(store.Key(), "C");
  store.Next();
  EXPECT_TRUE(store.AtSentinel());
  store.Next();  // after the sentinel the first
  EXPECT_STREQ(store.Key(), "A");
  EXPECT_EQ(static_cast<int>(*store.Value()), 1);
}

// The rows follow one pattern. A null argument is rejected before the cursor moves, a name that is
// found leaves it on that entry, and a missing name leaves it on the sentinel. A Set or Delete
// that succeeds ends on the sentinel, while one refused by a read-only entry stays on that entry.
TEST(BLDataSeg, WhereEachOperationLeavesTheCursor) {
  BLDataSeg store;
  store.Set("A", 1);
  store.Set("B", 2);
  store.Set("R", 3);
  // R stays locked for the whole table, so the rows that try to set or delete it are refused and
  // it needs no restoring.
  store.ReadOnly("R", true);

  // Each operation starts with the cursor on "A"; nullptr means the sentinel.
  struct Case {
    const char* what;
    // The lambdas capture nothing, so they convert to plain function pointers and get the store as
    // their argument.
    void (*run)(BLDataSeg&);
    const char* cursor;
  } cases[] = {
      {"Find found", [](BLDataSeg& s) { s.Find("B"); }, "B"},
      {"Find missing", [](BLDataSeg& s) { s.Find("Z"); }, nullptr},
      {"Value int",
       [](BLDataSeg& s) {
         int n;
         s.Value("B", &n);
       },
       "B"},
      {"Value short",
       [](BLDataSeg& s) {
         short h;
         s.Value("B", &h);
       },
       "B"},
      {"Value double",
       [](BLDataSeg& s) {
         double d;
         s.Value("B", &d);
       },
       "B"},
      {"Value text",
       [](BLDataSeg& s) {
         char t[16];
         s.Value("B", t, sizeof t);
       },
       "B"},
      {"Value pointer",
       [](BLDataSeg& s) {
         char* p;
         s.Value("B", &p);
       },
       "B"},
      {"Value missing",
       [](BLDataSeg& s) {
         int n;
         s.Value("Z", &n);
       },
       nullptr},
      {"Value null name",
       [](BLDataSeg& s) {
         int n;
         s.Value(nullptr, &n);
       },
       "A"},
      {"Value null out", [](BLDataSeg& s) { s.Value("B", static_cast<int*>(nullptr)); }, "A"},
      {"Delete", [](BLDataSeg& s) { s.Delete("B"); }, nullptr},
      {"Delete missing", [](BLDataSeg& s) { s.Delete("Z"); }, nullptr},
      {"Delete null", [](BLDataSeg& s) { s.Delete(nullptr); }, "A"},
      {"Delete read-only", [](BLDataSeg& s) { s.Delete("R"); }, "R"},
      {"Set", [](BLDataSeg& s) { s.Set("B", 9); }, nullptr},
      {"Set new", [](BLDataSeg& s) { s.Set("N", 9); }, nullptr},
      {"Set read-only", [](BLDataSeg& s) { s.Set("R", 9); }, "R"},
      {"ReadOnly set", [](BLDataSeg& s) { s.ReadOnly("B", false); }, "B"},
      {"ReadOnly missing", [](BLDataSeg& s) { s.ReadOnly("Z", true); }, nullptr},
      {"ReadOnly query", [](BLDataSeg& s) { s.ReadOnly("R"); }, "R"},
      {"ReadOnly query missing", [](BLDataSeg& s) { s.ReadOnly("Z"); }, nullptr},
  };
  // The rows share one store and its changes carry over: the Set row moves B to the end and the
  // next one adds N. No row sets or deletes A, so A stays first and First can serve as the common
  // starting point.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    store.First();
    ASSERT_STREQ(store.Key(), "A");
    c.run(store);
    if (c.cursor == nullptr) {
      EXPECT_TRUE(store.AtSentinel());
      EXPECT_EQ(store.Key(), nullptr);
    } else {
      EXPECT_STREQ(store.Key(), c.cursor);
    }
    // This must follow the cursor checks, because Find and Set both move the cursor.
    if (store.Find("B") == nullptr) store.Set("B", 2);  // restore after the Delete row
  }
}

TEST(BLDataSeg, TheFiveValueForms) {
  BLDataSeg store;
  store.Set("Port", "5000");
  // 70000 is 65536 + 4464 and does not fit a short, so the short form reads 4464 while the int and
  // double forms keep the whole number.
  store.Set("Big", 70000);
  store.Set("Half", 2.5);
  store.Set("Neg", -1);
  // An entry with an empty value still counts as found: Value returns 0, the numbers read as zero
  // and the text as *NULL*.
  store.Set("Empty", BLData());
  struct Case {
    const char* name;
    int as_int;
    short as_short;
    double as_double;
    const char* text;
  } cases[] = {
      {"Port", 5000, 5000, 5000.0, "5000"},
      {"Big", 70000, 4464, 70000.0, "70000"},  // the low 16 bits
      {"Half", 2, 2, 2.5, "2.500000"},
      {"Neg", -1, -1, -1.0, "-1"},
      {"Empty", 0, 0, 0.0, "*NULL*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No row expects 99, so an output that was never written would show up.
    int n = 99;
    short h = 99;
    double d = 99;
    char text[32] = "";
    char* pointer = nullptr;
    EXPECT_EQ(store.Value(c.name, &n), 0);
    EXPECT_EQ(n, c.as_int);
    EXPECT_EQ(store.Value(c.name, &h), 0);
    EXPECT_EQ(h, c.as_short);
    EXPECT_EQ(store.Value(c.name, &d), 0);
    EXPECT_DOUBLE_EQ(d, c.as_double);
    EXPECT_EQ(store.Value(c.name, text, sizeof text), 0);
    EXPECT_STREQ(text, c.text);
    EXPECT_EQ(store.Value(c.name, &pointer), 0);
    EXPECT_STREQ(pointer, c.text);
    EXPECT_EQ(pointer, static_cast<char*>(*store.Find(c.name)));  // not a copy
  }
}

// Value has three failure codes: -1 for a null name or output, -2 for a missing name and -3 for a
// buffer that is too small. The outputs start with known contents so that a stray write would be
// seen.
TEST(BLDataSeg, ValueFailuresLeaveTheOutputUntouched) {
  BLDataSeg store;
  store.Set("Name", "abcdef");
  int n = 99;
  short h = 99;
  double d = 99;
  char text[8] = "keep";
  // Aimed at text, so that a changed pointer can be told from an untouched one.
  char* pointer = text;
  EXPECT_EQ(store.Value("Missing", &n), -2);
  EXPECT_EQ(store.Value("Missing", &h), -2);
  EXPECT_EQ(store.Value("Missing", &d), -2);
  EXPECT_EQ(store.Value("Missing", text, sizeof text), -2);
  EXPECT_EQ(store.Value("Missing", &pointer), -2);
  EXPECT_EQ(n, 99);
  EXPECT_EQ(h, 99);
  EXPECT_EQ(d, 99);
  EXPECT_STREQ(text, "keep");
  EXPECT_EQ(pointer, text);

  EXPECT_EQ(store.Value(nullptr, &n), -1);
  EXPECT_EQ(store.Value("Name", static_cast<int*>(nullptr)), -1);
  EXPECT_EQ(store.Value("Name", static_cast<short*>(nullptr)), -1);
  EXPECT_EQ(store.Value("Name", static_cast<double*>(nullptr)), -1);
  EXPECT_EQ(store.Value("Name", static_cast<char*>(nullptr), 8), -1);
  EXPECT_EQ(store.Value("Name", static_cast<char**>(nullptr)), -1);
  EXPECT_EQ(store.Value(nullptr, text, sizeof text), -1);

  // The copy is bounded by the buffer: six characters and the NUL need seven.
  EXPECT_EQ(store.Value("Name", text, 6), -3);
  EXPECT_STREQ(text, "keep");
  // A size of 0 has no room even for the NUL. The failed calls write no shortened text, and 7 is
  // the smallest size that takes "abcdef".
  EXPECT_EQ(store.Value("Name", text, 0), -3);
  EXPECT_EQ(store.Value("Name", text, 7), 0);
  EXPECT_STREQ(text, "abcdef");
}

// Delete returns -1 for a null name, -2 for a read-only entry and -3 for a missing one. ReadOnly
// with one argument is a query answering 1 or 0, or -1 for a missing name.
TEST(BLDataSeg, DeleteAndReadOnly) {
  BLDataSeg store;
  store.Set("A", 1);
  store.Set("B", 2);
  EXPECT_EQ(store.Delete("Missing"), -3);
  EXPECT_EQ(store.Delete(nullptr), -1);
  EXPECT_EQ(store.ReadOnly("Missing", true), -1);
  EXPECT_EQ(store.ReadOnly("Missing"), -1);
  EXPECT_EQ(store.ReadOnly("A"), 0);

  EXPECT_EQ(store.ReadOnly("A", true), 0);
  EXPECT_EQ(store.ReadOnly("A"), 1);
  EXPECT_EQ(store.Delete("A"), -2);
  EXPECT_EQ(store.Set("A", BLData(5, 1)), -1);
  // The results of these three forms are not looked at; that A still holds 1 and still stands
  // before B shows that they were refused too.
  store.Set("A", 7);
  store.Set("A", 7.5);
  store.Set("A", "x");
  EXPECT_EQ(Walk(store), (Keys{"A", "B"}));  // stays where it was
  EXPECT_EQ(static_cast<int>(*store.Find("A")), 1);

  EXPECT_EQ(store.ReadOnly("A", false), 0);
  EXPECT_EQ(store.ReadOnly("A"), 0);
  // Once unlocked, the same Set goes through and puts A behind B.
  EXPECT_EQ(store.Set("A", BLData(5, 1)), 0);
  EXPECT_EQ(store.ReadOnly("A"), 0);  // a new entry is writable
  EXPECT_EQ(store.Delete("B"), 0);
  EXPECT_EQ(store.Find("B"), nullptr);
  EXPECT_EQ(Walk(store), (Keys{"A"}));
  EXPECT_EQ(store.Delete("A"), 0);
  EXPECT_TRUE(Walk(store).empty());
  EXPECT_EQ(store.Delete("A"), -3);
}

// Names that differ in case are separate entries, so setting "loginname" appends a second one and
// leaves the first with its value.
TEST(BLDataSeg, KeysAreCaseSensitive) {
  BLDataSeg store;
  store.Set("LoginName", "user");
  EXPECT_EQ(store.Find("loginname"), nullptr);
  EXPECT_EQ(store.Delete("LOGINNAME"), -3);
  store.Set("loginname", "other");
  EXPECT_EQ(Walk(store), (Keys{"LoginName", "loginname"}));
  EXPECT_STREQ(static_cast<char*>(*store.Find("LoginName")), "user");
}

// Both buffers are changed after Set. Had the store kept the caller's pointers, the lookup of
// "Name" would miss or the text would read "Xalue".
TEST(BLDataSeg, TheStoreCopiesNamesAndTexts) {
  BLDataSeg store;
  char name[] = "Name";
  char text[] = "value";
  store.Set(name, text);
  name[0] = 'X';
  text[0] = 'X';
  char* stored = nullptr;
  ASSERT_EQ(store.Value("Name", &stored), 0);
  EXPECT_STREQ(stored, "value");
  EXPECT_NE(stored, text);
}

// The text, the BLData and the key of an entry keep their addresses while other entries are added,
// replaced or deleted. Code that holds such a pointer has to fetch it again after setting or
// deleting that same name.
TEST(BLDataSeg, PointersIntoAnEntryLastUntilThatEntryIsReplaced) {
  BLDataSeg store;
  store.Set("Keep", "kept");
  store.Set("Name", "first");
  char* kept = nullptr;
  ASSERT_EQ(store.Value("Keep", &kept), 0);
  BLData* keep_value = store.Find("Keep");
  store.First();
  const char* keep_key = store.Key();

  // Not read again after the next Set of "Name", which replaces the entry it points into.
  char* own = nullptr;
  ASSERT_EQ(store.Value("Name", &own), 0);
  EXPECT_EQ(own, static_cast<char*>(*store.Find("Name")));  // the entry's own string

  // Other names come and go; the pointers into "Keep" stay good.
  store.Set("Name", "second");
  store.Set("Other", 1);
  store.Delete("Other");
  EXPECT_STREQ(kept, "kept");
  EXPECT_EQ(keep_value, store.Find("Keep"));
  EXPECT_STREQ(keep_key, "Keep");

  // A new Set of a name makes a new entry with its own text.
  char* fresh = nullptr;
  ASSERT_EQ(store.Value("Name", &fresh), 0);
  EXPECT_STREQ(fresh, "second");
}

// Set has to copy the name and the text before it lets go of the old entry, or it would read from
// memory already released.
TEST(BLDataSeg, SetWithTheEntrysOwnKeyOrText) {
  BLDataSeg store;
  store.Set("Name", "text");
  store.First();
  // The name and the text both live in the entry that Set replaces.
  store.Set(store.Key(), static_cast<char*>(*store.Value()));
  EXPECT_EQ(Walk(store), (Keys{"Name"}));
  EXPECT_STREQ(static_cast<char*>(*store.Find("Name")), "text");
}

// An empty value is stored like the others and does not remove the name: Find gives an entry of
// kind kEmpty, where a missing name gives null.
TEST(BLDataSeg, SetOfAnEmptyValueStoresAnEmptyEntry) {
  BLDataSeg store;
  EXPECT_EQ(store.Set("E", BLData()), 0);
  BLData* e = store.Find("E");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Kind(), BLData::kEmpty);
  EXPECT_STREQ(static_cast<char*>(*e), "*NULL*");
}

}  // namespace
