/*
 * Keeps named BLData values in a ring of entries closed by one sentinel, in the order they were
 * set. First, Last, Next and Prev walk the ring through cursor_, and Key returns null once it
 * stands on the sentinel. Lookups by name scan from the first entry with that same cursor, so
 * looking up a name in the middle of a walk loses the walk's place.
 */
#include "bl/BLDataSeg.h"

#include <cstring>
#include <utility>

BLDataSeg::BLDataSeg() : sentinel_(new Entry), cursor_(nullptr) {
  sentinel_->is_sentinel = true;
  sentinel_->prev = sentinel_;
  sentinel_->next = sentinel_;
  cursor_ = sentinel_;
}

BLDataSeg::~BLDataSeg() {
  // Open the ring, then release every entry from the first to the last.
  sentinel_->prev->next = nullptr;
  // With no entries, sentinel_->prev is the sentinel itself, so next is now null and the loop is
  // skipped.
  Entry* e = sentinel_->next;
  while (e != nullptr && e != sentinel_) {
    Entry* next = e->next;
    delete e;
    e = next;
  }
  delete sentinel_;
}

void BLDataSeg::First() { cursor_ = sentinel_->next; }
void BLDataSeg::Last() { cursor_ = sentinel_->prev; }
void BLDataSeg::Next() { cursor_ = cursor_->next; }
void BLDataSeg::Prev() { cursor_ = cursor_->prev; }

const char* BLDataSeg::Key() const { return cursor_->is_sentinel ? nullptr : cursor_->key.c_str(); }

BLData* BLDataSeg::Value() { return &cursor_->value; }

BLDataSeg::Entry* BLDataSeg::Lookup(const char* name) {
  First();
  while (cursor_ != sentinel_ && strcmp(cursor_->key.c_str(), name) != 0) Next();
  return cursor_ == sentinel_ ? nullptr : cursor_;
}

BLData* BLDataSeg::Find(const char* name) {
  if (name == nullptr) {
    cursor_ = sentinel_;
    return nullptr;
  }
  Entry* e = Lookup(name);
  return e ? &e->value : nullptr;
}

int BLDataSeg::Delete(const char* name) {
  if (name == nullptr) return -1;
  Entry* e = Lookup(name);
  if (e == nullptr) return -3;
  if (e->read_only) return -2;
  e->prev->next = e->next;
  e->next->prev = e->prev;
  delete e;
  // Lookup left the cursor on the entry just freed.
  cursor_ = sentinel_;
  return 0;
}

int BLDataSeg::Set(const char* name, BLData v) {
  if (name == nullptr) return -1;
  std::string key(name);  // name may be the old entry's own key
  // Only a read-only entry stops the call; -3 just means that the name is new.
  if (Delete(key.c_str()) == -2) return -1;
  Entry* e = new Entry;
  e->key = std::move(key);
  e->value = v;
  // Linking before the sentinel appends, so setting an existing name again moves it to the end.
  e->prev = sentinel_->prev;
  e->next = sentinel_;
  sentinel_->prev->next = e;
  sentinel_->prev = e;
  cursor_ = sentinel_;
  return 0;
}

void BLDataSeg::Set(const char* name, int n) { Set(name, BLData(n, BLData::kInteger)); }
void BLDataSeg::Set(const char* name, double d) { Set(name, BLData(d, BLData::kDouble)); }
void BLDataSeg::Set(const char* name, const char* s) { Set(name, BLData(s, BLData::kString)); }

int BLDataSeg::Value(const char* name, int* out) {
  if (name == nullptr || out == nullptr) return -1;
  Entry* e = Lookup(name);
  if (e == nullptr) return -2;
  *out = static_cast<int>(e->value);
  return 0;
}

// The short gets the low 16 bits of the integer: 40000 becomes -25536 and 65537 becomes 1.
int BLDataSeg::Value(const char* name, short* out) {
  if (name == nullptr || out == nullptr) return -1;
  Entry* e = Lookup(name);
  if (e == nullptr) return -2;
  *out = static_cast<short>(static_cast<uint16_t>(static_cast<int>(e->value) & 0xFFFF));
  return 0;
}

int BLDataSeg::Value(const char* name, double* out) {
  if (name == nullptr || out == nullptr) return -1;
  Entry* e = Lookup(name);
  if (e == nullptr) return -2;
  *out = static_cast<double>(e->value);
  return 0;
}

int BLDataSeg::Value(const char* name, char* out, size_t size) {
  if (name == nullptr || out == nullptr) return -1;
  Entry* e = Lookup(name);
  if (e == nullptr) return -2;
  const char* text = static_cast<char*>(e->value);
  size_t n = strlen(text);
  // size counts the terminator, so "abc" needs 4; on failure out is left untouched.
  if (n + 1 > size) return -3;
  memcpy(out, text, n + 1);
  return 0;
}

// Hands out text owned by the entry, not a copy, so a successful Set or Delete of this name
// invalidates it.
int BLDataSeg::Value(const char* name, char** out) {
  if (name == nullptr || out == nullptr) return -1;
  Entry* e = Lookup(name);
  if (e == nullptr) return -2;
  *out = static_cast<char*>(e->value);
  return 0;
}

int BLDataSeg::ReadOnly(const char* name, bool flag) {
  Entry* e = name ? Lookup(name) : nullptr;
  if (e == nullptr) return -1;
  e->read_only = flag;
  return 0;
}

// 1 and 0 report the flag, -1 a null or unknown name.
int BLDataSeg::ReadOnly(const char* name) {
  Entry* e = name ? Lookup(name) : nullptr;
  if (e == nullptr) return -1;
  return e->read_only ? 1 : 0;
}
