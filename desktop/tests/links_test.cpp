/*
 * Checks how addresses given to the program become links inside its page. Most cases parse text to
 * a URL, pass it to in_app_link and compare the resulting "/at/..." address, or its absence. Text
 * that is no URL, the choice of links among start arguments, and the time rule for a check on
 * focus are tested on their own. The last test crosses many spellings of dots and backslashes and
 * has node resolve the links, so that the verdict does not rest on the program's own parser; it
 * needs node on the path.
 */
#include "zarnet/links.hpp"

#include "zarnet/app.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include <nlohmann/json.hpp>

namespace zarnet::links {
namespace {

using zarnet_platform::url::parse;

// Keeps the order given, as the first qualifying URL wins. An input that does not parse fails the
// test but is left out, so the others are still tried.
std::optional<std::string> link_of(std::initializer_list<std::string_view> inputs) {
  std::vector<Url> urls;
  for (auto input : inputs) {
    auto url = parse(input);
    EXPECT_TRUE(url) << input;
    if (url) urls.push_back(*url);
  }
  return in_app_link(urls);
}

// What node answers for the expression, which reads the inputs as JSON from
// process.argv[1].
nlohmann::json node(const std::string& expression, const std::vector<std::string>& inputs) {
  // The script stands in single quotes for the shell, so the expression must contain none; the
  // inputs are escaped below.
  const std::string script = "process.stdout.write(JSON.stringify(" + expression + "));";
  std::string quoted = nlohmann::json(inputs).dump();
  std::string command = "node -e '" + script + "' '";
  for (char c : quoted) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the string is closed, a quoted "'" added
      // and the string reopened: a'b becomes 'a'\''b'.
      command += "'\\''";
    } else {
      command += c;
    }
  }
  command += "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  if (pipe == nullptr) return nullptr;
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  EXPECT_EQ(::pclose(pipe), 0) << "node is needed for this check";
  // Output that is not JSON gives a discarded value instead of an exception; like the null above,
  // it fails the caller's is_array check.
  return nlohmann::json::parse(out, nullptr, false);
}

TEST(OpenLinks, TheInAppLinkOfTheFirstQualifyingUrl) {
  const struct {
    std::initializer_list<std::string_view> urls;
    std::optional<std::string> link;
  } cases[] = {
      {{"zarnet://team/c/7?x=1#m"}, "/at/team/c/7?x=1#m"},
      {{"zarnet://team:8443/c/7?x=1#m"}, "/at/team:8443/c/7?x=1#m"},
      {{"mailto:a@b.example", "zarnet://team/c/7"}, "/at/team/c/7"},
      {{"zarnet://first/a", "zarnet://second/b"}, "/at/first/a"},
      {{"zarnet:team/c/7"}, std::nullopt},
      {{"zarnet:/c/7"}, std::nullopt},
      {{"zarnet:///c/7"}, std::nullopt},
      {{"zarnet://team"}, "/at/team/"},
      {{"zarnet://team/"}, "/at/team/"},
      {{"zarnet://team/c?"}, "/at/team/c?"},
      {{"zarnet://team/c#"}, "/at/team/c#"},
      {{"zarnet://team//c"}, "/at/team/c"},
      {{"zarnet://team/a%20b/%E2%9C%93?q=%41#%42"}, "/at/team/a%20b/%E2%9C%93?q=%41#%42"},
      {{"zarnet://team/a b?c d#e f"}, "/at/team/a%20b?c%20d#e%20f"},
      {{"ZARNET://Team/c"}, "/at/Team/c"},
      {{"zarnet://team:0080/c"}, "/at/team:80/c"},
      {{"zarnet://user:pw@team/c"}, "/at/team/c"},
      {{"zarnet://team/a/../b/./c"}, "/at/team/b/c"},
      {{"other://team/c"}, std::nullopt},
      {{"https://team/c", "zarnet://team/d"}, "/at/team/d"},
      // "." and ".." are no place, however they are spelt; the next link may be one.
      {{"zarnet://../settings"}, std::nullopt},
      {{"zarnet://./settings"}, std::nullopt},
      {{"zarnet://%2e%2E/settings"}, std::nullopt},
      {{"zarnet://.%2e/settings", "zarnet://team/d"}, "/at/team/d"},
      {{"zarnet://%2e/settings"}, std::nullopt},
      {{"zarnet://...%2e/x"}, "/at/...%2e/x"},
      {{"zarnet://%252e/x"}, "/at/%252e/x"},
      // A "\" stays in its segment.
      {{"zarnet://h/a\\..\\..\\settings"}, "/at/h/a%5C..%5C..%5Csettings"},
      {{"zarnet://h/..\\settings"}, "/at/h/..%5Csettings"},
      {{"zarnet://h/c?x=\\#\\"}, "/at/h/c?x=\\#\\"},
  };
  // A failure is named by the first URL of its list, so no list may be empty.
  for (const auto& c : cases) EXPECT_EQ(link_of(c.urls), c.link) << *c.urls.begin();
}

TEST(OpenLinks, WhatIsNoUrl) {
  // In turn: empty, no scheme, a scheme starting with a digit, a space in the host, a port above
  // 65535, a letter in the port, an unclosed bracket, and a port without a host.
  for (std::string_view input : {"", "team/c", "1zarnet://x", "zarnet://te am/", "zarnet://team:99999/",
                                 "zarnet://team:8a/", "zarnet://[::1/", "zarnet://:80/"}) {
    EXPECT_EQ(parse(input), std::nullopt) << input;
  }
}

TEST(OpenLinks, TheFocusRuleWaits900Seconds) {
  // Just a fixed base; the rule gets both times as arguments, so nothing here waits. The limit is
  // inclusive: 899 s is too soon, 900 s is enough.
  const auto t0 = zarnet::Clock::time_point(std::chrono::hours(1));
  EXPECT_TRUE(zarnet::check_on_focus(std::nullopt, t0));
  EXPECT_FALSE(zarnet::check_on_focus(t0, t0 + std::chrono::seconds(899)));
  EXPECT_TRUE(zarnet::check_on_focus(t0, t0 + std::chrono::seconds(900)));
  EXPECT_TRUE(zarnet::check_on_focus(t0, t0 + std::chrono::hours(7)));
  EXPECT_FALSE(zarnet::check_on_focus(t0 + std::chrono::seconds(5), t0));  // in the clock's future
}

TEST(OpenLinks, SchemeArgumentsAreTheLinksOfAStart) {
  // The scheme matches in any case but must match whole, so "zarnetx" is passed over. Order and
  // spelling are kept.
  const std::vector<std::string> args{"/usr/bin/zarnet", "--hidden", "zarnet://a/", "ZARNET://b", "zarnetx://c", "z"};
  EXPECT_EQ(scheme_arguments(args), (std::vector<std::string>{"zarnet://a/", "ZARNET://b"}));
}

// Every spelling of a dot host, a dot segment or a backslash: the link is dropped,
// or the page's address that it becomes stays inside its place, as a browser
// resolves it against the page.
TEST(OpenLinks, NoLinkLeavesItsPlace) {
  // Thirteen hosts: "h", three spellings of "." and nine of "..". Only "h" may give links, 4 * 6 =
  // 24 of them.
  std::vector<std::string> hosts{"h"};
  for (const char* first : {".", "%2e", "%2E"}) {
    hosts.emplace_back(first);
    for (const char* second : {".", "%2e", "%2E"}) hosts.push_back(std::string(first) + second);
  }
  std::vector<std::string> links;
  for (const auto& host : hosts) {
    for (const std::string up : {"..", "%2e%2e", ".%2E", "."}) {
      // A browser reads a raw "\" in an https address as "/", so "/at/h/a\..\..\settings" would
      // resolve to "/at/settings", outside the place "h". Kept as %5C, it stays part of one
      // segment.
      for (const std::string& path : std::vector<std::string>{"/settings", "/" + up + "/settings", "/a\\" + up + "\\" + up + "\\settings",
                                     "/\\" + up + "\\settings", "/" + up + "\\settings", "/a/\\\\" + up + "/x"}) {
        auto url = parse("zarnet://" + host + path);
        ASSERT_TRUE(url) << host << path;
        const auto link = in_app_link(std::span(&*url, 1));
        if (host != "h") {
          EXPECT_EQ(link, std::nullopt) << host << path;
          continue;
        }
        EXPECT_TRUE(link) << path;
        if (link) links.push_back(*link);
      }
    }
  }
  const auto resolved = node("JSON.parse(process.argv[1]).map((s) => new URL(s, \"https://localhost/\").pathname)", links);
  ASSERT_TRUE(resolved.is_array());
  // The results are matched to the links by index, so the counts must agree first.
  ASSERT_EQ(resolved.size(), links.size());
  for (std::size_t i = 0; i < links.size(); ++i) {
    // The closing slash matters: without it a neighbour such as "/at/hx" would pass too.
    EXPECT_TRUE(resolved[i].get<std::string>().starts_with("/at/h/")) << links[i] << " -> " << resolved[i];
  }
}

}  // namespace
}  // namespace zarnet::links
