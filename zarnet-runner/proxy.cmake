# The egress proxy's benchmark against tinyproxy, built on demand: bench/proxy.sh.
add_executable(zarnet-proxy-bench EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/bench/proxy_bench.cpp)
target_link_libraries(zarnet-proxy-bench PRIVATE zarnet-runner)
