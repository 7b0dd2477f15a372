#include "zarnet_platform/url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using zarnet_platform::url::href;
using zarnet_platform::url::parse;

struct Case {
  std::string input;
  std::string expected;  // the canonical form, or empty when the input must not parse
};

// Expected forms are what the standard's parser gives; peers/url.mjs checks a wider
// corpus against Node's own URL.
TEST(Url, ReadsWhatTheStandardReads) {
  const std::vector<Case> cases = {
      {"http://example.com/a?b=1#frag", "http://example.com/a?b=1#frag"},
      {"HTTP://EXAMPLE.COM:80/", "http://example.com/"},
      {"http://h:8080", "http://h:8080/"},
      {"http://h:/x", "http://h/x"},
      {"http://h:000080/", "http://h/"},
      {"  http://h/\ta\nb\r ", "http://h/ab"},
      {"http:h", "http://h/"},
      {"http:\\\\h\\p\\q", "http://h/p/q"},
      {"http:///h", "http://h/"},
      {"https://h:443/", "https://h/"},
      {"ws://h:80/", "ws://h/"},
      {"http://u:p@h/", "http://u:p@h/"},
      {"http://a@b@c/", "http://a%40b@c/"},
      {"http://a:b:c@h/", "http://a:b%3Ac@h/"},
      {"http://@h/", "http://h/"},
      {"http://:@h/", "http://h/"},
      {"http://u^s:p w@h/", "http://u%5Es:p%20w@h/"},
      {"http://h/a^b|c{d}e`f", "http://h/a^b|c%7Bd%7De%60f"},
      {"http://h/ a\"<>", "http://h/%20a%22%3C%3E"},
      {"http://h/?a='b c#d e`", "http://h/?a=%27b%20c#d%20e%60"},
      {"http://h/\xc3\xa9?\xc3\xa9#\xc3\xa9", "http://h/%C3%A9?%C3%A9#%C3%A9"},
      {"http://h/%2e/./../x/%2E%2e", "http://h/"},
      {"http://h/a/b/../c/./d/..", "http://h/a/c/"},
      {"http://h/a/%2e%2E/b", "http://h/b"},
      {"http://ex%41mple.COM/", "http://example.com/"},
      {"http://h.:8080/", "http://h.:8080/"},
      {"http://xn--ls8h/", "http://xn--ls8h/"},
      // Every spelling of an IPv4 address ends in the dotted form.
      {"http://127.1/", "http://127.0.0.1/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://0177.0.0.1/", "http://127.0.0.1/"},
      {"http://0x7F000001/", "http://127.0.0.1/"},
      {"http://127.0.0.1./", "http://127.0.0.1/"},
      {"http://0/", "http://0.0.0.0/"},
      {"http://0x/", "http://0.0.0.0/"},
      {"http://4294967295/", "http://255.255.255.255/"},
      {"http://%31%32%37.1/", "http://127.0.0.1/"},
      {"http://1.2.3/", "http://1.2.0.3/"},
      {"http://[::1]:8080/", "http://[::1]:8080/"},
      {"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/"},
      {"http://[::1.2.3.4]/", "http://[::102:304]/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"http://[1:0:0:2:0:0:3:4]/", "http://[1::2:0:0:3:4]/"},
      {"http://[0:0:0:0:0:0:0:0]/", "http://[::]/"},
      {"http://[2001:DB8::A]/", "http://[2001:db8::a]/"},
      {"http://[::]:0/", "http://[::]:0/"},
      // What is pasted into an address bar: blanks and non-ASCII letters encoded, the
      // fragment kept apart.
      {"https://host/wiki/Stra\xc3\x9f" "e#History", "https://host/wiki/Stra%C3%9Fe#History"},
      {"https://host/a b?q=c d", "https://host/a%20b?q=c%20d"},
      // File URLs: an empty host, localhost dropped, drive letters kept at the root.
      {"file:///etc/passwd", "file:///etc/passwd"},
      {"file:foo", "file:///foo"},
      {"file://LOCALHOST/x", "file:///x"},
      {"file://h/x", "file://h/x"},
      {"file://C:/x/..", "file:///C:/"},
      {"file:///C|/../x", "file:///C:/x"},
      {"file:c:\\x", "file:///c:/x"},
      // Other schemes: opaque hosts and paths, nothing made of backslashes.
      {"mailto:a@b", "mailto:a@b"},
      {"h:80", "h:80"},
      {"foo://h/", "foo://h/"},
      {"zarnet://Team:0080/a\\b/../c", "zarnet://Team:80/c"},
      {"zarnet://te\xc3\xa9/x", "zarnet://te%C3%A9/x"},
      {"zarnet:///c/7", "zarnet:///c/7"},
      {"zarnet://", "zarnet://"},
      {"zarnet:/.//p", "zarnet:/.//p"},
      {"zarnet:a b?c d", "zarnet:a b?c%20d"},
      {"ssh://git@host/o/r.git", "ssh://git@host/o/r.git"},
      // Not URLs this reader reads.
      {"/a/path", ""},
      {"1http://h/", ""},
      {"file://h:80/", ""},
      {"file://u@h/", ""},
      {"zarnet://te am/", ""},
      {"zarnet://:80/", ""},
      {"zarnet://u@/", ""},
      {"zarnet://[::1/", ""},
      {"git@host:o/r.git", ""},
      {"http://", ""},
      {"http://u@/", ""},
      {"http://:80/", ""},
      {"http://h:65536/", ""},
      {"http://h:8x/", ""},
      {"http://h:99999999999999999999/", ""},
      {"http://a b/", ""},
      {"http://%zz/", ""},
      {"http://a%00b/", ""},
      {"http://a%2fb/", ""},
      {"http://h\xc3\xa9/", ""},
      {"http://1.2.3.4.5/", ""},
      {"http://a.1/", ""},
      {"http://foo.09/", ""},
      {"http://1.2.3.0x100/", ""},
      {"http://4294967296/", ""},
      {"http://256.0.0.1/", ""},
      {"http://99999999999999999999999/", ""},
      {"http://[::1/", ""},
      {"http://[::1::2]/", ""},
      {"http://[1:2:3:4:5:6:7:8:9]/", ""},
      {"http://[::1.2.3.04]/", ""},
      {"http://[::1.2.3]/", ""},
      {"http://[1:2:3:4:5:6:7]/", ""},
      {"http://[:1]/", ""},
      {"http://[g::1]/", ""},
  };
  for (const auto& c : cases) {
    const auto url = parse(c.input);
    if (c.expected.empty()) {
      EXPECT_FALSE(url.has_value()) << c.input << " gave " << (url ? href(*url) : "");
    } else {
      ASSERT_TRUE(url.has_value()) << c.input;
      EXPECT_EQ(href(*url), c.expected) << c.input;
    }
  }
}

TEST(Url, SplitsIntoParts) {
  const auto url = parse("http://user:pa%20ss@[::1]:8080/a/b?q=1&r#f");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "http");
  EXPECT_EQ(url->username, "user");
  EXPECT_EQ(url->password, "pa%20ss");
  EXPECT_EQ(url->host, "[::1]");
  EXPECT_EQ(url->port, 8080);
  EXPECT_EQ(url->path, "/a/b");
  EXPECT_EQ(url->query, "q=1&r");
  EXPECT_EQ(url->fragment, "f");

  const auto bare = parse("http://h");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->port);
  EXPECT_EQ(bare->path, "/");
  EXPECT_FALSE(bare->query);
  EXPECT_FALSE(bare->fragment);

  const auto opaque = parse("mailto:a@b?subject=x");
  ASSERT_TRUE(opaque);
  EXPECT_FALSE(opaque->host);
  EXPECT_EQ(opaque->path, "a@b");
  EXPECT_EQ(opaque->query, "subject=x");

  const auto no_path = parse("zarnet://team");
  ASSERT_TRUE(no_path);
  EXPECT_EQ(no_path->host, "team");
  EXPECT_EQ(no_path->path, "");

  const auto empty_query = parse("http://h/?#");
  ASSERT_TRUE(empty_query);
  EXPECT_EQ(empty_query->query, "");
  EXPECT_EQ(empty_query->fragment, "");
}

}  // namespace
