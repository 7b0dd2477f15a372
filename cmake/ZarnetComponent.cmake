# zarnet_component(NAME DEPS <targets...> [TEST_DEPS <targets...>] [HEAVY]
#                  [SANITIZED_TESTS <file names without .cpp...>])
#
# One library target per component folder: include/ is public, src/*.cpp are the
# sources, tests/*_test.cpp form one GoogleTest binary named NAME-tests whose cases
# CTest lists one by one. HEAVY puts the sources in the small compile pool meant for
# Beast/Asio-heavy translation units, so a parallel build doesn't exhaust memory.
# SANITIZED_TESTS: the test files that a sanitizer build with
# ZARNET_SANITIZED_TESTS_ONLY builds into NAME-tests instead of all of them.
function(zarnet_component name)
  cmake_parse_arguments(ARG "HEAVY" "" "DEPS;TEST_DEPS;SANITIZED_TESTS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    if(ARG_HEAVY)
      set_property(TARGET ${name} PROPERTY JOB_POOL_COMPILE heavy)
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()

  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  if(ZARNET_SANITIZE AND ZARNET_SANITIZED_TESTS_ONLY AND ARG_SANITIZED_TESTS)
    list(TRANSFORM ARG_SANITIZED_TESTS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/tests/)
    list(TRANSFORM ARG_SANITIZED_TESTS APPEND .cpp)
    set(tests ${ARG_SANITIZED_TESTS})
  endif()
  if(tests)
    add_executable(${name}-tests ${tests})
    target_link_libraries(${name}-tests PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    if(ARG_HEAVY)
      set_property(TARGET ${name}-tests PROPERTY JOB_POOL_COMPILE heavy)
    endif()
    gtest_discover_tests(${name}-tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
      PROPERTIES TIMEOUT 120 LABELS ${name} ENVIRONMENT "ZARNET_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  endif()
endfunction()
