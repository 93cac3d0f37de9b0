#ifndef TOVRA_COMMON_CONTROLPROTOCOL_H
#define TOVRA_COMMON_CONTROLPROTOCOL_H

// The control socket's protocol as both ends speak it: the request words,
// where the socket lives, and the client's one exchange.

#include <sys/types.h>
#include <sys/un.h>

#include <cstddef>
#include <string>
#include <vector>

namespace common {

/// The requests of the control socket.
/// kWatch keeps the connection: a status document at once, then one per
/// change of state until the service stops.
enum class ControlCommand { kInvalid, kStatus, kLogin, kLogout, kReload, kStop, kWatch };

/// The longest request line, its newline not counted.
constexpr size_t kMaxControlRequest = 256;

/// A parsed request line: the command, or kInvalid and why.
struct ControlRequest {
  ControlCommand command = ControlCommand::kInvalid;
  const char* error = nullptr;
};

/// Parses one request line (without its newline; a final CR is allowed).
/// Blanks around the word are allowed; anything else, NUL bytes included,
/// makes it invalid. Pure: the fuzz target calls it on any bytes.
ControlRequest ParseControlRequest(const char* line, size_t length);

/// The request word of a command ("status", ...); "invalid" for kInvalid.
const char* ControlCommandName(ControlCommand command);

/// What the control socket path is taken from.
struct ControlPathSources {
  std::string setting;            // ControlSocket from the config: "", "none" or a path
  const char* runtime_directory;  // $RUNTIME_DIRECTORY (systemd; may list several)
  const char* xdg_runtime_dir;    // $XDG_RUNTIME_DIR
  bool root;                      // whether the service runs as root
};

/// The path to listen on: the setting, else $RUNTIME_DIRECTORY/tovra.sock,
/// else /run/tovra/tovra.sock as root, else $XDG_RUNTIME_DIR/tovra.sock.
/// "" when the socket is off (ControlSocket = none) or there is no place
/// for it; *why then says which.
std::string ControlSocketPath(const ControlPathSources& sources, std::string* why);

/// The same path for the process's own environment and user.
std::string DefaultControlSocketPath(const std::string& setting, std::string* why);

/// Whether name may name an instance of the tovra@ unit (letters, digits,
/// '-', '_', '.'; not hidden; at most 64 characters).
bool IsInstanceName(const std::string& name);
/// The instance's config, /etc/tovra/NAME.conf, as tovra@NAME reads it.
std::string InstanceConfigPath(const std::string& instance);
/// The instance's socket, /run/tovra/NAME/tovra.sock: its runtime folder is
/// its own (RuntimeDirectory=tovra/%i).
std::string InstanceControlSocketPath(const std::string& instance);
/// Where the socket of an account NAME may be, in the order to try: the
/// tovra@NAME instance's, then the OpenWrt package's account socket,
/// /var/run/tovra/NAME.sock.
std::vector<std::string> InstanceControlSocketPaths(const std::string& instance);

/// The longest socket path a Unix socket address holds (107 bytes on Linux).
constexpr size_t kMaxControlSocketPath = sizeof(sockaddr_un::sun_path) - 1;
/// "" when a socket can be made at path, else why, with the fix (a path
/// longer than kMaxControlSocketPath cannot: a config error, not a fault
/// to retry).
std::string ControlSocketPathFault(const std::string& path);

/// Fills a Unix socket address; false when the path is empty or does not fit.
bool UnixSocketAddress(const std::string& path, sockaddr_un* address);

/// A reply document that says a request was not carried out.
std::string ControlErrorReply(const char* message);

/// Sends one request line to the socket at path and reads the reply line
/// (newline removed), waiting at most timeout_ms in all. 0 on success; -1 no
/// service answers (nothing listens); -2 the time ran out; -3 the socket's
/// modes keep this user out; -4 the service took the connection and closed
/// it without a reply. *error says what went wrong.
int ControlExchange(const std::string& path, const std::string& request, int timeout_ms,
                    std::string* reply, std::string* error);

/// A connection that stays open after its request (watch): reply lines as
/// the service sends them.
class ControlStream {
 public:
  ControlStream() = default;
  ~ControlStream();
  ControlStream(const ControlStream&) = delete;
  ControlStream& operator=(const ControlStream&) = delete;

  /// Connects and sends the request within timeout_ms: 0, or the codes of
  /// ControlExchange (-1 no service, -2 time ran out, -3 refused).
  int Open(const std::string& path, const std::string& request, int timeout_ms, std::string* error);
  /// The next line (newline removed), waiting until deadline_ms (monotonic;
  /// negative: no end): 0 a line; -1 the service closed the connection (or
  /// sent more than a line may hold); -2 the time ran out.
  int ReadLine(long long deadline_ms, std::string* line, std::string* error);

 private:
  int fd_ = -1;
  std::string buffer_;
};

}  // namespace common

#endif
