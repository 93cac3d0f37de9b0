// tovra-sim's command line: each option's refusal, word for word, through
// the binary (every one ends before a server starts).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/TovraProcess.h"

namespace {

#ifdef TOVRA_SIM_BINARY
// Runs the binary once for each row and compares its whole output. Many numeric rows sit just
// outside a limit: 65536 for a port, 0 and 3601 for the interval, 32768 for a signed status,
// 1000001 for a count. The value nan has its own row because it compares false with both ends of a
// range.
TEST(SimOptions, EachRefusalNamesWhatTheOptionWants) {
  const struct {
    std::vector<std::string> args;
    const char* said;
  } cases[] = {
      {{"stray"}, "unknown argument stray"},
      {{"--bogus"}, "unknown option --bogus"},
      {{"--bogus", "1"}, "unknown option --bogus"},
      {{"--port"}, "--port needs a value"},
      {{"--family", "cisco"}, "unknown family cisco (digital, toshiba, hp or none)"},
      {{"--user", ":pw"}, "--user wants NAME:PASSWORD"},
      {{"--user", "bob"}, "--user wants NAME:PASSWORD"},
      {{"--hash", "sha1"}, "--hash wants clear or md5"},
      {{"--port", "ftp=21"}, "--port wants SERVER=N, not ftp=21"},
      {{"--port", "dns=65536"}, "--port wants SERVER=N, not dns=65536"},
      {{"--port", "dns"}, "--port wants SERVER=N, not dns"},
      {{"--ka-interval", "0"}, "--ka-interval wants 1 to 3600 seconds"},
      {{"--ka-interval", "3601"}, "--ka-interval wants 1 to 3600 seconds"},
      {{"--login-status", "32768"}, "--login-status wants a number from -32768 to 32767"},
      {{"--protocol-status", "x"}, "--protocol-status wants a number from -32768 to 32767"},
      {{"--logout-status", ""}, "--logout-status wants a number from -32768 to 32767"},
      {{"--ka-stop", "-1"}, "--ka-stop wants a count from 0 to 1000000"},
      {{"--refuse-logins", "1000001"}, "--refuse-logins wants a count from 0 to 1000000"},
      {{"--refuse-status", "65536"}, "--refuse-status wants a number from 0 to 65535"},
      {{"--restart-down", "-0.5"}, "--restart-down wants 0 to 3600 seconds"},
      {{"--login-delay", "3600.5"}, "--login-delay wants 0 to 3600 seconds"},
      {{"--login-delay", "nan"}, "--login-delay wants 0 to 3600 seconds"},
      {{"--logout-delay", "x"}, "--logout-delay wants 0 to 3600 seconds"},
      {{"--silent-name"}, "--silent-name needs a value"},
      {{"--silent", "udp"}, "--silent wants dns, protocol, login, logout or status, not udp"},
      // The first fault is the one told.
      {{"--hash", "md5", "--family", "x", "--hash", "y"},
       "unknown family x (digital, toshiba, hp or none)"},
  };
  // The last row shows that arguments are judged from left to right: "--hash md5" passes,
  // "--family x" is refused, and the bad "--hash y" after it is never mentioned.
  for (const auto& c : cases) {
    ProcessOptions o;
    o.program = TOVRA_SIM_BINARY;
    o.args = c.args;
    ProcessResult r = RunProcess(o);
    // Status 2 marks a command line error; a port that cannot be opened gives 1 instead.
    EXPECT_EQ(r.exit_status, 2) << c.said;
    // An exact comparison, so a second complaint or a missing hint line fails the row too.
    EXPECT_EQ(r.err, std::string("tovra-sim: ") + c.said +
                         "\nTry 'tovra-sim --help' for more information.\n");
    EXPECT_EQ(r.out, "");
  }
}
#endif

}  // namespace
