/*
 * Turns a launch message into the setup of a session that runs on the host's own harness. The
 * optional parts, which are the model, the code tools and the web, are built only when the launch
 * asks for them, and the first failure is returned as text.
 */
#include "zarnet_agent_host/harness.hpp"

#include "zarnet_agent/model.hpp"
#include "zarnet_agent/tools.hpp"
#include "zarnet_agent/web.hpp"
#include "zarnet_platform/secret.hpp"
#include "zarnet_proto/keys.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <system_error>
#include <utility>

namespace zarnet_agent_host {

std::expected<zarnet_agent::session::Setup, std::string> own_harness(boost::asio::any_io_executor executor,
                                                                     zarnet::api::v1::SessionLaunch launch) {
  // These checks come before the mutable accessors below, which would otherwise create an empty
  // message in place of a missing one.
  if (!launch.has_assignment()) return std::unexpected("the launch has no assignment");
  if (!launch.has_started()) return std::unexpected("the launch has no sign-in");
  const std::string& secret = launch.key_secret();
  auto key = zarnet_proto::keys::SigningKey::from_secret_bytes(
      zarnet_proto::keys::Algorithm::Ed25519,
      std::span(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()));
  if (!key) return std::unexpected(key.error().message());
  // A reference into the launch: the model, the remotes and the names are read through it before
  // it is moved into the setup at the end.
  auto& assignment = *launch.mutable_assignment();

  std::optional<zarnet_agent::model::Model> model;
  if (assignment.has_model()) {
    auto made = zarnet_agent::model::Model::make(executor, assignment.model(),
                                                 zarnet_platform::Secret(launch.model_token()));
    if (!made) return std::unexpected(made.error().message());
    model.emplace(std::move(*made));
  }

  std::optional<std::string> proxy;
  // An empty proxy field means no proxy. The code tools then get none, and no web tool is made.
  if (!launch.web_proxy().empty()) proxy = launch.web_proxy();

  std::optional<zarnet_agent::code::Code> code;
  if (assignment.shell()) {
    std::optional<zarnet_agent::code::Git> git;
    // Git needs both the permission in the assignment and a relay; with only one of them the shell
    // is set up without it.
    if (assignment.git() && !launch.git_relay().empty()) {
      git = zarnet_agent::code::Git{.relay = launch.git_relay(),
                                    .remotes = {assignment.git_remotes().begin(), assignment.git_remotes().end()}};
    }
    std::error_code ec;
    // The error_code form reports a missing working directory as a value, in keeping with the
    // other failures here, instead of throwing.
    auto root = std::filesystem::current_path(ec);
    if (ec) return std::unexpected(ec.message());
    auto made = zarnet_agent::code::Code::make(executor, std::move(root), proxy, std::move(git), assignment.agent(),
                                               assignment.name());
    if (!made) return std::unexpected(made.error().message());
    code.emplace(std::move(*made));
  }

  std::shared_ptr<zarnet_agent::web::Web> web;
  if (proxy) {
    auto made = zarnet_agent::web::Web::make(executor, *proxy);
    if (!made) return std::unexpected(made.error().message());
    web = std::move(*made);
  }

  // The fields move out different parts of the launch, so server and idle_secs can still be read
  // between the moves.
  zarnet_agent::session::Setup setup{.key = std::move(*key),
                                     .server = launch.server(),
                                     .assignment = std::move(assignment),
                                     .started = std::move(*launch.mutable_started()),
                                     .model = std::move(model),
                                     .code = std::move(code),
                                     .idle = std::chrono::seconds(launch.idle_secs()),
                                     .web = std::move(web)};
  return setup;
}

}  // namespace zarnet_agent_host
