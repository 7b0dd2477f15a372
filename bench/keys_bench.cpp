// Signatures per second of one signing key of each kind, on one thread, over a message
// the size of a signed event (bench/keys.sh prints openssl speed beside it).

#include <chrono>
#include <cstdio>
#include <string>

#include "zarnet_proto/keys.hpp"

namespace keys = zarnet_proto::keys;
using Clock = std::chrono::steady_clock;

namespace {

double signs_per_second(const keys::SigningKey& key, std::chrono::seconds span) {
  std::string message(300, 'm');
  unsigned char sink = 0;
  const auto began = Clock::now();
  long count = 0;
  while (Clock::now() - began < span) {
    for (int i = 0; i < 100; ++i, ++count) {
      message[count % message.size()] ^= 1;  // another message each time
      sink ^= key.sign(message)[0];
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  if (sink == 0xFF) std::puts("");
  return static_cast<double>(count) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds span(argc > 1 ? std::stoi(argv[1]) : 3);
  std::array<std::uint8_t, 32> secret{};
  secret.fill(0x42);
  for (const auto algorithm : {keys::Algorithm::P256, keys::Algorithm::Ed25519}) {
    const auto key = keys::SigningKey::from_secret_bytes(algorithm, secret);
    if (!key) return 1;
    signs_per_second(*key, std::chrono::seconds(1));  // warm-up
    std::printf("%s sign: %.0f per second\n", algorithm == keys::Algorithm::P256 ? "P-256" : "Ed25519",
                signs_per_second(*key, span));
  }
  return 0;
}
