// Web pages as text: HTML to lines, fragments to one line, the seven entities, the
// entries of a search result page and errors without addresses. Each is a forward
// scan with substring searches that never goes back over what it has passed.

#include "zarnet_agent/web.hpp"

#include "zarnet_platform/url.hpp"
#include "zarnet_platform/utf8.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace zarnet_agent::web {

namespace {

using std::string_view;
constexpr auto npos = string_view::npos;

struct Entity {
  string_view name;
  char replacement;
};
// No name is a prefix of another, and each holds one "&" and one ";", so one scan
// that tries them at each "&" replaces exactly what seven passes in this order would.
constexpr std::array<Entity, 7> entities{{
    {"&nbsp;", ' '},
    {"&lt;", '<'},
    {"&gt;", '>'},
    {"&quot;", '"'},
    {"&#39;", '\''},
    {"&apos;", '\''},
    {"&amp;", '&'},
}};

void decode_into(std::string& out, string_view text) {
  while (!text.empty()) {
    const auto amp = text.find('&');
    if (amp == npos) break;
    out.append(text.substr(0, amp));
    text.remove_prefix(amp);
    const auto* hit = std::ranges::find_if(entities, [&](const Entity& e) { return text.starts_with(e.name); });
    if (hit != entities.end()) {
      out += hit->replacement;
      text.remove_prefix(hit->name.size());
    } else {
      out += '&';
      text.remove_prefix(1);
    }
  }
  out.append(text);
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The code point at text[i] and its length; an ill-formed byte is one non-space unit.
std::pair<char32_t, std::size_t> code_point(string_view text, std::size_t i) {
  const auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) return {b, 1};
  const std::size_t len = (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
  if (len == 0 || i + len > text.size()) return {0xfffd, 1};
  char32_t c = b & (0x7f >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xc0) != 0x80) return {0xfffd, 1};
    c = (c << 6) | (next & 0x3f);
  }
  return {c, len};
}

// Appends the text with every run of white space made one blank and none at the ends.
void squeeze_into(std::string& out, string_view text) {
  bool space = false;
  const std::size_t start = out.size();
  std::size_t i = 0;
  while (i < text.size()) {
    const auto [c, len] = code_point(text, i);
    if (zarnet_platform::utf8::is_space(c)) {
      space = true;
    } else {
      if (space && out.size() > start) out += ' ';
      space = false;
      out.append(text.substr(i, len));
    }
    i += len;
  }
}

bool one_of(string_view name, std::initializer_list<string_view> names) {
  return std::ranges::find(names, name) != names.end();
}

bool ends_line(string_view name) {
  return one_of(name, {"p", "br", "li", "tr", "h1", "h2", "h3", "h4", "h5", "h6", "div", "pre", "title", "header",
                       "footer", "section", "article", "blockquote"});
}

bool drops_content(string_view name) { return one_of(name, {"script", "style", "svg", "noscript", "template"}); }

// Form decoding of one side of a query pair: "+" is a blank, "%XX" a byte; other
// escapes stay as written, and bytes that are no UTF-8 become U+FFFD.
std::string form_decode(string_view text) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  return zarnet_platform::utf8::lossy(bytes);
}

bool web_address(string_view text) {
  const auto u = zarnet_platform::url::parse(text);
  return u && (u->scheme == "http" || u->scheme == "https");
}

// The target of a result's href: an http(s) address as it stands, or the `uddg`
// value of a protocol-relative redirect link; empty for anything else.
std::string link_of(string_view href) {
  const std::string value = decode(zarnet_platform::utf8::trim(href));
  if (value.starts_with("http://") || value.starts_with("https://")) return value;
  if (!value.starts_with("//")) return {};
  std::string absolute = "https:" + value;
  const auto u = zarnet_platform::url::parse(absolute);
  if (!u) return {};
  string_view query = u->query ? string_view(*u->query) : string_view();
  while (u->query) {
    const auto amp = query.find('&');
    const string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    if (form_decode(pair.substr(0, eq)) == "uddg") {
      std::string target = eq == npos ? std::string() : form_decode(pair.substr(eq + 1));
      // Only a web address is a link: no other scheme reaches the model as one.
      return web_address(target) ? target : std::string();
    }
    if (amp == npos) break;
    query.remove_prefix(amp + 1);
  }
  return absolute;
}

}  // namespace

std::string decode(string_view text) {
  std::string out;
  out.reserve(text.size());
  decode_into(out, text);
  return out;
}

std::string plain(string_view fragment) {
  std::string text;
  text.reserve(fragment.size());
  std::size_t pos = 0;
  while (pos < fragment.size()) {
    const auto lt = fragment.find('<', pos);
    if (lt == npos) {
      decode_into(text, fragment.substr(pos));
      break;
    }
    decode_into(text, fragment.substr(pos, lt - pos));
    const auto gt = fragment.find('>', lt + 1);
    if (gt == npos) break;
    pos = gt + 1;
  }
  std::string out;
  out.reserve(text.size());
  squeeze_into(out, text);
  return out;
}

std::string text_of_html(string_view html) {
  // Closing tags are searched for without regard to ASCII case, in this copy.
  std::string lower(html);
  std::ranges::transform(lower, lower.begin(), ascii_lower);
  const string_view lowered(lower);

  std::string text;
  text.reserve(html.size() / 2);
  std::size_t pos = 0;
  char name[16];
  while (pos < html.size()) {
    const auto lt = html.find('<', pos);
    if (lt == npos) {
      decode_into(text, html.substr(pos));
      pos = html.size();
      break;
    }
    decode_into(text, html.substr(pos, lt - pos));
    if (html.substr(lt).starts_with("<!--")) {
      const auto end = html.find("-->", lt + 4);
      if (end == npos) break;
      pos = end + 3;
      continue;
    }
    const auto gt = html.find('>', lt + 1);
    if (gt == npos) break;
    // The name: after any "/", the leading run of letters and digits, lower-cased.
    std::size_t i = lt + 1;
    while (i < gt && html[i] == '/') ++i;
    std::size_t n = 0;
    bool long_name = false;
    for (; i < gt && ascii_alnum(html[i]); ++i) {
      if (n == sizeof name) {
        long_name = true;  // longer than any name that matters
        break;
      }
      name[n++] = ascii_lower(html[i]);
    }
    const string_view tag = long_name ? string_view() : string_view(name, n);
    if (ends_line(tag)) text += '\n';
    pos = gt + 1;
    if (drops_content(tag)) {
      std::string closing = "</";
      closing += tag;
      const auto close = lowered.find(closing, pos);
      if (close == npos) break;
      const auto end = html.find('>', close + closing.size());
      if (end == npos) break;
      pos = end + 1;
    }
  }

  std::string out;
  out.reserve(text.size());
  string_view rest(text);
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::size_t before = out.size();
    if (before > 0) out += '\n';
    const std::size_t line_start = out.size();
    squeeze_into(out, rest.substr(0, nl));
    if (out.size() == line_start) out.resize(before);  // an empty line is dropped
    if (nl == npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

std::vector<Result> parse_results(string_view page, std::size_t limit) {
  constexpr string_view title_marker = R"(class="result__a")";
  constexpr string_view snippet_marker = R"(class="result__snippet")";
  constexpr string_view href = R"(href=")";
  std::vector<Result> results;
  // The next snippet marker from where the last search for one began: searches start
  // further on each time, so an answer still ahead of the new start stands.
  std::size_t snippet_from = 0;
  std::size_t snippet_at = npos;
  bool snippet_searched = false;

  std::size_t pos = 0;
  while (results.size() < limit) {
    const auto marker = page.find(title_marker, pos);
    if (marker == npos) break;
    const auto anchor = page.substr(pos, marker - pos).rfind("<a");
    if (anchor == npos) {
      pos = marker + title_marker.size();
      continue;
    }
    const std::size_t a = pos + anchor;
    const auto tag_end = page.find('>', a);
    if (tag_end == npos) break;
    const string_view tag = page.substr(a, tag_end - a);
    const auto value_at = tag.find(href);
    const auto value_end = value_at == npos ? npos : tag.find('"', value_at + href.size());
    if (value_end == npos) {
      pos = tag_end + 1;
      continue;
    }
    const std::string value = decode(tag.substr(value_at + href.size(), value_end - value_at - href.size()));
    const auto close = page.find("</a>", tag_end + 1);
    if (close == npos) break;
    Result result{.title = plain(page.substr(tag_end + 1, close - tag_end - 1)), .link = link_of(value), .snippet = {}};

    const std::size_t after = close + 4;
    if (!snippet_searched || snippet_from > after || (snippet_at != npos && snippet_at < after)) {
      snippet_from = after;
      snippet_at = page.find(snippet_marker, after);
      snippet_searched = true;
    }
    if (snippet_at != npos) {
      const auto gt = page.find('>', snippet_at + snippet_marker.size());
      if (gt != npos) {
        auto end = page.find("</a>", gt + 1);
        if (end == npos) end = page.find("</div>", gt + 1);
        if (end == npos) end = page.size();
        result.snippet = plain(page.substr(gt + 1, end - gt - 1));
      }
    }
    if (!result.title.empty() && !result.link.empty()) results.push_back(std::move(result));
    pos = after;
  }
  return results;
}

std::string without_url(const zarnet_platform::Error& error) {
  const auto& kind = zarnet_platform::error::info(error.kind);
  // curl's words on a time-out only count milliseconds and bytes.
  if (error.detail.empty() || error.kind == zarnet_platform::error::Kind::Timeout) return std::string(kind.text);
  std::string out(kind.text);
  out += ": ";
  const string_view detail(error.detail);
  std::size_t pos = 0;
  while (true) {
    const auto sep = detail.find("://", pos);
    if (sep == npos) break;
    std::size_t start = sep;
    while (start > pos) {
      const char c = detail[start - 1];
      if (!ascii_alnum(c) && c != '+' && c != '-' && c != '.') break;
      --start;
    }
    std::size_t end = sep + 3;
    while (end < detail.size() && std::strchr(" \t\r\n\"'<>", detail[end]) == nullptr) ++end;
    out.append(detail.substr(pos, start - pos));
    pos = end;
  }
  out.append(detail.substr(pos));
  return out;
}

}  // namespace zarnet_agent::web
