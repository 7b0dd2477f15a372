#pragma once
// The fun tools: chance (pick_random, roll_dice, shuffle), arithmetic (calc) and
// pictures that go with the agent's next reply (draw_svg, make_sticker, render_chart,
// render_diagram). This is their frame, the readers they share, the random draw and
// the chance tools.
//
//   if (fun::has(name)) co_return co_await fun::call(place, name, arguments);
//   auto rolled = fun::roll_dice(arguments, [] { return fun::draw(); });
//
// A draw comes from the system's random source; should that fail, from the clock, so
// the tools always answer.

#include "zarnet_agent/error.hpp"
#include "zarnet_agent/model.hpp"
#include "zarnet_agent/tools.hpp"

#include "zarnet_platform/error.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarnet_agent::fun {

// The eight fun tools, in their fixed order.
std::vector<model::ToolSpec> specs();
// One of the eight names, byte for byte.
bool has(std::string_view name);
// Runs one fun tool; a name outside the eight is "there is no tool {}".
tools::Task<tools::Answer> call(place::Place& place, std::string name, model::Json arguments);

// The array's strings, unchanged and in order, others skipped: "give {} as an array"
// when it is no array, "{} is empty" when it has no members at all.
std::expected<std::vector<std::string>, Error> strings(const model::Json& arguments, std::string_view key);
// The first n characters, and "…" when the text has more.
std::string clip_chars(std::string_view text, std::size_t n);

// --- chance -------------------------------------------------------------------------

// Where random bytes come from; the system's by default.
using Source = std::function<std::expected<void, zarnet_platform::Error>(std::span<std::uint8_t>)>;
// One draw of 64 bits.
using Draw = std::function<std::uint64_t()>;

// A draw from the system's random source, or from the clock when it fails.
std::uint64_t draw();
std::uint64_t draw(const Source& source);
// The clock's draw: whole nanoseconds since the Unix epoch, 0 before it.
std::uint64_t clock_draw(std::chrono::system_clock::time_point now);

std::expected<tools::Answer, Error> pick_random(const model::Json& arguments, const Draw& draw);
// Fisher-Yates from the end, one draw per step.
std::expected<tools::Answer, Error> shuffle(const model::Json& arguments, const Draw& draw);
// One draw per die; the total saturates at the 64-bit limits.
std::expected<tools::Answer, Error> roll_dice(const model::Json& arguments, const Draw& draw);

// --- arithmetic ---------------------------------------------------------------------

// Evaluates `expression` in doubles: + - * / % ^ and parentheses, rounded to 12 places.
std::expected<tools::Answer, Error> calc(const model::Json& arguments);

// Numbers in texts and pictures: the shortest decimal that reads back as the same
// double, never with an exponent; and rounded to one digit after the point.
std::string shortest(double value);
std::string one_decimal(double value);

// --- pictures -----------------------------------------------------------------------

// The five XML special characters escaped, "&" first.
std::string xml_escape(std::string_view text);
// The `name` argument's letters, digits, "-", "." and "_", ending in ".svg"; the
// default when nothing is left.
std::string safe_svg_name(const model::Json& arguments, std::string_view fallback);
// "#" and six hexadecimal digits, or a word of ASCII letters; else the default.
std::string valid_color(std::string_view value, std::string_view fallback);
// Whether the markup holds one of the refused texts, in any letter case.
bool svg_refused(std::string_view markup);
// Markup that passed svg_refused, checked as a parser reads it: well-formed, no DOCTYPE
// or processing instruction, only drawing elements, no handlers, links only within the
// document or to embedded raster images, no CSS loading anything (read with its
// escapes decoded), style sheets of text only. Gives the document written anew from
// the checked tree: the blanks before it as given, no comments, CDATA as escaped text.
std::expected<std::string, Error> svg_checked(std::string_view markup);

// Uploads the picture into the place's conversation and queues it for the next reply.
tools::Task<tools::Answer> attach_svg(place::Place& place, std::string name, std::string svg, std::string summary);

// The four picture tools' documents, or their argument failures.
std::expected<std::string, Error> sticker_svg(const model::Json& arguments);
std::expected<std::string, Error> chart_svg(const model::Json& arguments);
std::expected<std::string, Error> diagram_svg(const model::Json& arguments);
// draw_svg's checks; the checked document when it passes. The other three drop from
// the texts they place what XML cannot hold.
std::expected<std::string, Error> checked_svg(const model::Json& arguments);

}  // namespace zarnet_agent::fun
