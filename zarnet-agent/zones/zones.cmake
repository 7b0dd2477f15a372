# The time tools' own copy of the time-zone database: the TZif files of a zoneinfo
# folder (Debian's tzdata by default) embedded into the agent as one blob, so that no
# zone file of the machine the agent runs on is ever read.
set(ZARNET_ZONEINFO /usr/share/zoneinfo CACHE PATH "zoneinfo folder whose zones the agent embeds")
if(NOT EXISTS ${ZARNET_ZONEINFO}/tzdata.zi)
  message(FATAL_ERROR "no time-zone database at ${ZARNET_ZONEINFO} (Debian package tzdata)")
endif()

set(zones_out ${CMAKE_CURRENT_BINARY_DIR}/zones)
add_custom_command(
  OUTPUT ${zones_out}/zones.cpp ${zones_out}/zones.bin
  COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/zones/embed.py ${ZARNET_ZONEINFO} ${zones_out}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/zones/embed.py ${ZARNET_ZONEINFO}/tzdata.zi
  COMMENT "Embedding the time-zone database of ${ZARNET_ZONEINFO}"
  VERBATIM)
target_sources(zarnet-agent PRIVATE ${zones_out}/zones.cpp)
set_source_files_properties(${zones_out}/zones.cpp PROPERTIES OBJECT_DEPENDS ${zones_out}/zones.bin)

# Debian's libcctz-dev has no CMake or pkg-config file.
find_path(CCTZ_INCLUDE_DIR cctz/time_zone.h REQUIRED)
find_library(CCTZ_LIBRARY cctz REQUIRED)
target_include_directories(zarnet-agent PRIVATE ${CCTZ_INCLUDE_DIR})
target_link_libraries(zarnet-agent PRIVATE ${CCTZ_LIBRARY})

# The zoned texts against Python's zoneinfo, over every embedded zone.
add_executable(zarnet-zones-probe ${CMAKE_CURRENT_SOURCE_DIR}/tests/zones/probe.cpp)
target_link_libraries(zarnet-zones-probe PRIVATE zarnet-agent)
add_test(NAME zarnet-agent.zones_sweep
  COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/tests/zones/sweep.py
          $<TARGET_FILE:zarnet-zones-probe> ${ZARNET_ZONEINFO})
set_tests_properties(zarnet-agent.zones_sweep PROPERTIES TIMEOUT 120)

find_program(STRACE_PROGRAM strace)
if(STRACE_PROGRAM)
  add_test(NAME zarnet-agent.no_zone_files
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/zones/no_zone_files.sh $<TARGET_FILE:zarnet-agent-tests>)
  set_tests_properties(zarnet-agent.no_zone_files PROPERTIES TIMEOUT 120)
endif()
