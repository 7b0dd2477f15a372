#include "zarnet_runner/egress/proxy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zarnet_platform/base64.hpp"

namespace {

using namespace zarnet_runner::proxy;

TEST(ProxyRefusal, AnswersByteForByte) {
  struct Case {
    Refusal refusal;
    std::string name;
    std::string bytes;
  };
  const std::string tail = "Connection: close\r\nContent-Type: text/plain\r\n";
  const std::vector<Case> cases = {
      {BadRequest{}, "BadRequest", "HTTP/1.1 400 Bad Request\r\n" + tail + "Content-Length: 0\r\n\r\n"},
      {Credentials{}, "Credentials",
       "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"zarnet\"\r\n" + tail +
           "Content-Length: 0\r\n\r\n"},
      {Egress{EgressReason::Address}, "Egress(Address)",
       "HTTP/1.1 403 Forbidden\r\n" + tail + "Content-Length: 48\r\n\r\nzarnet egress: private addresses are not reached"},
      {Egress{EgressReason::Port}, "Egress(Port)",
       "HTTP/1.1 403 Forbidden\r\n" + tail + "Content-Length: 47\r\n\r\nzarnet egress: only the web's ports, 80 and 443"},
      {Egress{EgressReason::Locked}, "Egress(Locked)",
       "HTTP/1.1 403 Forbidden\r\n" + tail +
           "Content-Length: 123\r\n\r\nzarnet egress: this session read a conversation not every member can read, and "
           "reaches only the hosts the runner trusts now"},
      {Unreachable{}, "Unreachable", "HTTP/1.1 502 Bad Gateway\r\n" + tail + "Content-Length: 0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(name(c.refusal), c.name);
    EXPECT_EQ(answer(c.refusal), c.bytes) << c.name;
  }
}

TEST(ProxyHead, ParsesRequestHeads) {
  const auto parsed = parse_head(
      "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\nX-Empty:\r\nX-Pad: \t a b \t\r\n\r\nafter");
  ASSERT_TRUE(parsed && *parsed);
  const auto& head = (*parsed)->head;
  EXPECT_EQ(head.method, "CONNECT");
  EXPECT_EQ(head.target, "example.com:443");
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Host", "example.com:443"}, {"X-Empty", ""}, {"X-Pad", "a b"}};
  EXPECT_EQ(head.headers, headers);
  EXPECT_EQ((*parsed)->size, std::string_view("CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\nX-Empty:"
                                               "\r\nX-Pad: \t a b \t\r\n\r\n")
                                 .size());

  // Raw value bytes pass as they are.
  const auto binary = parse_head("GET http://h/ HTTP/1.0\nX-Bytes: \xff\xfe\n\n");
  ASSERT_TRUE(binary && *binary);
  EXPECT_EQ((*binary)->head.headers.at(0).second, "\xff\xfe");
}

TEST(ProxyHead, TellsIncompleteFromMalformed) {
  struct Case {
    std::string bytes;
    enum { Complete, Incomplete, Malformed } verdict;
  };
  const std::vector<Case> cases = {
      {"", Case::Incomplete},
      {"\r\n", Case::Incomplete},
      {"GET", Case::Incomplete},
      {"GET http://h/ HTTP/1.1\r\nHost: h\r\n", Case::Incomplete},
      {"GET http://h/ HTTP/1.1\r\nHost: h\r\n\r", Case::Incomplete},
      {"\r\nGET http://h/ HTTP/1.1\r\n\r\n", Case::Complete},
      {"GET http://h/ HTTP/1.1\r\n\r\n", Case::Complete},
      {"GET  http://h/ HTTP/1.1\r\n\r\n", Case::Malformed},
      {" GET http://h/ HTTP/1.1\r\n\r\n", Case::Malformed},
      {"GET http://h/ HTTP/2.0\r\n\r\n", Case::Malformed},
      {"GET http://h/ HTTP/1.1 \r\n\r\n", Case::Malformed},
      {"G(T http://h/ HTTP/1.1\r\n\r\n", Case::Malformed},
      {"GET http://h/\x01 HTTP/1.1\r\n\r\n", Case::Malformed},
      {"GET http://h/ HTTP/1.1\r\nHost : h\r\n\r\n", Case::Malformed},
      {"GET http://h/ HTTP/1.1\r\n: h\r\n\r\n", Case::Malformed},
      {"GET http://h/ HTTP/1.1\r\nA: b\r\n folded\r\n\r\n", Case::Malformed},
      {"GET http://h/ HTTP/1.1\r\nA: b\rc\r\n\r\n", Case::Malformed},
      {std::string("GET http://h/ HTTP/1.1\r\nA: b\0c\r\n\r\n", 30), Case::Malformed},
      {"GET http://h/ HTTP/1.1\r\nNoColon\r\n\r\n", Case::Malformed},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_head(c.bytes);
    switch (c.verdict) {
      case Case::Complete:
        EXPECT_TRUE(parsed && *parsed) << c.bytes;
        break;
      case Case::Incomplete:
        EXPECT_TRUE(parsed && !*parsed) << c.bytes;
        break;
      case Case::Malformed:
        EXPECT_FALSE(parsed) << c.bytes;
        break;
    }
  }
}

std::string head_with_fields(std::size_t count) {
  std::string head = "GET http://h/ HTTP/1.1\r\n";
  for (std::size_t i = 0; i < count; ++i) head += "X-Field: " + std::to_string(i) + "\r\n";
  return head + "\r\n";
}

TEST(ProxyHead, HoldsAtMost64Fields) {
  const auto full = parse_head(head_with_fields(64));
  ASSERT_TRUE(full && *full);
  EXPECT_EQ((*full)->head.headers.size(), 64u);
  EXPECT_FALSE(parse_head(head_with_fields(65)));
  // The 65th field is refused as soon as it begins, complete or not.
  EXPECT_FALSE(parse_head(head_with_fields(64).substr(0, head_with_fields(64).size() - 2) + "X"));
}

// A head of `size` bytes: one request line, one long field.
std::string head_of_size(std::size_t size) {
  std::string head = "GET http://h/ HTTP/1.1\r\nX-Long: ";
  head += std::string(size - head.size() - 4, 'a');
  head += "\r\n\r\n";
  return head;
}

// Feeds the reads as given; the reader's verdict, if any.
std::optional<std::expected<Head, BadRequest>> feed_reads(const std::string& bytes, std::vector<std::size_t> reads) {
  HeadReader reader;
  std::size_t at = 0;
  for (const auto n : reads) {
    auto verdict = reader.feed(std::string_view(bytes).substr(at, n));
    at += n;
    if (verdict) return verdict;
  }
  return std::nullopt;
}

TEST(ProxyHead, CutsOffIncompleteHeadsAt16384Bytes) {
  // Eight full reads of an unfinished head reach the cut-off.
  const auto long_head = head_of_size(20'000);
  const auto cut = feed_reads(long_head, std::vector<std::size_t>(8, head_read_bytes));
  ASSERT_TRUE(cut);
  EXPECT_FALSE(*cut);

  // 17,000 bytes whose last read crosses the cut-off from below: accepted.
  const auto head = head_of_size(17'000);
  auto reads = std::vector<std::size_t>(7, head_read_bytes);  // 14,336
  reads.push_back(664);                                        // 15,000
  reads.push_back(2'000);                                      // 17,000
  const auto crossed = feed_reads(head, reads);
  ASSERT_TRUE(crossed && *crossed);
  EXPECT_TRUE((*crossed)->rest.empty());

  // 20,000 bytes can never complete below the cut-off, however they are read.
  auto small_reads = std::vector<std::size_t>(20'000 / 100, 100);
  const auto never = feed_reads(long_head, small_reads);
  ASSERT_TRUE(never);
  EXPECT_FALSE(*never);
}

// The reader's verdict on bytes fed one at a time, and how many it had taken.
struct ByteByByte {
  std::optional<std::expected<Head, BadRequest>> verdict;
  std::size_t taken = 0;
};
ByteByByte feed_one_at_a_time(std::string_view bytes) {
  HeadReader reader;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (auto verdict = reader.feed(bytes.substr(i, 1))) return {std::move(verdict), i + 1};
  }
  return {std::nullopt, bytes.size()};
}

TEST(ProxyHead, AHeadSentOneByteAtATimeReadsAsTheWholeOne) {
  const std::vector<std::string> heads = {
      "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\nX-Empty:\r\nX-Pad: \t a b \t\r\n\r\n",
      "\r\n\nGET http://h/ HTTP/1.0\nX-Bytes: \xff\xfe\n\n",
      "GET http://h/ HTTP/1.1\r\nHost: h\r\n\r",
      "GET http://h/ HTTP/1.1\r\nA: b\r\n folded\r\n\r\n",
      "GET http://h/ HTTP/1.1\r\nA: b\rc\r\n\r\n",
      "GET http://h/ HTTP/1.1\r\n\rX\r\n",
      "GET  http://h/ HTTP/1.1\r\n\r\n",
      head_with_fields(64),
      head_with_fields(65),
      head_of_size(16'000),
  };
  for (const auto& bytes : heads) {
    const auto whole = parse_head(bytes);
    const auto fed = feed_one_at_a_time(bytes);
    if (!whole) {
      EXPECT_TRUE(fed.verdict && !*fed.verdict) << bytes;
    } else if (!*whole) {
      EXPECT_FALSE(fed.verdict) << bytes;
    } else {
      ASSERT_TRUE(fed.verdict && *fed.verdict) << bytes;
      const auto& head = **fed.verdict;
      EXPECT_EQ(head.method, (*whole)->head.method);
      EXPECT_EQ(head.target, (*whole)->head.target);
      EXPECT_EQ(head.headers, (*whole)->head.headers);
      EXPECT_EQ(fed.taken, (*whole)->size) << "a head is answered at its last byte";
      EXPECT_EQ(head.rest, "");
    }
  }
}

TEST(ProxyHead, AReaderFedByteByByteRefusesEarlyAndAtTheCutOff) {
  // A malformed line is refused before it ends: "Bad " is wrong at its blank.
  const std::string request_line = "GET http://h/ HTTP/1.1\r\n";
  const auto bad = feed_one_at_a_time(request_line + "Bad Field: " + std::string(1'000, 'x') + "\r\n\r\n");
  ASSERT_TRUE(bad.verdict && !*bad.verdict);
  EXPECT_LE(bad.taken, request_line.size() + 8);

  // The 65th field as soon as it begins.
  const auto fields = head_with_fields(64);
  const auto many = feed_one_at_a_time(fields.substr(0, fields.size() - 2) + "X-More: 1\r\n\r\n");
  ASSERT_TRUE(many.verdict && !*many.verdict);
  EXPECT_EQ(many.taken, fields.size() - 1);

  // A long head never completes: refused at the cut-off's byte, not before.
  const auto cut = feed_one_at_a_time(head_of_size(20'000));
  ASSERT_TRUE(cut.verdict && !*cut.verdict);
  EXPECT_EQ(cut.taken, head_cut_off);
  // The same for one long request line, and for a client that sends only line ends.
  const auto long_line = feed_one_at_a_time("GET http://h/" + std::string(20'000, 'a') + " HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(long_line.verdict && !*long_line.verdict);
  EXPECT_EQ(long_line.taken, head_cut_off);
  const auto blank = feed_one_at_a_time(std::string(20'000, '\n'));
  ASSERT_TRUE(blank.verdict && !*blank.verdict);
  EXPECT_EQ(blank.taken, head_cut_off);
}

TEST(ProxyHead, KeepsWhatFollowsTheHead) {
  const auto verdict = feed_reads("CONNECT h:443 HTTP/1.1\r\n\r\n\x16\x03\x01", {10, 19});
  ASSERT_TRUE(verdict && *verdict);
  EXPECT_EQ((*verdict)->rest, "\x16\x03\x01");
}

Head with_fields(std::vector<std::pair<std::string, std::string>> fields) {
  return Head{"CONNECT", "h:443", std::move(fields), ""};
}

std::string basic(std::string_view credentials) {
  return "Basic " + zarnet_platform::base64::encode(credentials);
}

TEST(ProxyHead, ReadsSessionCredentials) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    std::optional<std::string> password;
  };
  const std::vector<Case> cases = {
      {{{"Proxy-Authorization", basic("session:pw")}}, "pw"},
      {{{"proxy-AUTHORIZATION", basic("session:pw")}}, "pw"},
      {{{"Proxy-Authorization", basic("session:")}}, ""},
      {{{"Proxy-Authorization", basic("session:a:b")}}, "a:b"},
      {{{"Proxy-Authorization", "Basic  \t" + zarnet_platform::base64::encode("session:pw") + " \xc2\xa0"}}, "pw"},
      {{{"Proxy-Authorization", basic("session:one")}, {"Proxy-Authorization", basic("session:two")}}, "one"},
      {{}, std::nullopt},
      {{{"Authorization", basic("session:pw")}}, std::nullopt},
      {{{"Proxy-Authorization", "basic " + zarnet_platform::base64::encode("session:pw")}}, std::nullopt},
      {{{"Proxy-Authorization", "Basic" + zarnet_platform::base64::encode("session:pw")}}, std::nullopt},
      {{{"Proxy-Authorization", "Bearer " + zarnet_platform::base64::encode("session:pw")}}, std::nullopt},
      {{{"Proxy-Authorization", basic("user:pw")}}, std::nullopt},
      {{{"Proxy-Authorization", basic("Session:pw")}}, std::nullopt},
      {{{"Proxy-Authorization", basic("session")}}, std::nullopt},
      {{{"Proxy-Authorization", basic("session:\xff")}}, std::nullopt},
      {{{"Proxy-Authorization", "Basic c2Vzc2lvbjpwdw"}}, std::nullopt},   // padding missing
      {{{"Proxy-Authorization", "Basic c2Vzc2lvbjpwdx=="}}, std::nullopt}, // bits after the end
      {{{"Proxy-Authorization", "Basic \xff"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(password_of(with_fields(c.fields)), c.password)
        << (c.fields.empty() ? std::string("no field") : c.fields.front().second);
  }
}

}  // namespace
