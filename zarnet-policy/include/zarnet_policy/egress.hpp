#pragma once
// Whether an IP address lies on the public internet: the rule behind every address
// that the egress proxy dials and every remote that the git mirrors reach.

#include <array>
#include <cstdint>

namespace zarnet_policy::egress {

// Octets in network order, as they travel on the wire.
using Ipv4 = std::array<std::uint8_t, 4>;
using Ipv6 = std::array<std::uint8_t, 16>;

// Pure: no name, port or routing table is consulted, and any thread may call it.
// An IPv6 address is judged as IPv4 only in its mapped form ::ffff:a.b.c.d; the
// compatible form, NAT64, 6to4 and Teredo addresses stay IPv6 and are not public.
bool is_public(const Ipv4& address) noexcept;
bool is_public(const Ipv6& address) noexcept;

}  // namespace zarnet_policy::egress
