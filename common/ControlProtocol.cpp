// The control socket's request words and where the socket lives: shared by
// the service's end and the client's.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "common/ControlProtocol.h"
#include "common/Json.h"
#include "util/Text.h"

namespace common {
namespace {

// Turns request lines into command values and back, and decides where the control socket lives.
// One table of words serves both directions of the translation. The socket path comes from an
// ordered choice between the config setting, the environment and the user, or from an instance
// name. Path functions only build or check strings and leave the file system alone; a chosen path
// still has to pass the length limit before it fits a socket address.
struct Command {
  const char* word;
  ControlCommand command;
};
// kInvalid has no row, so no request word can produce it and ControlCommandName falls through to
// "invalid".
const Command kCommands[] = {
    {"status", ControlCommand::kStatus}, {"login", ControlCommand::kLogin},
    {"logout", ControlCommand::kLogout}, {"reload", ControlCommand::kReload},
    {"stop", ControlCommand::kStop},     {"watch", ControlCommand::kWatch},
};

// An instance name becomes a file name and a folder name: one path part of
// plain characters, no hidden file.
constexpr size_t kMaxInstanceName = 64;

}  // namespace

bool UnixSocketAddress(const std::string& path, sockaddr_un* address) {
  memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  // The size must stay below the array's, so that the zeroed last byte ends the path: with 108
  // bytes of sun_path, 107 fit and 108 are refused.
  if (path.empty() || path.size() >= sizeof address->sun_path) return false;
  memcpy(address->sun_path, path.data(), path.size());
  return true;
}

ControlRequest ParseControlRequest(const char* line, size_t length) {
  ControlRequest request;
  // The limit applies before trimming, so blanks and a final CR count towards it.
  if (length > kMaxControlRequest) {
    request.error = "request too long";
    return request;
  }
  // The CR goes first, since it would hide the blanks before it: " status \r" shrinks from 9 bytes
  // to 8, then the trim leaves the 6 of "status".
  if (length > 0 && line[length - 1] == '\r') --length;
  size_t first = 0;
  while (first < length && IsBlank(line[first])) ++first;
  while (length > first && IsBlank(line[length - 1])) --length;
  if (first == length) {
    request.error = "empty request";
    return request;
  }
  const size_t size = length - first;
  for (const Command& c : kCommands) {
    // Equal sizes are checked first, which keeps memcmp inside both strings and rejects prefixes
    // such as "stat"; line needs no ending NUL.
    if (strlen(c.word) == size && memcmp(c.word, line + first, size) == 0) {
      request.command = c.command;
      return request;
    }
  }
  request.error = "unknown request; try status, login, logout, reload or stop";
  return request;
}

const char* ControlCommandName(ControlCommand command) {
  for (const Command& c : kCommands) {
    if (c.command == command) return c.word;
  }
  return "invalid";
}

// The first source that applies wins, and *why is written only when the result is "".
std::string ControlSocketPath(const ControlPathSources& sources, std::string* why) {
  if (sources.setting == "none") {
    *why = "the control socket is off (ControlSocket = none)";
    return "";
  }
  if (!sources.setting.empty()) {
    if (sources.setting[0] != '/') {
      *why = "ControlSocket wants an absolute path or none";
      return "";
    }
    return sources.setting;
  }
  // systemd lists one folder per RuntimeDirectory= entry, separated by ':'.
  if (sources.runtime_directory != nullptr && sources.runtime_directory[0] == '/') {
    std::string first(sources.runtime_directory);
    // "/run/a:/run/b" gives "/run/a"; without a colon, find returns npos and substr keeps the
    // whole text.
    first = first.substr(0, first.find(':'));
    return first + "/tovra.sock";
  }
  if (sources.root) return "/run/tovra/tovra.sock";
  if (sources.xdg_runtime_dir != nullptr && sources.xdg_runtime_dir[0] == '/') {
    return std::string(sources.xdg_runtime_dir) + "/tovra.sock";
  }
  *why = "no place for the control socket: XDG_RUNTIME_DIR is not set; set ControlSocket = PATH";
  return "";
}

std::string DefaultControlSocketPath(const std::string& setting, std::string* why) {
  // getenv returns null for an unset variable, which ControlSocketPath tests for before reading.
  ControlPathSources sources{setting, getenv("RUNTIME_DIRECTORY"), getenv("XDG_RUNTIME_DIR"),
                             geteuid() == 0};
  return ControlSocketPath(sources, why);
}

bool IsInstanceName(const std::string& name) {
  // Refusing a leading dot also rules out "." and "..", which are not names of their own in a
  // path.
  if (name.empty() || name.size() > kMaxInstanceName || name[0] == '.' || name[0] == '-')
    return false;
  for (char c : name) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '_' || c == '.';
    if (!plain) return false;
  }
  return true;
}

// The name is joined in as it stands, so check it with IsInstanceName first.
std::string InstanceConfigPath(const std::string& instance) {
  return "/etc/tovra/" + instance + ".conf";
}

std::string InstanceControlSocketPath(const std::string& instance) {
  return "/run/tovra/" + instance + "/tovra.sock";
}

std::vector<std::string> InstanceControlSocketPaths(const std::string& instance) {
  return {InstanceControlSocketPath(instance), "/var/run/tovra/" + instance + ".sock"};
}

std::string ControlSocketPathFault(const std::string& path) {
  if (path.size() <= kMaxControlSocketPath) return "";
  return Concat({"control socket path ", path, " is ", std::to_string(path.size()),
                 " bytes, longer than the ", std::to_string(kMaxControlSocketPath),
                 " a socket address holds; set ControlSocket to a shorter path"});
}

std::string ControlErrorReply(const char* message) {
  JsonWriter w;
  w.BeginObject().Key("ok").Bool(false).Key("error").String(message).EndObject();
  return w.Text();
}

}  // namespace common
