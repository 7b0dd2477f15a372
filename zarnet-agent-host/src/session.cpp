#include "zarnet_agent_host/session.hpp"

#include "zarnet_agent_host/acp_session.hpp"
#include "zarnet_agent_host/harness.hpp"

#include "zarnet_platform/base64.hpp"
#include "zarnet_platform/hex.hpp"
#include "zarnet_platform/log.hpp"
#include "zarnet_platform/utf8.hpp"
#include "zarnet_proto/pb.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdint>
#include <exception>
#include <span>
#include <utility>

namespace zarnet_agent_host::session {
namespace {

namespace asio = boost::asio;
namespace log = zarnet_platform::log;

// The relay's route tokens are long random words; the last segment of a model
// address shorter than this is part of the provider's own path ("v1").
constexpr std::size_t least_token_chars = 16;

// The password of a proxy address "scheme://user:password@host:port", as written.
std::string_view proxy_password(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  const auto at = url.rfind('@');
  if (at == std::string_view::npos) return {};
  const auto userinfo = url.substr(0, at);
  const auto colon = userinfo.find(':');
  if (colon == std::string_view::npos) return {};
  return userinfo.substr(colon + 1);
}

std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      auto bytes = zarnet_platform::hex::decode(text.substr(i + 1, 2));
      if (bytes && bytes->size() == 1) {
        out += static_cast<char>((*bytes)[0]);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Ends the watcher when the session mode ends: a read it waits for is cancelled, and
// it starts no other. The state is shared with the watcher's completion, since the
// watcher may finish after the mode.
struct EndWatcher {
  struct State {
    asio::cancellation_signal signal;
    bool ended = false;
  };
  std::shared_ptr<State> state = std::make_shared<State>();

  ~EndWatcher() {
    state->ended = true;
    state->signal.emit(asio::cancellation_type::terminal);
  }

  auto completion() {
    return asio::bind_cancellation_slot(state->signal.slot(), [keep = state](std::exception_ptr) {});
  }
};

asio::awaitable<void> watch_until(std::shared_ptr<const EndWatcher::State> end, std::shared_ptr<LineReader> reader,
                                  zarnet_platform::async::WatchWriter<Halt> halt,
                                  zarnet_platform::async::Blocking& blocking) {
  Halt word = Halt::stop;
  try {
    for (;;) {
      if (end && end->ended) co_return;
      auto job = [reader] { return reader->next(); };
      auto line = co_await blocking.run(std::move(job));
      // The end of the input and a read error both mean stop.
      if (!line || !*line) break;
      if (auto found = control_word(**line)) {
        word = *found;
        break;
      }
    }
  } catch (const std::exception&) {
    // Cancelled: the session is over, and nobody reads the halt value any more.
    co_return;
  }
  halt.set(word);
}

}  // namespace

std::optional<Halt> control_word(std::string_view line) {
  const auto word = zarnet_platform::utf8::trim(line);
  if (word == "stop") return Halt::stop;
  if (word == "limit") return Halt::limit;
  if (word == "suspend") return Halt::suspend;
  return std::nullopt;
}

std::expected<api::SessionLaunch, std::string> decode_launch(std::string_view line) {
  auto bytes = zarnet_platform::base64::decode(zarnet_platform::utf8::trim(line));
  if (!bytes) return std::unexpected(bytes.error().text());
  api::SessionLaunch launch;
  const std::string_view view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (auto decoded = zarnet_proto::pb::decode(view, launch); !decoded) {
    return std::unexpected(Error::decode("the launch", decoded.error().text()).message());
  }
  return launch;
}

void hide_credentials(const api::SessionLaunch& launch) {
  log::hide(launch.started().session_token());
  log::hide(launch.model_token());
  if (const std::string& key = launch.key_secret(); !key.empty()) {
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
    log::hide(key);
    log::hide(zarnet_platform::base64::encode(bytes));
    log::hide(zarnet_platform::base64::encode_url(bytes));
    log::hide(zarnet_platform::hex::encode(bytes));
  }
  const auto password = proxy_password(launch.web_proxy());
  log::hide(std::string(password));
  log::hide(percent_decoded(password));
  std::string_view base = launch.assignment().model().base_url();
  while (base.ends_with('/')) base.remove_suffix(1);
  const auto slash = base.rfind('/');
  if (slash != std::string_view::npos && base.size() - slash - 1 >= least_token_chars) {
    log::hide(std::string(base.substr(slash + 1)));
  }
}

asio::awaitable<void> watch(std::shared_ptr<LineReader> reader, zarnet_platform::async::WatchWriter<Halt> halt,
                            zarnet_platform::async::Blocking& blocking) {
  return watch_until(nullptr, std::move(reader), std::move(halt), blocking);
}

asio::awaitable<std::expected<void, Error>> run(api::SessionLaunch launch, HaltSignal halt) {
  auto op = run_with(std::move(launch), std::move(halt), default_live());
  co_return co_await std::move(op);
}

asio::awaitable<Outcome> mode(zarnet_platform::async::Blocking& blocking, int fd) {
  auto reader = std::make_shared<LineReader>(fd);
  auto first_job = [reader] { return reader->next(); };
  auto first = co_await blocking.run(std::move(first_job));
  if (!first) co_return std::unexpected(std::move(first.error()));
  if (!*first) co_return std::unexpected("no launch on the standard input");
  auto launch = decode_launch(**first);
  if (!launch) co_return std::unexpected(std::move(launch.error()));
  hide_credentials(*launch);

  auto [writer, halt] = zarnet_platform::async::make_watch(Halt::none);
  auto executor = co_await asio::this_coro::executor;
  EndWatcher watcher;
  asio::co_spawn(executor, watch_until(watcher.state, std::move(reader), std::move(writer), blocking),
                 watcher.completion());

  if (launch->has_assignment() && launch->assignment().harness() == 2) {
    auto ran = co_await run(std::move(*launch), std::move(halt));
    if (!ran) co_return std::unexpected(ran.error().message());
    co_return Outcome{};
  }
  auto setup = own_harness(executor, std::move(*launch));
  if (!setup) co_return std::unexpected(std::move(setup.error()));
  auto ran = co_await zarnet_agent::session::run(std::move(*setup), std::move(halt));
  if (!ran) co_return std::unexpected(ran.error().message());
  co_return Outcome{};
}

}  // namespace zarnet_agent_host::session
