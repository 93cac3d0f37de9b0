/*
 * Feeds the built binary its input while a fake name server, alive until RunProcess returns,
 * resolves hpauth to loopback.
 */
#include "tests/HPShell.h"

#include "tests/FakeNameServer.h"

const char kHPShellStart[] =
    "This is an HP system\n"
    "TOVRA Interactive Interface. Enter help for instructions\n";

ProcessResult RunHPShell(const std::string& input) {
  FakeNameServer dns;
  dns.AddAddress("hpauth", "127.0.0.1");
  TempDir etc;
  ProcessOptions o;
  o.env = dns.Env(etc);
  o.input = input;
  return RunProcess(o);
}
