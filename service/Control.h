#ifndef TOVRA_SERVICE_CONTROL_H
#define TOVRA_SERVICE_CONTROL_H

#include <poll.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace service {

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

/// The service's end of the control socket: one request line, one JSON reply
/// line, then the connection closes. Every descriptor is non-blocking and
/// driven by the owner's poll loop; nothing here ever waits on a client.
class ControlServer {
 public:
  /// Carries out a request and returns its reply, one JSON object without
  /// the newline. uid is the peer's.
  using Handler = std::function<std::string(ControlCommand command, uid_t uid)>;
  /// Takes one log line with a syslog priority (LOG_WARNING, LOG_INFO, ...).
  using Logger = std::function<void(int priority, const std::string& line)>;

  struct Limits {
    int client_timeout_ms = 2000;  // a full request line must arrive within this
    size_t max_clients = 8;        // served at once; more are told so and closed
  };

  ControlServer(Handler handler, Logger logger);
  ControlServer(Handler handler, Logger logger, Limits limits);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  /// Listens on path, mode 0600, in a directory that only its owner (root or
  /// this user) can write; a stale socket file is replaced, a live one is an
  /// error. false and the reason in *error otherwise.
  bool Open(const std::string& path, std::string* error);
  /// Stops listening, drops the clients and removes the socket file.
  void Close();
  bool IsOpen() const { return listener_ >= 0; }
  const std::string& Path() const { return path_; }
  size_t ClientCount() const { return clients_.size(); }

  /// Appends the descriptors to poll, with the events wanted.
  void AddPollFds(std::vector<pollfd>* fds) const;
  /// Handles the ready descriptors of a poll round (others' are skipped).
  void HandlePoll(const pollfd* fds, size_t count, long long now_ms);
  /// The earliest client deadline (monotonic ms), or -1 when none.
  long long NextDeadlineMs() const;
  /// Drops clients whose deadline has passed.
  void ExpireClients(long long now_ms);

 private:
  struct Client {
    int fd = -1;
    uid_t uid = 0;
    long long deadline_ms = 0;
    std::string in;
    std::string out;  // the reply still to send; empty while reading
    bool replying = false;
  };

  void Accept(long long now_ms);
  /// false when the client is done and must be dropped.
  bool Read(Client* client);
  bool Write(Client* client);
  void Answer(Client* client, const std::string& line);
  void Drop(size_t index);
  /// Drops the oldest client still reading its request: false when every
  /// client is being answered.
  bool EvictSilentClient();

  Handler handler_;
  Logger logger_;
  Limits limits_;
  int listener_ = -1;
  std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::vector<Client> clients_;
};

/// Fills a Unix socket address; false when the path is empty or does not fit.
bool UnixSocketAddress(const std::string& path, sockaddr_un* address);

/// A reply document that says a request was not carried out.
std::string ControlErrorReply(const char* message);

/// Sends one request line to the socket at path and reads the reply line
/// (newline removed), waiting at most timeout_ms in all. 0 on success; -1 no
/// service answers (nothing listens, or it closed without a reply); -2 the
/// time ran out; -3 the socket's modes keep this user out. *error says what
/// went wrong.
int ControlExchange(const std::string& path, const std::string& request, int timeout_ms,
                    std::string* reply, std::string* error);

}  // namespace service

#endif
