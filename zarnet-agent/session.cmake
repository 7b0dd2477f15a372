# The session's benchmark, built on demand: bench/session.sh.
add_executable(zarnet-session-bench EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/bench/session_bench.cpp)
target_link_libraries(zarnet-session-bench PRIVATE zarnet-agent zarnet-testing)
set_property(TARGET zarnet-session-bench PROPERTY JOB_POOL_COMPILE heavy)
