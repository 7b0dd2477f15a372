// The fun tools' frame and the chance tools.

#include "zarnet_agent/fun.hpp"

#include "zarnet_platform/random.hpp"
#include "zarnet_platform/utf8.hpp"

#include "tools/schema.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <utility>

namespace zarnet_agent::fun {

namespace {

using model::Json;
using tools::Answer;
using tools::object;
using tools::schema::bounded;
using tools::schema::typed;

constexpr std::array<std::string_view, 8> names{"pick_random", "roll_dice",    "shuffle",      "calc",
                                                "draw_svg",    "make_sticker", "render_chart", "render_diagram"};

constexpr std::uint64_t max_sides = 1'000'000;
constexpr std::uint64_t max_count = 100;

std::unexpected<Error> refuse(std::string text) { return std::unexpected(Error::tool(std::move(text))); }

const Json* member(const Json& arguments, std::string_view key) {
  if (!arguments.is_object()) return nullptr;
  const auto it = arguments.find(key);
  return it == arguments.end() ? nullptr : &*it;
}

// A non-negative JSON integer within [low, high]; the default for anything else, a
// failure for a number outside the bounds.
std::expected<std::uint64_t, Error> bounded_count(const Json& arguments, std::string_view key,
                                                  std::uint64_t fallback, std::uint64_t low, std::uint64_t high) {
  const auto* value = member(arguments, key);
  const auto n = value == nullptr ? std::nullopt : tools::non_negative(*value);
  if (!n) return fallback;
  if (*n < low || *n > high) return refuse(fmt::format("{} must be between {} and {}", key, low, high));
  return *n;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

}  // namespace

std::vector<model::ToolSpec> specs() {
  const Json items = tools::schema::list_of("string");
  Json kind = typed("string");
  kind["enum"] = {"bar", "line"};
  Json values = typed("array");
  values["items"] = typed("number");
  const Json text = typed("string");
  return {
      {.parameters = object({{"items", items}}, {"items"}),
       .name = "pick_random",
       .description = "Pick one item at random from a non-empty list of strings."},
      {.parameters = object({{"sides", bounded(typed("integer"), 2)},
                             {"count", bounded(typed("integer"), 1, 100)},
                             {"modifier", typed("integer")}},
                            {}),
       .name = "roll_dice",
       .description = "Roll dice: choose the number of dice, sides and an optional modifier. Returns each roll and "
                      "the total."},
      {.parameters = object({{"items", items}}, {"items"}),
       .name = "shuffle",
       .description = "Return a list of strings in random order."},
      {.parameters = object({{"expression", typed("string", "Such as (2+3)*4/2.")}}, {"expression"}),
       .name = "calc",
       .description = "Evaluate a simple arithmetic expression with numbers, + - * / % ^ and parentheses, returning "
                      "the exact result. No variables or eval."},
      {.parameters = object({{"svg", typed("string", "SVG markup.")},
                             {"name", typed("string", "File name, such as card.svg.")}},
                            {"svg"}),
       .name = "draw_svg",
       .description = "Attach an SVG drawing (markup starting with <svg) to your next reply. Scripts, event handlers "
                      "and foreignObject are refused. Best for simple diagrams, badges or cards."},
      {.parameters = object({{"text", typed("string", "Short sticker text, up to 12 characters.")},
                             {"color", typed("string", "Background color, such as #ffd166.")},
                             {"name", text}},
                            {"text"}),
       .name = "make_sticker",
       .description = "Generate a colorful sticker with a short text or emoji and attach it to your next reply."},
      {.parameters = object(
           {{"values", values}, {"labels", items}, {"title", text}, {"kind", kind}, {"name", text}}, {"values"}),
       .name = "render_chart",
       .description = "Generate a bar or line chart as an SVG and attach it to your next reply. Give values, optional "
                      "labels and a title."},
      {.parameters = object({{"steps", items}, {"title", text}, {"name", text}}, {"steps"}),
       .name = "render_diagram",
       .description = "Generate a simple vertical flowchart from ordered steps as an SVG and attach it to your next "
                      "reply."},
  };
}

bool has(std::string_view name) { return std::ranges::find(names, name) != names.end(); }

tools::Task<Answer> call(place::Place& place, std::string name, Json arguments) {
  const Draw system = [] { return draw(); };
  if (name == "pick_random") co_return pick_random(arguments, system);
  if (name == "roll_dice") co_return roll_dice(arguments, system);
  if (name == "shuffle") co_return shuffle(arguments, system);
  if (name == "calc") co_return calc(arguments);

  struct Picture {
    std::string_view tool;
    std::expected<std::string, Error> (*document)(const Json&);
    std::string_view fallback;  // the file name
    std::string_view summary;
  };
  static constexpr std::array<Picture, 4> pictures{{
      {"draw_svg", checked_svg, "drawing.svg", "drew {}"},
      {"make_sticker", sticker_svg, "sticker.svg", "made sticker {}"},
      {"render_chart", chart_svg, "chart.svg", "rendered chart {}"},
      {"render_diagram", diagram_svg, "diagram.svg", "rendered diagram {}"},
  }};
  const auto picture = std::ranges::find(pictures, name, &Picture::tool);
  if (picture == pictures.end()) co_return refuse(fmt::format("there is no tool {}", name));
  auto document = picture->document(arguments);
  if (!document) co_return std::unexpected(std::move(document.error()));
  std::string file = safe_svg_name(arguments, picture->fallback);
  std::string summary = fmt::format(fmt::runtime(picture->summary), file);
  co_return co_await attach_svg(place, std::move(file), std::move(*document), std::move(summary));
}

std::expected<std::vector<std::string>, Error> strings(const Json& arguments, std::string_view key) {
  const auto* value = member(arguments, key);
  if (value == nullptr || !value->is_array()) return refuse(fmt::format("give {} as an array", key));
  if (value->empty()) return refuse(fmt::format("{} is empty", key));
  std::vector<std::string> out;
  for (const auto& item : *value) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

std::string clip_chars(std::string_view text, std::size_t n) {
  if (zarnet_platform::utf8::chars(text) <= n) return std::string(text);
  std::string out(zarnet_platform::utf8::first_chars(text, n));
  out += "\u2026";
  return out;
}

std::uint64_t clock_draw(std::chrono::system_clock::time_point now) {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  return nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
}

std::uint64_t draw(const Source& source) {
  std::array<std::uint8_t, 8> bytes{};
  if (!source(bytes)) return clock_draw(std::chrono::system_clock::now());
  std::uint64_t value = 0;
  std::memcpy(&value, bytes.data(), bytes.size());
  return value;
}

std::uint64_t draw() { return draw(zarnet_platform::random_bytes); }

std::expected<Answer, Error> pick_random(const Json& arguments, const Draw& draw) {
  auto items = strings(arguments, "items");
  if (!items) return std::unexpected(std::move(items.error()));
  // An array of numbers alone leaves nothing to pick from.
  if (items->empty()) return refuse("give items with at least one string");
  auto& picked = (*items)[draw() % items->size()];
  return Answer{.text = picked, .summary = fmt::format("picked {}", picked)};
}

std::expected<Answer, Error> shuffle(const Json& arguments, const Draw& draw) {
  auto items = strings(arguments, "items");
  if (!items) return std::unexpected(std::move(items.error()));
  for (std::size_t i = items->size(); i-- > 1;) std::swap((*items)[i], (*items)[draw() % (i + 1)]);
  std::string text;
  for (std::size_t i = 0; i < items->size(); ++i) {
    if (i > 0) text += '\n';
    text += fmt::format("{}. {}", i + 1, (*items)[i]);
  }
  return Answer{.text = std::move(text), .summary = fmt::format("shuffled {} items", items->size())};
}

std::expected<Answer, Error> roll_dice(const Json& arguments, const Draw& draw) {
  const auto sides = bounded_count(arguments, "sides", 6, 2, max_sides);
  if (!sides) return std::unexpected(sides.error());
  const auto count = bounded_count(arguments, "count", 1, 1, max_count);
  if (!count) return std::unexpected(count.error());
  const auto* given = member(arguments, "modifier");
  const std::int64_t modifier = given == nullptr ? 0 : tools::integer(*given).value_or(0);

  std::vector<std::uint64_t> rolls;
  std::int64_t total = modifier;
  for (std::uint64_t i = 0; i < *count; ++i) {
    const std::uint64_t roll = draw() % *sides + 1;
    rolls.push_back(roll);
    total = saturating_add(total, static_cast<std::int64_t>(roll));
  }
  std::string part;
  // The magnitude in unsigned arithmetic: the smallest modifier has no positive twin.
  if (modifier > 0) part = fmt::format(" + {}", modifier);
  if (modifier < 0) part = fmt::format(" - {}", std::uint64_t{0} - static_cast<std::uint64_t>(modifier));
  return Answer{.text = fmt::format("Rolled {}d{}{}: {} = {}", *count, *sides, part, fmt::join(rolls, ", "), total),
                .summary = fmt::format("rolled {}d{}", *count, *sides)};
}

}  // namespace zarnet_agent::fun
