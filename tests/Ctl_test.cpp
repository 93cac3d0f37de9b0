// tovra-ctl against a scripted control socket: what it prints and the exit
// status scripts rely on.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/JsonReader.h"
#include "tests/FakeControl.h"
#include "tests/TovraProcess.h"

namespace {

// Runs tovra-ctl with exactly these arguments and waits for it to end. No --socket is added here,
// so the usage tests can leave it out or misplace it; the tests that need a socket put it into
// args themselves.
ProcessResult RunCtl(const std::vector<std::string>& args) {
  ProcessOptions options;
  options.program = TOVRA_CTL_BINARY;
  options.args = args;
  return RunProcess(options);
}

// A complete status reply, shared by the tests below that need a session that is up. The first
// table depends on its values: session_seconds 3725 is 3600 + 2 * 60 + 5, which the plain output
// has to show as "1 h 2 min 5 s". The --json row expects this text back byte for byte with one
// newline added, so a change here must be matched in the expected output.
const char* const kLoggedIn =
    "{\"ok\":true,\"request\":\"status\",\"state\":\"logged-in\",\"family\":\"Digital\","
    "\"user\":\"demo\",\"since\":1766512345,\"session_seconds\":3725,"
    "\"last_keepalive_seconds_ago\":2,\"keepalives\":{\"sent\":3,\"received\":3},"
    "\"relogins\":1,\"last_error\":null,\"next_retry_seconds\":null,"
    "\"server\":{\"login\":\"127.0.0.1:60001\",\"status\":\"127.0.0.1:60003\"},\"version\":\"1.0\"}";

}  // namespace

// Each row gets a control socket of its own that gives a fixed reply, runs tovra-ctl against it
// once, and compares the exit status and both output streams. As the rows show, a reply that is ok
// can still exit 1 (a session that is not up, a logout with a nonzero code), while a refusal or a
// reply that is no JSON object exits 4.
TEST(Ctl, PrintsTheReplyAndExitsAsTheContractSays) {
  const struct {
    std::vector<std::string> args;  // before the socket option is added
    std::string reply;
    int status;
    std::string out;  // a part of standard output ("" when none is expected)
    std::string err;  // a part of standard error
  } cases[] = {
      {{"status"}, kLoggedIn, 0, "state:       logged-in since ", ""},
      {{"status"},
       kLoggedIn,
       0,
       "(session of 1 h 2 min 5 s)\nfamily:      Digital\nuser:        demo\n"
       "keep-alives: 3 received, 3 sent, last 2 s ago\nrelogins:    1\n"
       "servers:     login 127.0.0.1:60001, status 127.0.0.1:60003\nversion:     1.0\n",
       ""},
      {{"--json", "status"}, kLoggedIn, 0, std::string(kLoggedIn) + "\n", ""},
      {{"status"},
       "{\"ok\":true,\"state\":\"retrying\",\"family\":\"Toshiba\",\"user\":\"bob\",\"since\":0,"
       "\"next_retry_seconds\":7,\"last_error\":{\"code\":-6,\"message\":\"Bad \\\"x\\\"\"}}",
       1,
       "next retry:  in 7 s\nlast error:  Bad \"x\" (-6)\n",
       ""},
      {{"status"},
       "{\"ok\":true,\"state\":\"logged-out\",\"family\":null}",
       1,
       "state:       logged-out\nfamily:      not detected\n",
       ""},
      // Outside text reaches the terminal escaped.
      {{"status"},
       "{\"ok\":true,\"state\":\"logged-in\",\"user\":\"\\u001b[2J\\u009b\\\\\"}",
       0,
       "user:        \\x1B[2J\\u009b\\x5C\n",
       ""},
      {{"login"},
       "{\"ok\":true,\"request\":\"login\",\"message\":\"login requested\"}",
       0,
       "login requested\n",
       ""},
      {{"logout"},
       "{\"ok\":true,\"request\":\"logout\",\"code\":0,\"message\":\"Logout successful\"}",
       0,
       "Logout successful\n",
       ""},
      {{"logout"},
       "{\"ok\":true,\"request\":\"logout\",\"code\":-6,\"message\":\"Timeout waiting for logout response\"}",
       1,
       "",
       "tovra-ctl: Timeout waiting for logout response (-6)\n"},
      {{"stop"},
       "{\"ok\":true,\"request\":\"stop\",\"code\":-6,\"message\":\"Timeout\"}",
       0,
       "",
       "tovra-ctl: Timeout (-6)\n"},
      {{"reload"},
       "{\"ok\":false,\"error\":\"t.conf:3: expected Name = value\"}",
       4,
       "",
       "tovra-ctl: refused: t.conf:3: expected Name = value\n"},
      // Each fault of a config on a line of its own.
      {{"reload"},
       "{\"ok\":false,\"error\":\"t.conf:3: expected Name = value\\nt.conf:4: unknown name\"}",
       4,
       "",
       "tovra-ctl: refused: t.conf:3: expected Name = value\ntovra-ctl: refused: t.conf:4: "
       "unknown name\n"},
      // The first line as before; what the reload warned about on stderr.
      {{"reload"},
       "{\"ok\":true,\"request\":\"reload\",\"message\":\"config reloaded\",\"warnings\":"
       "[\"t.conf:3: SesionTimeout is not a setting tovra knows; did you mean SessionTimeout?\","
       "\"t.conf:4: \\u001b[2J\"]}",
       0,
       "config reloaded\n",
       "tovra-ctl: warning: t.conf:3: SesionTimeout is not a setting tovra knows; did you mean "
       "SessionTimeout?\ntovra-ctl: warning: t.conf:4: \\x1B[2J\n"},
      {{"status"}, "{\"ok\":false,\"error\":\"busy\"}", 4, "", "tovra-ctl: refused: busy\n"},
      {{"status"}, "logged in", 4, "", "is not a JSON object"},
      {{"status"}, "[true]", 4, "", "is not a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back() + " " + c.reply);
    TempDir dir;
    const std::string path = dir.path() + "/tovra.sock";
    std::string reply = c.reply;
    // The handler ignores the command it is given, so a row checks how a reply is shown and not
    // which request was sent.
    ServedControl served(service::ControlServer::Limits(),
                         [reply](common::ControlCommand) { return reply; });
    std::string error;
    ASSERT_TRUE(served.Start(path, &error)) << error;
    // The socket option goes in front, so the last element of the row's own args stays the command
    // word, which the reload check below relies on.
    std::vector<std::string> args = {"--socket", path};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProcessResult r = RunCtl(args);
    EXPECT_EQ(r.exit_status, c.status) << r.out << r.err;
    if (!c.out.empty()) {
      EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    }
    // For the other commands an empty out is not checked at all. For reload the whole of standard
    // output has to match, so a refused reload must print nothing there and a warning must not
    // slip in after "config reloaded".
    if (c.args.back() == "reload") {
      EXPECT_EQ(r.out, c.out);
    }
    if (!c.err.empty()) {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    // One run makes one request: neither a refusal nor a reply that cannot be parsed may lead to a
    // second try.
    EXPECT_EQ(served.handled(), 1);
  }
}

// Nothing listens on the path in missing, since the folder is new and no row creates the socket.
// Status 2 stands for a command line or config file that cannot be used, 3 for a control socket
// that is off or has no service behind it. The rows that mix both, such as a wrong command with an
// absent socket, show that the command line is judged before a connection is tried.
TEST(Ctl, UsageErrorsAndAbsentServices) {
  TempDir dir;
  const std::string missing = dir.path() + "/nobody.sock";
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{}, 2, "a command is missing"},
      {{"--socket", missing}, 2, "a command is missing"},
      {{"--socket", missing, "Status"}, 2, "the command is one of"},
      {{"--socket", missing, " status"}, 2, "the command is one of"},
      {{"--socket", missing, "status", "now"}, 2, "one command only"},
      {{"--socket", missing, "--timeout", "0", "status"}, 2, "--timeout wants whole seconds"},
      {{"--frobnicate", "status"}, 2, "tovra-ctl: unknown option '--frobnicate'\n"},
      {{"-x", "status"}, 2, "tovra-ctl: unknown option '-x'\n"},
      {{"status", "--\x1b[2J"}, 2, "tovra-ctl: unknown option '--\\x1B[2J'\n"},
      {{"--socket"}, 2, "tovra-ctl: missing value for '--socket'\n"},
      // Options after the command count as well.
      {{"status", "--json", "--socket", missing}, 3, "no service answers on " + missing},
      {{"--config", dir.path() + "/absent.conf", "status"}, 2, "absent.conf: No such file"},
      {{"--socket", missing, "status"}, 3, "tovra-ctl: no service answers on " + missing + ": "},
      {{"--socket", missing + "\x1b[2J", "status"},
       3,
       "tovra-ctl: no service answers on " + missing + "\\x1B[2J: "},
      {{"--config", dir.Write("t.conf", "ControlSocket = " + missing + "\n"), "status"},
       3,
       "no service answers on " + missing},
      {{"--config", dir.Write("off.conf", "ControlSocket = none\n"), "status"},
       3,
       "the control socket is off"},
      {{"--socket", missing, "wait"}, 3, "tovra-ctl: no service answers on " + missing + ": "},
      {{"--socket", missing, "watch"}, 3, "tovra-ctl: no service answers on " + missing + ": "},
      {{"-i", "../etc", "status"}, 2, "--instance wants a name of letters, digits"},
      {{"-i", ".hidden", "status"}, 2, "--instance wants a name"},
      {{"-i", "a", "--socket", missing, "status"}, 2, "each name the socket: give one"},
      {{"--instance", "nosuchone", "status"},
       3,
       "tovra-ctl: no service answers on /run/tovra/nosuchone/tovra.sock (No such file or "
       "directory) nor on /var/run/tovra/nosuchone.sock: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    std::string line;
    // The arguments are joined only for the trace, so that a failing row can be told from the
    // others.
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    ProcessResult r = RunCtl(c.args);
    EXPECT_EQ(r.exit_status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    // With --json a reader of standard output learns of the failure too.
    bool json = std::find(c.args.begin(), c.args.end(), "--json") != c.args.end();
    // The row with --json is left out here because its standard output is not empty: it carries
    // the error as a document, which the checks after this loop read.
    if (!json) {
      EXPECT_EQ(r.out, "");
    }
  }
  // The --json output is compared whole, so the error is a single document on a line of its own,
  // without the "tovra-ctl: " that starts the messages on standard error.
  ProcessResult off =
      RunCtl({"--json", "--config", dir.Write("off2.conf", "ControlSocket = none\n"), "status"});
  EXPECT_EQ(off.exit_status, 3);
  EXPECT_EQ(off.out,
            "{\"ok\":false,\"error\":\"the control socket is off (ControlSocket = none)\"}\n");
  // A request with one reply, a stream of changes and a reload all have to report an absent
  // service by the same document, so a script needs only one way to read the failure.
  for (const char* command : {"status", "watch", "reload"}) {
    ProcessResult r = RunCtl({"--json", "--socket", missing, command});
    EXPECT_EQ(r.exit_status, 3) << r.err;
    JsonValue doc;
    // This has to stop the test on failure, because the lines after it use the members of doc
    // without checking that they exist.
    ASSERT_TRUE(ParseJson(r.out.data(), r.out.size(), &doc)) << r.out;
    EXPECT_FALSE(doc.Get("ok")->boolean);
    EXPECT_EQ(doc.Get("error")->text,
              "no service answers on " + missing + ": No such file or directory");
  }
  ProcessResult help = RunCtl({"--help"});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_NE(help.out.find("Usage: tovra-ctl [-i NAME | --socket PATH | --config FILE] [--json]"),
            std::string::npos);
}

namespace {

/// A control socket that takes each connection and, for the first
/// `closes` of them, closes it without a reply (after reading the request,
/// or with it unread), then answers reply. Counts the connections.
class ClosingPeer {
 public:
  // The socket is bound and listening before the constructor returns, so a client can connect at
  // once and wait in the queue until the thread accepts it. The thread is started last, when the
  // fields it reads are set, and it is started even if bind or listen failed, so the destructor
  // can join it in either case. Check ok() before using the path.
  ClosingPeer(const std::string& path, int closes, bool read_first, std::string reply)
      : closes_(closes), read_first_(read_first), reply_(std::move(reply)) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed and one byte is held back, so the path stays terminated; a path that
    // does not fit would be cut short.
    strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
          listen(fd_, 4) == 0;
    thread_ = std::thread([this] { Serve(); });
  }
  // The order matters: Serve goes on using fd_ until it sees stop_, so the descriptor may be
  // closed only after the join. An idle thread notices within about 20 ms, but one whose client
  // has sent nothing may first sit out the 5 s wait for the request.
  ~ClosingPeer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  bool ok() const { return ok_; }
  int connections() const { return connections_; }

 private:
  // Takes one client at a time and decides by its number whether to answer. With closes_ at 1, the
  // first connection has n = 1 and is closed without a reply, while the second has n = 2 and gets
  // reply_.
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The short timeout is what lets the loop look at stop_ again when no client comes; a
      // blocking accept would keep the destructor waiting in join.
      if (poll(&p, 1, 20) <= 0) continue;
      int client = accept(fd_, nullptr, nullptr);
      if (client < 0) continue;
      int n = ++connections_;
      // Wait for the request line, so that "unread" means it is there.
      pollfd c{client, POLLIN, 0};
      poll(&c, 1, 5000);
      char line[256];
      // The request is left unread only when read_first_ is false and this connection is to be
      // closed. Closing a Unix stream socket with data still unread gives the client a connection
      // reset instead of a plain end of stream, and tovra-ctl has to treat both alike.
      if (read_first_ || n > closes_) {
        ssize_t got = recv(client, line, sizeof line, 0);
        (void)got;
      }
      if (n > closes_) {
        std::string text = reply_ + "\n";
        // MSG_NOSIGNAL keeps a client that has already gone from raising SIGPIPE, which would end
        // the whole test program.
        ssize_t sent = send(client, text.data(), text.size(), MSG_NOSIGNAL);
        (void)sent;
      }
      close(client);
    }
  }

  int fd_ = -1;
  bool ok_ = false;
  const int closes_;
  const bool read_first_;
  const std::string reply_;
  // Set by the destructor and read by the serving thread, hence atomic; connections_ crosses
  // between the threads the other way.
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace

// A service that takes the request and closes without a reply is asked
// once more; closing again is told in words of its own and exit status 5,
// never 3, which means that nothing listens.
TEST(Ctl, AServiceThatClosesWithoutAReplyIsAskedOnceMore) {
  // An empty err means the second try succeeded and standard error must stay empty. In the last
  // row the peer would close five times, yet only two connections are expected, which shows that
  // the client gives up after its second try.
  const struct {
    int closes;
    bool read_first;
    int status;
    int connections;
    std::string err;
  } cases[] = {
      {1, true, 0, 2, ""},
      {1, false, 0, 2, ""},  // closed with the request unread: a reset
      {2, true, 5, 2,
       " took the request and closed the connection without a reply, twice; "
       "it is running but did not answer\n"},
      {5, false, 5, 2, "closed the connection without a reply, twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.closes) + (c.read_first ? " read" : " unread"));
    TempDir dir;
    const std::string path = dir.path() + "/tovra.sock";
    ClosingPeer peer(path, c.closes, c.read_first, kLoggedIn);
    ASSERT_TRUE(peer.ok());
    ProcessResult r = RunCtl({"--socket", path, "status"});
    EXPECT_EQ(r.exit_status, c.status) << r.err;
    // Serve counts a connection before it answers or closes it, so the tries that tovra-ctl saw
    // end are already in the count when it exits.
    EXPECT_EQ(peer.connections(), c.connections);
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "");
      EXPECT_NE(r.out.find("state:       logged-in"), std::string::npos) << r.out;
    } else {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
      // rfind from position 0 can match only at the start, so this checks that the message opens
      // with these words and names the socket, whichever part of it the row looks for.
      EXPECT_EQ(r.err.rfind("tovra-ctl: the service on " + path + " took the request", 0), 0u)
          << r.err;
    }
  }
}

namespace {

/// Runs tovra-ctl with args in a private mount namespace where /run/tovra
/// (and so /var/run/tovra) is the folder run and, when etc is given,
/// /etc/tovra is that folder (the rest of /etc still reached, through
/// links to a view of it kept aside).
ProcessResult CtlInNamespace(const std::string& run, const std::string& etc,
                             const std::vector<std::string>& args) {
  // unshare is the program that gets run here, so the tovra-ctl command is built as a list of its
  // own for the shell to exec once the mounts are in place.
  std::vector<std::string> ctl = {TOVRA_CTL_BINARY};
  PrefixEmulator(ctl);
  ProcessOptions options;
  // The shell sees run as $0, etc as $1 and the command after them; shift drops etc, so "$@" is
  // the command alone. An empty etc must still be passed to hold its place. With set -e a failed
  // mount ends the script, so tovra-ctl never runs against the machine's real /run. The old /etc
  // is bound to /run/etc before the tmpfs covers it, since the links made next point there, and
  // the link to a real /etc/tovra is removed to make room for the folder.
  options.program = "unshare";
  // /var/run is most often a link to /run; where it is not, it gets the
  // same folder.
  options.args = {"-m",
                  "sh",
                  "-c",
                  "set -e; mount -t tmpfs tovra-test-run /run; mkdir /run/tovra; "
                  "mount --bind \"$0\" /run/tovra; [ -L /var/run ] || mount --bind /run /var/run; "
                  "if [ -n \"$1\" ]; then mkdir /run/etc; mount --bind /etc /run/etc; "
                  "mount -t tmpfs tovra-test-etc /etc; "
                  "for e in /run/etc/* /run/etc/.[!.]*; do [ -e \"$e\" ] || [ -L \"$e\" ] || "
                  "continue; ln -s \"$e\" /etc/; done; rm -f /etc/tovra; mkdir /etc/tovra; "
                  "mount --bind \"$1\" /etc/tovra; fi; shift; exec \"$@\"",
                  run,
                  etc};
  options.args.insert(options.args.end(), ctl.begin(), ctl.end());
  options.args.insert(options.args.end(), args.begin(), args.end());
  return RunProcess(options);
}

}  // namespace

// -i NAME finds a tovra@NAME instance's socket (/run/tovra/NAME/tovra.sock)
// first, else an OpenWrt account's (/var/run/tovra/NAME.sock).
TEST(Ctl, AnInstanceOrAnOpenWrtAccountIsFoundByName) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  const std::string name = "acct" + std::to_string(getpid());
  // The user field says which of the two servers replied, so the printed user line is the proof of
  // which socket was chosen.
  auto status_of = [](const char* user) {
    return std::string("{\"ok\":true,\"request\":\"status\",\"state\":\"logged-in\",\"user\":\"") +
           user + "\"}";
  };
  const struct {
    const char* name;
    bool instance;  // a socket at NAME/tovra.sock
    bool openwrt;   // a socket at NAME.sock
    std::string out;
  } cases[] = {
      {"an OpenWrt account", false, true, "user:        openwrt\n"},
      {"both: the instance first", true, true, "user:        instance\n"},
      {"an instance", true, false, "user:        instance\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Holds the servers outside the blocks that create them, so that one or both keep answering
    // until the row is done.
    std::vector<std::unique_ptr<ServedControl>> served;
    std::string error;
    if (c.instance) {
      served.push_back(std::make_unique<ServedControl>(
          service::ControlServer::Limits(),
          [&](common::ControlCommand) { return status_of("instance"); }));
      ASSERT_TRUE(served.back()->Start(dir.path() + "/" + name + "/tovra.sock", &error)) << error;
    }
    if (c.openwrt) {
      served.push_back(std::make_unique<ServedControl>(
          service::ControlServer::Limits(),
          [&](common::ControlCommand) { return status_of("openwrt"); }));
      ASSERT_TRUE(served.back()->Start(dir.path() + "/" + name + ".sock", &error)) << error;
    }
    // The row's folder appears as /run/tovra inside the namespace, so the sockets made above under
    // dir are found at the instance and OpenWrt paths. The empty etc leaves /etc as it is.
    ProcessResult r = CtlInNamespace(dir.path(), "", {"-i", name, "status"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
  }
}

// A reload with a faulty service config says the fault once, as the
// service's refusal (or after "no service answers" when none does), not
// as a reason to try another socket.
TEST(Ctl, AReloadOfAFaultyConfigSaysTheFaultOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  // Two folders for the two mounts: run is empty at first, so no service answers, and etc holds
  // the faulty config at the place where tovra-ctl looks without any option.
  TempDir run, etc;
  etc.Write("tovra.conf", "no equals\n");
  const std::string fault = "/etc/tovra/tovra.conf:1: expected Name = value";
  ProcessResult none = CtlInNamespace(run.path(), etc.path(), {"reload"});
  EXPECT_EQ(none.exit_status, 3) << none.err;
  // The whole of standard error is compared, so the fault may appear only once and no line about
  // trying another socket may come with it.
  EXPECT_EQ(none.err,
            "tovra-ctl: no service answers on /run/tovra/tovra.sock: No such file or directory\n"
            "tovra-ctl: " +
                fault + "\n");
  // The other requests still say where they go instead.
  ProcessResult status = CtlInNamespace(run.path(), etc.path(), {"status"});
  EXPECT_NE(status.err.find("tovra-ctl: " + fault + "; trying the default socket\n"),
            std::string::npos)
      << status.err;
  // The fault holds no quote or backslash, so it can go into the JSON text without escaping.
  ServedControl served(service::ControlServer::Limits(), [&](common::ControlCommand) {
    return "{\"ok\":false,\"error\":\"" + fault + "\"}";
  });
  std::string error;
  // The socket is made in the folder that the next call mounts as /run/tovra, so the same reload
  // now reaches a service.
  ASSERT_TRUE(served.Start(run.path() + "/tovra.sock", &error)) << error;
  ProcessResult refused = CtlInNamespace(run.path(), etc.path(), {"reload"});
  EXPECT_EQ(refused.exit_status, 4) << refused.err;
  // tovra-ctl could read the faulty config itself here too, but only the service's refusal may be
  // printed; the exact comparison would fail on a second mention.
  EXPECT_EQ(refused.err, "tovra-ctl: refused: " + fault + "\n");
}

// wait while watchers hold every watch place: the status tells it, at once
// when the session is up, or once it comes up; never "too many watchers".
TEST(Ctl, WaitWorksWhileEveryWatchPlaceIsTaken) {
  const struct {
    const char* name;
    int statuses_before_login;  // status replies that say retrying first
    int status;
  } cases[] = {
      {"logged in already", 0, 0},
      {"logs in a little later", 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.path() + "/tovra.sock";
    // Atomic because the handler runs while this thread is blocked in RunCtl, so it has to be on
    // another one. It counts the status requests only; a refused watch returns before the count.
    std::atomic<int> asked{0};
    const int before = c.statuses_before_login;
    ServedControl served(service::ControlServer::Limits(),
                         [&asked, before](common::ControlCommand command) -> std::string {
                           if (command == common::ControlCommand::kWatch) {
                             return common::ControlErrorReply("busy: too many watchers, try again");
                           }
                           // The count is compared before it goes up. With before at 3, the
                           // requests that find 0, 1 and 2 are told "retrying", and the fourth
                           // finds 3 and gets the logged-in reply.
                           if (asked++ < before) {
                             return "{\"ok\":true,\"request\":\"status\",\"state\":\"retrying\","
                                    "\"next_retry_seconds\":1,\"last_error\":null}";
                           }
                           return kLoggedIn;
                         });
    std::string error;
    ASSERT_TRUE(served.Start(path, &error)) << error;
    // The timeout bounds the wait, so a client that never noticed the login would end with a
    // failing status instead of hanging the test.
    ProcessResult r = RunCtl({"--socket", path, "--timeout", "20", "wait"});
    EXPECT_EQ(r.exit_status, c.status) << r.err;
    // The refused watch is an inner step of wait, so a successful wait must not mention it.
    EXPECT_EQ(r.err, "");
    // One request more than the retrying replies: in the first row a single status is enough, in
    // the second the fourth one ends the wait, and none follows the logged-in reply.
    EXPECT_EQ(asked, before + 1);
  }
}
