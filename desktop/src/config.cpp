#include "zarnet/config.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#ifndef ZARNET_UPDATER_ENDPOINT
#define ZARNET_UPDATER_ENDPOINT ""
#endif
#ifndef ZARNET_UPDATER_PUBKEY
#define ZARNET_UPDATER_PUBKEY ""
#endif

namespace zarnet::config {

bool granted(std::string_view command) {
  static const std::unordered_set<std::string_view> set(grant.begin(), grant.end());
  return set.contains(command);
}

std::string_view updater_endpoint() { return ZARNET_UPDATER_ENDPOINT; }
std::string_view updater_pubkey() { return ZARNET_UPDATER_PUBKEY; }

namespace {

// A rounded square in the product's blue with a white "Z": its top bar, its
// diagonal and its bottom bar, edges smoothed over one pixel.
std::array<std::uint8_t, icon_size * icon_size * 4> draw_icon() {
  std::array<std::uint8_t, icon_size * icon_size * 4> rgba{};
  constexpr double n = icon_size;
  constexpr double radius = 7;
  for (int y = 0; y < icon_size; ++y) {
    for (int x = 0; x < icon_size; ++x) {
      const double px = x + 0.5;
      const double py = y + 0.5;
      // Distance outside the rounded square (negative inside).
      const double cx = std::clamp(px, radius, n - radius);
      const double cy = std::clamp(py, radius, n - radius);
      const double outside = std::hypot(px - cx, py - cy) - radius;
      const double cover = std::clamp(0.5 - outside, 0.0, 1.0);
      // The Z: bars at rows 8-11 and 21-24 between columns 8 and 24, and the
      // diagonal from the top bar's right end to the bottom bar's left end.
      double ink = 0;
      if (px >= 8 && px <= 24 && ((py >= 8 && py <= 11) || (py >= 21 && py <= 24))) ink = 1;
      const double diagonal = std::abs((px - 8) + (py - 24)) / std::sqrt(2.0);
      if (py >= 10 && py <= 23) ink = std::max(ink, std::clamp(2.0 - diagonal, 0.0, 1.0));
      const auto at = static_cast<std::size_t>((y * icon_size + x) * 4);
      rgba[at + 0] = static_cast<std::uint8_t>(std::lround(0x3b + (255 - 0x3b) * ink));
      rgba[at + 1] = static_cast<std::uint8_t>(std::lround(0x5b + (255 - 0x5b) * ink));
      rgba[at + 2] = static_cast<std::uint8_t>(std::lround(0xdb + (255 - 0xdb) * ink));
      rgba[at + 3] = static_cast<std::uint8_t>(std::lround(255 * cover));
    }
  }
  return rgba;
}

}  // namespace

const std::array<std::uint8_t, icon_size * icon_size * 4>& default_icon() {
  static const auto icon = draw_icon();
  return icon;
}

}  // namespace zarnet::config
