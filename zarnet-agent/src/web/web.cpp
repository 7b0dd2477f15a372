#include "zarnet_agent/web.hpp"

#include "zarnet_agent/model.hpp"

#include <utility>

namespace zarnet_agent::web {

std::expected<std::shared_ptr<Web>, Error> Web::make(boost::asio::any_io_executor executor, std::string proxy) {
  zarnet_platform::http::Settings settings = user_agent({});
  settings.proxy = zarnet_platform::http::Proxy::at(std::move(proxy));
  auto client = zarnet_platform::http::Client::create(std::move(executor), std::move(settings));
  if (!client) return std::unexpected(Error::tool(client.error().text()));
  return std::shared_ptr<Web>(new Web(std::move(*client)));
}

}  // namespace zarnet_agent::web
