# The program `zarnet-runner`, in the one folder of every program, beside the agent host.
add_executable(zarnet-runner-program ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
target_link_libraries(zarnet-runner-program PRIVATE zarnet-runner)
set_target_properties(zarnet-runner-program PROPERTIES
  OUTPUT_NAME zarnet-runner
  RUNTIME_OUTPUT_DIRECTORY ${ZARNET_PROGRAM_DIR})

# The tests run the real program.
add_dependencies(zarnet-runner-tests zarnet-runner-program)
target_compile_definitions(zarnet-runner-tests PRIVATE
  ZARNET_RUNNER_PROGRAM="$<TARGET_FILE:zarnet-runner-program>")

# The end-to-end tests run the real agent host under the real runner; CI's sanitizer
# pass leaves them out, and the host with them.
if(NOT (ZARNET_SANITIZE AND ZARNET_SANITIZED_TESTS_ONLY))
  add_dependencies(zarnet-runner-tests zarnet-agent-host-program)
endif()
target_compile_definitions(zarnet-runner-tests PRIVATE
  ZARNET_AGENT_HOST="$<TARGET_FILE:zarnet-agent-host-program>")

# The sessions' benchmark, built on demand: bench/runner_session.sh. The mark notes
# when the runner started the host, then runs it.
add_executable(zarnet-host-mark EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/bench/host_mark.cpp)
target_compile_definitions(zarnet-host-mark PRIVATE
  ZARNET_AGENT_HOST="$<TARGET_FILE:zarnet-agent-host-program>")
add_executable(zarnet-runner-session-bench EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/bench/runner_session_bench.cpp)
target_link_libraries(zarnet-runner-session-bench PRIVATE zarnet-runner zarnet-client zarnet-testing GTest::gtest)
set_property(TARGET zarnet-runner-session-bench PROPERTY JOB_POOL_COMPILE heavy)
add_dependencies(zarnet-runner-session-bench zarnet-runner-program zarnet-agent-host-program zarnet-host-mark)
target_compile_definitions(zarnet-runner-session-bench PRIVATE
  ZARNET_RUNNER="$<TARGET_FILE:zarnet-runner-program>"
  ZARNET_AGENT_HOST="$<TARGET_FILE:zarnet-agent-host-program>"
  ZARNET_HOST_MARK="$<TARGET_FILE:zarnet-host-mark>")

# The whole road of an ACP session: the scripted agent as the runner's ACP command.
target_compile_definitions(zarnet-runner-tests PRIVATE ZARNET_SCRIPTED_ACP="${ZARNET_SCRIPTED_ACP}")
