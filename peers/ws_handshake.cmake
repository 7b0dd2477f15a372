# The WebSocket handshake against a server built on the npm ws and protobufjs
# packages, which checks our Prove signature with Node's own Ed25519 and P-256 verify.
add_executable(zarnet-ws-handshake-client ${CMAKE_CURRENT_SOURCE_DIR}/ws_handshake_client.cpp)
target_link_libraries(zarnet-ws-handshake-client PRIVATE zarnet-client)
zarnet_peer_check(NAME ws_handshake SCRIPT ws_handshake.mjs
  ARGS $<TARGET_FILE:zarnet-ws-handshake-client> ${CMAKE_SOURCE_DIR}/proto
  DEPENDS zarnet-ws-handshake-client)
