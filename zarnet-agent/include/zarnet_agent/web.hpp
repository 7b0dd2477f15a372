#pragma once
// The agent's web client: every page it reads goes through the session's egress
// proxy, which decides what the sandbox may reach.
//
//   auto web = web::Web::make(executor, launch.web_proxy());
//   if (!web) return fail(web.error());
//   setup.web = std::move(*web);

#include "zarnet_agent/error.hpp"

#include "zarnet_platform/http.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <expected>
#include <memory>
#include <string>

namespace zarnet_agent::web {

class Web {
public:
  // A client that reaches the web only through the proxy (http, https or socks, with
  // its credentials in the address). Fails when the proxy address cannot be used or
  // the client cannot be built.
  static std::expected<std::shared_ptr<Web>, Error> make(boost::asio::any_io_executor executor,
                                                         std::string proxy);

  const zarnet_platform::http::Client& http() const { return http_; }

private:
  explicit Web(zarnet_platform::http::Client http) : http_(std::move(http)) {}

  zarnet_platform::http::Client http_;
};

}  // namespace zarnet_agent::web
