#pragma once
// The host's session mode: one launch line on standard input, then the first control
// word, and one agent session run from that launch.
//
//   zarnet_platform::async::Blocking blocking;
//   auto outcome = co_await session::mode(blocking, STDIN_FILENO);
//   if (!outcome) log::error(log_target, "the host failed", {{"error", outcome.error()}});
//
// The launch line is a SessionLaunch in canonical standard base64, white space around
// it allowed. Every later line is a candidate control word: `stop`, `limit` or
// `suspend` after trimming, compared exactly; the end of the input or a read error is
// `stop`. Only the first word counts: standard input is not read after it.

#include "zarnet_agent_host/error.hpp"
#include "zarnet_agent_host/lines.hpp"

#include "zarnet_agent/session.hpp"
#include "zarnet_platform/async.hpp"

#include "zarnet/api/v1/api.pb.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zarnet_agent_host::session {

namespace api = zarnet::api::v1;
using zarnet_agent::session::Halt;
using zarnet_agent::session::HaltSignal;

// Success, or the failure's text.
using Outcome = std::expected<void, std::string>;

// The halt value a trimmed line stands for; nothing for any other line.
std::optional<Halt> control_word(std::string_view line);

// The launch from its line: trimmed, base64-decoded, protobuf-decoded. The failure is
// the base64 decoder's text or "cannot decode the launch: …" with the protobuf
// decoder's.
std::expected<api::SessionLaunch, std::string> decode_launch(std::string_view line);

// Keeps the launch's credentials out of every later log line: the session token, the
// key, the model token, the relay route's token in the model address and the
// password of the egress proxy.
void hide_credentials(const api::SessionLaunch& launch);

// Reads lines until the first control word, the end of the input or a read error,
// writes its halt value and ends; it reads nothing after that. Cancelling it leaves
// the read it waits for behind on the blocking pool.
boost::asio::awaitable<void> watch(std::shared_ptr<LineReader> reader,
                                   zarnet_platform::async::WatchWriter<Halt> halt,
                                   zarnet_platform::async::Blocking& blocking);

// The session driven by an external agent over ACP.
boost::asio::awaitable<std::expected<void, Error>> run(api::SessionLaunch launch, HaltSignal halt);

// The session mode on the input `fd`: reads the launch, starts the watcher and runs
// the harness the launch asks for to its end. The watcher is cancelled when the mode
// ends, so that nothing waits for the input any more.
boost::asio::awaitable<Outcome> mode(zarnet_platform::async::Blocking& blocking, int fd);

}  // namespace zarnet_agent_host::session
