#include "zarnet/links.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace zarnet::links {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// "." and ".." name no place: in the in-app path they are dot segments, which
// would lead out of the place's own "/at/{host}/".
bool dot_host(std::string_view host) {
  const auto decoded = zarnet_platform::url::percent_decode(host);
  return decoded == "." || decoded == "..";
}

// A browser reads a "\" in a web address's path as a "/", so "\..\" would step out
// of the place: the in-app path keeps it escaped.
std::string escape_backslashes(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == '\\') {
      out += "%5C";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> in_app_link(std::span<const Url> urls) {
  for (const auto& url : urls) {
    if (url.scheme != "zarnet" || !url.host || url.host->empty() || dot_host(*url.host)) continue;
    const auto first = url.path.find_first_not_of('/');
    const std::string path = first == std::string::npos ? std::string() : escape_backslashes(url.path.substr(first));
    return fmt::format("/at/{}{}/{}{}{}", *url.host, url.port ? fmt::format(":{}", *url.port) : "", path,
                       url.query ? "?" + *url.query : "", url.fragment ? "#" + *url.fragment : "");
  }
  return std::nullopt;
}

std::vector<std::string> scheme_arguments(std::span<const std::string> args) {
  std::vector<std::string> links;
  for (const auto& arg : args) {
    if (arg.size() < 7) continue;
    std::string scheme = arg.substr(0, 7);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), lower);
    if (scheme == "zarnet:") links.push_back(arg);
  }
  return links;
}

}  // namespace zarnet::links
