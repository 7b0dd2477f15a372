/*
 * Judges an address by its leading octets. IPv4 counts as public unless a listed range claims it,
 * while IPv6 counts as public only inside 2000::/3 and outside the blocks carved from it. A mapped
 * IPv6 address is passed to the IPv4 overload, so both spellings of one address get the same
 * answer.
 */
#include "zarnet_policy/egress.hpp"

#include <algorithm>

namespace zarnet_policy::egress {

bool is_public(const Ipv4& a) noexcept {
  const unsigned o1 = a[0], o2 = a[1], o3 = a[2];
  if (o1 == 0) return false;                             // this network
  if (o1 == 10) return false;                            // private
  if (o1 == 100 && o2 >= 64 && o2 <= 127) return false;  // shared address space
  if (o1 == 127) return false;                           // loopback
  if (o1 == 169 && o2 == 254) return false;              // link-local
  if (o1 == 172 && o2 >= 16 && o2 <= 31) return false;   // private
  if (o1 == 192 && o2 == 0 && o3 == 0) return false;     // protocol assignments
  if (o1 == 192 && o2 == 0 && o3 == 2) return false;     // documentation
  if (o1 == 192 && o2 == 88 && o3 == 99) return false;   // former 6to4 relay anycast
  if (o1 == 192 && o2 == 168) return false;              // private
  if (o1 == 198 && (o2 == 18 || o2 == 19)) return false; // benchmarking
  if (o1 == 198 && o2 == 51 && o3 == 100) return false;  // documentation
  if (o1 == 203 && o2 == 0 && o3 == 113) return false;   // documentation
  if (o1 >= 224) return false;                           // multicast, reserved, broadcast
  return true;
}

bool is_public(const Ipv6& a) noexcept {
  const bool mapped = std::all_of(a.begin(), a.begin() + 10, [](std::uint8_t o) { return o == 0; }) &&
                      a[10] == 0xff && a[11] == 0xff;
  if (mapped) return is_public(Ipv4{a[12], a[13], a[14], a[15]});

  const unsigned g1 = (unsigned{a[0]} << 8) | a[1];
  const unsigned g2 = (unsigned{a[2]} << 8) | a[3];
  // Has to return before the general range test, which would accept all of 2001::/16. A second
  // group below 0x0200 is refused, so 2001:1ff:: fails and 2001:200:: passes.
  if (g1 == 0x2001) return g2 >= 0x0200 && g2 != 0x0db8;  // Teredo, 2001::/23, documentation
  if (g1 == 0x2002) return false;                          // 6to4
  // Only a second group with its top four bits clear is refused: 0x0fff fails, 0x1000 passes.
  if (g1 == 0x3fff) return g2 >= 0x1000;                   // 3fff::/20 documentation
  return g1 >= 0x2000 && g1 <= 0x3fff;                     // global unicast, nothing else
}

}  // namespace zarnet_policy::egress
