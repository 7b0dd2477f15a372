// The safety check of SVG markup that the model wrote, on the tree a real XML parser
// reads: nothing in it may run code, load anything from outside the document or embed
// another document. Text searches alone miss entities, escapes and odd spacing.

#include "zarnet_agent/fun.hpp"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>

namespace zarnet_agent::fun {

namespace {

constexpr std::string_view refusal = "scripts, event handlers and embedded documents are not allowed in SVG";
constexpr std::string_view svg_ns = "http://www.w3.org/2000/svg";
constexpr std::string_view xlink_ns = "http://www.w3.org/1999/xlink";
constexpr std::string_view xml_ns = "http://www.w3.org/XML/1998/namespace";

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

bool embedded_image(std::string_view href) {
  const std::string value = lower(href);
  return std::ranges::any_of(image_types, [&](std::string_view type) {
    return value.starts_with(type) && value.size() > type.size() &&
           (value[type.size()] == ';' || value[type.size()] == ',');
  });
}

// A value or style sheet that loads nothing: no @import, no url() but to a fragment of
// this document; in style sheets also no escapes, which could spell either.
bool quiet_css(std::string_view css, bool sheet) {
  const std::string text = lower(css);
  if (text.find("@import") != std::string::npos) return false;
  if (sheet && text.find('\\') != std::string::npos) return false;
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

struct FreeXml {
  void operator()(xmlChar* text) const { xmlFree(text); }
};

std::string content_of(const xmlNode* node) {
  const std::unique_ptr<xmlChar, FreeXml> content(xmlNodeGetContent(node));
  return std::string(view(content.get()));
}

bool allowed_attribute(std::string_view element, const xmlAttr* attribute) {
  const std::string name = lower(view(attribute->name));
  if (attribute->ns != nullptr) {
    const auto ns = view(attribute->ns->href);
    if (ns != xlink_ns && ns != xml_ns) return false;
  }
  if (name.starts_with("on")) return false;
  const std::string value = content_of(reinterpret_cast<const xmlNode*>(attribute));
  if (name == "href") {
    if (element == "image") return embedded_image(value);
    return value.starts_with('#');
  }
  if (name == "attributename" && (element == "set" || element.starts_with("animate"))) {
    const std::string target = lower(value);
    std::string_view local = target;
    if (const auto colon = local.rfind(':'); colon != std::string_view::npos) local.remove_prefix(colon + 1);
    while (!local.empty() && (local.front() == ' ' || local.front() == '\t' || local.front() == '\n')) {
      local.remove_prefix(1);
    }
    while (!local.empty() && (local.back() == ' ' || local.back() == '\t' || local.back() == '\n')) {
      local.remove_suffix(1);
    }
    if (local == "href") return false;
  }
  return quiet_css(value, name == "style");
}

bool allowed_element(const xmlNode* node) {
  if (node->ns != nullptr && view(node->ns->href) != svg_ns) return false;
  const std::string name = lower(view(node->name));
  if (std::ranges::find(allowed_elements, name) == std::end(allowed_elements)) return false;
  bool has_href = false;
  for (const xmlAttr* attribute = node->properties; attribute != nullptr; attribute = attribute->next) {
    if (!allowed_attribute(name, attribute)) return false;
    has_href = has_href || lower(view(attribute->name)) == "href";
  }
  if (name == "image" && !has_href) return false;
  if (name == "style" && !quiet_css(content_of(node), true)) return false;
  return true;
}

// Elements, text, CDATA and comments only; every element allowed.
bool allowed_tree(const xmlNode* first) {
  for (const xmlNode* node = first; node != nullptr; node = node->next) {
    switch (node->type) {
      case XML_ELEMENT_NODE:
        if (!allowed_element(node) || !allowed_tree(node->children)) return false;
        break;
      case XML_TEXT_NODE:
      case XML_CDATA_SECTION_NODE:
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

std::expected<void, Error> svg_allowed(std::string_view markup) {
  FirstError first;
  // No network, no DTD loading, no entity substitution: entities stay references,
  // which the tree check refuses.
  xmlSetStructuredErrorFunc(&first, keep_first);
  std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
      xmlReadMemory(markup.data(), static_cast<int>(markup.size()), nullptr, "UTF-8",
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
      xmlFreeDoc);
  xmlSetStructuredErrorFunc(nullptr, nullptr);
  if (doc == nullptr || !first.message.empty()) {
    return std::unexpected(Error::tool(
        fmt::format("svg is not well-formed XML: {}", first.message.empty() ? "malformed" : first.message)));
  }
  if (doc->intSubset != nullptr || doc->extSubset != nullptr) return std::unexpected(Error::tool(std::string(refusal)));
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (root == nullptr || lower(view(root->name)) != "svg") return std::unexpected(Error::tool(std::string(refusal)));
  if (!allowed_tree(doc->children)) return std::unexpected(Error::tool(std::string(refusal)));
  return {};
}

}  // namespace zarnet_agent::fun
