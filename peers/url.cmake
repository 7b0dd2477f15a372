# Node's URL, an implementation of the WHATWG URL Standard that shares no code with
# ours, reads the same inputs as zarnet's URL reader: every input must come out the same.
add_executable(zarnet-url-tool ${CMAKE_CURRENT_SOURCE_DIR}/url_tool.cpp)
target_link_libraries(zarnet-url-tool PRIVATE zarnet-platform)
zarnet_peer_check(NAME url SCRIPT url.mjs
  ARGS $<TARGET_FILE:zarnet-url-tool>
  DEPENDS zarnet-url-tool)
