// Approved pushes on a mirror, and the pull requests that follow them.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "zarnet_platform/git.hpp"
#include "zarnet_platform/json.hpp"
#include "zarnet_runner/git/git.hpp"
#include "zarnet_platform/url.hpp"

namespace zarnet_runner::git {

namespace url = zarnet_platform::url;

namespace {

Error pull_request_error(std::string text) { return Error{error::Kind::PullRequest, std::move(text)}; }
Error io_error(const std::error_code& error) { return Error{error::Kind::Io, error.message()}; }

// Writes compact JSON. Bytes that are not valid UTF-8 are replaced; with the default handler dump
// would throw on them.
std::string dump(const nlohmann::json& body) { return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// The path's pieces with slashes and every trailing ".git" gone: owner, repository, ...
std::vector<std::string> repository_path(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  while (path.ends_with(".git")) path.remove_suffix(4);
  // "/group/sub/app.git/" gives "group", "sub" and "app". The trailing slash has to go before the
  // suffix test, or ".git" would not be at the end. Empty pieces from doubled slashes are skipped.
  std::vector<std::string> pieces;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const auto piece = path.substr(0, slash);
    if (!piece.empty()) pieces.emplace_back(piece);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return pieces;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// Writes the bytes to a new regular file made for the runner's user alone, in place
// of whatever lay at the path (a link there is removed, never followed).
std::expected<void, Error> write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code removed;
  std::filesystem::remove(path, removed);
  if (removed) return std::unexpected(io_error(removed));
  // O_EXCL makes the open fail if something appeared at the path after the removal, and O_CLOEXEC
  // keeps the descriptor out of git processes started meanwhile.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(io_error(std::error_code(errno, std::generic_category())));
  while (!bytes.empty()) {
    const auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::error_code error(errno, std::generic_category());
      ::close(fd);
      return std::unexpected(io_error(error));
    }
    // write may take just part of the bytes; the rest goes out on the next pass.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some file systems report a failed write only on close, so its result counts as well.
  if (::close(fd) != 0) return std::unexpected(io_error(std::error_code(errno, std::generic_category())));
  return {};
}

}  // namespace

// Decides whether a push's id may become part of a file name and a ref. Slashes fail the character
// test, and ".." or a leading dot or dash is refused, so the id can neither leave the mirror's
// folder nor pass for an option: "p-17" is accepted, "../x" is not.
bool plain_name(std::string_view name) {
  if (name.empty() || name.starts_with('.') || name.starts_with('-')) return false;
  if (name.find("..") != std::string_view::npos) return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

// Follows git's own rules for ref names and also refuses a leading dash, "HEAD" and "@". Bytes
// above 0x7f are allowed, so names in UTF-8 pass.
bool branch_name(std::string_view name) {
  if (name.empty() || name.starts_with('-') || name == "HEAD" || name == "@") return false;
  if (name.starts_with('/') || name.ends_with('/') || name.ends_with('.')) return false;
  for (const auto* banned : {"..", "//", "@{"}) {
    if (name.find(banned) != std::string_view::npos) return false;
  }
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return false;
    // In a refspec ':' separates source from target and '*' is a pattern, so either one in a name
    // would change what push fetches or sends.
    if (std::string_view(" ~^:?*[\\").find(c) != std::string_view::npos) return false;
  }
  std::string_view rest = name;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const auto part = rest.substr(0, slash);
    // These two rules hold for each part between slashes: "a.lock/b" and "a/.b" are refused, while
    // "a/b.c" passes.
    if (part.starts_with('.') || part.ends_with(".lock")) return false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return true;
}

// Builds the request without sending it. There are three outcomes: an empty optional for a host
// with no pull request API here, an error for an address that names no web host or repository, and
// otherwise the URL and JSON body.
std::expected<std::optional<PullRequestCall>, Error> pull_request_call(const AgentPush& push,
                                                                       const GitAccess& access,
                                                                       std::string_view agent_name) {
  const int kind = static_cast<int>(access.host());
  if (kind < 1 || kind > 3) return std::optional<PullRequestCall>{};
  const auto parsed = url::parse(access.url());
  if (!parsed || !url::special(parsed->scheme) || parsed->host->empty()) {
    return std::unexpected(pull_request_error("the remote's URL is not a web address"));
  }
  const auto host = *parsed->host;
  const auto pieces = repository_path(parsed->path);
  if (pieces.size() < 2) return std::unexpected(pull_request_error("the remote's URL names no repository"));

  const auto owned = fmt::format("{}\n\n_Asked by {}, approved in Zarnet._", push.body(), agent_name);
  // With an empty body the text would begin with two line breaks; cutting leading blanks leaves
  // the line about the agent on its own.
  const auto first = owned.find_first_not_of(" \t\n\r\v\f");
  const auto description = first == std::string::npos ? std::string() : owned.substr(first);

  PullRequestCall call;
  switch (kind) {
    case 1: {
      // GitHub's public site has its API on a separate host; any other host of this kind is taken
      // as a GitHub Enterprise server, which serves it under /api/v3.
      const auto base = lower_ascii(host) == github_web_host ? std::string(github_api)
                                                             : fmt::format("https://{}/api/v3", host);
      call.url = fmt::format("{}/repos/{}/{}/pulls", base, pieces[0], pieces[1]);
      call.body = {{"base", push.base()}, {"body", description}, {"head", push.branch()}, {"title", push.title()}};
      break;
    }
    case 2:
      // GitLab takes the project's full path as one URL segment, so all pieces are joined by
      // encoded slashes: group, sub and app become "group%2Fsub%2Fapp". The other two kinds use
      // the first two pieces.
      call.url = fmt::format("https://{}/api/v4/projects/{}/merge_requests", host, fmt::join(pieces, "%2F"));
      call.body = {{"description", description},
                   {"source_branch", push.branch()},
                   {"target_branch", push.base()},
                   {"title", push.title()}};
      break;
    default:
      call.url = fmt::format("{}/2.0/repositories/{}/{}/pullrequests", bitbucket_api, pieces[0], pieces[1]);
      // The doubled braces matter: {{"name", x}} is a JSON object with one member, while {"name",
      // x} would be an array of two strings.
      call.body = {{"description", description},
                   {"destination", {{"branch", {{"name", push.base()}}}}},
                   {"source", {{"branch", {{"name", push.branch()}}}}},
                   {"title", push.title()}};
      break;
  }
  return call;
}

// Carries an approved bundle to the remote through the mirror. The id, the branch and the bundle's
// signature are checked before any lock, file or git run, since the first two end up in a file
// name, a ref and refspecs. The commits then pass through a temporary ref, from which the second
// git run pushes.
asio::awaitable<std::expected<void, Error>> Mirrors::push(AgentPush push, GitAccess access, std::string bundle) {
  if (!plain_name(push.id())) {
    co_return std::unexpected(Error{error::Kind::Refused, "the push's id is not a plain name"});
  }
  if (!branch_name(push.branch())) {
    co_return std::unexpected(Error{error::Kind::Refused, fmt::format("{} is not a branch name", push.branch())});
  }
  // What is no bundle could lead git to another agent's mirror.
  if (!zarnet_platform::git::bundle_signature(bundle)) {
    co_return std::unexpected(Error{error::Kind::Refused, "the push's bundle is not a git bundle"});
  }
  // The same folder key as in bundle, so pushes and bundles of one mirror take turns. The lock
  // stays held to the end, as the fetch, the push and the removal of the ref must not mix with
  // another update.
  const auto mirror_lock = lock(folder(push.agent(), access));
  auto held = co_await mirror_lock->lock();
  auto mirror = co_await fresh(push.agent(), access);
  if (!mirror) co_return std::unexpected(mirror.error());

  const auto file_name = fmt::format("zarnet-push-{}.bundle", push.id());
  // A mirror clone fetches all refs, and the update in fresh prunes those the remote lacks. The
  // ref must therefore be made after fresh, or it would be gone before the push; one left by a
  // killed push disappears the same way.
  const auto ref = fmt::format("refs/zarnet/push/{}", push.id());
  if (auto written = write_file(mirror->folder / file_name, bundle); !written) {
    co_return std::unexpected(written.error());
  }
  bundle = {};

  // The push's branch alone: no tag of the bundle comes into the mirror with it.
  std::vector<std::string> fetch_args{"fetch", "--quiet", "--no-tags", file_name,
                                      fmt::format("+refs/heads/{}:{}", push.branch(), ref)};
  // This fetch reads a local file, so it gets no pinned settings; the push below contacts the
  // remote and does.
  Run fetch_run{.limit = options_.git_limit};
  auto fetched = co_await git(mirror->folder, access, std::move(fetch_args), std::move(fetch_run));
  std::error_code removed;
  // The file goes before the fetch's result is looked at, so a failed fetch does not leave it in
  // the mirror.
  std::filesystem::remove(mirror->folder / file_name, removed);
  if (removed) co_return std::unexpected(io_error(removed));
  if (!fetched) co_return std::unexpected(fetched.error());

  // The refspec has no leading "+", so git refuses to overwrite a remote branch that is not an
  // ancestor. The address stands in place of "origin", because clone --mirror marks origin as a
  // mirror and git does not accept refspecs together with that.
  std::vector<std::string> push_args{"push", "--quiet", "--", access.url(),
                                     fmt::format("{}:refs/heads/{}", ref, push.branch())};
  Run push_run{.limit = options_.git_limit, .settings = mirror->settings};
  auto pushed = co_await git(mirror->folder, access, std::move(push_args), std::move(push_run));
  // Runs after a failed push too, so the temporary ref does not outlast the attempt.
  std::vector<std::string> drop_args{"update-ref", "-d", ref};
  Run drop_run{.limit = options_.git_limit};
  auto dropped = co_await git(mirror->folder, access, std::move(drop_args), std::move(drop_run));
  if (!dropped) co_return std::unexpected(dropped.error());
  co_return pushed;
}

namespace {

// The address a created pull request names: GitHub's, GitLab's, then Bitbucket's
// member; a member that is there but not a non-empty string names none.
std::string link_of(const nlohmann::json& answer) {
  const auto text = [](const nlohmann::json& value) {
    return value.is_string() ? value.get<std::string>() : std::string();
  };
  if (!answer.is_object()) return {};
  // On a const value, operator[] with a missing key is undefined, so contains has to come first.
  if (answer.contains("html_url")) return text(answer["html_url"]);
  if (answer.contains("web_url")) return text(answer["web_url"]);
  const auto pointer = nlohmann::json::json_pointer("/links/html/href");
  if (answer.contains(pointer)) return text(answer[pointer]);
  return {};
}

// A refusal's own words: "message", else Bitbucket's "/error/message".
std::string message_of(const nlohmann::json& answer) {
  if (!answer.is_object()) return {};
  // A "message" that is not a string ends the search with empty text; "/error/message" is tried
  // just when there is no such member.
  if (answer.contains("message")) return answer["message"].is_string() ? answer["message"].get<std::string>() : "";
  const auto pointer = nlohmann::json::json_pointer("/error/message");
  if (answer.contains(pointer) && answer[pointer].is_string()) return answer[pointer].get<std::string>();
  return {};
}

std::string trim_blanks(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  // For "  ab " the first kept position is 2 and the last is 3, so the length is 3 - 2 + 1 = 2.
  return std::string(text.substr(first, text.find_last_not_of(blanks) - first + 1));
}

}  // namespace

// Opens the pull request and returns its link. An empty string is not a failure: either the host
// has no API here or its answer named no link. It uses neither the mirror nor its lock.
asio::awaitable<std::expected<std::string, Error>> Mirrors::pull_request(AgentPush push, GitAccess access,
                                                                         std::string agent_name) {
  auto call = pull_request_call(push, access, agent_name);
  if (!call) co_return std::unexpected(call.error());
  if (!*call) co_return std::string();
  // The API's host answers on 443 only at a public address, unless it is trusted.
  auto reached = co_await check_reach((*call)->url, reach_, options_.resolve);
  // The reason is kept, but the kind becomes PullRequest, so callers can tell this from an
  // unreachable git remote.
  if (!reached) co_return std::unexpected(pull_request_error(reached.error().detail));

  const int kind = static_cast<int>(access.host());
  zarnet_platform::http::Headers headers{{"Content-Type", "application/json"}};
  if (kind == 2) {
    headers.push_back({"PRIVATE-TOKEN", access.token()});
  } else {
    headers.push_back({"Authorization", "Bearer " + access.token()});
  }
  if (kind == 1) headers.push_back({"Accept", "application/vnd.github+json"});
  zarnet_platform::http::Request request("POST", std::move((*call)->url), std::move(headers), dump((*call)->body));
  // The connection goes to the addresses just checked, not to those of a second lookup.
  request.resolve = std::move(reached->pins);

  // One byte above the limit lets an answer of exactly the limit pass, while a longer one shows as
  // too large.
  request.body_limit = pull_request_answer_bytes + 1;

  // The host's words may repeat the token: it never shows, and the text stays short.
  const auto failed = [&](std::string_view text) {
    return std::unexpected(pull_request_error(cleaned(text, access.token(), pull_request_error_characters)));
  };
  auto answer = co_await client_.request(std::move(request));
  if (!answer) co_return failed(answer.error().text());
  const auto status = zarnet_platform::http::status_text(answer->status);
  if (answer->truncated || answer->body.size() > pull_request_answer_bytes) {
    co_return failed(fmt::format("{}: the answer is larger than {} bytes", status, pull_request_answer_bytes));
  }
  const auto read = zarnet_platform::json::parse(answer->body);
  const bool created = answer->status >= 200 && answer->status <= 299;
  // A 2xx answer that is not JSON is reported as a failure, because no link can be read from it.
  if (created && !read) co_return failed(fmt::format("{}: {}", status, read.error().text()));
  if (created) co_return link_of(*read);
  // If the refusal is not JSON or has no message, the status stands alone and trimming removes the
  // blank behind it.
  co_return failed(trim_blanks(fmt::format("{} {}", status, read ? message_of(*read) : std::string())));
}

}  // namespace zarnet_runner::git
