# Read by ctest after the tests are discovered.
#
# The longest scenarios start first, so that a run on few cores does not end waiting for one of
# them, and a whole simulated day under a sanitizer gets the time it needs on a slow machine.
# The tests that measure real time run alone, since the other tests' load is what they would
# measure otherwise.
foreach(test IN LISTS test_e2e_TESTS)
  if(test MATCHES "^DayRun\\.")
    set_tests_properties("${test}" PROPERTIES TIMEOUT 1200 COST 10000)
  elseif(test MATCHES "^(FullCard\\.Seventy|PowerCutTest/|SettingsSaveRun\\.)")
    set_tests_properties("${test}" PROPERTIES COST 1000)
  endif()
endforeach()
# The discovery's floods of 4,000 names run for several simulated hours each.
foreach(test IN LISTS test_network_TESTS)
  if(test MATCHES "^Flood/NeighbourBehindACheckFlood\\..*_4000")
    set_tests_properties("${test}" PROPERTIES COST 1000)
  endif()
endforeach()
foreach(test IN LISTS test_platform_TESTS)
  if(test MATCHES "^LinuxProcessesReaping\\.")
    set_tests_properties("${test}" PROPERTIES RUN_SERIAL TRUE)
  endif()
endforeach()
