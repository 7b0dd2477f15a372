# The host's scripted ACP agent driven by a client on the official ACP SDK, with an
# MCP server on the official MCP SDK as the server its session names.
zarnet_peer_check(NAME scripted_acp SCRIPT scripted_acp.mjs
  ARGS $<TARGET_FILE:zarnet-agent-host-program>
  DEPENDS zarnet-agent-host-program)
