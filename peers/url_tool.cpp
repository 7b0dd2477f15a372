// Reads URLs, one hex-encoded per line, and writes how zarnet's URL reader reads each:
// "FAIL", or the canonical form and its parts as the WHATWG API names them, tab-separated
// (href, username, password, hostname, port, pathname, search, hash).

#include <iostream>
#include <string>

#include "zarnet_platform/url.hpp"

namespace {

std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto url = zarnet_platform::url::parse(unhex(line));
    if (!url) {
      std::cout << "FAIL\n";
      continue;
    }
    const std::string search = url->query && !url->query->empty() ? "?" + *url->query : "";
    const std::string hash = url->fragment && !url->fragment->empty() ? "#" + *url->fragment : "";
    std::cout << zarnet_platform::url::href(*url) << '\t' << url->username << '\t' << url->password << '\t' << url->host.value_or("")
              << '\t' << (url->port ? std::to_string(*url->port) : "") << '\t' << url->path << '\t' << search << '\t'
              << hash << '\n';
  }
}
