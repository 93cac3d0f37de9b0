#ifndef TOVRA_COMMON_CONTROLPROTOCOL_H
#define TOVRA_COMMON_CONTROLPROTOCOL_H

// The control socket's protocol as both ends speak it: the request words,
// where the socket lives, and the client's one exchange.

#include <sys/types.h>
#include <sys/un.h>

#include <cstddef>
#include <string>

namespace common {

/// The requests of the control socket.
enum class ControlCommand { kInvalid, kStatus, kLogin, kLogout, kReload, kStop };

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

}  // namespace common

#endif
