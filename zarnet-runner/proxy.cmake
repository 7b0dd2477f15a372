# The egress proxy's benchmark against tinyproxy (bench/proxy.sh builds and runs it).
add_executable(zarnet-proxy-bench EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/bench/proxy_bench.cpp)
if(ZARNET_PROXY_DEV)
  target_link_libraries(zarnet-proxy-bench PRIVATE zarnet-proxy-dev)
else()
  target_link_libraries(zarnet-proxy-bench PRIVATE zarnet-runner)
endif()

# While the rest of the runner's dependencies are being written, the egress proxy's
# sources and tests build on their own here when ZARNET_PROXY_DEV is set.
if(NOT ZARNET_PROXY_DEV)
  return()
endif()
file(GLOB proxy_dev_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/proxy*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/url*.cpp)
file(GLOB proxy_dev_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/proxy*_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/tests/url*_test.cpp)
set(platform_dir ${CMAKE_SOURCE_DIR}/zarnet-platform)
add_library(zarnet-proxy-dev STATIC ${proxy_dev_sources}
  ${platform_dir}/src/base64.cpp ${platform_dir}/src/error.cpp ${platform_dir}/src/log.cpp ${platform_dir}/src/utf8.cpp ${platform_dir}/src/random.cpp)
target_include_directories(zarnet-proxy-dev PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include ${platform_dir}/include)
target_link_libraries(zarnet-proxy-dev PUBLIC zarnet-policy Boost::headers OpenSSL::Crypto fmt::fmt Threads::Threads)
add_executable(zarnet-proxy-dev-tests ${proxy_dev_tests})
target_link_libraries(zarnet-proxy-dev-tests PRIVATE zarnet-proxy-dev GTest::gmock GTest::gtest_main)
gtest_discover_tests(zarnet-proxy-dev-tests TEST_PREFIX dev. DISCOVERY_MODE PRE_TEST
  WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
  PROPERTIES ENVIRONMENT "ZARNET_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
