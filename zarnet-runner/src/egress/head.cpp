// The egress proxy's pure parts: refusal answers, request heads and credentials.

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "zarnet_platform/base64.hpp"
#include "zarnet_platform/utf8.hpp"
#include "zarnet_runner/egress/proxy.hpp"

namespace zarnet_runner::proxy {
namespace {

// extra_header is pasted in as it stands, so it is either empty or a whole line with its CR LF.
struct Answer {
  std::string_view name;
  std::string_view status;
  std::string_view extra_header;
  std::string_view body;
};

// Every refusal with its answer, in one place.
constexpr std::array<Answer, 6> answers{{
    {"BadRequest", "400 Bad Request", "", ""},
    {"Credentials", "407 Proxy Authentication Required", "Proxy-Authenticate: Basic realm=\"zarnet\"\r\n", ""},
    {"Egress(Address)", "403 Forbidden", "", "zarnet egress: private addresses are not reached"},
    {"Egress(Port)", "403 Forbidden", "", "zarnet egress: only the web's ports, 80 and 443"},
    {"Egress(Locked)", "403 Forbidden", "",
     "zarnet egress: this session read a conversation not every member can read, and reaches only the hosts the "
     "runner trusts now"},
    {"Unreachable", "502 Bad Gateway", "", ""},
}};

// The numbers are positions in `answers`, so both must change together when an entry is added or
// moved.
const Answer& answer_of(const Refusal& refusal) {
  struct Index {
    std::size_t operator()(BadRequest) const { return 0; }
    std::size_t operator()(Credentials) const { return 1; }
    std::size_t operator()(Egress e) const {
      switch (e.reason) {
        case EgressReason::Address:
          return 2;
        case EgressReason::Port:
          return 3;
        case EgressReason::Locked:
          return 4;
      }
      // Reached only by a value outside the enum, which then still gets a 403.
      return 2;
    }
    std::size_t operator()(Unreachable) const { return 5; }
  };
  return answers[std::visit(Index{}, refusal)];
}

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds capitals onto small letters. The neighbours stay out: '@' becomes 0x60,
  // just below 'a', and '[' becomes 0x7b, just above 'z'.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// A field value: visible ASCII, obs-text, blanks; never a control (no bare CR, no NUL).
bool is_value_char(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

// A request target: no blanks or controls.
bool is_target_char(unsigned char c) { return c > 0x20 && c != 0x7f; }

// Folds ASCII letters only, so pairs such as '[' and '{', which also differ by 0x20, stay
// different.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (static_cast<char>(a[i] | (a[i] >= 'A' && a[i] <= 'Z' ? 0x20 : 0)) !=
        static_cast<char>(b[i] | (b[i] >= 'A' && b[i] <= 'Z' ? 0x20 : 0)))
      return false;
  }
  return true;
}

// Cursor over the buffer; `Incomplete` means the bytes ran out before a verdict.
class Cursor {
 public:
  explicit Cursor(std::string_view bytes) : bytes_(bytes) {}
  bool at_end() const { return pos_ >= bytes_.size(); }
  // Does not check the range: callers test at_end first.
  unsigned char peek() const { return static_cast<unsigned char>(bytes_[pos_]); }
  std::size_t pos() const { return pos_; }
  void skip() { ++pos_; }
  std::string_view since(std::size_t start) const { return bytes_.substr(start, pos_ - start); }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

// Malformed is final, whatever bytes follow. Incomplete means that what was read so far could
// still become valid.
enum class Step { Done, Incomplete, Malformed };

// A line end: CR LF, or a bare LF as lenient servers take it.
Step line_end(Cursor& in) {
  if (in.at_end()) return Step::Incomplete;
  if (in.peek() == '\r') {
    in.skip();
    // A CR as the last byte is no error yet, since its LF may still be on the way.
    if (in.at_end()) return Step::Incomplete;
  }
  if (in.peek() != '\n') return Step::Malformed;
  in.skip();
  return Step::Done;
}

// Fills the head as it goes, so after any step but Done the head may hold a method or target of an
// unfinished line.
Step request_line(Cursor& in, Head& head) {
  const auto method_start = in.pos();
  while (!in.at_end() && is_token_char(in.peek())) in.skip();
  if (in.at_end()) return Step::Incomplete;
  // Exactly one space separates the parts: with two after the method, the target would be empty
  // and is refused below.
  if (in.pos() == method_start || in.peek() != ' ') return Step::Malformed;
  head.method = std::string(in.since(method_start));
  in.skip();

  const auto target_start = in.pos();
  while (!in.at_end() && is_target_char(in.peek())) in.skip();
  if (in.at_end()) return Step::Incomplete;
  if (in.pos() == target_start || in.peek() != ' ') return Step::Malformed;
  head.target = std::string(in.since(target_start));
  in.skip();

  constexpr std::string_view version = "HTTP/1.";
  // Compared byte by byte, so that a line cut after "HT" is Incomplete while "HX" is Malformed at
  // once.
  for (const char c : version) {
    if (in.at_end()) return Step::Incomplete;
    if (in.peek() != static_cast<unsigned char>(c)) return Step::Malformed;
    in.skip();
  }
  if (in.at_end()) return Step::Incomplete;
  // Any single digit passes as the minor version, so 1.0 and 1.1 both do. In "HTTP/1.10" the line
  // end is expected where the '0' stands, which makes it Malformed.
  if (in.peek() < '0' || in.peek() > '9') return Step::Malformed;
  in.skip();
  return line_end(in);
}

Step header_field(Cursor& in, Head& head) {
  const auto name_start = in.pos();
  while (!in.at_end() && is_token_char(in.peek())) in.skip();
  if (in.at_end()) return Step::Incomplete;
  // No blank before the colon, and no folded continuation lines.
  if (in.pos() == name_start || in.peek() != ':') return Step::Malformed;
  const auto name = in.since(name_start);
  in.skip();
  while (!in.at_end() && (in.peek() == ' ' || in.peek() == '\t')) in.skip();
  const auto value_start = in.pos();
  while (!in.at_end() && is_value_char(in.peek())) in.skip();
  // A value that reaches the end of the bytes may still go on, so it is not taken yet.
  if (in.at_end()) return Step::Incomplete;
  auto value = in.since(value_start);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // The value loop stops at the first control character, so this call is what refuses one inside a
  // value. The field is added only after its line end, so a cut-off field never gets into the
  // head.
  const auto end = line_end(in);
  if (end != Step::Done) return end;
  head.headers.emplace_back(std::string(name), std::string(value));
  return Step::Done;
}

// Unicode white space, as trimmed around the credentials.
std::size_t white_space_at(std::string_view s, std::size_t i) {
  // Gives the length in bytes of the white space that starts at i, or 0 if there is none: 1 for a
  // blank, 2 for U+00A0, 3 for U+2003. The range from tab to CR also takes in LF, vertical tab and
  // form feed.
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  const auto rest = s.substr(i);
  for (const std::string_view space :
       {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
        "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"}) {
    if (rest.starts_with(space)) return space.size();
  }
  return 0;
}

std::string_view trim_white_space(std::string_view s) {
  while (!s.empty()) {
    const auto n = white_space_at(s, 0);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  // From the end: find the last code point and test it.
  while (!s.empty()) {
    // Steps back over UTF-8 continuation bytes (binary 10xxxxxx) to the byte that starts the last
    // code point.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
    // The white space must fill the tail exactly. For U+2003, the bytes e2 80 83, start moves back
    // two places and both sides are 3, so it is cut.
    if (white_space_at(s, start) != s.size() - start) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

}  // namespace

std::string_view name(const Refusal& refusal) { return answer_of(refusal).name; }

std::string answer(const Refusal& refusal) {
  const auto& a = answer_of(refusal);
  return fmt::format("HTTP/1.1 {}\r\n{}Connection: close\r\nContent-Type: text/plain\r\nContent-Length: {}\r\n\r\n{}",
                     a.status, a.extra_header, a.body.size(), a.body);
}

// Keeps no state: on nothing, the caller passes the same bytes again with more behind them. The
// position in Parsed is the first byte after the head, so "GET / HTTP/1.1\n\n" gives 16.
std::expected<std::optional<Parsed>, BadRequest> parse_head(std::string_view bytes) {
  Cursor in(bytes);
  // Empty lines before the request line are skipped, as servers are asked to.
  while (!in.at_end() && (in.peek() == '\r' || in.peek() == '\n')) in.skip();
  if (in.at_end()) return std::nullopt;

  Head head;
  switch (request_line(in, head)) {
    case Step::Done:
      break;
    case Step::Incomplete:
      return std::nullopt;
    case Step::Malformed:
      return std::unexpected(BadRequest{});
  }
  while (true) {
    if (in.at_end()) return std::nullopt;
    if (in.peek() == '\r' || in.peek() == '\n') {
      switch (line_end(in)) {
        case Step::Done:
          return Parsed{std::move(head), in.pos()};
        case Step::Incomplete:
          return std::nullopt;
        case Step::Malformed:
          return std::unexpected(BadRequest{});
      }
    }
    // Tested only after the empty line has been ruled out, so a head with exactly
    // max_header_fields fields still ends normally.
    if (head.headers.size() == max_header_fields) return std::unexpected(BadRequest{});
    switch (header_field(in, head)) {
      case Step::Done:
        break;
      case Step::Incomplete:
        return std::nullopt;
      case Step::Malformed:
        return std::unexpected(BadRequest{});
    }
  }
}

// Reads line by line as bytes arrive, without starting over. line_ is where the unfinished line
// begins, searched_ is how far no line feed was found, and tried_ is the unfinished line's length
// at its last check. Nothing means more bytes are needed. After an answer the reader is spent,
// since head_ has been moved out or the input refused.
std::optional<std::expected<Head, BadRequest>> HeadReader::feed(std::string_view bytes) {
  buffer_.append(bytes);
  const std::string_view all = buffer_;
  while (true) {
    if (!request_line_) {
      // Empty lines before the request line are skipped, as servers are asked to.
      while (line_ < all.size() && (all[line_] == '\r' || all[line_] == '\n')) ++line_;
      // Skipped empty lines can move line_ past searched_, and the search must not find their line
      // feeds again.
      searched_ = std::max(searched_, line_);
    }
    const auto end = all.find('\n', searched_);
    if (end == std::string_view::npos) break;
    // The slice ends with its line feed, so the line is judged alone and cannot run into the next
    // one.
    Cursor in(all.substr(line_, end + 1 - line_));
    Step step;
    if (!request_line_) {
      step = request_line(in, head_);
      request_line_ = true;
    } else if (in.peek() == '\r' || in.peek() == '\n') {
      if (line_end(in) != Step::Done || !in.at_end()) return std::unexpected(BadRequest{});
      // Bytes that arrived together with the head belong to what follows it and would otherwise be
      // lost.
      head_.rest = std::string(all.substr(end + 1));
      return std::move(head_);
    } else if (head_.headers.size() == max_header_fields) {
      return std::unexpected(BadRequest{});
    } else {
      step = header_field(in, head_);
    }
    // A line that holds its line end is read to it, or refused.
    if (step != Step::Done || !in.at_end()) return std::unexpected(BadRequest{});
    line_ = end + 1;
    searched_ = line_;
    tried_ = 0;
  }
  // The next call then searches only the bytes it adds.
  searched_ = all.size();
  // The unfinished line is checked each time it has doubled, which refuses a bad line
  // early and still reads each byte a bounded number of times.
  const auto tail = all.size() - line_;
  if (tail > 0 && tail >= 2 * tried_) {
    // Fed one byte at a time, a line is checked at lengths 1, 2, 4, 8 and so on, so all checks
    // together read less than about twice its length.
    tried_ = tail;
    if (!tail_may_complete()) return std::unexpected(BadRequest{});
  }
  // Comes after the finished lines, so a head that is complete within the buffer is accepted even
  // if the bytes behind it pass the limit.
  if (all.size() >= head_cut_off) return std::unexpected(BadRequest{});
  return std::nullopt;
}

bool HeadReader::tail_may_complete() const {
  Cursor in(std::string_view(buffer_).substr(line_));
  // Takes the partial results, so that head_ gets only what was read from whole lines.
  Head scratch;
  // The tail holds no line feed, so Done cannot occur and any result but Incomplete means the line
  // is already wrong. feed calls this only with a tail that is not empty, which the peek below
  // relies on.
  if (!request_line_) return request_line(in, scratch) == Step::Incomplete;
  if (in.peek() == '\r' || in.peek() == '\n') return line_end(in) == Step::Incomplete;
  // A field beyond the last one there is room for is refused as soon as it begins.
  if (head_.headers.size() == max_header_fields) return false;
  return header_field(in, scratch) == Step::Incomplete;
}

// Gives what follows "session:" in the decoded credentials, so "session:a:b" yields "a:b". Nothing
// comes back when the field is absent, is not Basic, does not decode, is not UTF-8 or names
// another user.
std::optional<std::string> password_of(const Head& head) {
  const std::pair<std::string, std::string>* field = nullptr;
  for (const auto& h : head.headers) {
    if (iequals(h.first, "proxy-authorization")) {
      // The first such field decides; later ones are not looked at, even if this one turns out to
      // be unusable.
      field = &h;
      break;
    }
  }
  if (!field) return std::nullopt;
  const std::string_view value = field->second;
  if (!zarnet_platform::utf8::valid(value) || !value.starts_with("Basic ")) return std::nullopt;
  const auto decoded = zarnet_platform::base64::decode(trim_white_space(value.substr(6)));
  if (!decoded) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(decoded->data()), decoded->size());
  constexpr std::string_view user = "session:";
  if (!zarnet_platform::utf8::valid(text) || !text.starts_with(user)) return std::nullopt;
  // Copied, because text only points into decoded, which ends with this function.
  return std::string(text.substr(user.size()));
}

}  // namespace zarnet_runner::proxy
