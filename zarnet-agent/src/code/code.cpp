// The workspace's tool declarations and their dispatch.

#include "code/run.hpp"

#include "tools/schema.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace zarnet_agent::code {

namespace {

using model::Json;
using model::ToolSpec;
using tools::object;
using tools::schema::typed;

// Each name here must also stand in the workspace list in Code::call: a tool declared only here
// would be offered to the model, but its call would come back as unknown. The second argument of
// object names the required fields, so list_files may be called without a path, and run_command
// without a timeout.
std::vector<ToolSpec> workspace_specs() {
  const Json path = typed("string", "A path in the workspace, relative to it.");
  return {
      {.parameters = object({{"command", typed("string")},
                             {"timeout_secs", typed("integer", "At most 600; 120 if left out.")}},
                            {"command"}),
       .name = "run_command",
       .description = "Run a shell command in the workspace, which is kept for this thread. Its network reaches only "
                      "public web pages, through a proxy; no git remote. Gives the exit status and the output."},
      {.parameters = object({{"path", path}}, {"path"}),
       .name = "read_file",
       .description = "Read a text file of the workspace."},
      {.parameters = object({{"path", path}, {"content", typed("string")}}, {"path", "content"}),
       .name = "write_file",
       .description = "Write a file of the workspace, replacing it; makes its folders."},
      {.parameters = object({{"path", path}, {"old", typed("string")}, {"new", typed("string")}},
                            {"path", "old", "new"}),
       .name = "edit_file",
       .description = "Replace the one place in a file where `old` is with `new`."},
      {.parameters = object({{"path", path}}, {}),
       .name = "list_files",
       .description = "List a folder of the workspace."},
      {.parameters = object({{"path", path}}, {"path"}),
       .name = "attach_file",
       .description = "Attach a file from your workspace to your next reply in this conversation. People who can "
                      "read the conversation can download it; it counts against the file limits of the community."},
  };
}

// These names are tied in the same way to the git_tools list in Code::call. The descriptions state
// what the model has to supply: args is a list with one string per argument, not a command line,
// and directory, description and base may be left out.
std::vector<ToolSpec> git_specs() {
  const Json repository = typed("string", "The clone's folder in the workspace.");
  return {
      {.parameters = object({{"repository", repository}, {"args", tools::schema::list_of("string")}},
                            {"repository", "args"}),
       .name = "git",
       .description = "Run git in a clone, such as [\"checkout\", \"-b\", \"fix\"] or [\"commit\", \"-am\", \"Fix\"]. "
                      "It cannot push: use request_push."},
      {.parameters = object({{"remote", typed("string")},
                             {"directory", typed("string", "The remote's name if left out.")}},
                            {"remote"}),
       .name = "git_clone",
       .description = "Clone one of your git remotes into the workspace; your context names them."},
      {.parameters = object({{"repository", repository}}, {"repository"}),
       .name = "git_fetch",
       .description = "Fetch what changed on the remote of a clone, into origin/*."},
      {.parameters = object({{"repository", repository},
                             {"branch", typed("string")},
                             {"title", typed("string", "The pull request's title.")},
                             {"description", typed("string")},
                             {"base", typed("string", "The branch it targets; the remote's default if left out.")}},
                            {"repository", "branch", "title"}),
       .name = "request_push",
       .description = "Ask to push a branch of a clone and open a pull request. People who can read everything you "
                      "read see the change and approve it; the runner then pushes. You cannot push yourself."},
  };
}

}  // namespace

// Tests the same git member as call does, so the git tools are offered exactly when their calls
// are accepted. The workspace tools are always there and come first.
std::vector<ToolSpec> Code::specs() const {
  auto out = workspace_specs();
  if (git) {
    for (auto& spec : git_specs()) out.push_back(std::move(spec));
  }
  return out;
}

// The two layers of the result mean different things. An empty optional says that the name is not
// one of these tools, so the caller can look elsewhere; an error inside it says that the tool was
// found and failed. The name and arguments are taken by value, so they live in the coroutine
// across its waits, but place and this object are only referred to and must outlive the call.
boost::asio::awaitable<std::optional<std::expected<tools::Answer, Error>>> Code::call(place::Place& place,
                                                                                      std::string name,
                                                                                      Json arguments) const {
  // Repeats the names from workspace_specs, so a tool added, renamed or removed there needs the
  // same change here. Only the name is checked at this point; the arguments are passed on as they
  // came.
  constexpr std::array<std::string_view, 6> workspace = {"run_command", "read_file", "write_file",
                                                         "edit_file",   "list_files", "attach_file"};
  if (std::find(workspace.begin(), workspace.end(), name) != workspace.end()) {
    co_return co_await workspace_call(*this, place, name, arguments);
  }
  constexpr std::array<std::string_view, 4> git_tools = {"git", "git_clone", "git_fetch", "request_push"};
  // With git unset, "git_clone" falls through to the empty result just like a name that nobody
  // knows, even if the model asks for it without having been offered it.
  if (git && std::find(git_tools.begin(), git_tools.end(), name) != git_tools.end()) {
    co_return co_await git_call(*this, place, name, arguments);
  }
  co_return std::nullopt;
}

}  // namespace zarnet_agent::code
