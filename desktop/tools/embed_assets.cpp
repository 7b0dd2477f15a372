// Build-time generator of the built-in web assets: turns a web build folder into a
// C++ source that defines one asset table.
//
//   zarnet-embed-assets OUT.cpp FUNCTION DIR [/path=FILE ...]
//
// Every regular file below DIR becomes an entry keyed by its path inside DIR ("/"
// separators, leading "/"), holding its bytes as one plain Brotli stream. Extra
// `/path=FILE` arguments add single files under the given keys. Beside the table it
// writes the script hash list ("'sha256-…'" of the uncompressed bytes of every `.js`
// file) and, per HTML file, the hash sources of its inline elements that carry no
// nonce placeholder (the present pages have none: their inline elements are nonced).

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr std::string_view nonce_placeholder = "__ZARNET_NONCE__";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string brotli(const std::string& bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(size);
  return out;
}

std::string sha256_source(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("sha-256 failed");
  }
  std::string b64(4 * ((length + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(length));
  b64.resize(static_cast<std::size_t>(written));
  return "'sha256-" + b64 + "'";
}

// Hash sources of the inline <script> and <style> elements of a page that carry no
// nonce placeholder, so the policy lets exactly those run.
std::vector<std::string> inline_hashes(const std::string& html, std::string_view tag) {
  std::vector<std::string> sources;
  {
    const std::string open = "<" + std::string(tag);
    const std::string close = "</" + std::string(tag) + ">";
    for (std::size_t at = html.find(open); at != std::string::npos; at = html.find(open, at + 1)) {
      const char next = at + open.size() < html.size() ? html[at + open.size()] : '>';
      if (next != '>' && next != ' ' && next != '\t' && next != '\n' && next != '\r') continue;
      const std::size_t head_end = html.find('>', at);
      if (head_end == std::string::npos) break;
      const std::string_view head(html.data() + at, head_end - at);
      if (head.find(nonce_placeholder) != std::string_view::npos || head.find(" src=") != std::string_view::npos) continue;
      const std::size_t end = html.find(close, head_end);
      if (end == std::string::npos) break;
      const std::string_view body(html.data() + head_end + 1, end - head_end - 1);
      if (!body.empty()) sources.push_back(sha256_source(body));
    }
  }
  return sources;
}

std::string literal(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 4 + 2);
  out += '"';
  int column = 0;
  for (unsigned char c : bytes) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "\\%03o", c);
    out += buffer;
    if (++column == 40) {
      out += "\"\n    \"";
      column = 0;
    }
  }
  out += '"';
  return out;
}

struct File {
  std::string key;
  std::string bytes;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: zarnet-embed-assets OUT.cpp FUNCTION DIR [/path=FILE ...]\n";
    return 2;
  }
  try {
    const fs::path out_path = argv[1];
    const std::string function = argv[2];
    const fs::path dir = argv[3];

    std::map<std::string, File> files;
    if (!fs::is_directory(dir)) throw std::runtime_error("no web build folder at " + dir.string());
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      std::string key = "/" + fs::relative(entry.path(), dir).generic_string();
      files[key] = {key, read_file(entry.path())};
    }
    for (int i = 4; i < argc; ++i) {
      const std::string_view extra = argv[i];
      const auto eq = extra.find('=');
      if (eq == std::string_view::npos || extra.empty() || extra.front() != '/') {
        throw std::runtime_error("an extra file is /path=FILE, not " + std::string(extra));
      }
      std::string key(extra.substr(0, eq));
      files[key] = {key, read_file(std::string(extra.substr(eq + 1)))};
    }

    std::ostringstream src;
    src << "// Generated by zarnet-embed-assets from a web build; do not edit.\n"
           "#include \"zarnet/assets.hpp\"\n\n"
           "namespace {\n\nusing zarnet::assets::Entry;\nusing zarnet::assets::Page;\n\n";
    std::vector<std::string> script_hashes;
    struct PageHashes {
      std::string path;
      std::vector<std::string> scripts;
      std::vector<std::string> styles;
    };
    std::vector<PageHashes> pages;
    std::size_t index = 0;
    for (const auto& [key, file] : files) {
      src << "constexpr char data_" << index++ << "[] =\n    " << literal(brotli(file.bytes)) << ";\n";
      if (key.ends_with(".js")) script_hashes.push_back(sha256_source(file.bytes));
      if (key.ends_with(".html")) {
        pages.push_back({key, inline_hashes(file.bytes, "script"), inline_hashes(file.bytes, "style")});
      }
    }
    src << "\nconstexpr Entry entries[] = {\n";
    index = 0;
    for (const auto& [key, file] : files) {
      src << "    {" << literal(key) << ", {data_" << index << ", sizeof data_" << index << " - 1}, " << file.bytes.size() << "},\n";
      ++index;
    }
    src << "};\n\nconstexpr std::string_view script_hashes[] = {\n";
    for (const auto& hash : script_hashes) src << "    " << literal(hash) << ",\n";
    if (script_hashes.empty()) src << "    \"\",\n";
    src << "};\n\n";
    index = 0;
    for (const auto& page : pages) {
      for (const auto* list : {&page.scripts, &page.styles}) {
        src << "constexpr std::string_view page_hashes_" << index++ << "[] = {";
        for (const auto& hash : *list) src << literal(hash) << ", ";
        src << "\"\"};\n";
      }
    }
    src << "\nconstexpr Page pages[] = {\n";
    index = 0;
    for (const auto& page : pages) {
      src << "    {" << literal(page.path) << ", {page_hashes_" << index << ", " << page.scripts.size()
          << "}, {page_hashes_" << index + 1 << ", " << page.styles.size() << "}},\n";
      index += 2;
    }
    if (pages.empty()) src << "    {\"\", {}, {}},\n";
    const auto split = function.rfind("::");
    src << "};\n\n}  // namespace\n\n";
    if (split != std::string::npos) {
      src << "namespace " << function.substr(0, split) << " {\nconst zarnet::assets::Table& "
          << function.substr(split + 2) << "();\n}\n\n";
    }
    src << "const zarnet::assets::Table& "
        << function
        << "() {\n"
           "  static const zarnet::assets::Table table{\n"
           "      {entries, std::size(entries)},\n"
           "      {script_hashes, "
        << script_hashes.size()
        << "},\n"
           "      {pages, "
        << pages.size()
        << "},\n"
           "  };\n"
           "  return table;\n"
           "}\n";

    const std::string text = src.str();
    std::error_code ec;
    fs::create_directories(out_path.parent_path(), ec);
    const fs::path tmp = out_path.string() + ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << text;
      if (!out) throw std::runtime_error("cannot write " + tmp.string());
    }
    fs::rename(tmp, out_path);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "zarnet-embed-assets: " << e.what() << "\n";
    return 1;
  }
}
