// Signs what a peer check asks for on standard input, one request per line, so that an
// independent implementation can judge the signatures and their bytes:
//
//   sign <ed25519|p256> <secret hex> [<message hex>]
//     -> ok <public key hex> <signature hex>
//     -> error <the protocol error's text>

#include <iostream>
#include <sstream>
#include <string>

#include "zarnet_platform/hex.hpp"
#include "zarnet_proto/keys.hpp"

namespace {

using zarnet_proto::keys::Algorithm;
using zarnet_proto::keys::SigningKey;

std::string answer(const std::string& line) {
  std::istringstream in(line);
  std::string command, algorithm, secret_hex, message_hex;
  in >> command >> algorithm >> secret_hex >> message_hex;
  if (command != "sign" || (algorithm != "ed25519" && algorithm != "p256")) return "error unknown request";

  const auto secret = zarnet_platform::hex::decode(secret_hex);
  const auto message = zarnet_platform::hex::decode(message_hex);
  if (!secret || !message) return "error not hexadecimal";

  const auto key =
      SigningKey::from_secret_bytes(algorithm == "p256" ? Algorithm::P256 : Algorithm::Ed25519, *secret);
  if (!key) return "error " + key.error().message();
  return "ok " + zarnet_platform::hex::encode(key->public_key().to_bytes()) + " " +
         zarnet_platform::hex::encode(key->sign(*message));
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) std::cout << answer(line) << '\n';
  std::cout.flush();
  return std::cout ? 0 : 1;
}
