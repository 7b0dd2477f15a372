// The picture tools: stickers, charts and diagrams written as SVG text, file names,
// colours, and the upload that queues a picture for the agent's next reply.

#include "zarnet_agent/fun.hpp"

#include "zarnet_agent/place.hpp"

#include "text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <utility>

namespace zarnet_agent::fun {

namespace {

using model::Json;
using tools::Answer;

// Turns a refusal text into a tool error. The std::unexpected converts to whatever std::expected
// with an Error the calling function returns, so a check can end in one return statement.
std::unexpected<Error> refuse(std::string text) { return std::unexpected(Error::tool(std::move(text))); }

// These tests go by byte and ignore the locale. The bytes of a non-ASCII UTF-8 character lie
// outside the ranges, so such a character counts as neither letter nor digit.
bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool hex_digit(char c) { return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Looks up an optional argument. Null means that the arguments are no object or lack the key; a
// JSON null that was given still comes back as a pointer, so callers test the type before get_ref,
// which throws on a wrong one. The pointer leads into `arguments` and is good only while that
// lives unchanged.
const Json* member(const Json& arguments, std::string_view key) {
  if (!arguments.is_object()) return nullptr;
  const auto it = arguments.find(key);
  return it == arguments.end() ? nullptr : &*it;
}

// A title: the string clipped (not trimmed), else the default.
std::string title_of(const Json& arguments, std::string_view fallback) {
  const auto* title = member(arguments, "title");
  // An empty string still counts as a title; the fallback steps in only when the key is missing or
  // holds another type.
  if (title == nullptr || !title->is_string()) return std::string(fallback);
  return clip_chars(title->get_ref<const std::string&>(), 60);
}

// The text without the C0 controls but tab and line feed, and without U+FFFE and
// U+FFFF: what XML cannot hold, and the carriage return, which a parser would not keep.
std::string xml_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Without the cast, the bytes of UTF-8 characters would be negative where char is signed, pass
    // for controls and be dropped.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 && c != '\t' && c != '\n') continue;
    // U+FFFE and U+FFFF are three bytes each in UTF-8. Near the end substr gives a shorter view,
    // which matches neither. On a match, `i += 2` and the loop's own step together skip the three
    // bytes.
    const auto three = text.substr(i, 3);
    if (three == "\xEF\xBF\xBE" || three == "\xEF\xBF\xBF") {
      i += 2;
      continue;
    }
    out += text[i];
  }
  return out;
}

// SVG written without a blank between elements: attributes in the order given, "/>"
// for empty elements.
class Svg {
public:
  using Attributes = std::initializer_list<std::pair<std::string_view, std::string>>;

  // Opens the root element, which stays open until done(). leaf() and text() each write a complete
  // element, so everything they add is a direct child of the root.
  Svg(double width, double height) {
    open("svg", {{"xmlns", "http://www.w3.org/2000/svg"},
                 {"width", shortest(width)},
                 {"height", shortest(height)},
                 {"viewBox", fmt::format("0 0 {} {}", shortest(width), shortest(height))}});
  }

  void leaf(std::string_view name, Attributes attributes) {
    start(name, attributes);
    out_ += "/>";
  }
  // Content may be any text from the model: xml_chars drops what XML cannot hold, then xml_escape
  // handles the specials. Only the content gets this treatment, not the attributes.
  void text(std::string_view name, Attributes attributes, std::string_view content) {
    start(name, attributes);
    out_ += '>';
    out_ += xml_escape(xml_chars(content));
    out_ += fmt::format("</{}>", name);
  }
  // Closes the root and hands over the text. It can be called only on an rvalue, hence
  // std::move(svg).done() at the end of each drawing, because the builder is spent afterwards. The
  // inner std::move is needed since a member is not moved on return by itself.
  std::string done() && {
    out_ += "</svg>";
    return std::move(out_);
  }

private:
  void open(std::string_view name, Attributes attributes) {
    start(name, attributes);
    out_ += '>';
  }
  // Attribute values are written as they are, with no escaping, so a caller must pass only values
  // free of quotes and other XML specials: constants, formatted numbers or a colour that went
  // through valid_color.
  void start(std::string_view name, Attributes attributes) {
    out_ += '<';
    out_ += name;
    for (const auto& [key, value] : attributes) out_ += fmt::format(" {}=\"{}\"", key, value);
  }

  std::string out_;
};

}  // namespace

// One pass over the input, so an ampersand that an escape brings in is not escaped again: `a<b`
// becomes `a&lt;b`. Both quote marks are covered, which makes the result fit for attribute values
// as well as text; svg_check.cpp uses it for both.
std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// Builds a file name from the optional `name`, keeping only ASCII letters, digits, hyphens, dots
// and underscores, so no slash or blank survives. ` My cat!.SVG ` gives `Mycat.SVG`: the ending is
// compared without case and not added twice. `cat` gives `cat.svg`.
std::string safe_svg_name(const Json& arguments, std::string_view fallback) {
  std::string candidate(fallback);
  if (const auto* name = member(arguments, "name"); name != nullptr && name->is_string()) {
    const auto trimmed = text::trim(name->get_ref<const std::string&>());
    if (!trimmed.empty()) candidate = std::string(trimmed);
  }
  std::string kept;
  for (const char c : candidate) {
    if (ascii_alpha(c) || ascii_digit(c) || c == '-' || c == '.' || c == '_') kept += c;
  }
  // A name made up wholly of dropped characters ends here. The fallback goes out as given, with no
  // ending added, so callers should pass one that already has it.
  if (kept.empty()) return std::string(fallback);
  if (ascii_lower(kept).ends_with(".svg")) return kept;
  return kept + ".svg";
}

// Accepts `#` with six hex digits, or a word of ASCII letters that is not looked up in any list of
// colours. `#ffd166` and `teal` pass; `#fff` and `rgb(1,2,3)` give the fallback. This is what
// keeps quotes out of the unescaped fill attribute. The result is a copy because `value` may view
// a temporary, as it does in sticker_svg.
std::string valid_color(std::string_view value, std::string_view fallback) {
  const bool hex = value.size() == 7 && value[0] == '#' && std::all_of(value.begin() + 1, value.end(), hex_digit);
  const bool word = !value.empty() && std::all_of(value.begin(), value.end(), ascii_alpha);
  return std::string(hex || word ? value : fallback);
}

// A plain text search without regard to ASCII case. It also hits words in visible text, so a label
// that reads `javascript:` is refused too. The judgement on parsed elements and attributes is
// svg_checked's.
bool svg_refused(std::string_view markup) {
  const std::string lowered = ascii_lower(markup);
  constexpr std::string_view refused[] = {"<script",  "javascript:", "<foreignobject", "<iframe",  "<object",
                                          "<embed",   " onload=",    " onerror=",      " onclick="};
  return std::ranges::any_of(refused, [&](std::string_view t) { return lowered.find(t) != std::string::npos; });
}

// The strings are taken by value because a coroutine keeps its parameters across a suspension,
// while a view could dangle. `place` is a reference and must outlive the task. Name and size in
// the answer are read from the attached file, not from the arguments.
tools::Task<Answer> attach_svg(place::Place& place, std::string name, std::string svg, std::string summary) {
  auto file = co_await place.attach_generated(std::move(name), std::move(svg));
  if (!file) co_return std::unexpected(std::move(file.error()));
  co_return Answer{
      .text = fmt::format("Created and attached {} ({} bytes); it goes with your next reply.", file->name(), file->size()),
      .summary = std::move(summary)};
}

std::expected<std::string, Error> sticker_svg(const Json& arguments) {
  auto given = documents::string(arguments, "text");
  if (!given) return std::unexpected(std::move(given.error()));
  // Trimming comes first, so that leading blanks do not use up the 12 characters.
  const std::string shown = clip_chars(text::trim(*given), 12);
  const auto* color = member(arguments, "color");
  const std::string fill =
      valid_color(color != nullptr && color->is_string() ? color->get_ref<const std::string&>() : "#ffd166", "#ffd166");
  Svg svg(240, 240);
  svg.leaf("rect", {{"width", "240"}, {"height", "240"}, {"rx", "48"}, {"fill", fill}});
  svg.text("text",
           {{"x", "120"},
            {"y", "132"},
            {"text-anchor", "middle"},
            {"dominant-baseline", "middle"},
            {"font-family", "system-ui, sans-serif"},
            {"font-size", "60"},
            {"font-weight", "700"},
            {"fill", "#1f2937"}},
           shown);
  return std::move(svg).done();
}

std::expected<std::string, Error> chart_svg(const Json& arguments) {
  const auto* given = member(arguments, "values");
  if (given == nullptr || !given->is_array()) return refuse("give values as an array of numbers");
  std::vector<double> values;
  for (const auto& v : *given) {
    // Entries that are not numbers are skipped, so the two limits below count only the numbers
    // kept.
    if (v.is_number()) values.push_back(v.get<double>());
  }
  if (values.empty()) return refuse("give at least one value");
  if (values.size() > 100) return refuse("at most 100 values");
  // An infinite value would make the range infinite and turn coordinates into NaN.
  if (!std::ranges::all_of(values, [](double v) { return std::isfinite(v); })) {
    return refuse("values must be finite numbers");
  }

  std::vector<std::string> labels;
  if (const auto* given_labels = member(arguments, "labels"); given_labels != nullptr && given_labels->is_array()) {
    for (const auto& label : *given_labels) {
      if (label.is_string()) labels.push_back(clip_chars(label.get_ref<const std::string&>(), 14));
    }
  }
  const std::string title = title_of(arguments, "Chart");
  const auto* kind = member(arguments, "kind");
  const bool line = kind != nullptr && kind->is_string() && kind->get_ref<const std::string&>() == "line";

  const double n = static_cast<double>(values.size());
  // Zero is always within the scale, so the baseline lies inside the plot even when all values
  // share a sign.
  const double max = std::max(0.0, std::ranges::max(values));
  const double min = std::min(0.0, std::ranges::min(values));
  // The lower bound prevents 0/0 when all values are zero; they then sit at y 56.
  const double range = std::max(max - min, 0.000000001);
  // Maps values to y from 56 (the maximum) to 384 (the minimum), as SVG's y grows downwards. With
  // 10 and -10 the range is 20: 10 lands at 56, zero at 220 and -10 at 384.
  const auto y_of = [&](double v) { return 56 + (max - v) / range * 328; };
  const double y0 = 56 + max / range * 328;
  // The 640 units between x 56 and 696 are shared evenly. Four values get slots of 160, with
  // centres at 136, 296, 456 and 616.
  const double slot = 640 / n;
  const auto centre = [&](std::size_t i) { return 56 + (static_cast<double>(i) + 0.5) * slot; };

  Svg svg(720, 440);
  svg.leaf("rect", {{"width", "100%"}, {"height", "100%"}, {"fill", "#ffffff"}});
  svg.text("text",
           {{"x", "24"},
            {"y", "34"},
            {"font-family", "system-ui,sans-serif"},
            {"font-size", "22"},
            {"font-weight", "700"},
            {"fill", "#111827"}},
           title);
  svg.leaf("line", {{"x1", "56"},
                    {"y1", shortest(y0)},
                    {"x2", "696"},
                    {"y2", shortest(y0)},
                    {"stroke", "#9ca3af"},
                    {"stroke-width", "1"}});
  if (line) {
    std::string points;
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) points += ' ';
      points += fmt::format("{},{}", shortest(centre(i)), shortest(y_of(values[i])));
    }
    svg.leaf("polyline", {{"fill", "none"}, {"stroke", "#2563eb"}, {"stroke-width", "4"}, {"points", points}});
  } else {
    const double w = std::max(slot * 0.62, 2.0);
    for (std::size_t i = 0; i < values.size(); ++i) {
      const double y = y_of(values[i]);
      const double left = 56 + static_cast<double>(i) * slot + (slot - w) * 0.5;
      svg.leaf("rect", {{"x", one_decimal(left)},
                        {"y", one_decimal(std::min(y, y0))},
                        {"width", one_decimal(w)},
                        {"height", one_decimal(std::max(std::fabs(y - y0), 2.0))},
                        {"rx", "3"},
                        {"fill", "#60a5fa"}});
    }
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    svg.text("text",
             {{"x", one_decimal(centre(i))},
              {"y", "416"},
              {"text-anchor", "middle"},
              {"font-family", "system-ui,sans-serif"},
              {"font-size", "12"},
              {"fill", "#374151"}},
             i < labels.size() ? labels[i] : shortest(values[i]));
  }
  return std::move(svg).done();
}

std::expected<std::string, Error> diagram_svg(const Json& arguments) {
  auto steps = strings(arguments, "steps");
  if (!steps) return std::unexpected(std::move(steps.error()));
  if (steps->size() > 20) return refuse("at most 20 steps");
  const std::string title = title_of(arguments, "Diagram");
  const double n = static_cast<double>(steps->size());

  // Each step takes 82 units: a box of 54 and a gap of 28 for the arrow. Three steps give a height
  // of 330, with boxes at 64, 146 and 228.
  Svg svg(640, 82 * n + 84);
  svg.leaf("rect", {{"width", "100%"}, {"height", "100%"}, {"fill", "#ffffff"}});
  svg.text("text",
           {{"x", "24"},
            {"y", "36"},
            {"font-family", "system-ui,sans-serif"},
            {"font-size", "22"},
            {"font-weight", "700"},
            {"fill", "#111827"}},
           title);
  for (std::size_t i = 0; i < steps->size(); ++i) {
    const double y = 64 + 82 * static_cast<double>(i);
    svg.leaf("rect", {{"x", "70"},
                      {"y", shortest(y)},
                      {"width", "500"},
                      {"height", "54"},
                      {"rx", "10"},
                      {"fill", "#eff6ff"},
                      {"stroke", "#3b82f6"},
                      {"stroke-width", "2"}});
    svg.text("text",
             {{"x", "320"},
              {"y", shortest(y + 32)},
              {"text-anchor", "middle"},
              {"font-family", "system-ui,sans-serif"},
              {"font-size", "16"},
              {"fill", "#1e3a8a"}},
             clip_chars(text::trim((*steps)[i]), 64));
    // The last box has nothing to point at. For the others the shaft ends at y + 76, where the
    // arrowhead begins, and its tip at y + 82 touches the next box.
    if (i + 1 == steps->size()) continue;
    svg.leaf("line", {{"x1", "320"},
                      {"y1", shortest(y + 54)},
                      {"x2", "320"},
                      {"y2", shortest(y + 76)},
                      {"stroke", "#3b82f6"},
                      {"stroke-width", "2"}});
    svg.leaf("polygon", {{"points", fmt::format("320,{} 313,{} 327,{}", shortest(y + 82), shortest(y + 76),
                                                shortest(y + 76))},
                         {"fill", "#3b82f6"}});
  }
  return std::move(svg).done();
}

// Takes markup written by the model through cheap checks first, then the parser. On success the
// caller gets the text that svg_checked wrote anew, which may differ from the input.
std::expected<std::string, Error> checked_svg(const Json& arguments) {
  auto markup = documents::string(arguments, "svg");
  if (!markup) return std::unexpected(std::move(markup.error()));
  // Trimming is for this test only. An XML declaration or a comment before the root is refused
  // here, while a longer name such as `<svgx` passes and is caught by the root check in
  // svg_checked.
  if (!ascii_lower(text::trim(*markup)).starts_with("<svg")) return refuse("svg must start with <svg");
  // Bounds the work of the parser and keeps the size well within the int that svg_checked casts it
  // to.
  if (markup->size() > 200000) return refuse("svg is larger than 200000 bytes");
  if (svg_refused(*markup)) return refuse("scripts, event handlers and embedded documents are not allowed in SVG");
  return svg_checked(*markup);
}

}  // namespace zarnet_agent::fun
