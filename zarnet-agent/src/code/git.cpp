// The git tools: git in a clone, clones and fetches from the runner's bundles, and
// pushes that people approve.

#include "code/run.hpp"

#include "zarnet_agent/place.hpp"

#include "zarnet_client/http.hpp"
#include "zarnet_platform/git.hpp"
#include "zarnet_platform/utf8.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace zarnet_agent::code {

namespace asio = boost::asio;
namespace process = zarnet_platform::process;
namespace utf8 = zarnet_platform::utf8;
namespace api = zarnet::api::v1;
using model::Json;
using tools::Answer;

namespace {

// Runs git for the agent and moves commits both ways as bundle files. git_call picks a handler,
// which works through run_git or git_ok; these give every git process here a private home and a
// time limit. Clones and fetches use a bundle that bundle() streams from the relay into a
// TempBundle, which must outlive the git command that reads it. The remote's name is stored in the
// clone as zarnet.remote, so later fetches and pushes know where they belong. A push packs the new
// commits, derives the patch from that same bundle and sends both for approval.
std::unexpected<Error> refused(std::string text) { return std::unexpected(Error::tool(std::move(text))); }

// A private folder (0700) in the temporary folder for one bundle file, removed with
// everything in it when the holder goes.
class TempBundle {
 public:
  static std::expected<TempBundle, std::string> make() {
    std::error_code error;
    auto base = std::filesystem::temp_directory_path(error);
    if (error) return std::unexpected(error.message());
    std::string folder = (base / "zarnet-git-XXXXXX").string();
    // mkdtemp fills in the six X's in place, so `folder` holds the real name from here on.
    if (::mkdtemp(folder.data()) == nullptr) return std::unexpected(system_text(errno));
    // The holder exists before the file does: if mkstemps fails below, its destructor removes the
    // folder.
    TempBundle made(folder);
    std::string file = (made.folder_ / ".tmpXXXXXX.bundle").string();
    // The 7 is the length of ".bundle", the part after the X's that mkstemps must leave as it is.
    // Only the name is needed, so the descriptor is closed at once and the empty file stays for a
    // later writer.
    const int fd = ::mkstemps(file.data(), 7);
    if (fd < 0) return std::unexpected(system_text(errno));
    ::close(fd);
    made.file_ = file;
    return made;
  }
  // The exchange leaves the other holder with an empty folder_, which its destructor takes as
  // nothing to remove. A plain move of a path promises no such empty state, and the folder could
  // then go while the new holder still uses it.
  TempBundle(TempBundle&& other) noexcept
      : folder_(std::exchange(other.folder_, {})), file_(std::exchange(other.file_, {})) {}
  TempBundle& operator=(TempBundle&&) = delete;
  ~TempBundle() {
    if (!folder_.empty()) {
      std::error_code ignored;
      // The error_code form does not throw, which a destructor must not do; a folder that cannot
      // be removed is left behind.
      std::filesystem::remove_all(folder_, ignored);
    }
  }
  const std::filesystem::path& file() const { return file_; }

 private:
  explicit TempBundle(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::filesystem::path folder_;
  std::filesystem::path file_;
};

std::string joined(const std::vector<std::string>& items, std::string_view by) {
  return fmt::format("{}", fmt::join(items, by));
}

// Every occurrence of `what` named as `name` instead.
std::string named_as(std::string text, std::string_view what, std::string_view name) {
  // An empty `what` is found at every position, so the loop would insert `name` without end.
  // git_ok passes one whenever its command has no bundle.
  if (what.empty()) return text;
  // The search goes on behind the inserted name, so a name that itself contains `what` is not
  // replaced again.
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + name.size())) {
    text.replace(at, what.size(), name);
  }
  return text;
}

// The runner's address carries the session's access: it never reaches a tool text.
std::string scrub(std::string text, std::string_view relay) { return named_as(std::move(text), relay, "the relay"); }

// A client failure in its fixed words only: the library's detail names the relay's
// host and port.
std::string without_address(const zarnet_platform::error::Error& error) {
  return zarnet_platform::error::Error{.kind = error.kind, .detail = {}}.text();
}

asio::awaitable<std::expected<Output, Error>> run_git(const Code& code, const std::filesystem::path& folder,
                                                      std::vector<std::string> args) {
  // These come before the subcommand, where git takes its global options. Git counts reading a
  // bundle by its path as the file protocol, so clone and fetch need it allowed.
  std::vector<std::string> all = {"-c", "protocol.file.allow=always"};
  for (auto& arg : args) all.push_back(std::move(arg));
  auto make = [] { return zarnet_platform::git::PrivateFolder::make("zarnet-git-home-"); };
  // Making a folder can block, so it runs on the blocking pool and the coroutine waits for it.
  // `home` stays in this coroutine's frame, which is why the last line awaits the run here.
  auto home = co_await blocking().run(std::move(make));
  if (!home) co_return refused(system_text(home.error().value()));
  process::Command git("git", zarnet_platform::git::shielded(std::move(all)));
  prepare(code, git);
  for (auto& pair : zarnet_platform::git::environment(home->path())) git.env.push_back(std::move(pair));
  // prepare has set the workspace root as the working folder, so this must come after it to take
  // effect.
  git.directory = folder;
  // The home folder goes when the run has ended, as a bundle file does.
  co_return co_await run(std::move(git), std::chrono::seconds(600));
}

// A failure names `bundle`, a temporary bundle file's path, as "the bundle": the
// path is one of the machine that the agent host runs on.
tools::Task<std::string> git_ok(const Code& code, const std::filesystem::path& folder, std::vector<std::string> args,
                                std::string_view bundle = {}) {
  // Put together before `args` is moved away, for the failure text below.
  const auto line = joined(args, " ");
  auto output = co_await run_git(code, folder, std::move(args));
  if (!output) co_return std::unexpected(std::move(output.error()));
  // A run stopped at its limit has no code and one ended by a signal has -1; neither equals 0, so
  // both fail here along with ordinary non-zero exits.
  if (output->code == 0) co_return std::move(output->stdout_text);
  // The replacement runs over the finished message, because the path can stand both in the command
  // line and in what git printed.
  co_return refused(named_as(fmt::format("git {} failed:\n{}", line, output->text()), bundle, "the bundle"));
}

// The runner's bundle of one of the agent's remotes, streamed into a temporary file.
tools::Task<TempBundle> bundle(const Code& code, const std::string& remote) {
  if (!code.git || !code.http) co_return refused("there are no git tools here");
  const auto& remotes = code.git->remotes;
  // The name is checked before it becomes part of a request. fetch passes a name read from the
  // clone's config, so this also covers a value that was changed there.
  if (std::find(remotes.begin(), remotes.end(), remote) == remotes.end()) {
    co_return refused(fmt::format("{} is not one of your remotes: {}", remote, joined(remotes, ", ")));
  }
  const auto& relay = code.git->relay;
  zarnet_platform::http::Request request("GET", fmt::format("{}/{}/bundle", relay, documents::query_encode(remote)));
  auto stream = co_await code.http->open(std::move(request));
  if (!stream) co_return refused(fmt::format("the runner is out of reach: {}", without_address(stream.error())));
  const auto status = stream->head().status;
  // Any status outside 200 to 299 means that the body is an explanation, not a bundle.
  if (status < 200 || status > 299) {
    std::string body;
    // Whole pieces are added until 4096 bytes are reached, so the last one may go past that. A
    // read error here just ends the text: the status alone already decides the failure.
    while (body.size() < 4096) {
      auto piece = co_await stream->next();
      if (!piece || piece->empty()) break;
      body += *piece;
    }
    // The address is replaced before the text is cut to 1000 characters; a cut first could leave
    // part of an address that no longer matches. lossy makes the bytes valid text in case the
    // reading stopped inside a character.
    auto text = scrub(utf8::lossy(body), relay);
    co_return refused(fmt::format("the runner cannot get {}: {}", remote, utf8::first_chars(text, 1000)));
  }
  // Made only after a good status, so a refused request leaves no folder to clean up.
  auto make = [] { return TempBundle::make(); };
  auto temp = co_await blocking().run(std::move(make));
  if (!temp) co_return refused(std::move(temp.error()));
  const auto path = temp->file();
  auto open = [path] {
    // There is no O_CREAT, because TempBundle::make has already created the file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    // One int carries both results: a descriptor is 0 or more, a failure is the negated errno.
    return fd < 0 ? -errno : fd;
  };
  const int fd = co_await blocking().run(std::move(open));
  if (fd < 0) co_return refused(system_text(-fd));
  // Failures in the loop are kept here instead of returned at once, so that every way out of it
  // passes the close below.
  std::optional<std::string> failure;
  for (;;) {
    auto piece = co_await stream->next();
    if (!piece) {
      failure = fmt::format("the bundle broke off: {}", without_address(piece.error()));
      break;
    }
    // An empty piece is the end of the stream, not a pause in it.
    if (piece->empty()) break;
    // The job owns the piece's bytes. Each job is awaited before the next piece is asked for, so
    // the pieces land in the file in order and one at a time is held in memory.
    auto write = [fd, bytes = std::move(*piece)]() -> int {
      std::string_view left = bytes;
      while (!left.empty()) {
        const auto n = ::write(fd, left.data(), left.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          return errno;
        }
        // write may take fewer bytes than it was given; the rest goes in the next round.
        left.remove_prefix(static_cast<std::size_t>(n));
      }
      return 0;
    };
    if (const int error = co_await blocking().run(std::move(write)); error != 0) {
      failure = system_text(error);
      break;
    }
  }
  ::close(fd);
  // Returning here destroys `temp`, which removes the partial file with its folder.
  if (failure) co_return refused(std::move(*failure));
  co_return std::move(*temp);
}

std::string path_text(const std::filesystem::path& path) { return utf8::lossy(path.string()); }

tools::Task<Answer> git(const Code& code, const Json& arguments) {
  auto clone = repository(code, arguments);
  if (!clone) co_return std::unexpected(std::move(clone.error()));
  std::vector<std::string> args;
  // Entries that are not strings are skipped, so ["log", 5] runs as plain `git log`.
  if (arguments.contains("args") && arguments["args"].is_array()) {
    for (const auto& arg : arguments["args"]) {
      if (arg.is_string()) args.push_back(arg.get<std::string>());
    }
  }
  if (args.empty()) co_return refused("give args");
  constexpr std::array<std::string_view, 5> forbidden = {"push", "remote", "config", "daemon", "submodule"};
  if (std::find(forbidden.begin(), forbidden.end(), args.front()) != forbidden.end()) {
    co_return refused(
        fmt::format("git {} is not for you: clone with git_clone, push with request_push", args.front()));
  }
  // The summary shows at most three arguments and 60 characters: ["log", "--oneline", "-5",
  // "main"] gives "git log --oneline -5". It is built before `args` is moved into the run.
  const std::vector<std::string> first(args.begin(), args.begin() + std::min<std::size_t>(3, args.size()));
  auto summary = std::string(utf8::first_chars(fmt::format("git {}", joined(first, " ")), 60));
  auto output = co_await run_git(code, *clone, std::move(args));
  if (!output) co_return std::unexpected(std::move(output.error()));
  // Unlike git_ok, a non-zero exit is an answer here: the text then starts with, for example,
  // "exit 1", and the model sees what git said.
  co_return Answer{output->text(), std::move(summary)};
}

tools::Task<Answer> clone_remote(const Code& code, const Json& arguments) {
  auto remote = documents::string(arguments, "remote");
  if (!remote) co_return std::unexpected(std::move(remote.error()));
  // The folder is named after the remote unless a `directory` that is not blank is given.
  std::string folder = *remote;
  if (arguments.contains("directory") && arguments["directory"].is_string() &&
      !trim(arguments["directory"].get_ref<const std::string&>()).empty()) {
    folder = arguments["directory"].get<std::string>();
  }
  auto target = code.inside(folder);
  if (!target) co_return std::unexpected(std::move(target.error()));
  const auto rel = target->lexically_relative(code.root);
  // Gives 1 when something lies at the target, 0 when the place is free, or a negated errno. A
  // missing parent folder also counts as free, since git clone makes leading folders itself.
  auto look = [root = code.root, rel] {
    const int parent = open_beneath(root, rel.parent_path(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) return parent == -ENOENT ? 0 : parent;
    ::close(parent);
    // With O_PATH, O_NOFOLLOW opens a symbolic link itself, so a link whose target is missing
    // still counts as something there.
    const int fd = open_beneath(root, rel, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    return fd >= 0 ? 1 : (fd == -ENOENT ? 0 : fd);
  };
  const int there = co_await blocking().run(std::move(look));
  if (there == -EXDEV) co_return refused(fmt::format("{} leads outside the workspace", folder));
  if (there != 0) co_return refused(fmt::format("{} is there already: use git_fetch", folder));
  // The download starts only once the target is known to be free. `file` stays in scope to the
  // end, because the bundle must exist while git clone reads it.
  auto file = co_await bundle(code, *remote);
  if (!file) co_return std::unexpected(std::move(file.error()));
  const auto bundle_path = path_text(file->file());
  std::vector<std::string> clone_args = {"clone", "--quiet", bundle_path, path_text(*target)};
  auto cloned = co_await git_ok(code, code.root, std::move(clone_args), bundle_path);
  if (!cloned) co_return std::unexpected(std::move(cloned.error()));
  // remote_of reads this mark back; without it git_fetch and request_push cannot tell the clone's
  // remote.
  std::vector<std::string> mark = {"config", "zarnet.remote", *remote};
  if (auto done = co_await git_ok(code, *target, std::move(mark)); !done) co_return std::unexpected(done.error());
  // git clone has set origin to the temporary bundle's path, which goes when this handler returns.
  // The new address names the remote instead of a file that is no longer there.
  std::vector<std::string> origin = {"remote", "set-url", "origin", fmt::format("zarnet:{}", *remote)};
  if (auto done = co_await git_ok(code, *target, std::move(origin)); !done) co_return std::unexpected(done.error());
  std::vector<std::string> list = {"branch", "--remotes", "--format=%(refname:short)"};
  auto branches = co_await git_ok(code, *target, std::move(list));
  if (!branches) co_return std::unexpected(std::move(branches.error()));
  std::vector<std::string> names;
  std::string_view rest = *branches;
  // Takes the list line by line; a last line without a newline counts too.
  // "origin/HEAD\norigin/main\n" leaves just "origin/main".
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const auto line = rest.substr(0, end);
    // The symbolic HEAD of origin is no branch: git 2.39 shows it as "origin/HEAD".
    if (line.find('/') != std::string_view::npos && !line.ends_with("/HEAD")) names.emplace_back(line);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  }
  co_return Answer{fmt::format("Cloned {} into {}. Branches: {}", *remote, folder, joined(names, ", ")),
                   fmt::format("cloned {}", *remote)};
}

// The agent remote that a clone came from.
tools::Task<std::string> remote_of(const Code& code, const std::filesystem::path& clone) {
  // git config exits with a failure when the key is not set, so a clone that git_clone did not
  // mark ends here with git's failure text.
  std::vector<std::string> read = {"config", "zarnet.remote"};
  auto value = co_await git_ok(code, clone, std::move(read));
  if (!value) co_return std::unexpected(std::move(value.error()));
  // Git ends the value with a newline, which would keep it from matching an entry of the remotes
  // list.
  co_return std::string(trim(*value));
}

tools::Task<Answer> fetch(const Code& code, const Json& arguments) {
  auto clone = repository(code, arguments);
  if (!clone) co_return std::unexpected(std::move(clone.error()));
  auto remote = co_await remote_of(code, *clone);
  if (!remote) co_return std::unexpected(std::move(remote.error()));
  auto file = co_await bundle(code, *remote);
  if (!file) co_return std::unexpected(std::move(file.error()));
  const auto bundle_path = path_text(file->file());
  std::vector<std::string> args = {"fetch", "--quiet", "--prune", bundle_path, "+refs/heads/*:refs/remotes/origin/*"};
  auto fetched = co_await git_ok(code, *clone, std::move(args), bundle_path);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  co_return Answer{fmt::format("Fetched {} into origin/*.", *remote), fmt::format("fetched {}", *remote)};
}

// A branch name that git takes as one and that no git command can read as an option.
tools::Task<void> branch_name(const Code& code, const std::filesystem::path& clone, const std::string& name) {
  // Tested before git sees the name: one such as "--help" would otherwise be taken for an option
  // by the check itself.
  if (!name.starts_with('-')) {
    std::vector<std::string> check = {"check-ref-format", "--branch", name};
    // run_git instead of git_ok, so that a non-zero exit becomes the plain refusal below, while a
    // git that could not be run still reports its own error.
    auto output = co_await run_git(code, clone, std::move(check));
    if (!output) co_return std::unexpected(std::move(output.error()));
    if (output->code == 0) co_return std::expected<void, Error>{};
  }
  co_return refused(fmt::format("{} is not a branch name", name));
}

// The commits of the branch that no origin/* branch has.
std::vector<std::string> only_new(std::vector<std::string> head, const std::string& branch) {
  for (const char* arg : {"--not", "--remotes=origin", "--not", "--end-of-options"}) head.emplace_back(arg);
  head.push_back(branch);
  return head;
}

// What a bundle's head says of one branch: the commit it carries, and the commits
// it needs the receiver to have (its prerequisites).
struct BundleHead {
  // The full id of the branch's last commit; bundle_head returns no head at all when it would be
  // empty.
  std::string tip;
  // Empty when the bundle carries the branch's whole history.
  std::vector<std::string> prerequisites;
};

// Ids are 40 digits for SHA-1 repositories and 64 for SHA-256 ones, in the lower case that git
// writes.
bool object_id(std::string_view text) {
  return (text.size() == 40 || text.size() == 64) &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The head of a bundle that git just made: a signature line, v3's capability lines
// ("@..."), then "-ID comment" per prerequisite and "ID REF" per ref, up to an empty line.
std::optional<BundleHead> bundle_head(std::string_view bytes, std::string_view branch) {
  if (!zarnet_platform::git::bundle_signature(bytes)) return std::nullopt;
  bytes.remove_prefix(zarnet_platform::git::bundle_signature_size);
  const auto ref = fmt::format("refs/heads/{}", branch);
  BundleHead head;
  for (;;) {
    const auto end = bytes.find('\n');
    // A head without its closing empty line is cut short, so nothing read from it is used.
    if (end == std::string_view::npos) return std::nullopt;
    const auto line = bytes.substr(0, end);
    bytes.remove_prefix(end + 1);
    // Behind the empty line comes the pack, which is binary and must not be read as lines.
    if (line.empty()) break;
    if (line.starts_with('@')) continue;
    // "-1f3c… Fix a typo" gives the prerequisite 1f3c…, and "9ab0… refs/heads/topic" gives the tip
    // 9ab0… when the branch is "topic". The whole rest of the line is compared, so
    // "refs/heads/topic-2" does not match.
    const bool prerequisite = line.starts_with('-');
    const auto rest = prerequisite ? line.substr(1) : line;
    const auto id = rest.substr(0, rest.find(' '));
    if (!object_id(id)) return std::nullopt;
    if (prerequisite) {
      head.prerequisites.emplace_back(id);
    } else if (rest.substr(id.size()) == " " + ref) {
      head.tip = std::string(id);
    }
  }
  // A name that git resolves to a tag is listed under refs/tags/, so no line matches and the push
  // is refused.
  if (head.tip.empty()) return std::nullopt;
  return head;
}

tools::Task<Answer> request_push(const Code& code, place::Place& place, const Json& arguments) {
  auto clone = repository(code, arguments);
  if (!clone) co_return std::unexpected(std::move(clone.error()));
  auto branch = documents::string(arguments, "branch");
  if (!branch) co_return std::unexpected(std::move(branch.error()));
  auto title = documents::string(arguments, "title");
  if (!title) co_return std::unexpected(std::move(title.error()));
  // For the optional arguments: one that is missing or not a string reads as empty.
  auto text_of = [&](const char* name) {
    return arguments.contains(name) && arguments[name].is_string() ? arguments[name].get<std::string>()
                                                                    : std::string();
  };
  const auto description = text_of("description");
  const auto base = text_of("base");
  auto remote = co_await remote_of(code, *clone);
  if (!remote) co_return std::unexpected(std::move(remote.error()));
  const auto& remotes = code.git->remotes;
  // The name comes from the clone's config, so it has to be one of the agent's remotes before
  // anything is built for it.
  if (std::find(remotes.begin(), remotes.end(), *remote) == remotes.end()) {
    co_return refused(fmt::format("{} is not one of your remotes: {}", *remote, joined(remotes, ", ")));
  }
  // From here on the name goes into git's command lines, so it is checked first; the same holds
  // for a base that is given.
  if (auto ok = co_await branch_name(code, *clone, *branch); !ok) co_return std::unexpected(ok.error());
  if (!base.empty()) {
    if (auto ok = co_await branch_name(code, *clone, base); !ok) co_return std::unexpected(ok.error());
  }
  auto count_args = only_new({"rev-list", "--count"}, *branch);
  auto count = co_await git_ok(code, *clone, std::move(count_args));
  if (!count) co_return std::unexpected(std::move(count.error()));
  // Git refuses to make an empty bundle, so this case gets its own advice before that. The count
  // ends with a newline, hence the trim.
  if (trim(*count) == "0") co_return refused(fmt::format("{} has no commit the remote lacks: commit first", *branch));
  auto make = [] { return TempBundle::make(); };
  auto temp = co_await blocking().run(std::move(make));
  if (!temp) co_return refused(std::move(temp.error()));
  const auto bundle_path = path_text(temp->file());
  // The same selection as the count above, so the bundle holds the commits that were counted.
  auto bundle_args = only_new({"bundle", "create", "--quiet", bundle_path}, *branch);
  auto made = co_await git_ok(code, *clone, std::move(bundle_args), bundle_path);
  if (!made) co_return std::unexpected(std::move(made.error()));
  auto read = [path = temp->file()]() -> std::expected<std::string, std::string> {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(system_text(errno));
    std::string out;
    std::array<char, 1 << 16> buffer;
    for (;;) {
      const auto n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Kept before close, which may set errno itself.
        const int error = errno;
        ::close(fd);
        return std::unexpected(system_text(error));
      }
      if (n == 0) break;
      out.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
  };
  auto bytes = co_await blocking().run(std::move(read));
  if (!bytes) co_return refused(std::move(bytes.error()));
  // The patch that people approve is made of the commits the bundle carries, named by
  // their ids in its head, so it shows what the runner will push.
  const auto carried = bundle_head(*bytes, *branch);
  if (!carried) co_return refused(fmt::format("the bundle of {} names no such branch", *branch));
  // With a history A, B, C, tip C and prerequisite A, this gives the patches of B and C. The ids
  // are fixed, so a branch that moves after the bundle was made does not change the patch.
  std::vector<std::string> patch_args{"format-patch", "--stdout", carried->tip, "--not"};
  patch_args.insert(patch_args.end(), carried->prerequisites.begin(), carried->prerequisites.end());
  auto patch = co_await git_ok(code, *clone, std::move(patch_args));
  if (!patch) co_return std::unexpected(std::move(patch.error()));
  api::CreatePushRequest request;
  request.set_remote(*remote);
  request.set_branch(*branch);
  request.set_base(base);
  request.set_title(*title);
  request.set_body(description);
  request.set_diff(std::move(*patch));
  // The very bytes whose head was read above, not a second read of the file, so patch and bundle
  // belong together.
  request.set_bundle(std::move(*bytes));
  auto answer = co_await place.http().call(zarnet_client::http::op::create_push, request);
  if (!answer) co_return refused(fmt::format("the push was not asked: {}", answer.error().message()));
  const auto& push = answer->push();
  // Noted before the approvers are looked up, so the push is still awaited when that lookup fails.
  place.awaiting.pushes.push_back(push.id());
  std::vector<std::string> approvers(push.approvers().begin(), push.approvers().end());
  auto people = co_await place.people(std::move(approvers));
  if (!people) co_return std::unexpected(std::move(people.error()));
  std::vector<std::string> names;
  for (const auto& someone : *people) names.push_back(someone.name);
  // The base shown is the one in the answer, since the caller may have given none.
  co_return Answer{fmt::format("Asked to push {} to {} (into {}). {} may approve it; once someone does, the runner "
                               "pushes it and opens the pull request. You need not wait: you will be told how it went.",
                               *branch, *remote, push.base(), joined(names, ", ")),
                   fmt::format("asked to push {}", *branch)};
}

}  // namespace

tools::Task<Answer> git_call(const Code& code, place::Place& place, std::string_view name, const Json& arguments) {
  if (name == "git") co_return co_await git(code, arguments);
  if (name == "git_clone") co_return co_await clone_remote(code, arguments);
  if (name == "git_fetch") co_return co_await fetch(code, arguments);
  // Any other name ends up as a push request, so the caller must pass only the four git tool
  // names.
  co_return co_await request_push(code, place, arguments);
}

}  // namespace zarnet_agent::code
