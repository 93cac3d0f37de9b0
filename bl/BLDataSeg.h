#ifndef TOVRA_BL_BLDATASEG_H
#define TOVRA_BL_BLDATASEG_H

#include <cstddef>
#include <string>

#include "bl/BLData.h"

/// An ordered list of named BLData values with one cursor: the variable store.
///
/// Entries form a ring through a sentinel in the order in which they were
/// last set; a Set always replaces the entry and appends it at the end. Keys
/// are compared byte for byte (case-sensitive). Every lookup, Set and Delete
/// moves the one cursor, so a walk from First to the sentinel must not call
/// them between its steps. Not thread-safe: callers serialise all use.
class BLDataSeg {
 public:
  BLDataSeg();
  ~BLDataSeg();
  BLDataSeg(const BLDataSeg&) = delete;
  BLDataSeg& operator=(const BLDataSeg&) = delete;

  /// Cursor moves; the ring goes sentinel, first, ..., last, sentinel.
  void First();
  void Last();
  void Next();
  void Prev();
  /// Whether the cursor is on the sentinel (no entry selected).
  bool AtSentinel() const { return cursor_ == sentinel_; }

  /// The key under the cursor; nullptr on the sentinel. Owned by the entry.
  const char* Key() const;
  /// The value under the cursor (the sentinel's empty value on the sentinel).
  BLData* Value();

  /// The stored value of name, or nullptr. Valid until that entry is removed
  /// or replaced. Cursor on the entry found, else on the sentinel.
  BLData* Find(const char* name);
  /// 0 removed; -1 name is null; -2 read-only, kept; -3 no such entry.
  int Delete(const char* name);

  /// Stores v under name, replacing any entry of that name and appending it at
  /// the end. 0 stored; -1 the entry is read-only and nothing changed.
  int Set(const char* name, BLData v);
  void Set(const char* name, int n);
  void Set(const char* name, double d);
  void Set(const char* name, const char* s);

  /// Converted value of name through out. 0 delivered; -1 name or out is null;
  /// -2 no such entry (out untouched).
  int Value(const char* name, int* out);
  /// The low 16 bits of the integer conversion (ports and 16-bit fields).
  int Value(const char* name, short* out);
  int Value(const char* name, double* out);
  /// Copies the text with its NUL into out of `size` bytes; -3 when it does
  /// not fit (out untouched).
  int Value(const char* name, char* out, size_t size);
  /// The entry's own text (its string, or its text area); not a copy.
  int Value(const char* name, char** out);

  /// Sets or clears the read-only flag: 0 done; -1 no such entry.
  int ReadOnly(const char* name, bool flag);
  /// 1 read-only, 0 not, -1 no such entry.
  int ReadOnly(const char* name);

 private:
  struct Entry {
    std::string key;
    bool is_sentinel = false;
    bool read_only = false;
    BLData value;
    Entry* prev = nullptr;
    Entry* next = nullptr;
  };

  /// Walks from the first entry; the cursor ends on the match or the sentinel.
  Entry* Lookup(const char* name);

  Entry* sentinel_;
  Entry* cursor_;
};

#endif
