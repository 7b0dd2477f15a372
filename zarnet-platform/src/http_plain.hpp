#pragma once

// The client's own HTTP/1.1 path for plain calls: http:// URLs, no proxy, no
// redirects to follow. curl checks a reused connection's liveness with a poll (and
// polls again before reading) on every request; here a pooled connection is just
// written to, and one the server closed meanwhile is found out by the answer that
// never comes, and the call goes out once more on a fresh connection, as curl does.
// Everything else about a call is what curl's path does: the same bytes out, the
// same answer back, the same errors.
//
// One pool per lane, on the lane's thread or strand, like its multi handle.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "zarnet_platform/http.hpp"

namespace zarnet_platform::http::plain {

struct Target {
  std::string host;       // a name, or an address (IPv6 without brackets)
  std::string port;
  std::string authority;  // for the Host header
  std::string path;       // with the query
  std::string url;        // the answer's: as written, with "/" for an empty path
  std::string key;        // of the pool's connections to it
  bool address = false;   // the host is one: nothing to look up
};

// Where the request goes when this path serves it exactly as curl would: an
// http:// URL in the simple form curl sends as written, no proxy in effect, no
// redirect to follow, no resolve entries, no header curl treats specially.
// Nothing otherwise, and curl takes the request.
std::optional<Target> target_of(const Settings& settings, const Request& request);

class Pool;

std::shared_ptr<Pool> make_pool(boost::asio::any_io_executor strand, const Settings& settings);

// Sends the request on a pooled or new connection and reads the whole answer. The
// caller is resumed on its own executor; `here`: it runs on the pool's only thread,
// and the call starts at once (to an address, in the caller's own coroutine).
// Abandoning the wait ends the call and closes its connection. The request's
// headers have been checked.
boost::asio::awaitable<std::expected<Response, Error>> request(const std::shared_ptr<Pool>& pool, Target target,
                                                               Request request, bool here);

// Calls under way (any thread).
std::size_t calls(const Pool& pool);

}  // namespace zarnet_platform::http::plain
