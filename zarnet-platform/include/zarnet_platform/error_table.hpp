#pragma once

// The shape every component's error type shares, so that a component states only its
// kinds and their texts. A table of rows, one per kind in declaration order, gives
// each kind its name (the debug form) and its one fixed text. Two shapes stand on it:
//
// - `Detailed<Kind, table>`: one of a closed set of kinds plus a detail text, the
//   failing library's or system's own words, shown after the text (": detail") or,
//   with `Detail::Within`, in it, where its text has "{}":
//     inline constexpr std::array<Row<Kind>, 2> kinds{{...}};
//     using Error = zarnet_platform::error::Detailed<Kind, kinds>;
// - `OneOf<ErrorKinds>`: one of several kinds, each a struct of its own fields, which
//   ErrorKinds declares with their order, their numbers and their rows; its texts are
//   fmt patterns over the fields. A kind that derives from Wraps<E> holds an E, which
//   converts into it:
//     struct ErrorKinds { struct Closed {}; ...; using Payload = std::variant<Closed, ...>;
//                         enum class Kind { Closed, ... }; static constexpr ... kinds{{...}}; };
//     class Error : public OneOf<ErrorKinds> { ... std::string message() const; };
//   Such an error formats with fmt as its display text (`message()`, or `text()`).

#include <fmt/format.h>

#include <array>
#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace zarnet_platform::error {

template <class K>
struct Row {
  K kind;
  std::string_view name;
  std::string_view text;
};

// `text`, followed by ": " and the detail when there is one.
std::string text_with_detail(std::string_view text, std::string_view detail);

// `name`, with the detail in quotes and parentheses when there is one (its quotes and
// backslashes escaped).
std::string debug_with_detail(std::string_view name, std::string_view detail);

// True when row i of `table` holds the kind numbered i and `last` is its final row.
template <class Table, class K>
constexpr bool in_declaration_order(const Table& table, K last) {
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (static_cast<std::size_t>(table[i].kind) != i) return false;
  }
  return static_cast<std::size_t>(last) + 1 == table.size();
}

template <class K, std::size_t N>
constexpr const Row<K>& row(const std::array<Row<K>, N>& table, K kind) {
  return table[static_cast<std::size_t>(kind)];
}

// The kind's text, an fmt pattern, with `fields` in it in their order.
template <class K, std::size_t N, class... Fields>
std::string format(const std::array<Row<K>, N>& table, K kind, const Fields&... fields) {
  return fmt::format(fmt::runtime(row(table, kind).text), fields...);
}

enum class Detail { After, Within };

template <class K, const auto& table, Detail shown = Detail::After>
struct Detailed {
  K kind;
  std::string detail;

  // The kind's fixed text with the detail after it or in it.
  std::string text() const {
    if constexpr (shown == Detail::Within) {
      return format(table, kind, detail);
    } else {
      return text_with_detail(row(table, kind).text, detail);
    }
  }
  // The kind's name, with the detail in quotes and parentheses when there is one.
  std::string debug() const { return debug_with_detail(row(table, kind).name, detail); }

  friend bool operator==(const Detailed&, const Detailed&) = default;
};

template <class T, class Variant>
struct is_alternative;
template <class T, class... Ts>
struct is_alternative<T, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {};

// The variant's own comparison is declared for any alternatives, comparable or not.
template <class Variant>
inline constexpr bool each_comparable = false;
template <class... Ts>
inline constexpr bool each_comparable<std::variant<Ts...>> = (std::equality_comparable<Ts> && ...);

// A kind that carries another component's error whole: the error converts into it.
template <class E>
struct Wraps {
  E error;
  friend bool operator==(const Wraps&, const Wraps&) = default;
};

template <class E, class... Ts>
constexpr std::size_t wrapper_index() {
  constexpr bool wraps[] = {std::is_base_of_v<Wraps<E>, Ts>...};
  std::size_t i = 0;
  while (i < sizeof...(Ts) && !wraps[i]) ++i;
  return i;
}

// The one alternative of a variant that wraps an E, when there is exactly one.
template <class E, class Variant>
struct wrapper_of {};
template <class E, class... Ts>
  requires((std::is_base_of_v<Wraps<E>, Ts> + ...) == 1)
struct wrapper_of<E, std::variant<Ts...>> {
  using type = std::variant_alternative_t<wrapper_index<E, Ts...>(), std::variant<Ts...>>;
};

// `Kinds` holds the kinds, each a struct of its own fields; `Payload`, a variant of them
// in their order; `Kind`, an enum that numbers them; and `kinds`, a row for each.
template <class Kinds>
class OneOf : public Kinds {
 public:
  using Payload = typename Kinds::Payload;
  using Kind = typename Kinds::Kind;
  static constexpr std::size_t kind_count = std::variant_size_v<Payload>;
  static_assert(Kinds::kinds.size() == kind_count &&
                    in_declaration_order(Kinds::kinds, static_cast<Kind>(kind_count - 1)),
                "the kinds table must list every kind in declaration order");

  // Any kind converts to an error: `return Error::Closed{};`.
  template <class T>
    requires is_alternative<std::remove_cvref_t<T>, Payload>::value
  OneOf(T&& kind) : payload_(std::forward<T>(kind)) {}  // NOLINT(google-explicit-constructor)
  OneOf(Payload payload) : payload_(std::move(payload)) {}  // NOLINT(google-explicit-constructor)
  // Another component's error converts into the one kind that wraps it.
  template <class E, class W = typename wrapper_of<std::remove_cvref_t<E>, Payload>::type>
  OneOf(E&& error) : payload_(W{{std::forward<E>(error)}}) {}  // NOLINT(google-explicit-constructor)

  Kind kind() const { return static_cast<Kind>(payload_.index()); }
  const Payload& payload() const { return payload_; }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&payload_);
  }

  // The kind's name as the debug form shows it ("Closed").
  static constexpr std::string_view name(Kind kind) { return row(Kinds::kinds, kind).name; }

  friend bool operator==(const OneOf& a, const OneOf& b)
    requires each_comparable<Payload>
  {
    return a.payload_ == b.payload_;
  }

 protected:
  // The kind's text with `fields` in it, in their order.
  template <class... Fields>
  std::string text_of(const Fields&... fields) const {
    return format(Kinds::kinds, kind(), fields...);
  }
  // `show` of the kind held.
  template <class F>
  decltype(auto) visit(F&& show) const {
    return std::visit(std::forward<F>(show), payload_);
  }
  // The debug form: the kind's name, then its one field's debug form in parentheses.
  template <class Field>
  std::string debug_of(const Field& field) const {
    return fmt::format("{}({})", name(kind()), field);
  }

  Payload payload_;
};

template <class Kinds>
void as_one_of(const OneOf<Kinds>&);

template <class T>
concept OneOfError = requires(const T& error) { as_one_of(error); };

}  // namespace zarnet_platform::error

template <zarnet_platform::error::OneOfError T>
struct fmt::formatter<T> : fmt::formatter<std::string_view> {
  auto format(const T& error, fmt::format_context& ctx) const {
    if constexpr (requires { error.message(); }) {
      return fmt::formatter<std::string_view>::format(error.message(), ctx);
    } else {
      return fmt::formatter<std::string_view>::format(error.text(), ctx);
    }
  }
};
