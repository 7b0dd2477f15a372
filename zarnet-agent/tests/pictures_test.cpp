// The calculator and the picture tools: the numbers they write, the documents they
// make byte for byte, the check of model-written SVG, and the upload of a picture.

#include "zarnet_agent/fun.hpp"

#include "place_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fun = zarnet_agent::fun;
using zarnet_agent::model::Json;

// Folds both outcomes into one string so a single EXPECT_EQ covers them. A success gives text, a
// bar and the summary, such as "1/3 = 0.333333333333 | = 0.333333333333"; a failure gives its
// message behind "error: ". The tables below lean on that prefix to tell the two apart.
std::string shown(const std::expected<zarnet_agent::tools::Answer, zarnet_agent::Error>& answer) {
  if (!answer) return "error: " + answer.error().message();
  return answer->text + " | " + answer->summary;
}

// The counterpart of shown for tools that return a bare document: the document comes back
// unchanged, and a failure gets the same "error: " prefix.
std::string document(const std::expected<std::string, zarnet_agent::Error>& made) {
  return made ? *made : "error: " + made.error().message();
}

// --- calc -------------------------------------------------------------------------

TEST(Calc, TheTableOfExpressions) {
  // Each pair holds an expression and either its bare value or the whole error. Values carry at
  // most twelve decimals with trailing zeros cut, and the sign survives rounding:
  // 0-0.0000000000001 ends as "-0". Unary minus binds tighter than a power, so -2^2 is (-2)^2 = 4.
  // Powers group from the right, 2^3^2 = 2^9 = 512, while minus and division group from the left,
  // 10-4-3 = 3. A zero divisor has its own message, but 0^-1 and (-8)^0.5 are caught by the check
  // for a finite result.
  const std::vector<std::pair<std::string, std::string>> values{
      {"(2+3)*4/2", "10"},
      {"0.1+0.2", "0.3"},
      {"1/3", "0.333333333333"},
      {"10/4", "2.5"},
      {"2^0.5", "1.414213562373"},
      {"2^3^2", "512"},
      {"-2^2", "4"},
      {"2^-2", "0.25"},
      {"--3", "3"},
      {"0*-1", "-0"},
      {"0-0.0000000000001", "-0"},
      {"9007199254740993", "9007199254740992"},
      // Digit runs past the double range: the nearest double, infinite or zero.
      {"1" + std::string(400, '0'), "error: the result is not finite"},
      {"1" + std::string(400, '0') + "-1", "error: the result is not finite"},
      {"0." + std::string(400, '0') + "1", "0"},
      {"0." + std::string(400, '0') + "1+2", "2"},
      {std::string(400, '0') + "." + std::string(400, '0') + "1", "0"},
      {"7 % 3", "1"},
      {"-7 % 3", "-1"},
      {"7.5 % 2", "1.5"},
      {"10-4-3", "3"},
      {"64/4/2", "8"},
      {".5+5.", "5.5"},
      {"+-+2", "-2"},
      {"2^53", "9007199254740992"},
      {"1e0", "error: unexpected character in expression"},
      {"7 % 0", "error: division by zero"},
      {"1/0", "error: division by zero"},
      {"1/(2-2)", "error: division by zero"},
      {"1%-0", "error: division by zero"},
      {"0^-1", "error: the result is not finite"},
      {"10^400", "error: the result is not finite"},
      {"(-8)^0.5", "error: the result is not finite"},
      {"", "error: give expression"},
      {"   ", "error: give expression"},
      {"2 3", "error: unexpected character in expression"},
      {"2x", "error: unexpected character in expression"},
      {"1e5", "error: unexpected character in expression"},
      {"(1))", "error: unexpected character in expression"},
      {"1.5.2", "error: unexpected character in expression"},
      {"2\v", "error: unexpected character in expression"},
      {"2+", "error: expected a number"},
      {"()", "error: expected a number"},
      {".", "error: expected a number"},
      {"(2", "error: missing closing parenthesis"},
      {"(2+(3", "error: missing closing parenthesis"},
  };
  for (const auto& [expression, value] : values) {
    const auto answer = fun::calc(Json{{"expression", expression}});
    // An error stands in the table as shown returns it. A value is expanded to the full answer: "7
    // % 3" with "1" becomes "7 % 3 = 1 | = 1".
    const std::string expected =
        value.starts_with("error: ") ? value : expression + " = " + value + " | = " + value;
    EXPECT_EQ(shown(answer), expected) << expression;
  }
  // Blanks and line ends are skipped when evaluating, but the answer repeats the expression
  // exactly as it was given, the newline included.
  EXPECT_EQ(shown(fun::calc(Json{{"expression", " (2+3)*4/2 \n"}})), " (2+3)*4/2 \n = 10 | = 10");
  // A number in place of the string is not converted; it gets the same message as a missing or
  // blank expression.
  EXPECT_EQ(shown(fun::calc(Json{{"expression", 5}})), "error: give expression");
  // Arguments that are no object at all must also end in an ordinary error and not in an
  // exception.
  EXPECT_EQ(shown(fun::calc(Json::array())), "error: give expression");
}

TEST(Calc, DeepNestingFailsWithoutUsingUpTheStack) {
  // Puts depth copies of open before a "1" and as many of close after it: nested(2, "(", ")") is
  // "((1))". An empty close gives chains such as "2^2^1", which nest to the right without any
  // parentheses.
  const auto nested = [](std::size_t depth, std::string_view open, std::string_view close) {
    std::string out;
    for (std::size_t i = 0; i < depth; ++i) out += open;
    out += "1";
    for (std::size_t i = 0; i < depth; ++i) out += close;
    return out;
  };
  // 256 levels is the deepest nesting that still works. The answer starts with the expression
  // itself, so three opening parentheses prove success, where a failure would start with "err".
  EXPECT_EQ(shown(fun::calc(Json{{"expression", nested(256, "(", ")")}})).substr(0, 3), "(((");
  // One level more is refused, and signs and right-grouped powers count towards the same limit as
  // parentheses. The 100000 open parentheses hold no number and are never closed, yet the depth is
  // what gets reported, so the parser gives up on the way down and does not first recurse to the
  // end of the text.
  for (const auto& expression : {nested(257, "(", ")"), std::string(100000, '('), std::string(100000, '-') + "1",
                                 nested(300, "2^", "")}) {
    EXPECT_EQ(shown(fun::calc(Json{{"expression", expression}})), "error: expression is nested too deeply");
  }
}

TEST(Numbers, ShortestAndOneDecimal) {
  EXPECT_EQ(fun::shortest(56), "56");
  // The digits needed to read back the same double are all kept, since 187.2 is a different
  // double. Chart line points are written in this form.
  EXPECT_EQ(fun::shortest(187.20000000000002), "187.20000000000002");
  // Very large and very small values are written out in full, never with an exponent.
  EXPECT_EQ(fun::shortest(1e21), "1000000000000000000000");
  EXPECT_EQ(fun::shortest(0.0000001), "0.0000001");
  EXPECT_EQ(fun::one_decimal(96.5), "96.5");
  // The decimal stays even when it is zero, unlike in shortest, which writes 56.
  EXPECT_EQ(fun::one_decimal(56), "56.0");
  EXPECT_EQ(fun::one_decimal(132.26666666666668), "132.3");
  EXPECT_EQ(fun::one_decimal(0.25), "0.2");  // exactly halfway: to the even digit
  // Also exactly halfway, but here the even digit lies above. Together the two cases rule out
  // rounding halves always up, which would give 0.3, and always down, which would give 0.7.
  EXPECT_EQ(fun::one_decimal(0.75), "0.8");
}

// --- the documents ----------------------------------------------------------------

constexpr std::string_view head720 =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="720" height="440" viewBox="0 0 720 440">)"
    R"(<rect width="100%" height="100%" fill="#ffffff"/>)"
    R"(<text x="24" y="34" font-family="system-ui,sans-serif" font-size="22" font-weight="700" fill="#111827">)";

// The label under a bar or point. Its height is fixed at 416, below the plot's lower edge at 384;
// x is the middle of the slot, already rounded to one decimal by the caller.
std::string label(std::string_view x, std::string_view text) {
  return std::string(R"(<text x=")") + std::string(x) +
         R"(" y="416" text-anchor="middle" font-family="system-ui,sans-serif" font-size="12" fill="#374151">)" +
         std::string(text) + "</text>";
}

TEST(Chart, TheWorkedExampleAsBarsAndAsALine) {
  // The plot runs from x 56 to 696 and from y 56 to 384, so three values get slots of 640/3 =
  // 213.33. The first centre is 56 + 106.67 = 162.67, and a bar takes 0.62 of its slot, 132.27, so
  // it starts at 96.53. The largest value fills the full 328: 3 out of 5 gives a height of 196.8
  // and a top at 384 - 196.8 = 187.2.
  const Json bars{{"values", {3, 5, 2}}, {"labels", {"a", "b"}}};
  // There are three values but only two labels, so the third slot falls back to its value, "2".
  const std::string labels = label("162.7", "a") + label("376.0", "b") + label("589.3", "2") + "</svg>";
  // With no negative value the zero line lies on the lower edge of the plot, and the bars stand on
  // it.
  const std::string zero = R"(<line x1="56" y1="384" x2="696" y2="384" stroke="#9ca3af" stroke-width="1"/>)";
  EXPECT_EQ(document(fun::chart_svg(bars)),
            std::string(head720) + "Chart</text>" + zero +
                R"(<rect x="96.5" y="187.2" width="132.3" height="196.8" rx="3" fill="#60a5fa"/>)"
                R"(<rect x="309.9" y="56.0" width="132.3" height="328.0" rx="3" fill="#60a5fa"/>)"
                R"(<rect x="523.2" y="252.8" width="132.3" height="131.2" rx="3" fill="#60a5fa"/>)" +
                labels);
  // Same arguments except for the kind: frame, title, zero line and labels must stay the same, and
  // only the shapes change.
  Json lines = bars;
  lines["kind"] = "line";
  // Points are written with shortest and not one_decimal, hence 187.20000000000002 here where the
  // bar has 187.2, and 376 without a decimal. The labels keep their one decimal.
  EXPECT_EQ(document(fun::chart_svg(lines)),
            std::string(head720) + "Chart</text>" + zero +
                R"(<polyline fill="none" stroke="#2563eb" stroke-width="4" )"
                R"(points="162.66666666666669,187.20000000000002 376,56 589.3333333333334,252.79999999999998"/>)" +
                labels);
}

TEST(Chart, ArgumentsAndEdges) {
  const auto chart = [](Json arguments) { return document(fun::chart_svg(arguments)); };
  EXPECT_EQ(chart(Json::object()), "error: give values as an array of numbers");
  // A string of numbers is not split into values; only an array is taken.
  EXPECT_EQ(chart(Json{{"values", "1 2"}}), "error: give values as an array of numbers");
  EXPECT_EQ(chart(Json{{"values", Json::array()}}), "error: give at least one value");
  // One past the limit of 100 values.
  EXPECT_EQ(chart(Json{{"values", std::vector<int>(101, 1)}}), "error: at most 100 values");
  // NaN and infinity would leave the scale and the coordinates without a usable number, so they
  // are an error and are not dropped the way text is below.
  EXPECT_EQ(chart(Json{{"values", {1.0, std::nan("")}}}), "error: values must be finite numbers");
  EXPECT_EQ(chart(Json{{"values", {1.0, std::numeric_limits<double>::infinity()}}}),
            "error: values must be finite numbers");

  // The text "a" is dropped and the chart is drawn from the 1 alone. A single slot is 640 wide, so
  // the bar is 0.62 * 640 = 396.8 wide and starts at 376 - 198.4 = 177.6.
  const auto one = chart(Json{{"values", {"a", 1}}});
  EXPECT_NE(one.find(R"(<rect x="177.6" y="56.0" width="396.8" height="328.0" rx="3" fill="#60a5fa"/>)"),
            std::string::npos)
      << one;
  // Without labels the value itself is written under the bar, and it is the last text in the
  // document.
  EXPECT_NE(one.find(">1</text></svg>"), std::string::npos);

  // All zeros: the zero line at the top, bars 2 high.
  const auto zeros = chart(Json{{"values", {0, 0}}});
  EXPECT_NE(zeros.find(R"(<line x1="56" y1="56" x2="696" y2="56")"), std::string::npos) << zeros;
  // Two values share 640, so each slot is 320 and each bar 0.62 * 320 = 198.4 wide. The height of
  // 2 is a minimum that keeps a zero visible.
  EXPECT_NE(zeros.find(R"(y="56.0" width="198.4" height="2.0")"), std::string::npos) << zeros;
  // All negative: the zero line at the top, bars hang from it.
  const auto negative = chart(Json{{"values", {-1, -4}}});
  EXPECT_NE(negative.find(R"(<line x1="56" y1="56" x2="696" y2="56")"), std::string::npos) << negative;
  // The scale runs from 0 down to -4, so one unit is 328/4 = 82 high. The bar of -1 takes 82 and,
  // in the next check, that of -4 the whole 328; both start at the zero line.
  EXPECT_NE(negative.find(R"(y="56.0" width="198.4" height="82.0")"), std::string::npos) << negative;
  EXPECT_NE(negative.find(R"(y="56.0" width="198.4" height="328.0")"), std::string::npos) << negative;
  // "Line" is not "line"; a title is clipped, not trimmed.
  const auto titled = chart(Json{{"values", {1}}, {"kind", "Line"}, {"title", " " + std::string(70, 't')}});
  // A kind that is not known exactly is no error: the chart is drawn with bars.
  EXPECT_EQ(titled.find("<polyline"), std::string::npos);
  // The title keeps 60 characters, here the leading blank and 59 letters, and an ellipsis is added
  // after them.
  EXPECT_NE(titled.find(">" + std::string(" ") + std::string(59, 't') + "\u2026</text>"), std::string::npos);
  // Labels are escaped and clipped to 14 characters.
  const auto escaped = chart(Json{{"values", {1}}, {"labels", Json::array({"<b>&\"'x\" and more"})}});
  // Clipping comes before escaping. The 14 characters are counted in the raw label, up to the "m"
  // of "more"; counting the escaped text would cut much earlier and could split an entity.
  EXPECT_NE(escaped.find(">&lt;b&gt;&amp;&quot;&apos;x&quot; and m\u2026</text>"), std::string::npos) << escaped;
}

TEST(Diagram, TheWorkedExamples) {
  const std::string head =
      R"(<rect width="100%" height="100%" fill="#ffffff"/>)"
      R"(<text x="24" y="36" font-family="system-ui,sans-serif" font-size="22" font-weight="700" fill="#111827">)"
      "Diagram</text>";
  // A box is 54 high and spans x 70 to 570, which puts its text at the middle, 320. The text's y
  // is 32 below the top of the box: 64 gives 96, 146 gives 178.
  const auto box = [](std::string_view y, std::string_view text_y, std::string_view text) {
    return std::string(R"(<rect x="70" y=")") + std::string(y) +
           R"(" width="500" height="54" rx="10" fill="#eff6ff" stroke="#3b82f6" stroke-width="2"/>)" +
           R"(<text x="320" y=")" + std::string(text_y) +
           R"(" text-anchor="middle" font-family="system-ui,sans-serif" font-size="16" fill="#1e3a8a">)" +
           std::string(text) + "</text>";
  };
  // Steps are trimmed. Boxes follow every 82: the first ends at 64 + 54 = 118, the arrow's line
  // runs to 140 and its tip touches the next box at 146. The picture is 84 + 82 per step high, so
  // two steps give 248.
  EXPECT_EQ(document(fun::diagram_svg(Json{{"steps", {" Plan ", "Ship"}}})),
            R"(<svg xmlns="http://www.w3.org/2000/svg" width="640" height="248" viewBox="0 0 640 248">)" + head +
                box("64", "96", "Plan") +
                R"(<line x1="320" y1="118" x2="320" y2="140" stroke="#3b82f6" stroke-width="2"/>)"
                R"(<polygon points="320,146 313,140 327,140" fill="#3b82f6"/>)" +
                box("146", "178", "Ship") + "</svg>");
  // Arrows stand only between boxes, so a single step has none.
  EXPECT_EQ(document(fun::diagram_svg(Json{{"steps", {"Only"}}})),
            R"(<svg xmlns="http://www.w3.org/2000/svg" width="640" height="166" viewBox="0 0 640 166">)" + head +
                box("64", "96", "Only") + "</svg>");
  // Steps that are not strings are dropped. When none is left the result is still a document, with
  // the title alone and the base height of 84.
  EXPECT_EQ(document(fun::diagram_svg(Json{{"steps", {1, 2}}})),
            R"(<svg xmlns="http://www.w3.org/2000/svg" width="640" height="84" viewBox="0 0 640 84">)" + head +
                "</svg>");
  // 21 steps are one too many; the next check shows that 20 still give a picture.
  EXPECT_EQ(document(fun::diagram_svg(Json{{"steps", std::vector<std::string>(21, "s")}})),
            "error: at most 20 steps");
  EXPECT_EQ(document(fun::diagram_svg(Json{{"steps", std::vector<std::string>(20, "s")}})).substr(0, 4), "<svg");
  // An array that is empty from the start is an error, unlike one whose entries were all dropped.
  EXPECT_EQ(document(fun::diagram_svg(Json{{"steps", Json::array()}})), "error: steps is empty");
  EXPECT_EQ(document(fun::diagram_svg(Json::object())), "error: give steps as an array");
}

TEST(Sticker, TheWorkedExample) {
  // The text is trimmed first and then clipped: "Hello world," is exactly 12 characters, and the
  // ellipsis follows. With no colour given the background is #ffd166.
  EXPECT_EQ(document(fun::sticker_svg(Json{{"text", " Hello world, how are you "}})),
            R"(<svg xmlns="http://www.w3.org/2000/svg" width="240" height="240" viewBox="0 0 240 240">)"
            R"(<rect width="240" height="240" rx="48" fill="#ffd166"/>)"
            R"(<text x="120" y="132" text-anchor="middle" dominant-baseline="middle" )"
            R"(font-family="system-ui, sans-serif" font-size="60" font-weight="700" fill="#1f2937">)"
            "Hello world,\u2026</text></svg>");
  // Text of nothing but blanks counts as missing.
  EXPECT_EQ(document(fun::sticker_svg(Json{{"text", "  "}})), "error: give text");
}

TEST(PictureNames, SafeNamesAndColours) {
  // Characters outside the allowed set are removed, not replaced: blanks, slashes, backslashes and
  // accented letters go, while dots stay, so "../a/b\c" becomes "..abc.svg". The ending is added
  // unless it is already there in any case, as in "picture.SVG". If nothing is left, or the name
  // is not a string, the fallback is used.
  const std::vector<std::pair<Json, std::string>> names{
      {"My Chart!", "MyChart.svg"},   {"picture.SVG", "picture.SVG"}, {"!?*", "chart.svg"},
      {"   ", "chart.svg"},           {"../a/b\\c", "..abc.svg"},     {5, "chart.svg"},
      {"report", "report.svg"},       {"été.svg", "t.svg"},
  };
  for (const auto& [name, file] : names) EXPECT_EQ(fun::safe_svg_name(Json{{"name", name}}, "chart.svg"), file) << name;
  // The fallback is whatever the caller passes, so each tool can have its own default name.
  EXPECT_EQ(fun::safe_svg_name(Json::object(), "drawing.svg"), "drawing.svg");

  // A colour passes unchanged if it is a single word of letters or a # with six hex digits.
  // Three-digit hex, bare digits, blanks and the empty string all give the fallback.
  const std::vector<std::pair<std::string, std::string>> colours{
      {"red", "red"}, {"#1E90FF", "#1E90FF"}, {"blue", "blue"}, {"#abc", "#ffd166"},
      {"12", "#ffd166"}, {"#ggg000", "#ffd166"}, {"", "#ffd166"}, {"light blue", "#ffd166"},
  };
  for (const auto& [colour, used] : colours) EXPECT_EQ(fun::valid_color(colour, "#ffd166"), used) << colour;
  // The colour must also reach the picture and not only pass the check.
  EXPECT_NE(document(fun::sticker_svg(Json{{"text", "hi"}, {"color", "red"}})).find(R"(fill="red")"), std::string::npos);
}

TEST(PictureTexts, WhatXmlCannotHoldIsDroppedSoTheDocumentParses) {
  // Every document is made while this table is built. The expected part runs from the ">" of the
  // text element to its closing tag, so a character wrongly kept or lost at either end shows. XML
  // 1.0 allows tab, newline and 0x7f but not the other control characters used here, nor U+FFFE
  // and U+FFFF. Only the forbidden character goes: after the escape character, "[1m" stays. The
  // NUL case passes its length because a plain literal would end there.
  const struct {
    std::string what;
    std::expected<std::string, zarnet_agent::Error> made;
    std::string shown;  // the text element's end as written
  } cases[] = {
      {"sticker", fun::sticker_svg(Json{{"text", "a\fb\x01\tc\r\nd"}}), ">ab\tc\nd</text>"},
      {"chart title", fun::chart_svg(Json{{"values", {1}}, {"title", "T\x1b[1m\xef\xbf\xbe!"}}), ">T[1m!</text>"},
      {"chart label", fun::chart_svg(Json{{"values", {1}}, {"labels", {"x\x0by"}}}), ">xy</text>"},
      {"diagram step", fun::diagram_svg(Json{{"steps", {std::string("s\0t", 3)}}}), ">st</text>"},
      {"diagram title", fun::diagram_svg(Json{{"steps", {"a"}}, {"title", "\x7f\xef\xbf\xbf"}}), ">\x7f</text>"},
  };
  for (const auto& c : cases) {
    const auto made = document(c.made);
    EXPECT_NE(made.find(c.shown), std::string::npos) << c.what << ": " << made;
    // Finding the text is not enough: the whole document must also get through the parser.
    EXPECT_TRUE(fun::svg_checked(made).has_value()) << c.what;
  }
}

// A command that must succeed; its output.
std::string run(const std::string& command) {
  std::string out;
  // The command goes through the shell, which is why callers put paths in single quotes. Only
  // standard output is read, so a caller that wants a tool's complaints in the failure message
  // adds 2>&1.
  FILE* pipe = ::popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr) << command;
  // EXPECT_NE records the failure but carries on, and reading from a null pipe must not happen.
  if (pipe == nullptr) return out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  // Called only after reading to the end, so the command is not cut off while it still writes. The
  // status is zero only for a normal exit with code 0; a tool that is not installed also fails
  // here, because the shell then exits with 127.
  EXPECT_EQ(::pclose(pipe), 0) << command << "\n" << out;
  return out;
}

// --- model-written SVG ------------------------------------------------------------

std::string draw(std::string svg) { return document(fun::checked_svg(Json{{"svg", std::move(svg)}})); }

// Written with the prefix that document adds. Comparisons with the bare message of svg_checked cut
// those 7 characters off with substr(7).
constexpr std::string_view refused = "error: scripts, event handlers and embedded documents are not allowed in SVG";

TEST(DrawSvg, TheTextChecksComeFirst) {
  EXPECT_EQ(draw(""), "error: give svg");
  EXPECT_EQ(draw("<rect/>"), "error: svg must start with <svg");
  // The blanks before the root stay; the document is written anew, an empty element closed at once.
  const std::string spaced = "  \n<SVG xmlns=\"http://www.w3.org/2000/svg\"></SVG>";
  // The root's name is matched in any case and written back in the case it had.
  EXPECT_EQ(draw(spaced), "  \n<SVG xmlns=\"http://www.w3.org/2000/svg\"/>");
  // The two tags take 5 + 6 = 11 bytes, so the blanks bring the document to exactly 200000, the
  // largest size accepted. One more byte is refused below.
  std::string big = "<svg>" + std::string(200000 - 11, ' ') + "</svg>";
  EXPECT_EQ(draw(big), big);
  EXPECT_EQ(draw(big + " "), "error: svg is larger than 200000 bytes");
  // The names are matched in any case. "<svg onload=x>" has no quotes and no closing tag, yet it
  // gets this refusal and not a parse error, so the look at the text runs before the parser.
  for (const auto* markup : {"<svg><Script>1</Script></svg>", "<svg><foreignObject/></svg>", "<svg onload=x>",
                             "<svg><g onclick=\"x\"/></svg>", "<svg><a href=\"JavaScript:x\"/></svg>"}) {
    EXPECT_EQ(draw(markup), refused) << markup;
  }
  // Compared up to the colon, which is 34 characters; what follows is the parser's own detail.
  EXPECT_EQ(draw("<svg><g></svg>").substr(0, 34), "error: svg is not well-formed XML:");
}

TEST(DrawSvg, TheAttackCorpusIsRefused) {
  // The raw strings use ~ in their delimiter because the markup itself contains a parenthesis
  // followed by a quote, as in alert(1)", which would end a plain raw string. Several entries hide
  // a name or scheme behind a character reference, a namespace prefix, padding or a CSS escape, so
  // they must be judged as parsed and not as typed.
  const std::vector<std::string> attacks{
      "<svg/onload=alert(1)>",
      R"~(<svg xmlns="http://www.w3.org/2000/svg" onload	="alert(1)"/>)~",
      R"~(<svg xmlns="http://www.w3.org/2000/svg"><rect onmouseover="alert(1)"/></svg>)~",
      R"~(<svg xmlns="http://www.w3.org/2000/svg" xmlns:x="http://www.w3.org/1999/xlink"><use x:href="jav&#x61;script:alert(1)"/></svg>)~",
      R"~(<svg xmlns="http://www.w3.org/2000/svg"><use href="jav&#x61;script:alert(1)"/></svg>)~",
      R"~(<svg xmlns="http://www.w3.org/2000/svg"><a href="#x"><set attributeName="href" to="javascript:alert(1)"/></a></svg>)~",
      R"~(<svg xmlns="http://www.w3.org/2000/svg"><use href="#a"><set attributeName="href" to="javascript:alert(1)"/></use></svg>)~",
      R"~(<svg xmlns="http://www.w3.org/2000/svg"><use href="#a"><animate attributeName="xlink:href" values="data:text/html,x"/></use></svg>)~",
      R"~(<svg xmlns="http://www.w3.org/2000/svg"><use href="data:text/html;base64,PHNjcmlwdD4="/></svg>)~",
      R"~(<svg xmlns="http://www.w3.org/2000/svg"><use href="#a"><set attributeName=" HREF " to="data:,x"/></use></svg>)~",
      R"~(<svg xmlns="http://www.w3.org/2000/svg"><image href="http://example.com/x.png"/></svg>)~",
      R"~(<svg xmlns="http://www.w3.org/2000/svg"><image href="data:image/svg+xml;base64,PHN2Zz4="/></svg>)~",
      R"~(<svg xmlns="http://www.w3.org/2000/svg"><image/></svg>)~",
      R"~(<svg xmlns="http://www.w3.org/2000/svg"><use href="http://example.com/s.svg#a"/></svg>)~",
      R"~(<svg xmlns="http://www.w3.org/2000/svg"><filter><feImage href="http://example.com/x.png"/></filter></svg>)~",
      "<svg><!DOCTYPE x></svg>",
      "<svg xmlns=\"http://www.w3.org/2000/svg\">&lol9;</svg>",
      R"~(<svg xmlns="http://www.w3.org/2000/svg"><?xml-stylesheet href="http://example.com/a.css"?></svg>)~",
      R"~(<svg xmlns="http://www.w3.org/2000/svg"><style>@import url(http://example.com/a.css);</style></svg>)~",
      R"~(<svg xmlns="http://www.w3.org/2000/svg"><style>@IMPORT 'a.css';</style></svg>)~",
      R"~(<svg xmlns="http://www.w3.org/2000/svg"><rect style="fill:url(http://example.com/p.svg#g)"/></svg>)~",
      R"~(<svg xmlns="http://www.w3.org/2000/svg"><rect fill="url( 'https://example.com/p.svg#g')"/></svg>)~",
      R"~(<svg xmlns="http://www.w3.org/2000/svg"><style>rect{fill:u\72l(http://example.com/p.svg#g)}</style></svg>)~",
      R"~(<svg xmlns="http://www.w3.org/2000/svg" xmlns:h="http://www.w3.org/1999/xhtml"><h:iframe/></svg>)~",
      R"~(<svg xmlns="http://www.w3.org/2000/svg"><iframe src="x"/></svg>)~",
      R"~(<svg xmlns="http://www.w3.org/2000/svg"><embed src="x"/></svg>)~",
      R"~(<svg xmlns="http://www.w3.org/2000/svg"><object data="x"/></svg>)~",
  };
  for (const auto& attack : attacks) {
    const auto result = draw(attack);
    // Both answers count, because some entries are not well-formed and others are well-formed but
    // forbidden. An entry that comes back as a document fails.
    EXPECT_TRUE(result == refused || result.starts_with("error: svg is not well-formed XML: ")) << attack << "\n"
                                                                                                << result;
  }
  // An entity bomb and an external entity: a document type is never taken.
  const std::string laughs =
      R"~(<svg><!DOCTYPE svg [<!ENTITY lol "lol"><!ENTITY lol2 "&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;">)~"
      R"~(<!ENTITY lol3 "&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;">]><text>&lol3;</text></svg>)~";
  // Only the prefix is checked, leaving open which check answers first. What matters is that the
  // nested entities are never expanded into a document.
  EXPECT_TRUE(draw(laughs).starts_with("error: ")) << draw(laughs);
  const std::string xxe_inside = R"~(<svg xmlns="http://www.w3.org/2000/svg"><text>&xxe;</text></svg>)~";
  // The entity is declared nowhere, which makes the document not well-formed.
  EXPECT_TRUE(draw(xxe_inside).starts_with("error: svg is not well-formed XML: ")) << draw(xxe_inside);
  // Goes to svg_checked directly: checked_svg insists on "<svg" at the start and would turn this
  // text away before the document type is looked at.
  EXPECT_EQ(fun::svg_checked(R"~(<!DOCTYPE svg [<!ENTITY xxe SYSTEM "file:///etc/passwd">]><svg>&xxe;</svg>)~")
                .error()
                .message(),
            refused.substr(7));
  EXPECT_EQ(fun::svg_checked(R"~(<?xml-stylesheet href="a.css"?><svg/>)~").error().message(), refused.substr(7));
}

// Used twice: the checker must return these drawings and xmllint must accept them. Neighbouring
// literals join into one entry and a comma ends it. Apart from comments, a new entry has to be in
// the form the checker writes, with double quotes and empty elements closed at once, because the
// result is compared byte for byte. Links point inside the document or to an embedded raster
// image.
const std::vector<std::string> ordinary{
    R"~(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 100 100"><defs><linearGradient id="g" x1="0" x2="1">)~"
    R"~(<stop offset="0" stop-color="#f00"/><stop offset="1" stop-color="#00f"/></linearGradient></defs>)~"
    R"~(<rect width="100" height="100" fill="url(#g)"/></svg>)~",
    R"~(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink"><defs>)~"
    R"~(<circle id="dot" r="4"/></defs><use href="#dot" x="10"/><use xlink:href="#dot" x="20"/></svg>)~",
    R"~(<svg xmlns="http://www.w3.org/2000/svg"><text x="10" y="20" font-size="12">Hello <tspan font-weight="bold">)~"
    R"~(world</tspan> &amp; all</text></svg>)~",
    R"~(<svg xmlns="http://www.w3.org/2000/svg"><g transform="translate(10,10) rotate(45)"><path d="M0 0L10 10Z" )~"
    R"~(style="fill:#0a0;stroke:black;stroke-width:2"/></g></svg>)~",
    R"~(<svg xmlns="http://www.w3.org/2000/svg"><style>.a{fill:#333}</style><rect class="a" width="5" height="5"/>)~"
    R"~(<!-- a comment --><title>A badge</title></svg>)~",
    R"~(<svg xmlns="http://www.w3.org/2000/svg"><image href="data:image/png;base64,iVBORw0KGgo=" width="1" )~"
    R"~(height="1"/><circle r="3"><animate attributeName="r" values="3;5;3" dur="1s"/></circle></svg>)~",
    R"~(<svg xmlns="http://www.w3.org/2000/svg"><filter id="f"><feGaussianBlur stdDeviation="2"/></filter>)~"
    R"~(<clipPath id="c"><rect width="5" height="5"/></clipPath><ellipse rx="3" ry="2" filter="url(#f)" )~"
    R"~(clip-path="url(#c)"/></svg>)~",
};

TEST(DrawSvg, OrdinaryDrawingsAreAccepted) {
  for (const auto& markup : ordinary) {
    // Written anew as given, but for the comment, which is left out.
    std::string written = markup;
    if (const auto at = written.find("<!--"); at != std::string::npos) {
      // Removes from the opening mark through the three characters of the closing one. Only the
      // first comment is cut, so an entry may hold one at most.
      written.erase(at, written.find("-->") + 3 - at);
    }
    EXPECT_EQ(draw(markup), written);
  }
}

// The checked documents of the attacks on the allow-list and of drawings that use what
// it allows: the attacks stay refused; each drawing comes back as written here, checks
// to itself again and renders.
TEST(DrawSvg, TheAttackTableAndTheDrawings) {
  // The shared opening tag. Its fixed width and height give the renderer a size for each drawing.
  const std::string svg = R"~(<svg xmlns="http://www.w3.org/2000/svg" width="40" height="40">)~";
  const std::string no(refused);
  const std::string same;  // the drawing comes back byte for byte
  const std::string png =
      "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==";
  const struct {
    std::string markup;
    std::string checked;
  } cases[] = {
      // A style sheet is its direct text: an element inside, whose text a style engine
      // skips, is refused.
      {svg + "<style>@im<desc>x</desc>port 'https://example.com/a.css';</style></svg>", no},
      {svg + "<style>rect{fill:url(<desc>#</desc>https://example.com/p.svg#g)}</style></svg>", no},
      {svg + "<style>rect{fill:red}<g/></style></svg>", no},
      {svg + "<style>@im<!---->port url(https://example.com/a.css);</style></svg>", no},
      // CSS escapes, wherever CSS is read.
      {svg + R"~(<rect fill="\75 rl(https://example.com/p.svg#g)"/></svg>)~", no},
      {svg + R"~(<rect cursor="\75rl(https://example.com/c.png), auto"/></svg>)~", no},
      {svg + R"~(<rect filter="\000075rl(https://example.com/f.svg#f)"/></svg>)~", no},
      {svg + R"~(<rect mask="u\rl(https://example.com/m.svg#m)"/></svg>)~", no},
      {svg + R"~(<rect style="fill:\55RL(https://example.com/p.svg#g)"/></svg>)~", no},
      {svg + R"~(<style>@\69mport "https://example.com/a.css";</style></svg>)~", no},
      {svg + R"~(<rect><set attributeName="fill" to="\75 rl(https://example.com/p.svg#g)"/></rect></svg>)~", no},
      {svg + R"~(<rect><animate attributeName="fill" from="u\72l(https://example.com/p.svg#g)" to="red"/></rect></svg>)~",
       no},
      {svg + R"~(<rect><animate attributeName="fill" by="url(https://example.com/p.svg#g)"/></rect></svg>)~", no},
      {svg + R"~(<rect><animate attributeName="fill" values="red;\75 rl(https://example.com/p.svg#g)"/></rect></svg>)~",
       no},
      // Comments: one that hides a load, and text that only looks like one.
      {svg + "<style>@imp/**/ort 'https://example.com/a.css';</style></svg>", no},
      {svg + "<style>a{fill:url(#a/*)} rect{fill:url(https://example.com/p.svg#g)} */}</style></svg>", no},
      {svg + R"~(<style>a{content:"/*"} rect{fill:url(https://example.com/p.svg#g)} a{content:"*/"}</style></svg>)~", no},
      // image-set() loads without url(), in any spelling.
      {svg + R"~(<rect style="fill:image-set(&quot;https://example.com/a.png&quot; 1x)"/></svg>)~", no},
      {svg + R"~(<style>rect{fill:-webkit-image-set("https://example.com/a.png" 1x)}</style></svg>)~", no},
      {svg + R"~(<rect fill="IMAGE-SET('https://example.com/a.png' 1x)"/></svg>)~", no},
      {svg + R"~(<rect fill="image\2d set('https://example.com/a.png' 1x)"/></svg>)~", no},
      // An outside base for the links of the document.
      {R"~(<svg xmlns="http://www.w3.org/2000/svg" xml:base="https://example.com/"><use href="#a"/></svg>)~", no},
      {svg + R"~(<g xml:base="https://example.com/"><use href="#a"/></g></svg>)~", no},
      // A handler or a link animated into being, however its name is padded.
      {svg + R"~(<rect><set attributeName="onmouseover" to="alert(1)"/></rect></svg>)~", no},
      {svg + R"~(<rect><set attributeName="OnFocusIn" to="alert(1)"/></rect></svg>)~", no},
      {svg + R"~(<use href="#a"><set attributeName="href&#13;" to="https://example.com/"/></use></svg>)~", no},
      {svg + R"~(<use href="#a"><set attributeName="&#13;xlink:href&#9;" to="https://example.com/"/></use></svg>)~", no},
      {svg + R"~(<use href="#a"><animate attributeName="x:href" values="https://example.com/"/></use></svg>)~", no},
      // Comments and CDATA that an HTML parser would read as markup are gone or escaped.
      {svg + R"~(<!--><img src=x onmouseover=alert(1)>--><rect width="5" height="5"/></svg>)~",
       svg + R"~(<rect width="5" height="5"/></svg>)~"},
      {svg + R"~(<text y="9"><![CDATA[</text><img src=x onmouseover=alert(1)>]]></text></svg>)~",
       svg + R"~(<text y="9">&lt;/text&gt;&lt;img src=x onmouseover=alert(1)&gt;</text></svg>)~"},
      {svg + R"~(<style><![CDATA[rect{fill:red}</style><img src=x onmouseover=alert(1)>]]></style></svg>)~",
       svg + R"~(<style>rect{fill:red}&lt;/style&gt;&lt;img src=x onmouseover=alert(1)&gt;</style></svg>)~"},
      // Drawings: gradients, use, filters, masks, animations, an embedded raster image, a style sheet.
      {svg +
           R"~(<defs><linearGradient id="l" x1="0" x2="1"><stop offset="0" stop-color="#f00"/><stop offset="1" )~"
           R"~(stop-color="#00f"/></linearGradient><radialGradient id="r"><stop offset="0" stop-color="white"/>)~"
           R"~(<stop offset="1" stop-color="black"/></radialGradient></defs><rect width="20" height="40" )~"
           R"~(fill="url(#l)"/><circle cx="30" cy="20" r="10" fill="url( &apos;#r&apos; )"/></svg>)~",
       same},
      {R"~(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" width="40" )~"
       R"~(height="40"><defs><circle id="dot" r="4"/></defs><use href="#dot" x="10" y="10"/><use xlink:href="#dot" )~"
       R"~(x="30" y="30"/></svg>)~",
       same},
      {svg +
           R"~(<filter id="f"><feGaussianBlur in="SourceAlpha" stdDeviation="2"/><feOffset dx="2" dy="2" )~"
           R"~(result="s"/><feMerge><feMergeNode in="s"/><feMergeNode in="SourceGraphic"/></feMerge></filter>)~"
           R"~(<rect x="5" y="5" width="20" height="20" fill="teal" filter="url(#f)"/></svg>)~",
       same},
      {svg +
           R"~(<mask id="m"><rect width="40" height="40" fill="white"/><circle cx="20" cy="20" r="8" fill="black"/>)~"
           R"~(</mask><rect width="40" height="40" fill="navy" mask="url(#m)"/></svg>)~",
       same},
      {svg +
           R"~(<rect width="40" height="40"><animate attributeName="fill" values="red;&#10;blue;red" dur="2s" )~"
           R"~(repeatCount="indefinite"/><set attributeName="fill" to="url(#g)" begin="1s"/></rect></svg>)~",
       same},
      {svg +
           R"~(<path id="p" d="M5 5L35 35" stroke="gray"/><circle r="3"><animateMotion dur="3s" )~"
           R"~(repeatCount="indefinite"><mpath href="#p"/></animateMotion></circle><rect width="4" height="4">)~"
           R"~(<animateTransform attributeName="transform" type="rotate" from="0" to="360" dur="2s"/></rect></svg>)~",
       same},
      {svg + R"~(<image href=")~" + png + R"~(" width="40" height="40"/></svg>)~", same},
      {svg + R"~(<style>/* the badge */ .a{fill:url(#l)} .b{font-family:"Noto\20 Sans"}</style>)~"
             R"~(<text class="b" x="2" y="20" xml:lang="en">1 &lt; 2 &amp; "3" &apos;4&apos;</text></svg>)~",
       svg + R"~(<style>/* the badge */ .a{fill:url(#l)} .b{font-family:&quot;Noto\20 Sans&quot;}</style>)~"
             R"~(<text class="b" x="2" y="20" xml:lang="en">1 &lt; 2 &amp; &quot;3&quot; &apos;4&apos;</text></svg>)~"},
  };
  // The process id keeps test processes running at the same time out of each other's files.
  const auto folder = std::filesystem::temp_directory_path() / ("zarnet-drawings-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  int drawing = 0;
  for (const auto& c : cases) {
    const auto result = draw(c.markup);
    // A refused entry has no document to write or render, so the loop goes on, and the file
    // counter grows only for accepted drawings.
    if (c.checked == no) {
      EXPECT_EQ(result, no) << c.markup;
      continue;
    }
    // An empty expectation stands for the markup itself.
    const auto& written = c.checked.empty() ? c.markup : c.checked;
    EXPECT_EQ(result, written) << c.markup;
    EXPECT_EQ(result.find("<!--"), std::string::npos);
    EXPECT_EQ(result.find("<![CDATA["), std::string::npos);
    // The written form must be a fixed point: a second check may change nothing, or a document
    // would differ each time it passes through.
    EXPECT_EQ(draw(result), result) << "checked again";
    const auto file = folder / ("drawing-" + std::to_string(drawing++) + ".svg");
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before the renderer opens it. Binary mode keeps the bytes as they are.
    std::ofstream(file, std::ios::binary) << result;
    // Only the exit status counts here; the pixels are not looked at.
    run("rsvg-convert -o '" + file.string() + ".png' '" + file.string() + "' 2>&1");
  }
  std::filesystem::remove_all(folder);
}

// --- peers ------------------------------------------------------------------------

TEST(PicturePeers, XmllintAndRsvgConvertTakeEveryGeneratedPicture) {
  const char* root = std::getenv("ZARNET_SOURCE_DIR");
  // Must stop the test: the path to the Python script is built from this pointer below, and a
  // std::string must not be made from null. It also runs before the folder is created, so nothing
  // is left behind.
  ASSERT_NE(root, nullptr);
  const auto folder = std::filesystem::temp_directory_path() /
                      ("zarnet-pictures-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  // One generated picture with what the peers should find in it. The size is "width height" with
  // one blank, as it is put together from the script's output; an empty pixel list means only the
  // size is compared.
  struct Picture {
    std::string name;
    std::string svg;
    std::string size;
    std::vector<std::string> pixels;  // x,y=#rrggbbaa
  };
  // The bars of 3, 5 and 2 have their centres at x 162, 376 and 589, y 286, 220 and 318.
  const std::vector<Picture> pictures{
      {"chart", *fun::chart_svg(Json{{"values", {3, 5, 2}}, {"labels", {"a", "b"}}}), "720 440",
       {"162,286=#60a5faff", "376,220=#60a5faff", "589,318=#60a5faff", "5,5=#ffffffff"}},
      {"line", *fun::chart_svg(Json{{"values", {3, 5, 2}}, {"kind", "line"}}), "720 440", {}},
      {"diagram", *fun::diagram_svg(Json{{"steps", {"Plan", "Build", "Ship"}}}), "640 330", {}},
      {"sticker", *fun::sticker_svg(Json{{"text", "Yay <3 & 'you'"}}), "240 240", {"10,120=#ffd166ff"}},
  };
  for (const auto& picture : pictures) {
    // The generators must already write the form the checker writes, so checking their output
    // changes nothing.
    EXPECT_EQ(document(fun::svg_checked(picture.svg)), picture.svg) << picture.name;
    const auto svg = folder / (picture.name + ".svg");
    const auto png = folder / (picture.name + ".png");
    std::ofstream(svg, std::ios::binary) << picture.svg;
    // With --noout the tool prints no document, so the captured output holds only its complaints.
    run("xmllint --noout '" + svg.string() + "' 2>&1");
    run("rsvg-convert -o '" + png.string() + "' '" + svg.string() + "' 2>&1");
    std::string points;
    // Turns the expected pixels into arguments for the script: "162,286=#60a5faff" adds "
    // 162,286". The leading blank separates each point from what comes before it.
    for (const auto& pixel : picture.pixels) points += " " + pixel.substr(0, pixel.find('='));
    // The output is read as width, height and then one colour per point, in the order the points
    // were passed.
    std::istringstream read(run("python3 '" + std::string(root) + "/zarnet-agent/tests/png_pixels.py' '" +
                                png.string() + "'" + points));
    std::string width, height;
    read >> width >> height;
    EXPECT_EQ(width + " " + height, picture.size) << picture.name;
    for (const auto& pixel : picture.pixels) {
      std::string colour;
      read >> colour;
      // Puts the point back in front of the colour read, so a failure names the place in the
      // picture. If the output ends early the colour stays empty and the comparison fails.
      EXPECT_EQ(pixel.substr(0, pixel.find('=')) + "=" + colour, pixel) << picture.name;
    }
  }
  // Here the drawings go to xmllint as listed, comments included, so an independent parser
  // confirms that the inputs themselves are well-formed. Each round overwrites the same file.
  for (const auto& markup : ordinary) {
    const auto svg = folder / "ordinary.svg";
    std::ofstream(svg, std::ios::binary) << markup;
    run("xmllint --noout '" + svg.string() + "' 2>&1");
  }
  std::filesystem::remove_all(folder);
}

// --- the upload -------------------------------------------------------------------

using PicturesWithPlace = place_support::PlaceTest;

TEST_F(PicturesWithPlace, APictureIsUploadedAndQueued) {
  namespace api = zarnet::api::v1;
  // The prepared reply differs from the request on purpose: its name is chart.svg and its size
  // 1234, while the tool sends MyChart.svg with the real bytes. This shows which side each part of
  // the answer comes from.
  api::UploadFileResponse uploaded;
  uploaded.mutable_file()->set_name("chart.svg");
  uploaded.mutable_file()->set_size(1234);
  uploaded.mutable_file()->set_hash(std::string(32, 'h'));
  server.http().answer("/v1/files", zarnet_testing::reply(uploaded));
  const Json arguments{{"values", {1, 2}}, {"name", "My Chart!"}};
  with_place([&](place_support::Place& place) -> place_support::asio::awaitable<void> {
    auto answer = co_await fun::call(place, "render_chart", arguments);
    // The text names the file as the server stored it, with the server's size; the summary uses
    // the cleaned name that was asked for.
    EXPECT_EQ(shown(answer),
              "Created and attached chart.svg (1234 bytes); it goes with your next reply. | rendered chart MyChart.svg");
    // The plain ASSERT macros contain a return, which a coroutine does not allow, hence this
    // variant. It has to stop here because the next line reads the first element.
    CO_ASSERT(place.pending_files().size() == 1);
    EXPECT_EQ(place.pending_files()[0].name(), "chart.svg");
  });
  const auto& requests = server.http().requests();
  // An ASSERT, since the checks that follow only make sense if the last request is the upload.
  ASSERT_EQ(requests.back().path(), "/v1/files");
  EXPECT_EQ(requests.back().header("Content-Type"), "application/octet-stream");
  // The name travels in the request target and not in the body, after cleaning by safe_svg_name.
  EXPECT_NE(requests.back().target.find("name=MyChart.svg"), std::string::npos) << requests.back().target;
  // The body is the document itself with nothing wrapped around it, equal byte for byte to a chart
  // made anew from the same arguments. This needs chart_svg to give the same output each time.
  EXPECT_EQ(requests.back().body, *fun::chart_svg(arguments));
}

TEST_F(PicturesWithPlace, AHushedPlaceRefusesEveryPictureAndUploadsNothing) {
  // One call for each picture tool, with small plain arguments, so that the refusal comes from the
  // place and not from the input.
  const std::vector<std::pair<std::string, Json>> calls{
      {"draw_svg", Json{{"svg", "<svg/>"}}},
      {"make_sticker", Json{{"text", "hi"}}},
      {"render_chart", Json{{"values", {1}}}},
      {"render_diagram", Json{{"steps", {"a"}}}},
  };
  with_place([&](place_support::Place& place) -> place_support::asio::awaitable<void> {
    // Comes before the first call, so every tool already meets the hushed place.
    place.hush();
    for (const auto& [tool, arguments] : calls) {
      auto answer = co_await fun::call(place, tool, arguments);
      // The refusal arrives as an ordinary error answer, with the same words for every tool.
      EXPECT_EQ(shown(answer), "error: you may no longer write here: cannot attach files") << tool;
    }
    EXPECT_TRUE(place.pending_files().empty());
  });
  // Other requests to the server may happen; only the upload path must not appear among them.
  for (const auto& request : server.http().requests()) EXPECT_NE(request.path(), "/v1/files");
}

}  // namespace
