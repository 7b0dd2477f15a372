#pragma once
// The server's side of the egress check: whether a session's web access is locked,
// asked of the chat server through the runner's own client.

#include "zarnet_client/http.hpp"
#include "zarnet_runner/egress/proxy.hpp"

namespace zarnet_runner::proxy {

// POSTs a WatchSessionRequest to /v1/runner/sessions/watch with the runner's client
// (its runner token as bearer); the answer's egress_locked, or nothing when the call
// fails in any way. Each call works on a copy of the client, so calls may overlap.
Watch server_watch(zarnet_client::http::Http runner_client);

}  // namespace zarnet_runner::proxy
