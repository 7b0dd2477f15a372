/*
 * Checks minisign signatures of a package and reads the version it was signed for. Key and
 * signature arrive as Base64 of the whole minisign file, whose lines hold Base64 again. The data's
 * signature is checked first, then the second signature over the first one and the trusted
 * comment; the version is read from that comment after both hold. Failures come back as text.
 */
#include "zarnet/minisign.hpp"

#include <botan/ed25519.h>
#include <botan/hash.h>
#include <botan/pubkey.h>

#include <vector>

#include "zarnet_platform/base64.hpp"

namespace zarnet::minisign {

namespace {

// The lines of a file, without their line ends.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  // A final line end adds no empty line: "a\r\nb\n" gives "a" and "b".
  while (at < text.size()) {
    auto end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(at, end - at));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    at = end + 1;
  }
  return lines;
}

std::expected<std::string, std::string> decode_file(std::string_view base64, std::string_view what) {
  auto bytes = zarnet_platform::base64::decode(base64);
  if (!bytes) return std::unexpected(std::string(what) + " is not Base64");
  return std::string(bytes->begin(), bytes->end());
}

// "Pure" verifies the message exactly as passed, so hashing is up to the caller. An exception from
// Botan, such as for a malformed key, counts as not verified.
bool ed25519_verifies(const std::array<std::uint8_t, 32>& key, std::span<const std::uint8_t> message,
                      std::span<const std::uint8_t> signature) {
  try {
    Botan::Ed25519_PublicKey public_key(std::vector<std::uint8_t>(key.begin(), key.end()));
    Botan::PK_Verifier verifier(public_key, "Pure");
    return verifier.verify_message(message.data(), message.size(), signature.data(), signature.size());
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

std::expected<PublicKey, std::string> PublicKey::parse(std::string_view base64_file) {
  auto file = decode_file(base64_file, "the update key");
  if (!file) return std::unexpected(file.error());
  const auto lines = lines_of(*file);
  if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:")) {
    return std::unexpected(std::string("the update key is not a minisign public key"));
  }
  auto bytes = zarnet_platform::base64::decode(lines[1]);
  // The 42 bytes are the two letters "Ed", the 8-byte key id and the 32-byte key: 2 + 8 + 32.
  if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    return std::unexpected(std::string("the update key is not a minisign public key"));
  }
  PublicKey key;
  std::copy_n(bytes->begin() + 2, 8, key.id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.key.begin());
  return key;
}

std::expected<std::string, std::string> verify(const PublicKey& key, std::string_view base64_signature_file,
                                               std::span<const std::uint8_t> data) {
  auto file = decode_file(base64_signature_file, "the signature");
  if (!file) return std::unexpected(file.error());
  const auto lines = lines_of(*file);
  constexpr std::string_view trusted_prefix = "trusted comment: ";
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(trusted_prefix)) {
    return std::unexpected(std::string("the signature is not a minisign signature"));
  }
  auto signature = zarnet_platform::base64::decode(lines[1]);
  auto global = zarnet_platform::base64::decode(lines[3]);
  // The first signature has 2 + 8 + 64 bytes, for algorithm, key id and signature; the global one
  // is the bare 64.
  if (!signature || signature->size() != 74 || !global || global->size() != 64) {
    return std::unexpected(std::string("the signature is not a minisign signature"));
  }
  // "ED" signs the BLAKE2b-512 digest of the data, "Ed" the data itself; the case of the second
  // letter decides which message is verified.
  const bool prehashed = (*signature)[0] == 'E' && (*signature)[1] == 'D';
  const bool legacy = (*signature)[0] == 'E' && (*signature)[1] == 'd';
  if (!prehashed && !legacy) return std::unexpected(std::string("the signature's algorithm is not supported"));
  if (!std::equal(key.id.begin(), key.id.end(), signature->begin() + 2)) {
    return std::unexpected(std::string("the signature was made with another key"));
  }
  const std::span<const std::uint8_t> sig(signature->data() + 10, 64);
  std::vector<std::uint8_t> message;
  if (prehashed) {
    auto blake = Botan::HashFunction::create_or_throw("BLAKE2b(512)");
    blake->update(data.data(), data.size());
    const auto digest = blake->final();
    message.assign(digest.begin(), digest.end());
  } else {
    message.assign(data.begin(), data.end());
  }
  if (!ed25519_verifies(key.key, message, sig)) return std::unexpected(std::string("the signature does not verify"));

  const std::string trusted = lines[2].substr(trusted_prefix.size());
  // The second signature covers the 64 bytes of the first and then the comment without its prefix.
  // This ties the version to this very package, so it must hold before the comment is read.
  std::vector<std::uint8_t> covered(sig.begin(), sig.end());
  covered.insert(covered.end(), trusted.begin(), trusted.end());
  if (!ed25519_verifies(key.key, covered, *global)) {
    return std::unexpected(std::string("the signature's trusted comment does not verify"));
  }
  // The version the package was signed for: the trusted comment's version: field.
  std::size_t at = 0;
  // Fields are parted by a space or tab. In "timestamp:1 version:1.2" the first ends at 11, the
  // next starts at 12 and yields "1.2". A bare "version:" is passed over, since its size is 8.
  while (at < trusted.size()) {
    const auto end = trusted.find_first_of(" \t", at);
    const std::string_view field(trusted.data() + at, (end == std::string::npos ? trusted.size() : end) - at);
    if (field.starts_with("version:") && field.size() > 8) return std::string(field.substr(8));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return std::unexpected(std::string("the signature names no version"));
}

}  // namespace zarnet::minisign
