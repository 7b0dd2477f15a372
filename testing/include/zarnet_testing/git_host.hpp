#pragma once
// A git host for tests: the real `git http-backend` (CGI), run once per request,
// behind a TLS front on 127.0.0.1 port 0 with a leaf of the test CA. It asks for
// HTTP basic authentication of one user and token, records every request, and on
// demand answers with a redirect or holds requests until released.
//
//   zarnet_testing::TestCa ca;
//   zarnet_testing::GitHost host(ca.leaf({"127.0.0.1", "git.test"}));
//   host.create("r.git");                       // a bare repository with one commit
//   ... git with GIT_SSL_CAINFO=ca.ca_file() clones host.url("r.git") ...
//   host.commit("r.git", "a.txt", "more");      // the upstream moves on
//
// Each connection runs on a thread of its own, so requests are served side by side.
// Every answer closes its connection.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarnet_testing/http_server.hpp"
#include "zarnet_testing/test_ca.hpp"

namespace zarnet_testing {

struct GitHostOptions {
  std::string user = "zarnet-user";
  std::string token = "host-token-0123";
  bool anonymous = false;  // serve without asking for credentials
};

class GitHost {
public:
  explicit GitHost(Leaf leaf, GitHostOptions options = {});
  ~GitHost();
  GitHost(const GitHost&) = delete;
  GitHost& operator=(const GitHost&) = delete;

  unsigned short port() const;
  // "https://HOST:PORT/REPO", HOST 127.0.0.1 unless named.
  std::string url(std::string_view repo, std::string_view host = "127.0.0.1") const;
  const GitHostOptions& options() const;
  // Where the bare repositories lie.
  const std::filesystem::path& root() const;

  // A bare repository with branch main; with one commit unless `empty`.
  void create(std::string_view repo, bool empty = false);
  // A new commit on main upstream that writes the file; its hash.
  std::string commit(std::string_view repo, std::string_view file, std::string_view text);
  // The hash that a ref of a repository names, or empty.
  std::string rev(std::string_view repo, std::string_view ref) const;

  // Every request: method, target, headers (no body).
  std::vector<Request> requests() const;
  std::size_t request_count() const;

  // From now on every request is answered "302 Found" to `location` + its target;
  // nothing clears it.
  void redirect_to(std::string location);
  // From now on requests are held unanswered until release(); a held request whose
  // client goes away ends.
  void hold();
  void release();
  std::size_t held() const;
  bool wait_held(std::size_t n, std::chrono::milliseconds within) const;
  // Requests that were held and saw their client go away.
  std::size_t abandoned() const;
  bool wait_abandoned(std::size_t n, std::chrono::milliseconds within) const;

  struct State;

private:
  std::unique_ptr<State> state_;
};

// Runs git with the arguments in `folder`, reading no configuration of the machine;
// its standard output. Aborts the test program when git fails: fixtures only.
std::string run_git(const std::filesystem::path& folder, const std::vector<std::string>& args);

}  // namespace zarnet_testing
