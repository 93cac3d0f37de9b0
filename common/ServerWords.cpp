// The server of a failed network step, by the name the store gives it.
#include "common/ServerWords.h"

#include <vector>

#include "util/Text.h"

namespace common {

std::string FaultInWords(CAuthentication* auth, const platform::NetworkFault& fault) {
  const std::string address = platform::FormatIPv4(fault.address);
  const std::string peer = Concat({address, ":", std::to_string(fault.port)});
  // The servers at that address, by root name ("Logout" of LogoutAddress);
  // looked at more closely after the walk, which the one cursor must finish.
  std::vector<std::string> roots;
  if (auth != nullptr) {
    for (auth->First(); !auth->AtSentinel(); auth->Next()) {
      std::string key = auth->Key();
      const size_t n = key.size();
      if (n <= 7 || key.compare(n - 7, 7, "Address") != 0) continue;
      if (key == "LocalAddress" || key == "TestLocalAddress") continue;
      char* text = nullptr;
      if (auth->Value(key.c_str(), &text) == 0 && text != nullptr && address == text) {
        roots.push_back(key.substr(0, n - 7));
      }
    }
  }
  std::string root;
  for (const std::string& candidate : roots) {
    int port = 0;
    if (auth->Value((candidate + "Port").c_str(), &port) == 0 && port == fault.port) {
      root = candidate;
      break;
    }
  }
  if (root.empty() && roots.size() == 1) root = roots[0];
  std::string name = "the server";
  if (!root.empty()) {
    char* text = nullptr;
    name = auth->Value((root + "Name").c_str(), &text) == 0 && text != nullptr && *text != '\0'
               ? std::string(text)
               : root;
  }
  return Concat({name, " (", peer, ") ", fault.cause});
}

}  // namespace common
