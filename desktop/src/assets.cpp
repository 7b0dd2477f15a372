/*
 * Answers a request for a path of the web build with its bytes, a content type and, for pages, a
 * content security policy. serve drives the work: resolve maps the path to a table entry,
 * decompress unpacks it, and content_type names its type. For an entry ending in ".html", serve
 * then replaces the nonce placeholders and has policy write the header from the hashes and nonces
 * it gathered. The tables are read and not changed here; the lookup index is the one piece of
 * shared state and is guarded by a mutex. Failures come back as an Error in std::expected.
 */
#include "zarnet/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "zarnet/config.hpp"
#include "zarnet_platform/random.hpp"

namespace zarnet::assets {

namespace {

// One hash of the path and one comparison per lookup; built on the first lookup of
// each table and kept, like the table, for the life of the process.
const std::unordered_map<std::string_view, const Entry*>& index_of(const Table& table) {
  static std::mutex mutex;
  static std::unordered_map<const Table*, std::unordered_map<std::string_view, const Entry*>> indexes;
  std::lock_guard lock(mutex);
  // The key is the table's address and the inner keys are views of its paths, so a table must stay
  // in place and unchanged after its first lookup. If two entries share a path, emplace keeps the
  // first.
  auto [it, fresh] = indexes.try_emplace(&table);
  if (fresh) {
    for (const auto& entry : table.entries) it->second.emplace(entry.path, &entry);
  }
  // The reference stays valid after the lock is released: unordered_map does not move its elements
  // when it grows, and a filled index is not written to again.
  return it->second;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-escapes decoded; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: "%41" becomes "A" (4 * 16 + 1 = 65), while "%4" at the
    // end is copied as it is. The result is not decoded again, so "%2541" gives "%41".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Looks at the last path segment alone, so the dot in "/a.b/c" does not count. A name that begins
// with its last dot, such as ".env", has no extension; the result comes without the dot.
std::string_view extension(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

struct Known {
  std::string_view extension;
  std::string_view type;
};

// The types of the extensions a web build has. Source maps and the manifest are
// JSON: served as HTML they would be pages of the program's origin without a policy.
constexpr std::array<Known, 22> known_types{{
    {"html", "text/html"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"css", "text/css"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"webmanifest", "application/manifest+json"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"svg", "image/svg+xml"},
    {"ico", "image/vnd.microsoft.icon"},
    {"woff2", "application/font-woff"},
    {"woff", "application/font-woff"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"wasm", "application/wasm"},
    {"txt", "text/plain"},
    {"mp3", "audio/mpeg"},
}};

struct Magic {
  std::string_view prefix;
  std::string_view type;
};

// The wasm prefix needs its explicit length: built from a plain literal, the view would end at the
// leading zero byte, and an empty prefix matches any content.
constexpr std::array<Magic, 8> magics{{
    {"\x89PNG\r\n\x1a\n", "image/png"},
    {"\xff\xd8\xff", "image/jpeg"},
    {"GIF8", "image/gif"},
    {"wOF2", "application/font-woff"},
    {"wOFF", "application/font-woff"},
    {"%PDF-", "application/pdf"},
    {std::string_view("\0asm", 4), "application/wasm"},
    {"OggS", "audio/ogg"},
}};

// The tag name of the element whose start tag holds the byte at `at`.
std::string element_at(std::string_view html, std::size_t at) {
  // Searches backwards for the nearest "<" and reads the letters and digits after it in lower
  // case, so a position inside `<SCRIPT nonce=` gives "script". A "</" or "<!" gives an empty
  // name.
  const auto open = html.rfind('<', at);
  if (open == std::string_view::npos) return {};
  std::string name;
  for (std::size_t i = open + 1; i < html.size(); ++i) {
    const char c = html[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) break;
    name += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return name;
}

}  // namespace

const Entry* find(const Table& table, std::string_view path) {
  const auto& index = index_of(table);
  const auto it = index.find(path);
  return it == index.end() ? nullptr : it->second;
}

std::expected<std::string, Error> decompress(const Entry& entry) {
  // The buffer has exactly the recorded size. A longer stream does not fit and fails in the
  // decoder; a shorter one succeeds but leaves a smaller count in size, which the comparison below
  // catches.
  std::string out(entry.size, '\0');
  std::size_t size = out.size();
  const auto result = BrotliDecoderDecompress(entry.brotli.size(), reinterpret_cast<const std::uint8_t*>(entry.brotli.data()), &size,
                                              reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != entry.size) {
    return std::unexpected(Error{error::Kind::Decompress, std::string(entry.path)});
  }
  return out;
}

const Page* find_page(const Table& table, std::string_view path) {
  for (const auto& page : table.pages) {
    if (page.path == path) return &page;
  }
  return nullptr;
}

std::string policy(std::span<const std::string> script_sources, std::span<const std::string> style_sources) {
  std::string header;
  for (const auto& directive : config::policy) {
    if (!header.empty()) header += "; ";
    header += directive.name;
    header += ' ';
    header += directive.sources;
    const auto extra = directive.name == "script-src"  ? script_sources
                       : directive.name == "style-src" ? style_sources
                                                       : std::span<const std::string>{};
    // 'self' is added only where extra sources are given and the configured list lacks it. With
    // the sources "'self'" and one nonce, the directive reads "script-src 'self' 'nonce-5'".
    if (!extra.empty() && directive.sources.find("'self'") == std::string_view::npos) header += " 'self'";
    for (const auto& source : extra) {
      header += ' ';
      header += source;
    }
  }
  return header;
}

const Entry* resolve(const Table& table, std::string_view requested) {
  // One trailing slash goes before decoding and one leading slash after it, so "", "/" and
  // "/index.html" all lead to the key "/index.html".
  if (requested.ends_with('/')) requested.remove_suffix(1);
  std::string path = percent_decode(requested);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  const std::string key = "/" + path;
  // The order decides which entry wins: "/about/" tries "/about", "/about.html",
  // "/about/index.html" and then "/index.html". Because of that last one, an unknown path gets the
  // start page, and nullptr means that the table has no "/index.html" either.
  for (const std::string& candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
    if (const Entry* entry = find(table, candidate)) return entry;
  }
  return nullptr;
}

std::string content_type(std::string_view requested, const Entry& found, std::string_view bytes) {
  // The page answers every path it stands in for, and carries its policy.
  if (found.path.ends_with(".html")) return "text/html";
  const auto ext = extension(requested);
  for (const auto& known : known_types) {
    if (known.extension.size() == ext.size() &&
        std::equal(ext.begin(), ext.end(), known.extension.begin(),
                   [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; })) {
      // An entry such as "/A.HTML" gets here because its path does not end in lower-case ".html".
      // serve gives such an entry no policy, so it must not go out as text/html.
      return known.type == "text/html" ? "text/plain" : std::string(known.type);
    }
  }
  for (const auto& magic : magics) {
    if (bytes.starts_with(magic.prefix)) return std::string(magic.type);
  }
  // A zero byte in the first 512 bytes marks the content as binary; empty content counts as text.
  const bool binary = std::find(bytes.begin(), bytes.begin() + std::min<std::size_t>(bytes.size(), 512), '\0') !=
                      bytes.begin() + std::min<std::size_t>(bytes.size(), 512);
  return binary ? "application/octet-stream" : "text/plain";
}

std::expected<std::string, Error> random_nonce() {
  std::array<std::uint8_t, 8> bytes{};
  if (auto made = zarnet_platform::random_bytes(bytes); !made) {
    return std::unexpected(Error{error::Kind::Random, made.error().detail});
  }
  std::uint64_t value = 0;
  // The first byte ends up highest: bytes that are all zero but for a final 1 and 2 give 1 * 256 +
  // 2 = 258. Written in decimal, the nonce needs no escaping in an attribute or in the header.
  for (auto b : bytes) value = value << 8 | b;
  return fmt::format("{}", value);
}

std::expected<Answer, Error> serve(const Table& table, std::string_view requested, const NonceSource& nonce) {
  const Entry* entry = resolve(table, requested);
  if (entry == nullptr) return std::unexpected(Error{error::Kind::NoAsset, std::string(requested)});
  auto bytes = decompress(*entry);
  if (!bytes) return std::unexpected(bytes.error());

  Answer answer;
  answer.content_type = content_type(requested, *entry, *bytes);
  if (!entry->path.ends_with(".html")) {
    answer.body = std::move(*bytes);
    return answer;
  }

  // The table's script hashes apply to each page; the hashes of the page itself are added when the
  // table lists it.
  std::vector<std::string> scripts(table.script_hashes.begin(), table.script_hashes.end());
  std::vector<std::string> styles;
  if (const Page* page = find_page(table, entry->path)) {
    scripts.insert(scripts.end(), page->scripts.begin(), page->scripts.end());
    styles.insert(styles.end(), page->styles.begin(), page->styles.end());
  }
  const std::string_view html = *bytes;
  std::string body;
  body.reserve(html.size() + 64);
  std::size_t from = 0;
  for (auto at = html.find(nonce_placeholder); at != std::string_view::npos;
       at = html.find(nonce_placeholder, from)) {
    // Each placeholder gets a nonce of its own, and a failure to make one drops the whole answer,
    // so no page leaves with a placeholder in it.
    auto value = nonce();
    if (!value) return std::unexpected(value.error());
    body.append(html.substr(from, at - from));
    body += *value;
    from = at + nonce_placeholder.size();
    // Positions refer to the unpacked text, not to the body being built, whose offsets shift with
    // each replacement. On other elements the placeholder is still replaced, but the policy gains
    // no source.
    const auto element = element_at(html, at);
    if (element == "script") scripts.push_back(fmt::format("'nonce-{}'", *value));
    if (element == "style") styles.push_back(fmt::format("'nonce-{}'", *value));
  }
  body.append(html.substr(from));
  answer.body = std::move(body);
  answer.policy = policy(scripts, styles);
  return answer;
}

}  // namespace zarnet::assets
