# The model relay's benchmark against nginx (bench/relay.sh builds and runs it).
add_executable(zarnet-relay-bench EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/bench/relay_bench.cpp)
target_link_libraries(zarnet-relay-bench PRIVATE zarnet-runner)
set_property(TARGET zarnet-relay-bench PROPERTY JOB_POOL_COMPILE heavy)
