# The model relay's benchmark against nginx (bench/relay.sh builds and runs it).
add_executable(zarnet-relay-bench EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/bench/relay_bench.cpp)
target_link_libraries(zarnet-relay-bench PRIVATE zarnet-runner)
set_property(TARGET zarnet-relay-bench PROPERTY JOB_POOL_COMPILE heavy)
# Bundles of a large repository through the relay, beside the same git commands by
# hand and nginx serving the file (bench/git_bundle.sh builds and runs it).
add_executable(zarnet-git-bundle-bench EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/bench/git_bundle_bench.cpp)
target_link_libraries(zarnet-git-bundle-bench PRIVATE zarnet-runner zarnet-testing)
