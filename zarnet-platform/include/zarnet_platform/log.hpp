#pragma once

// The structured logger: one line per event,
//   TIME LEVEL target: message key=value ...
// on standard error (the runner: standard output), coloured unless NO_COLOR is
// non-empty, filtered by the directives in ZARNET_LOG ("info,zarnet_runner=debug"),
// `info` when that is unset or does not parse as a whole.

#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "zarnet_platform/error.hpp"

namespace zarnet_platform::log {

enum class Level : unsigned char { Error = 1, Warn, Info, Debug, Trace };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view name(Level level);

// Which events pass: a default level and per-target levels. A directive's target
// matches every target that begins with it; the longest matching one decides.
class Filter {
 public:
  // Directives separated by commas: `level`, `target` (all levels) or
  // `target=level`, with the levels off, error, warn, info, debug and trace in
  // any case. Nothing when any directive is malformed or there is none.
  static std::optional<Filter> parse(std::string_view text);
  // INFO and above from every target.
  static Filter info();

  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;
    int max;  // 0: off
  };
  int default_max_ = 0;
  std::vector<Directive> directives_;  // longest target first
};

enum class Output { Stderr, Stdout };

struct Settings {
  Filter filter = Filter::info();
  bool colour = true;
  std::FILE* stream = stderr;
};

// The filter from ZARNET_LOG and colours from NO_COLOR, writing to `output`.
Settings from_environment(Output output = Output::Stderr);

// Replaces the process's logger. Until the first call, events go to standard
// error with the settings of the environment.
void install(Settings settings);

// From now on every event shows "…" wherever this text stood in its message or its
// field values. For credentials that arrive as plain text from outside (a launch
// line, say) and may come back inside a library's error text. An empty text is
// ignored.
void hide(std::string text);

// The text with every hidden text replaced, as the logger writes it.
std::string hidden(std::string_view text);

// A named value of an event. Values are formatted with fmt; a Secret has no
// formatter, so it cannot become a field.
struct Field {
  template <class T>
  Field(std::string_view key, const T& value) : key(key), value(fmt::to_string(value)) {}
  Field(std::string_view key, std::string value) : key(key), value(std::move(value)) {}

  std::string_view key;
  std::string value;
};

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::Debug, target, message, fields);
}
inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::Trace, target, message, fields);
}

// One event as its line, with the final line feed. Control characters in the
// message and the values are escaped, so an event is always one line; a value
// that is empty or holds blanks, quotes or escapes is quoted.
std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields, bool colour);

}  // namespace zarnet_platform::log

// Errors go into fields by their text.
template <>
struct fmt::formatter<zarnet_platform::Error> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const zarnet_platform::Error& e, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
