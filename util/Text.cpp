#include "util/Text.h"

std::string Concat(std::initializer_list<std::string_view> parts) {
  size_t length = 0;
  for (std::string_view part : parts) length += part.size();
  std::string out;
  out.reserve(length);
  for (std::string_view part : parts) out.append(part.data(), part.size());
  return out;
}
