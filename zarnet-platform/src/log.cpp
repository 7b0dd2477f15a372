#include "zarnet_platform/log.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <span>

#include "zarnet_platform/utf8.hpp"

namespace zarnet_platform::log {

namespace {

constexpr std::string_view reset = "\x1b[0m";
constexpr std::string_view dim = "\x1b[2m";
constexpr std::string_view italic = "\x1b[3m";

std::string_view colour_of(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
  }
  return "";
}

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<int> level_named(std::string_view word) {
  std::string lower;
  for (char c : word) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "off") return 0;
  if (lower == "error") return 1;
  if (lower == "warn") return 2;
  if (lower == "info") return 3;
  if (lower == "debug") return 4;
  if (lower == "trace") return 5;
  return std::nullopt;
}

bool target_name(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
           c == '-';
  });
}

// Appends `text` so that it stays on one line: control characters become escapes.
void append_escaped(std::string& out, std::string_view text, bool in_quotes) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '"':
      case '\\':
        if (in_quotes) out += '\\';
        out += ch;
        continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else {
      out += ch;
    }
  }
}

bool needs_quotes(std::string_view value) {
  if (value.empty()) return true;
  return std::any_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c <= 0x20 || c == 0x7f || ch == '"' || ch == '\\';
  });
}

void append_text(std::string& out, std::string_view text, bool in_quotes) {
  if (utf8::valid(text)) {
    append_escaped(out, text, in_quotes);
  } else {
    append_escaped(out, utf8::lossy(text), in_quotes);
  }
}

struct State {
  Settings settings;
};

std::atomic<std::shared_ptr<const State>>& current() {
  static std::atomic<std::shared_ptr<const State>> state{std::make_shared<const State>(State{from_environment()})};
  return state;
}

// The hidden texts, longest first, so that a text inside another is never left
// half replaced.
std::atomic<std::shared_ptr<const std::vector<std::string>>>& hidden_texts() {
  static std::atomic<std::shared_ptr<const std::vector<std::string>>> texts{
      std::make_shared<const std::vector<std::string>>()};
  return texts;
}

void replace_hidden(std::string& text, const std::vector<std::string>& hidden) {
  for (const auto& h : hidden) {
    for (auto at = text.find(h); at != std::string::npos; at = text.find(h, at + std::string_view("…").size())) {
      text.replace(at, h.size(), "…");
    }
  }
}


std::string format_fields(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                          std::string_view message, std::span<const Field> fields, bool colour);

}  // namespace

void hide(std::string text) {
  if (text.empty()) return;
  auto& texts = hidden_texts();
  auto old = texts.load();
  for (;;) {
    if (std::find(old->begin(), old->end(), text) != old->end()) return;
    auto next = std::make_shared<std::vector<std::string>>(*old);
    next->push_back(text);
    std::stable_sort(next->begin(), next->end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    std::shared_ptr<const std::vector<std::string>> made = std::move(next);
    if (texts.compare_exchange_weak(old, made)) return;
  }
}

std::string hidden(std::string_view text) {
  std::string out(text);
  replace_hidden(out, *hidden_texts().load());
  return out;
}

std::string_view name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "";
}

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  bool any = false;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view directive = trim(text.substr(0, comma));
    if (!directive.empty()) {
      any = true;
      const auto eq = directive.find('=');
      if (eq == std::string_view::npos) {
        if (auto level = level_named(directive)) {
          filter.default_max_ = *level;
        } else if (target_name(directive)) {
          filter.directives_.push_back({std::string(directive), 5});
        } else {
          return std::nullopt;
        }
      } else {
        const std::string_view target = trim(directive.substr(0, eq));
        const auto level = level_named(trim(directive.substr(eq + 1)));
        if (!target_name(target) || !level) return std::nullopt;
        filter.directives_.push_back({std::string(target), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  // Longest first, and among equal targets the later directive wins.
  std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  for (std::size_t i = 0; i < filter.directives_.size(); ++i) {
    for (std::size_t j = i + 1; j < filter.directives_.size(); ++j) {
      if (filter.directives_[j].target == filter.directives_[i].target) {
        filter.directives_[i].max = filter.directives_[j].max;
      }
    }
  }
  return filter;
}

Filter Filter::info() {
  Filter filter;
  filter.default_max_ = 3;
  return filter;
}

bool Filter::enabled(Level level, std::string_view target) const {
  int max = default_max_;
  for (const auto& d : directives_) {
    if (target.starts_with(d.target)) {
      max = d.max;
      break;
    }
  }
  return static_cast<int>(level) <= max;
}

Settings from_environment(Output output) {
  Settings settings;
  settings.stream = output == Output::Stdout ? stdout : stderr;
  if (const char* no_colour = std::getenv("NO_COLOR"); no_colour && *no_colour && utf8::valid(no_colour)) {
    settings.colour = false;
  }
  if (const char* text = std::getenv("ZARNET_LOG"); text && utf8::valid(text)) {
    if (auto filter = Filter::parse(text)) settings.filter = std::move(*filter);
  }
  return settings;
}

void install(Settings settings) { current().store(std::make_shared<const State>(State{std::move(settings)})); }

bool enabled(Level level, std::string_view target) { return current().load()->settings.filter.enabled(level, target); }

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  const auto state = current().load();
  if (!state->settings.filter.enabled(level, target)) return;
  const auto hide = hidden_texts().load();
  std::string line;
  if (hide->empty()) {
    line = format_line(std::chrono::system_clock::now(), level, target, message, fields, state->settings.colour);
  } else {
    // Replaced before formatting, so that escaping cannot split a hidden text.
    std::string shown_message(message);
    replace_hidden(shown_message, *hide);
    std::vector<Field> shown;
    shown.reserve(fields.size());
    for (const auto& field : fields) {
      std::string value = field.value;
      replace_hidden(value, *hide);
      shown.emplace_back(field.key, std::move(value));
    }
    line = format_fields(std::chrono::system_clock::now(), level, target, shown_message, shown, state->settings.colour);
  }
  // One call per line keeps the lines of different threads whole.
  std::fwrite(line.data(), 1, line.size(), state->settings.stream);
  std::fflush(state->settings.stream);
}

std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields, bool colour) {
  return format_fields(time, level, target, message, std::span<const Field>(fields.begin(), fields.size()), colour);
}

namespace {

std::string format_fields(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                          std::string_view message, std::span<const Field> fields, bool colour) {
  using namespace std::chrono;
  const auto since = time.time_since_epoch();
  const auto secs = floor<seconds>(since);
  const auto micros = duration_cast<microseconds>(since - secs).count();
  const std::time_t t = secs.count();
  std::tm tm{};
  gmtime_r(&t, &tm);

  std::string out;
  out.reserve(96 + message.size());
  if (colour) out += dim;
  out += fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
  if (colour) out += reset;
  out += ' ';
  if (colour) out += colour_of(level);
  out += fmt::format("{:>5}", name(level));
  if (colour) out += reset;
  out += ' ';
  if (colour) out += dim;
  append_text(out, target, false);
  out += ':';
  if (colour) out += reset;
  out += ' ';
  append_text(out, message, false);
  for (const auto& field : fields) {
    out += ' ';
    if (colour) out += italic;
    append_text(out, field.key, false);
    if (colour) out += reset;
    out += '=';
    if (needs_quotes(field.value)) {
      out += '"';
      append_text(out, field.value, true);
      out += '"';
    } else {
      append_text(out, field.value, false);
    }
  }
  out += '\n';
  return out;
}

}  // namespace

}  // namespace zarnet_platform::log
