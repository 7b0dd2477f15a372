# @noble/curves verifies zarnet's Ed25519 and P-256 signatures and makes the same bytes.
zarnet_peer_check(NAME noble SCRIPT noble.mjs
  ARGS $<TARGET_FILE:zarnet-proto-sign-tool>
  DEPENDS zarnet-proto-sign-tool)
