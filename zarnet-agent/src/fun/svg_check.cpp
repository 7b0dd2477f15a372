// The safety check of SVG markup that the model wrote, on the tree a real XML parser
// reads: nothing in it may run code, load anything from outside the document or embed
// another document. Text searches alone miss entities, escapes and odd spacing. What
// the check passes is written anew from that tree, so the picture holds nothing that
// another reader (a client that inlines it with an HTML parser) could read otherwise:
// no comments, no CDATA sections, every special character escaped.

#include "zarnet_agent/fun.hpp"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>

namespace zarnet_agent::fun {

namespace {

constexpr std::string_view refusal = "scripts, event handlers and embedded documents are not allowed in SVG";
constexpr std::string_view svg_ns = "http://www.w3.org/2000/svg";
constexpr std::string_view xlink_ns = "http://www.w3.org/1999/xlink";
constexpr std::string_view xml_ns = "http://www.w3.org/XML/1998/namespace";
constexpr std::string_view xml_blanks = " \t\n\r";

// Shapes, text, structure, paint servers, clipping and masking, markers, filters but
// feImage, style sheets and animation; `image` only with an embedded raster image.
constexpr std::string_view allowed_elements[] = {
    "svg",     "g",       "defs",     "symbol",  "use",      "title",         "desc",
    "rect",    "circle",  "ellipse",  "line",    "polyline", "polygon",       "path",
    "text",    "tspan",   "textpath", "lineargradient",      "radialgradient", "stop",
    "pattern", "clippath", "mask",    "marker",  "filter",   "feblend",       "fecolormatrix",
    "fecomponenttransfer", "fecomposite",        "feconvolvematrix",          "fediffuselighting",
    "fedisplacementmap",   "fedistantlight",     "fedropshadow",              "feflood",
    "fefunca", "fefuncb", "fefuncg",  "fefuncr", "fegaussianblur",            "femerge",
    "femergenode",         "femorphology",       "feoffset",                  "fepointlight",
    "fespecularlighting",  "fespotlight",        "fetile",                    "feturbulence",
    "image",   "style",   "set",      "animate", "animatemotion",             "animatetransform",
    "mpath",
};

constexpr std::array<std::string_view, 4> image_types{"data:image/png", "data:image/jpeg", "data:image/gif",
                                                      "data:image/webp"};

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view view(const xmlChar* text) {
  return text == nullptr ? std::string_view{} : std::string_view(reinterpret_cast<const char*>(text));
}

std::string_view trim_blanks(std::string_view text) {
  const auto start = text.find_first_not_of(xml_blanks);
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(xml_blanks) - start + 1);
}

bool embedded_image(std::string_view href) {
  const std::string value = lower(href);
  return std::ranges::any_of(image_types, [&](std::string_view type) {
    return value.starts_with(type) && value.size() > type.size() &&
           (value[type.size()] == ';' || value[type.size()] == ',');
  });
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t code) {
  if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) code = 0xFFFD;
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// CSS with its escapes decoded and its ASCII letters in small case; with `comments`
// false, also without its comments (outside strings, where a style engine sees them).
std::string decoded_css(std::string_view css, bool comments) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  std::string out;
  char quote = 0;
  for (std::size_t i = 0; i < css.size();) {
    const char c = css[i];
    if (!comments && quote == 0 && css.substr(i, 2) == "/*") {
      const auto end = css.find("*/", i + 2);
      i = end == std::string_view::npos ? css.size() : end + 2;
      continue;
    }
    if (c == '\\' && i + 1 < css.size()) {
      ++i;
      if (hex_value(css[i]) >= 0) {
        std::uint32_t code = 0;
        for (int n = 0; n < 6 && i < css.size() && hex_value(css[i]) >= 0; ++n, ++i) {
          code = code * 16 + static_cast<std::uint32_t>(hex_value(css[i]));
        }
        if (i < css.size() && blank(css[i])) i += css.substr(i, 2) == "\r\n" ? 2 : 1;
        append_utf8(out, code);
      } else if (css[i] == '\n' || css[i] == '\r' || css[i] == '\f') {
        ++i;  // a string continued on the next line
      } else {
        out += css[i++];
      }
      continue;
    }
    if (quote == 0 && (c == '"' || c == '\'')) {
      quote = c;
    } else if (c == quote || (quote != 0 && c == '\n')) {
      quote = 0;
    }
    out += c;
    ++i;
  }
  return lower(out);
}

// Decoded CSS that loads nothing: no @import, no image-set() in any spelling, no url()
// but to a fragment of this document.
bool quiet_decoded(std::string_view text) {
  if (text.find("@import") != std::string::npos || text.find("image-set(") != std::string::npos) return false;
  for (auto at = text.find("url("); at != std::string::npos; at = text.find("url(", at + 4)) {
    std::size_t i = at + 4;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' ||
                               text[i] == '\f' || text[i] == '"' || text[i] == '\'')) {
      ++i;
    }
    if (i >= text.size() || text[i] != '#') return false;
  }
  return true;
}

// A value or style sheet that loads nothing, read with its comments and without: a
// comment hides nothing, and text that only looks like one hides nothing either.
bool quiet_css(std::string_view css) {
  return quiet_decoded(decoded_css(css, true)) && quiet_decoded(decoded_css(css, false));
}

struct FreeXml {
  void operator()(xmlChar* text) const { xmlFree(text); }
};

std::string content_of(const xmlNode* node) {
  const std::unique_ptr<xmlChar, FreeXml> content(xmlNodeGetContent(node));
  return std::string(view(content.get()));
}

// Text for a document: the XML specials escaped, the carriage return as a reference
// (a parser would turn it into a line feed), and in attribute values also tab and
// line feed, which a parser would turn into spaces.
void escape_into(std::string& out, std::string_view text, bool attribute) {
  const std::string_view referred = attribute ? "\t\n\r" : "\r";
  for (auto at = text.find_first_of(referred);; at = text.find_first_of(referred)) {
    out += xml_escape(text.substr(0, at));
    if (at == std::string_view::npos) return;
    out += fmt::format("&#{};", static_cast<int>(text[at]));
    text.remove_prefix(at + 1);
  }
}

std::string qualified(const xmlNs* ns, const xmlChar* name) {
  if (ns == nullptr || ns->prefix == nullptr) return std::string(view(name));
  return fmt::format("{}:{}", view(ns->prefix), view(name));
}

bool allowed_attribute(std::string_view element, const xmlAttr* attribute, const std::string& value) {
  const std::string name = lower(view(attribute->name));
  if (attribute->ns != nullptr) {
    const auto ns = view(attribute->ns->href);
    if (ns != xlink_ns && ns != xml_ns) return false;
    if (ns == xml_ns && name == "base") return false;
  }
  if (name.starts_with("on")) return false;
  if (name == "href") {
    if (element == "image") return embedded_image(value);
    return value.starts_with('#');
  }
  if (name == "attributename" && (element == "set" || element.starts_with("animate"))) {
    // Neither a handler nor a link may be animated into being.
    std::string_view local = trim_blanks(value);
    if (const auto colon = local.rfind(':'); colon != std::string_view::npos) local.remove_prefix(colon + 1);
    const std::string target = lower(trim_blanks(local));
    if (target == "href" || target.starts_with("on")) return false;
  }
  return quiet_css(value);
}

// Checks the nodes from `first` on and writes what passes to `out`: elements on the
// allow-list with their namespace declarations and attributes, and text; comments
// are left out. False at the first node refused.
bool write_allowed(const xmlNode* first, std::string& out);

bool write_element(const xmlNode* node, std::string& out) {
  if (node->ns != nullptr && view(node->ns->href) != svg_ns) return false;
  const std::string name = lower(view(node->name));
  if (std::ranges::find(allowed_elements, name) == std::end(allowed_elements)) return false;
  const std::string tag = qualified(node->ns, node->name);
  out += '<';
  out += tag;
  for (const xmlNs* ns = node->nsDef; ns != nullptr; ns = ns->next) {
    out += ns->prefix == nullptr ? std::string(" xmlns") : fmt::format(" xmlns:{}", view(ns->prefix));
    out += "=\"";
    escape_into(out, view(ns->href), true);
    out += '"';
  }
  bool has_href = false;
  for (const xmlAttr* attribute = node->properties; attribute != nullptr; attribute = attribute->next) {
    const std::string value = content_of(reinterpret_cast<const xmlNode*>(attribute));
    if (!allowed_attribute(name, attribute, value)) return false;
    has_href = has_href || lower(view(attribute->name)) == "href";
    out += ' ';
    out += qualified(attribute->ns, attribute->name);
    out += "=\"";
    escape_into(out, value, true);
    out += '"';
  }
  if (name == "image" && !has_href) return false;
  if (name == "style") {
    // A style sheet is its own text only, as a style engine reads it.
    std::string sheet;
    for (const xmlNode* child = node->children; child != nullptr; child = child->next) {
      if (child->type == XML_TEXT_NODE) sheet += view(child->content);
      else if (child->type != XML_COMMENT_NODE) return false;
    }
    if (!quiet_css(sheet)) return false;
  }
  if (node->children == nullptr) {
    out += "/>";
    return true;
  }
  out += '>';
  if (!write_allowed(node->children, out)) return false;
  out += fmt::format("</{}>", tag);
  return true;
}

bool write_allowed(const xmlNode* first, std::string& out) {
  for (const xmlNode* node = first; node != nullptr; node = node->next) {
    switch (node->type) {
      case XML_ELEMENT_NODE:
        if (!write_element(node, out)) return false;
        break;
      case XML_TEXT_NODE:
        escape_into(out, view(node->content), false);
        break;
      case XML_COMMENT_NODE:
        break;
      default:
        return false;
    }
  }
  return true;
}

struct FirstError {
  std::string message;
};

void keep_first(void* context, xmlErrorPtr error) {
  auto& first = *static_cast<FirstError*>(context);
  if (!first.message.empty() || error == nullptr || error->message == nullptr) return;
  if (error->level < XML_ERR_ERROR) return;
  std::string message = error->message;
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  first.message = message.empty() ? "malformed" : std::move(message);
}

}  // namespace

std::expected<std::string, Error> svg_checked(std::string_view markup) {
  FirstError first;
  // No network, no DTD loading, no entity substitution: entities stay references,
  // which the tree check refuses. CDATA sections come as plain text.
  xmlSetStructuredErrorFunc(&first, keep_first);
  std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
      xmlReadMemory(markup.data(), static_cast<int>(markup.size()), nullptr, "UTF-8",
                    XML_PARSE_NONET | XML_PARSE_NOCDATA | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
      xmlFreeDoc);
  xmlSetStructuredErrorFunc(nullptr, nullptr);
  if (doc == nullptr || !first.message.empty()) {
    return std::unexpected(Error::tool(
        fmt::format("svg is not well-formed XML: {}", first.message.empty() ? "malformed" : first.message)));
  }
  const auto refused = [] { return std::unexpected(Error::tool(std::string(refusal))); };
  if (doc->intSubset != nullptr || doc->extSubset != nullptr) return refused();
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (root == nullptr || lower(view(root->name)) != "svg") return refused();
  // The blanks before the root stay, as given; around it only comments may stand.
  std::string out(markup.substr(0, markup.find_first_not_of(xml_blanks)));
  for (const xmlNode* node = doc->children; node != nullptr; node = node->next) {
    if (node == root) {
      if (!write_element(node, out)) return refused();
    } else if (node->type != XML_COMMENT_NODE) {
      return refused();
    }
  }
  return out;
}

}  // namespace zarnet_agent::fun
