// ov/base/ip_address.hpp: IPv4 and IPv6 addresses as values, and socket addresses (an
// address with a port), with strict text parsing and the standard text forms.
//
//   auto a = ov::IpAddress::parse("::ffff:10.0.0.1");   // IPv6, IPv4-mapped
//   a->to_string();                                      // "::ffff:10.0.0.1"
//   a->mapped_ipv4()->to_string();                       // "10.0.0.1"
//
// Thread safety: plain values.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ov {

class IpAddress {
 public:
  enum class Family { V4, V6 };

  // 0.0.0.0
  IpAddress() = default;
  static IpAddress v4(std::array<std::uint8_t, 4> bytes);
  static IpAddress v4(std::uint32_t host_order_value);
  static IpAddress v6(const std::array<std::uint8_t, 16>& bytes);

  // Dotted decimal with exactly four parts ("10.0.0.1"), or IPv6 text without brackets
  // and without a zone ("fe80::1", "::ffff:1.2.3.4"). Anything else gives nullopt.
  static std::optional<IpAddress> parse(std::string_view text);

  Family family() const { return family_; }
  bool is_v4() const { return family_ == Family::V4; }
  bool is_v6() const { return family_ == Family::V6; }
  // The first 4 (IPv4) or all 16 (IPv6) bytes are meaningful, in network order.
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  // For ::ffff:a.b.c.d (::ffff:0:0/96) the embedded IPv4 address; otherwise nullopt.
  std::optional<IpAddress> mapped_ipv4() const;

  // IPv4 in dotted decimal; IPv6 in the compressed form of RFC 5952 (lower case, the first
  // longest run of two or more zero groups as "::"), IPv4-mapped ones with a dotted tail.
  std::string to_string() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;

 private:
  Family family_ = Family::V4;
  std::array<std::uint8_t, 16> bytes_{};
};

// An address and a port, as a connection would use it.
struct SocketAddress {
  IpAddress ip;
  std::uint16_t port = 0;

  // "10.0.0.1:80", "[::1]:443"
  std::string to_string() const;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// The compressed text of eight IPv6 groups; `dotted_mapped_tail` writes ::ffff:a.b.c.d
// with a dotted tail (the URL serializer does not).
std::string format_ipv6(const std::array<std::uint16_t, 8>& groups, bool dotted_mapped_tail);

}  // namespace ov
