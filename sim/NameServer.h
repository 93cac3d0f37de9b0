#ifndef TOVRA_SIM_NAMESERVER_H
#define TOVRA_SIM_NAMESERVER_H

#include <string>
#include <vector>

#include "platform/Socket.h"
#include "sim/Provider.h"
#include "sim/Server.h"

namespace sim {

/// The provider's name server (UDP): answers its family's host names, bare
/// or completed with the domain, with 127.0.0.1, and every other name with
/// a name error, so that the client's detection picks that family.
class NameServer : public Server {
 public:
  explicit NameServer(Provider& provider);
  const char* Name() const override { return "dns"; }
  bool Open(uint16_t port, std::string* error) override;
  uint16_t Port() const override;
  void Run() override;

  /// Builds the response to one query into *response: false when the query
  /// is malformed and gets no answer. *verdict says what was asked and told.
  /// *silent: the question's name is one the provider never answers.
  bool Answer(const unsigned char* query, size_t size, std::vector<unsigned char>* response,
              std::string* verdict, bool* silent) const;
  /// Whether a (lower-case, dot-free at the end) name is one of ours.
  bool Knows(const std::string& name) const;

 private:
  Provider& provider_;
  std::vector<std::string> labels_;
  platform::Socket socket_;
};

}  // namespace sim

#endif
