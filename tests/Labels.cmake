# Labels each discovered test by what it needs, after ctest has read the
# discovered list (tovra_tests_TESTS): "interop" talks to independently
# written name servers, "process" starts programs (ours or others), "unit"
# runs in the test binary alone (make check runs these). "root" is added to
# the tests that skip unless run as root. A new test file's suite whose
# tests start programs belongs in the process pattern.
set(interop "^(Servers/ResolverInterop|ResolverDnsmasq|ResolverRecursive|DetectionDnsmasq)[A-Za-z]*\\.")
set(process "E2E|^(Sim[A-Za-z]*|Hash/SimDigitalSession|HookProgramTest|SecretTest|Ctl|Smoke)\\.|^Json\\.AnIndependentReader")
set(root
  "ControlE2E.HostileClientsAndStrangeNamesLeaveTheSessionAlone"
  "ControlServer.OtherUsersAreRefusedAndLogged"
  "InstancesE2E.InstanceNameFindsItsOwnSocket"
  "OneShotE2E.StatusWorksForAUserWhoCannotReadTheDefaultConfig"
  "ShellTest.DebugOnRefusesFilesThatAreNotOnlyOurs")
# make test runs more tests at once than there are cores, since most process
# tests wait on protocol timers; TOVRA_TEST_SLOTS (how many jobs a core
# has then) gives each in-process test, which computes, a core's worth.
set(unit_properties)
if("$ENV{TOVRA_TEST_SLOTS}" MATCHES "^[1-9][0-9]?$")
  set(unit_properties PROCESSORS $ENV{TOVRA_TEST_SLOTS})
endif()
foreach(test IN LISTS tovra_tests_TESTS)
  if(test MATCHES "${interop}")
    set(labels interop)
  elseif(test MATCHES "${process}")
    set(labels process)
  else()
    set(labels unit)
  endif()
  list(FIND root "${test}" at)
  if(NOT at EQUAL -1)
    list(APPEND labels root)
  endif()
  set_tests_properties("${test}" PROPERTIES LABELS "${labels}")
  if(labels MATCHES "^unit" AND unit_properties)
    set_tests_properties("${test}" PROPERTIES ${unit_properties})
  endif()
endforeach()
