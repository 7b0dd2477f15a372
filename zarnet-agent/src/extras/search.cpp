// search_web: a web search through the session's web client, as a short numbered list.

#include "zarnet_agent/extras.hpp"

#include "zarnet_agent/place.hpp"
#include "zarnet_agent/web.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace zarnet_agent::extras {

namespace {

// Used when limit is missing or is no non-negative integer.
constexpr std::size_t default_results = 5;
constexpr std::size_t most_results = 10;

// A non-negative JSON integer, else the default; then between 1 and 10.
std::size_t limit_of(const model::Json& arguments) {
  std::uint64_t limit = default_results;
  if (arguments.is_object()) {
    if (const auto it = arguments.find("limit"); it != arguments.end()) {
      limit = tools::non_negative(*it).value_or(default_results);
    }
  }
  // Clamping happens in 64 bits, before the cast, so a huge number cannot wrap to a small one. A
  // limit of 0 gives 1, 50 gives 10, and -3 has already become 5.
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(limit, 1, most_results));
}

}  // namespace

// The query is checked first and the web client next, so nothing is requested for a blank query or
// in a session without web.
tools::Task<tools::Answer> search_web(place::Place& place, const model::Json& arguments) {
  auto query = string(arguments, "query");
  if (!query) co_return std::unexpected(std::move(query.error()));
  const auto limit = limit_of(arguments);
  const auto web = place.web;  // held while the page comes
  if (web == nullptr) co_return std::unexpected(Error::tool("there is no web here"));

  auto search = web->search(*query);
  auto page = co_await std::move(search);
  if (!page) co_return std::unexpected(std::move(page.error()));

  const auto results = web::parse_results(*page, limit);
  // Each result takes two lines, the numbered title and the link, plus a third when it has a
  // snippet. The newline goes in front of later results, so the text does not end with one.
  std::string text;
  for (std::size_t i = 0; i < results.size(); ++i) {
    const auto& r = results[i];
    if (i > 0) text += '\n';
    text += fmt::format("{}. {}\n   {}", i + 1, r.title, r.link);
    if (!r.snippet.empty()) text += fmt::format("\n   {}", r.snippet);
  }
  if (results.empty()) text = "No web results.";
  co_return tools::Answer{.text = std::move(text), .summary = fmt::format("searched for {}", *query)};
}

}  // namespace zarnet_agent::extras
