// The test git host: blocking OpenSSL on a thread per connection, and the real
// `git http-backend` run as a CGI program for each request.

#include "zarnet_testing/git_host.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "zarnet_platform/base64.hpp"

extern char** environ;

namespace zarnet_testing {
namespace {

using namespace std::chrono_literals;

// abort() runs no destructors, so a host that fails this way leaves its temporary folder behind.
// It may also be reached from a connection thread, through cgi().
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "git host: %s\n", what.c_str());
  std::abort();
}

std::filesystem::path real_git() {
  // The host runs the system's git, never a wrapper a test puts first on PATH.
  for (const char* candidate : {"/usr/bin/git", "/usr/local/bin/git", "/bin/git"}) {
    // The first executable one wins. The path is absolute because posix_spawn() does not search
    // PATH.
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  fail("no git program");
}

// The test's environment without git's own variables, plus `extra`.
std::vector<std::string> child_environment(const std::vector<std::string>& extra) {
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view pair(*e);
    // A GIT_DIR or similar taken over from the caller, such as a hook that runs the tests, would
    // send the commands to another repository.
    if (!pair.starts_with("GIT_")) environment.emplace_back(pair);
  }
  // Shuts out the machine's system and user settings, so a signing rule or a default branch set
  // there cannot change a result.
  environment.emplace_back("GIT_CONFIG_NOSYSTEM=1");
  environment.emplace_back("GIT_CONFIG_GLOBAL=/dev/null");
  environment.insert(environment.end(), extra.begin(), extra.end());
  return environment;
}

// The pointers lead into the given strings, which must outlive the result and not be changed
// meanwhile. The null at the end is what posix_spawn() needs to find the end of the list.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Filled by spawn(); the caller closes the descriptors and reaps the process with wait_child().
struct Child {
  pid_t pid = -1;
  int in = -1;   // its standard input, ours to write
  int out = -1;  // its standard output, ours to read
};

Child spawn(std::vector<std::string> argv, std::vector<std::string> environment, bool with_input) {
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  // Close-on-exec matters because connection threads spawn at the same time. A copy of a pipe's
  // write end in some other child would keep the reader from ever seeing the end. The dup2 copies
  // below do not inherit the flag, so the child keeps its own two.
  if ((with_input && ::pipe2(in, O_CLOEXEC) != 0) || ::pipe2(out, O_CLOEXEC) != 0) fail("no pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (with_input) {
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  } else {
    // Without an input pipe the child reads an end of file at once and cannot wait on the test's
    // terminal.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  auto args = pointers(argv);
  auto env = pointers(environment);
  Child child;
  if (posix_spawn(&child.pid, args[0], &actions, nullptr, args.data(), env.data()) != 0) fail("git does not start");
  posix_spawn_file_actions_destroy(&actions);
  // The parent gives up the child's ends. If it kept the write end of the output pipe, reading
  // until the end would never finish.
  if (with_input) {
    ::close(in[0]);
    child.in = in[1];
  }
  ::close(out[1]);
  child.out = out[0];
  return child;
}

int wait_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal gives -1, which no exit status can be.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void write_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // Gives up quietly on an error, such as a child that exits without reading all its input.
    // SIGPIPE is ignored from the GitHost constructor on, so that shows up as a failed write.
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Everything the descriptor gives until its end; it is closed after.
std::string read_to_end(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const auto n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  // The end also loses a carriage return, as lines cut at a bare line feed keep one: " 200 OK\r"
  // gives "200 OK".
  const auto last = text.find_last_not_of(" \t\r");
  return std::string(text.substr(first, last - first + 1));
}

// One TLS connection read as a byte stream.
class Connection {
public:
  // Borrows both; serve() creates them and frees them after the answer.
  Connection(SSL* ssl, int fd) : ssl_(ssl), fd_(fd) {}

  // False means the client closed, the connection failed or the socket's time limit ran out;
  // callers treat these alike.
  bool fill() {
    char buffer[16384];
    const int n = SSL_read(ssl_, buffer, sizeof buffer);
    if (n <= 0) return false;
    buffered_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  // Gives what stands before the mark, removes the mark too and keeps the rest for the next read.
  // With "head\r\n\r\nabc" buffered, a search for the blank line returns "head" and leaves "abc"
  // as the start of the body.
  std::optional<std::string> until(std::string_view end, std::size_t limit) {
    for (;;) {
      if (const auto at = buffered_.find(end); at != std::string::npos) {
        auto part = buffered_.substr(0, at);
        buffered_.erase(0, at + end.size());
        return part;
      }
      // The limit is tested before each fill, so the buffer may pass it by up to one fill of 16384
      // bytes.
      if (buffered_.size() > limit || !fill()) return std::nullopt;
    }
  }

  std::optional<std::string> exactly(std::size_t n) {
    while (buffered_.size() < n) {
      if (!fill()) return std::nullopt;
    }
    auto part = buffered_.substr(0, n);
    buffered_.erase(0, n);
    return part;
  }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      // SSL_write() takes its length as an int, so large output goes in pieces of at most 1 MiB.
      const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Whether the client has closed its side (or gone altogether).
  bool gone() const {
    // The zero timeout makes this a mere glance, and it reads no bytes from the stream, so
    // answer() can call it while it holds the state's lock.
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

private:
  SSL* ssl_;
  int fd_;
  std::string buffered_;
};

}  // namespace

// Shared by the test's thread, the acceptor thread and one thread per connection. What stands
// above the mutex is set up before the acceptor starts and stays as it is while the threads run.
struct GitHost::State {
  GitHostOptions options;
  std::filesystem::path folder;  // root/ and work trees
  std::filesystem::path root;
  SSL_CTX* tls = nullptr;
  int listener = -1;
  unsigned short port = 0;
  std::thread acceptor;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // From here down the mutex guards the fields, and `changed` is signalled when a waiter may have
  // something new to see.
  std::vector<std::thread> connections;
  std::vector<Request> requests;
  std::optional<std::string> redirect;
  bool holding = false;
  // Requests waiting at this moment; it falls again when they are released or their client leaves.
  std::size_t held = 0;
  // Held requests whose client left before the release, counted up over the host's life.
  std::size_t abandoned = 0;
  bool stopping = false;

  void accept_loop() {
    for (;;) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // An interrupted call or a client that gave up before it was accepted is no reason to
        // stop. Other errors end the loop, among them the one that follows when the destructor
        // shuts the listener down.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      const std::lock_guard lock(mutex);
      // The destructor sets this flag under the same lock, so a connection that slips in during
      // the shutdown is closed without getting a thread.
      if (stopping) {
        ::close(fd);
        return;
      }
      connections.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    // A client that falls silent makes a read or write fail after 20 seconds. Without this its
    // thread could block for good, and the destructor, which joins it, would hang.
    timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    SSL* ssl = SSL_new(tls);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      Connection connection(ssl, fd);
      answer(connection);
      // Tells the client that the stream ended on purpose. Answers from git carry no length of
      // their own from this host, so the end of the connection is what ends the body.
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(fd);
  }

  void answer(Connection& connection) {
    // Handles the connection's single request: read it whole, record it, hold it if asked, then
    // redirect, ask for credentials or run git. A request that cannot be read is dropped without
    // an answer and without being recorded.
    auto head = connection.until("\r\n\r\n", 64 * 1024);
    if (!head) return;
    Request request;
    std::string_view lines(*head);
    const auto first_end = lines.find("\r\n");
    const std::string_view first = lines.substr(0, first_end);
    const auto space = first.find(' ');
    // When the first search fails, space + 1 wraps to 0, which is harmless, as the next line
    // rejects that case. "GET /r.git/info/refs HTTP/1.1" gives the method GET and the target
    // /r.git/info/refs.
    const auto second = first.find(' ', space + 1);
    if (space == std::string_view::npos || second == std::string_view::npos) return;
    request.method = std::string(first.substr(0, space));
    request.target = std::string(first.substr(space + 1, second - space - 1));
    lines = first_end == std::string_view::npos ? std::string_view{} : lines.substr(first_end + 2);
    while (!lines.empty()) {
      const auto end = lines.find("\r\n");
      const auto line = lines.substr(0, end);
      if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        request.headers.push_back({std::string(line.substr(0, colon)), trim(line.substr(colon + 1))});
      }
      if (end == std::string_view::npos) break;
      lines.remove_prefix(end + 2);
    }

    std::string body;
    if (lower(request.header("transfer-encoding").value_or("")) == "chunked") {
      for (;;) {
        auto size_line = connection.until("\r\n", 1024);
        if (!size_line) return;
        // Sizes are hexadecimal, and strtoull() stops at an extension after the number: "1a;x"
        // means 26.
        const auto size = std::strtoull(size_line->c_str(), nullptr, 16);
        if (size == 0) {
          // The result can be ignored, since nothing more is read from this connection.
          connection.until("\r\n", 64 * 1024);
          break;
        }
        // The two extra bytes are the line break after the chunk, and the append leaves them out:
        // for size 26, 28 bytes are read and 26 kept.
        auto chunk = connection.exactly(size + 2);
        if (!chunk) return;
        body.append(*chunk, 0, size);
      }
    } else if (const auto length = request.header("content-length")) {
      auto whole = connection.exactly(std::strtoull(length->c_str(), nullptr, 10));
      if (!whole) return;
      body = std::move(*whole);
    }

    std::optional<std::string> redirect_to;
    {
      std::unique_lock lock(mutex);
      requests.push_back(request);
      // Numbers start at 1, as the size is read after the push. Each request has a connection of
      // its own, so this also counts connections.
      requests.back().connection = requests.size();
      changed.notify_all();
      // Copied before the wait below, so a redirect set while a request is held does not apply to
      // that request.
      redirect_to = redirect;
      if (holding) {
        ++held;
        changed.notify_all();
        while (holding && !stopping) {
          // Nobody signals when a client leaves, so the wait ends every 20 ms to look at the
          // socket. release() and the destructor wake it sooner.
          changed.wait_for(lock, 20ms);
          if (connection.gone()) {
            --held;
            ++abandoned;
            changed.notify_all();
            return;
          }
        }
        --held;
      }
    }
    if (redirect_to) {
      // The target is appended as it came, query included, so the location should be given without
      // a slash at its end. This comes before the credentials check, so a redirect is sent without
      // any.
      connection.send("HTTP/1.1 302 Found\r\nLocation: " + *redirect_to + request.target +
                      "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    const auto expected =
        "Basic " + zarnet_platform::base64::encode(options.user + ":" + options.token);
    // A missing header differs from the expected text too. A git client usually asks first without
    // credentials and sends them after this 401.
    if (!options.anonymous && request.header("authorization") != expected) {
      connection.send(
          "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"git\"\r\n"
          "Content-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    cgi(connection, request, std::move(body));
  }

  void cgi(Connection& connection, const Request& request, std::string body) {
    const auto query_at = request.target.find('?');
    // For /r.git/info/refs?service=git-upload-pack the path is the part before the question mark
    // and the query the part after it. GIT_HTTP_EXPORT_ALL serves repositories that lack git's
    // export marker file, and the config entry turns pushes on. The length is that of the
    // collected body, since a chunked request states none.
    std::vector<std::string> extra{
        "GIT_PROJECT_ROOT=" + root.string(),
        "GIT_HTTP_EXPORT_ALL=1",
        "GIT_CONFIG_COUNT=1",
        "GIT_CONFIG_KEY_0=http.receivepack",
        "GIT_CONFIG_VALUE_0=true",
        "GATEWAY_INTERFACE=CGI/1.1",
        "SERVER_PROTOCOL=HTTP/1.1",
        "REMOTE_ADDR=127.0.0.1",
        "REMOTE_USER=" + options.user,
        "REQUEST_METHOD=" + request.method,
        "PATH_INFO=" + request.target.substr(0, query_at),
        "QUERY_STRING=" + (query_at == std::string::npos ? std::string() : request.target.substr(query_at + 1)),
        "CONTENT_LENGTH=" + std::to_string(body.size()),
    };
    if (auto type = request.header("content-type")) extra.push_back("CONTENT_TYPE=" + *type);
    // Git may compress its request body, and http-backend needs this header to unpack it. The next
    // one carries the protocol version the client asks for.
    if (auto encoding = request.header("content-encoding")) extra.push_back("HTTP_CONTENT_ENCODING=" + *encoding);
    if (auto protocol = request.header("git-protocol")) extra.push_back("HTTP_GIT_PROTOCOL=" + *protocol);

    auto child = spawn({real_git().string(), "http-backend"}, child_environment(extra), true);
    // Input is fed from a second thread while this one reads the output. Done in turn, both sides
    // could block on full pipes, git on its output and the host on git's input. Closing the
    // descriptor gives git its end of input.
    std::thread writer([fd = child.in, body = std::move(body)] {
      write_fd(fd, body);
      ::close(fd);
    });

    // The CGI head, then the rest as it comes; the connection's end ends the body.
    std::string output;
    char buffer[65536];
    std::size_t head_end = std::string::npos;
    std::size_t separator = 0;
    // Set once the client no longer takes data. The loop still reads git's output to the end, so
    // that git does not block on a full pipe and can be reaped.
    bool broken = false;
    for (;;) {
      const auto n = ::read(child.out, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (head_end == std::string::npos) {
        output.append(buffer, static_cast<std::size_t>(n));
        // The blank line may come in either form, and may be split over several reads, so the
        // search runs over all that was collected. For "Status: 200 OK\r\n\r\nPACK" the head ends
        // at 14 and the body starts at 18; those first body bytes are sent right after the head.
        if (const auto at = output.find("\r\n\r\n"); at != std::string::npos) {
          head_end = at;
          separator = 4;
        } else if (const auto lf = output.find("\n\n"); lf != std::string::npos) {
          head_end = lf;
          separator = 2;
        }
        if (head_end != std::string::npos) {
          broken = !connection.send(response_head(output.substr(0, head_end))) ||
                   !connection.send(std::string_view(output).substr(head_end + separator));
        }
      } else if (!broken) {
        broken = !connection.send(std::string_view(buffer, static_cast<std::size_t>(n)));
      }
    }
    ::close(child.out);
    writer.join();
    wait_child(child.pid);
    // Git ended without a complete head, so nothing has been sent yet and a status line can still
    // go out.
    if (head_end == std::string::npos) {
      connection.send("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
  }

  static std::string response_head(std::string_view cgi_head) {
    // A CGI program gives its status as a header, which becomes the status line here: "Status: 404
    // Not Found" turns into "HTTP/1.1 404 Not Found". Without one the answer is 200, and the other
    // headers pass through.
    std::string status = "200 OK";
    std::string headers;
    while (!cgi_head.empty()) {
      const auto end = cgi_head.find('\n');
      auto line = trim(cgi_head.substr(0, end));
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (lower(line).starts_with("status:")) {
        status = trim(std::string_view(line).substr(7));
      } else if (!line.empty()) {
        headers += line + "\r\n";
      }
      if (end == std::string_view::npos) break;
      cgi_head.remove_prefix(end + 1);
    }
    return "HTTP/1.1 " + status + "\r\n" + headers + "Connection: close\r\n\r\n";
  }
};

GitHost::GitHost(Leaf leaf, GitHostOptions options) : state_(std::make_unique<State>()) {
  auto& s = *state_;
  // A client that goes away mid-answer must not end the test program.
  ::signal(SIGPIPE, SIG_IGN);
  s.options = std::move(options);
  std::string pattern = (std::filesystem::temp_directory_path() / "zarnet-git-host-XXXXXX").string();
  // mkdtemp() writes the chosen name over the X's, so the pattern must be a string that can be
  // changed.
  if (::mkdtemp(pattern.data()) == nullptr) fail("no temporary folder");
  s.folder = pattern;
  s.root = s.folder / "repos";
  std::filesystem::create_directories(s.root);

  s.tls = SSL_CTX_new(TLS_server_method());
  if (s.tls == nullptr || SSL_CTX_use_certificate_chain_file(s.tls, leaf.cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(s.tls, leaf.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    fail("the leaf cannot be used");
  }
  s.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so the system picks a free one and getsockname() reads back which.
  // Binding to the loopback address keeps the host out of reach of other machines.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(s.listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(s.listener, 64) != 0 ||
      ::getsockname(s.listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    fail("cannot listen");
  }
  s.port = ntohs(address.sin_port);
  // Comes last, because the thread uses the listener, the TLS context and the folders at once.
  s.acceptor = std::thread([this] { state_->accept_loop(); });
}

GitHost::~GitHost() {
  // The order matters: the flag frees held requests, the shutdown wakes the acceptor, and once
  // that is joined no new connection thread can appear. The TLS context and the folder go last, as
  // the connection threads use both.
  auto& s = *state_;
  {
    const std::lock_guard lock(s.mutex);
    s.stopping = true;
    s.holding = false;
  }
  s.changed.notify_all();
  ::shutdown(s.listener, SHUT_RDWR);
  s.acceptor.join();
  ::close(s.listener);
  std::vector<std::thread> connections;
  {
    const std::lock_guard lock(s.mutex);
    // Taken out under the lock but joined without it, since a connection thread may need the lock
    // to finish.
    connections.swap(s.connections);
  }
  for (auto& t : connections) t.join();
  SSL_CTX_free(s.tls);
  std::error_code ignored;
  std::filesystem::remove_all(s.folder, ignored);
}

unsigned short GitHost::port() const { return state_->port; }

std::string GitHost::url(std::string_view repo, std::string_view host) const {
  return "https://" + std::string(host) + ":" + std::to_string(state_->port) + "/" + std::string(repo);
}

const GitHostOptions& GitHost::options() const { return state_->options; }
const std::filesystem::path& GitHost::root() const { return state_->root; }

void GitHost::create(std::string_view repo, bool empty) {
  const auto bare = state_->root / repo;
  // The branch is named outright, so it is `main` whatever git's own default is; commit() and
  // rev() rely on that name.
  run_git(state_->root, {"init", "--quiet", "--bare", "-b", "main", bare.string()});
  if (!empty) commit(repo, "README", "hello\n");
}

std::string GitHost::commit(std::string_view repo, std::string_view file, std::string_view text) {
  // Each repository has one work tree, made at the first commit and used again after. The text
  // must change the file: git reports a failure when there is nothing to commit, and run_git()
  // then aborts.
  const auto bare = state_->root / repo;
  const auto work = state_->folder / ("work-" + std::string(repo));
  if (!std::filesystem::exists(work / ".git")) {
    std::filesystem::create_directories(work);
    run_git(work, {"init", "--quiet", "-b", "main"});
    run_git(work, {"remote", "add", "origin", bare.string()});
    // A repository that already has commits is taken over first, so that the push can
    // fast-forward. An empty one has no origin/main, and the reset would fail.
    if (!rev(repo, "refs/heads/main").empty()) {
      run_git(work, {"fetch", "--quiet", "origin"});
      run_git(work, {"reset", "--quiet", "--hard", "origin/main"});
    }
  }
  {
    // The block closes the stream, so the text is on disk before git add reads the file.
    std::ofstream out(work / file, std::ios::binary);
    out << text;
  }
  run_git(work, {"add", "--", std::string(file)});
  run_git(work, {"commit", "--quiet", "-m", "change " + std::string(file)});
  run_git(work, {"push", "--quiet", "origin", "HEAD:refs/heads/main"});
  return rev(repo, "refs/heads/main");
}

std::string GitHost::rev(std::string_view repo, std::string_view ref) const {
  const auto bare = state_->root / repo;
  std::vector<std::string> argv{real_git().string(), "-C", bare.string(), "rev-parse", "--verify", "--quiet",
                                std::string(ref)};
  // Does not use run_git(), which aborts on a failure: here a ref that does not exist is an
  // ordinary result. Git prints nothing for it, and the empty string comes back.
  auto child = spawn(std::move(argv), child_environment({}), false);
  const std::string out = read_to_end(child.out);
  wait_child(child.pid);
  return trim(out.substr(0, out.find('\n')));
}

std::vector<Request> GitHost::requests() const {
  const std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::size_t GitHost::request_count() const {
  const std::lock_guard lock(state_->mutex);
  return state_->requests.size();
}

void GitHost::redirect_to(std::string location) {
  const std::lock_guard lock(state_->mutex);
  state_->redirect = std::move(location);
}

void GitHost::hold() {
  const std::lock_guard lock(state_->mutex);
  // Takes effect for requests that arrive from now on. No signal is needed, as no thread waits for
  // holding to begin.
  state_->holding = true;
}

void GitHost::release() {
  {
    const std::lock_guard lock(state_->mutex);
    state_->holding = false;
  }
  state_->changed.notify_all();
}

std::size_t GitHost::held() const {
  const std::lock_guard lock(state_->mutex);
  return state_->held;
}

bool GitHost::wait_held(std::size_t n, std::chrono::milliseconds within) const {
  std::unique_lock lock(state_->mutex);
  // Returns at once if enough requests are held already, and false if the time runs out first. The
  // count is of those held at the moment, so requests that have left no longer help.
  return state_->changed.wait_for(lock, within, [&] { return state_->held >= n; });
}

std::size_t GitHost::abandoned() const {
  const std::lock_guard lock(state_->mutex);
  return state_->abandoned;
}

bool GitHost::wait_abandoned(std::size_t n, std::chrono::milliseconds within) const {
  std::unique_lock lock(state_->mutex);
  // This count does not fall, so a test need not be waiting at the moment the client leaves.
  return state_->changed.wait_for(lock, within, [&] { return state_->abandoned >= n; });
}

std::string run_git(const std::filesystem::path& folder, const std::vector<std::string>& args) {
  std::vector<std::string> argv{real_git().string(), "-C", folder.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  // The identity is fixed here because the user's configuration is shut out, and git may refuse to
  // commit without a name and an address.
  auto child = spawn(argv, child_environment({"GIT_AUTHOR_NAME=Test", "GIT_AUTHOR_EMAIL=test@example.com",
                                              "GIT_COMMITTER_NAME=Test", "GIT_COMMITTER_EMAIL=test@example.com"}),
                     false);
  // Read to the end before waiting: git could otherwise block on a full pipe while the host waits
  // for it to exit. Its error output is not captured and goes to the test's own.
  std::string out = read_to_end(child.out);
  if (wait_child(child.pid) != 0) {
    std::string line;
    for (const auto& a : args) line += " " + a;
    fail("git" + line + " failed");
  }
  return out;
}

}  // namespace zarnet_testing
