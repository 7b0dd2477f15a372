# protobufjs against our generated code: each side decodes what the other encoded.
add_executable(zarnet-pb-fixtures ${CMAKE_CURRENT_SOURCE_DIR}/protobuf_fixtures.cpp)
target_link_libraries(zarnet-pb-fixtures PRIVATE zarnet-proto nlohmann_json::nlohmann_json)
zarnet_peer_check(NAME protobuf SCRIPT protobuf.mjs
  ARGS $<TARGET_FILE:zarnet-pb-fixtures> ${CMAKE_SOURCE_DIR}/proto
  DEPENDS zarnet-pb-fixtures)
