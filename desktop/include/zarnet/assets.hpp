#pragma once

// The web interface built into the program, and how its files are served under the
// program's own scheme.
//
//   const auto& table = zarnet::web_assets();
//   auto answer = zarnet::assets::serve(table, "/at/team/c/7");   // the page, with its policy
//
// A table is made when the program is built (tools/embed_assets.cpp): every file of
// the web build, Brotli-compressed, keyed by its path with a leading "/", with the
// script hash list and the per-page hash lists beside it. It is read-only, so any
// thread serves from it without a lock; each answer decompresses into a buffer of
// its own and nothing is cached.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zarnet/error.hpp"

namespace zarnet::assets {

struct Entry {
  std::string_view path;               // "/index.html"
  std::string_view brotli;  // one plain Brotli stream
  std::size_t size;                    // uncompressed
};

struct Page {
  std::string_view path;
  // Hash sources of its inline scripts and styles that carry no nonce placeholder.
  std::span<const std::string_view> scripts;
  std::span<const std::string_view> styles;
};

struct Table {
  std::span<const Entry> entries;
  std::span<const std::string_view> script_hashes;  // one "'sha256-…'" per .js file
  std::span<const Page> pages;
};

// The text in nonce attributes of the web build's pages that serving replaces.
inline constexpr std::string_view nonce_placeholder = "__ZARNET_NONCE__";

// The entry of an exact path ("/index.html"), or null.
const Entry* find(const Table& table, std::string_view path);

// The uncompressed bytes of an entry.
std::expected<std::string, Error> decompress(const Entry& entry);

// The page record of an HTML path, or null.
const Page* find_page(const Table& table, std::string_view path);

// The page's policy as a header value, each directive extended with the given
// sources ("'self'" first where a directive lacks it).
std::string policy(std::span<const std::string> script_sources, std::span<const std::string> style_sources);

// The file that answers a requested path: one trailing "/" dropped, percent-escapes
// decoded, then the path itself, the path with ".html", the path with "/index.html"
// and finally "/index.html". Null only when the table has no "/index.html".
const Entry* resolve(const Table& table, std::string_view requested);

// The content type of a file: by the requested path's extension, else by the
// file's leading bytes. Only HTML files, which carry the policy, are text/html.
std::string content_type(std::string_view requested, const Entry& found, std::string_view bytes);

struct Answer {
  std::string body;
  std::string content_type;
  std::optional<std::string> policy;  // the Content-Security-Policy header, on HTML files
};

// A fresh nonce value for each placeholder of a page.
using NonceSource = std::function<std::expected<std::string, Error>()>;

// A nonce from the operating system's random source: a decimal 64-bit number.
std::expected<std::string, Error> random_nonce();

// The answer to a request of the page for a path of its own origin.
std::expected<Answer, Error> serve(const Table& table, std::string_view requested,
                                   const NonceSource& nonce = random_nonce);

}  // namespace zarnet::assets

namespace zarnet {
// The web build embedded in this program.
const assets::Table& web_assets();
}  // namespace zarnet
