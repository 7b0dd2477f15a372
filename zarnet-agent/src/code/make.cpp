// Building a session's workspace.

#include "zarnet_agent/tools.hpp"

#include <chrono>
#include <utility>

namespace zarnet_agent::code {

std::expected<Code, Error> Code::make(boost::asio::any_io_executor executor, std::filesystem::path root,
                                      std::optional<std::string> proxy, std::optional<Git> git, std::string agent,
                                      std::string author) {
  // The commands reach the web through the proxy: an address that a client cannot
  // use would fail every one of them, so it fails here.
  if (proxy) {
    zarnet_platform::http::Settings check;
    check.proxy = zarnet_platform::http::Proxy::at(*proxy);
    auto checked = zarnet_platform::http::Client::create(executor, std::move(check));
    if (!checked) return std::unexpected(Error::tool(checked.error().text()));
  }
  // The relay is the runner's, on the sandbox's own network: never a proxy.
  zarnet_platform::http::Settings settings = user_agent({});
  settings.proxy = zarnet_platform::http::Proxy::none();
  settings.total_timeout = std::chrono::seconds(600);
  settings.max_redirects = 0;
  auto client = zarnet_platform::http::Client::create(std::move(executor), std::move(settings));
  if (!client) return std::unexpected(Error::tool(client.error().text()));
  return Code{.root = std::move(root),
              .proxy = std::move(proxy),
              .git = std::move(git),
              .agent = std::move(agent),
              .author = std::move(author),
              .http = std::move(*client)};
}

}  // namespace zarnet_agent::code
