#ifndef TOVRA_UTIL_MIXEDTEXT_H
#define TOVRA_UTIL_MIXEDTEXT_H

#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

/// A text of this program's own words with outside bytes (a name from a
/// name server, a path, a line of a file) kept apart, so that each output
/// escapes the outside bytes once and its own way: a terminal by its rule
/// for them alone, a log or a JSON document by its own rule for the whole
/// (Raw).
class MixedText {
 public:
  MixedText() = default;
  /// Words of our own.
  MixedText(std::string own) { Add(false, std::move(own)); }  // NOLINT: words convert
  MixedText(const char* own) { Add(false, own); }             // NOLINT: words convert
  /// Bytes from outside.
  static MixedText Outside(std::string bytes) {
    MixedText text;
    text.Add(true, std::move(bytes));
    return text;
  }

  MixedText& operator+=(const MixedText& more) {
    for (const Part& part : more.parts_) Add(part.outside, part.text);
    return *this;
  }
  friend MixedText operator+(MixedText a, const MixedText& b) { return a += b; }

  bool empty() const { return parts_.empty(); }
  /// The bytes as they came.
  std::string Raw() const {
    std::string out;
    for (const Part& part : parts_) out += part.text;
    return out;
  }
  /// The bytes from `from` up to `to` of Raw(), each part as it was.
  MixedText Slice(size_t from, size_t to) const {
    MixedText out;
    size_t at = 0;
    for (const Part& part : parts_) {
      const size_t end = at + part.text.size();
      const size_t a = from > at ? from : at;
      const size_t b = to < end ? to : end;
      if (a < b) out.Add(part.outside, part.text.substr(a - at, b - a));
      at = end;
    }
    return out;
  }
  /// Our words as they are, the outside bytes through escape.
  template <typename Escape>
  std::string Escaped(Escape escape) const {
    std::string out;
    for (const Part& part : parts_) out += part.outside ? escape(part.text) : part.text;
    return out;
  }

 private:
  struct Part {
    bool outside;
    std::string text;
  };
  void Add(bool outside, std::string text) {
    if (text.empty()) return;
    if (!parts_.empty() && parts_.back().outside == outside) {
      parts_.back().text += text;
    } else {
      parts_.push_back(Part{outside, std::move(text)});
    }
  }
  std::vector<Part> parts_;
};

/// The parts one after another.
inline MixedText Join(std::initializer_list<MixedText> parts) {
  MixedText out;
  for (const MixedText& part : parts) out += part;
  return out;
}

#endif
