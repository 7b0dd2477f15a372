#pragma once

// A text that must never reach a log line, an error text or a debug form: a
// token, a key, a password. It has no formatter and no stream operator, so
// passing one to the logger or to fmt does not compile; `expose` is the one way in.

#include <string>
#include <string_view>
#include <utility>

namespace zarnet_platform {

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string value) : value_(std::move(value)) {}

  const std::string& expose() const { return value_; }
  bool empty() const { return value_.empty(); }

  friend bool operator==(const Secret&, const Secret&) = default;

 private:
  std::string value_;
};

}  // namespace zarnet_platform
