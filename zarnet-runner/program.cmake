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

# The end-to-end tests run the real agent host under the real runner.
add_dependencies(zarnet-runner-tests zarnet-agent-host-program)
target_compile_definitions(zarnet-runner-tests PRIVATE
  ZARNET_AGENT_HOST="$<TARGET_FILE:zarnet-agent-host-program>")
