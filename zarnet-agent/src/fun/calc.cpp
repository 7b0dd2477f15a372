// The calculator: a recursive-descent parser over doubles, and how numbers are written.

#include "zarnet_agent/fun.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <cmath>
#include <limits>
#include <string_view>
#include <system_error>

namespace zarnet_agent::fun {

namespace {

using tools::Answer;

// Parentheses, signs and "^" together; deeper input fails instead of using up the stack.
constexpr int max_depth = 256;

bool is_blank(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

}  // namespace

// The grammar, one function per rule; each skips blanks before every token it reads.
class Parser {
public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::expected<double, std::string> sum() {
    auto left = product();
    if (!left) return left;
    for (;;) {
      skip();
      const char op = peek();
      if (op != '+' && op != '-') return left;
      ++at_;
      auto right = product();
      if (!right) return right;
      *left = op == '+' ? *left + *right : *left - *right;
    }
  }

  std::expected<double, std::string> product() {
    auto left = power();
    if (!left) return left;
    for (;;) {
      skip();
      const char op = peek();
      if (op != '*' && op != '/' && op != '%') return left;
      ++at_;
      auto right = power();
      if (!right) return right;
      if (op == '*') {
        *left *= *right;
      } else if (*right == 0.0) {
        return std::unexpected("division by zero");
      } else {
        *left = op == '/' ? *left / *right : std::fmod(*left, *right);
      }
    }
  }

  std::expected<double, std::string> power() {
    auto base = unary();
    if (!base) return base;
    skip();
    if (peek() != '^') return base;
    ++at_;
    const Deeper deeper(*this);
    if (!deeper.ok) return std::unexpected("expression is nested too deeply");
    auto exponent = power();
    if (!exponent) return exponent;
    return std::pow(*base, *exponent);
  }

  std::expected<double, std::string> unary() {
    skip();
    const char c = peek();
    if (c == '-' || c == '+' || c == '(') {
      ++at_;
      const Deeper deeper(*this);
      if (!deeper.ok) return std::unexpected("expression is nested too deeply");
      if (c == '-') {
        auto value = unary();
        if (!value) return value;
        return -*value;
      }
      if (c == '+') return unary();
      auto inner = sum();
      if (!inner) return inner;
      skip();
      if (peek() != ')') return std::unexpected("missing closing parenthesis");
      ++at_;
      return inner;
    }
    return atom();
  }

  // The longest run of digits with at most one "."; at least one digit.
  std::expected<double, std::string> atom() {
    const std::size_t start = at_;
    bool dot = false;
    bool digit = false;
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c >= '0' && c <= '9') {
        digit = true;
      } else if (c == '.' && !dot) {
        dot = true;
      } else {
        break;
      }
      ++at_;
    }
    if (!digit) return std::unexpected("expected a number");
    double value = 0;
    const auto* first = text_.data() + start;
    const auto* last = text_.data() + at_;
    const auto [end, error] = std::from_chars(first, last, value, std::chars_format::fixed);
    if (error == std::errc::result_out_of_range && end == last) {
      // Past the double range the nearest double is infinity above it and zero below.
      const std::string_view run(first, last);
      const bool whole = run.substr(0, run.find('.')).find_first_not_of('0') != std::string_view::npos;
      return whole ? std::numeric_limits<double>::infinity() : 0.0;
    }
    if (error != std::errc{} || end != last) return std::unexpected("invalid number");
    return value;
  }

  void skip() {
    while (at_ < text_.size() && is_blank(text_[at_])) ++at_;
  }
  bool at_end() const { return at_ == text_.size(); }

private:
  // One level of nesting for as long as it lives.
  struct Deeper {
    explicit Deeper(Parser& p) : parser(p), ok(++p.depth_ <= max_depth) {}
    ~Deeper() { --parser.depth_; }
    Deeper(const Deeper&) = delete;
    Deeper& operator=(const Deeper&) = delete;
    Parser& parser;
    bool ok;
  };

  char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }

  std::string_view text_;
  std::size_t at_ = 0;
  int depth_ = 0;
};

std::string shortest(double value) {
  char buffer[512];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (error != std::errc{}) return fmt::format("{}", value);
  return std::string(buffer, end);
}

std::string one_decimal(double value) {
  char buffer[512];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 1);
  if (error != std::errc{}) return fmt::format("{:.1f}", value);
  return std::string(buffer, end);
}

std::string calc_value(double value) {
  constexpr double two_53 = 9007199254740992.0;
  if (std::fabs(value) < two_53 && std::trunc(value) == value) {
    // Whole values as integers; -0 keeps its sign.
    if (value == 0.0) return std::signbit(value) ? "-0" : "0";
    return fmt::format("{}", static_cast<std::int64_t>(value));
  }
  return shortest(value);
}

std::expected<Answer, Error> calc(const model::Json& arguments) {
  auto expression = documents::string(arguments, "expression");
  if (!expression) return std::unexpected(std::move(expression.error()));
  Parser parser(*expression);
  auto value = parser.sum();
  if (!value) return std::unexpected(Error::tool(std::move(value.error())));
  parser.skip();
  if (!parser.at_end()) return std::unexpected(Error::tool("unexpected character in expression"));
  if (!std::isfinite(*value)) return std::unexpected(Error::tool("the result is not finite"));

  double rounded = *value;
  const double scaled = *value * 1e12;
  if (std::isfinite(scaled)) rounded = std::round(scaled) / 1e12;
  const std::string written = calc_value(rounded);
  return Answer{.text = fmt::format("{} = {}", *expression, written), .summary = fmt::format("= {}", written)};
}

}  // namespace zarnet_agent::fun
