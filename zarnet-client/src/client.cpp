#include "zarnet_client/client.hpp"

#include <algorithm>

namespace zarnet_client {
namespace {

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char p, char t) {
           return p == (t >= 'A' && t <= 'Z' ? char(t - 'A' + 'a') : t);
         });
}

}  // namespace

zarnet::event::v1::Ref target(std::string_view event_id) {
  zarnet::event::v1::Ref ref;
  ref.set_kind(zarnet::event::v1::REF_KIND_TARGET);
  ref.set_id(std::string(event_id));
  return ref;
}

zarnet::event::v1::Ref target(std::span<const std::uint8_t> event_id) {
  return target(std::string_view(reinterpret_cast<const char*>(event_id.data()), event_id.size()));
}

std::string ws_url(std::string_view base) {
  // The scheme is swapped before trailing "/" are dropped, and only from what follows
  // it, so that "https://" alone still reads as a scheme.
  std::string url;
  if (starts_with_nocase(base, "https://")) {
    url = "wss://";
    base.remove_prefix(8);
  } else if (starts_with_nocase(base, "http://")) {
    url = "ws://";
    base.remove_prefix(7);
  }
  while (base.ends_with('/')) base.remove_suffix(1);
  url += base;
  url += "/v1/ws";
  return url;
}

}  // namespace zarnet_client
