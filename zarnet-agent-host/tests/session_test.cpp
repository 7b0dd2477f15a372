/*
 * Tests the host's standard input from the bottom up: splitting bytes into lines, decoding the
 * launch line, recognizing control words, and the watcher that turns later input into a halt
 * value. The pure functions are checked with tables, the reader and the watcher on real pipes. One
 * reader has to serve both the launch and the control words, because it may hold bytes beyond the
 * line it gave out. Several cases depend on when the pipe's write end is closed, since the end of
 * the input has a meaning of its own.
 */
#include "zarnet_agent_host/session.hpp"

#include "zarnet_testing/run.hpp"

#include "zarnet_platform/base64.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

namespace zarnet_agent_host::session {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(ControlWords, TrimmedAndExact) {
  struct Row {
    std::string line;
    std::optional<Halt> halt;
  };
  // White space round the word is dropped, including the no-break space (the bytes C2 A0). What
  // remains must equal a word exactly, so another case, an extra letter or a second word gives
  // nothing.
  const Row rows[] = {
      {"stop", Halt::stop},       {" stop ", Halt::stop},     {"\tlimit\r", Halt::limit},
      {"suspend", Halt::suspend}, {"\xC2\xA0stop", Halt::stop}, {"STOP", std::nullopt},
      {"Stop", std::nullopt},     {"stop now", std::nullopt}, {"", std::nullopt},
      {"stopp", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(control_word(row.line), row.halt) << ::testing::PrintToString(row.line);
}

TEST(LaunchLine, DecodesOnlyCanonicalBase64OfALaunch) {
  api::SessionLaunch launch;
  launch.set_server("http://127.0.0.1:1");
  launch.set_idle_secs(7);
  const std::string text = zarnet_platform::base64::encode(launch.SerializeAsString());
  // The row without padding tests something only if the encoding has padding. A change to the
  // launch's fields that makes its size a multiple of 3 bytes would stop the test here.
  ASSERT_TRUE(text.ends_with("="));
  std::string unpadded = text;
  while (unpadded.ends_with('=')) unpadded.pop_back();

  struct Row {
    std::string line;
    std::string error;  // empty: decodes to the launch above
  };
  // White space is trimmed only at the ends; E3 80 80 is the ideographic space. A blank inside
  // adds one character, so the length is no longer a multiple of 4. The last row announces 5 bytes
  // for the first field but carries 2. Its literal is split because "ab" would otherwise be read
  // as more hex digits of the escape.
  const Row rows[] = {
      {text, ""},
      {"\xE3\x80\x80 " + text + " \r", ""},
      {unpadded, "not canonical base64: a length that is not a multiple of 4"},
      {text.substr(0, 4) + "\n" + text.substr(4), "not canonical base64: a length that is not a multiple of 4"},
      {text.substr(0, 4) + " " + text.substr(4), "not canonical base64: a length that is not a multiple of 4"},
      {zarnet_platform::base64::encode(std::string("\x0a\x05" "ab", 4)),
       "cannot decode the launch: SessionLaunch.server: a length runs past the end"},
  };
  for (const auto& row : rows) {
    auto decoded = decode_launch(row.line);
    if (row.error.empty()) {
      ASSERT_TRUE(decoded.has_value()) << decoded.error();
      EXPECT_EQ(decoded->server(), "http://127.0.0.1:1");
      EXPECT_EQ(decoded->idle_secs(), 7u);
    } else {
      ASSERT_FALSE(decoded.has_value()) << row.line;
      EXPECT_EQ(decoded.error(), row.error);
    }
  }
  // A blank line is an empty launch, every field at its default.
  auto empty = decode_launch("   ");
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->has_assignment());
}

// Suspends only the calling coroutine, so the watcher on the same loop goes on running meanwhile.
asio::awaitable<void> sleep(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// The watcher on a pipe, as the session mode starts it: the launch line is read
// first, through the same reader.
struct Watched {
  std::string first_write;           // the launch line and what comes with it
  std::string later;                 // written after the launch was read
  bool close = false;                // then the input ends
  Halt before_close = Halt::none;    // the value before the end, once `later` is read
  Halt halt;                         // the value in the end
};

// Plays one case: write the launch, read it back, start the watcher, write the rest, then compare
// the halt value before and after the input may end.
void watch_case(const Watched& c) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  zarnet_platform::async::Blocking blocking;
  // Shared with the watcher on purpose. When "launch" and "stop" come in one write, the first read
  // may take both, and a second reader on the same pipe would miss the stop.
  auto reader = std::make_shared<LineReader>(fds[0]);
  auto write = [&](const std::string& bytes) { ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), ssize_t(bytes.size())); };
  write(c.first_write);
  zarnet_testing::run([&]() -> asio::awaitable<void> {
    auto first_job = [reader] { return reader->next(); };
    auto first = co_await blocking.run(std::move(first_job));
    // Three things are checked in turn: no read error, not the end of the input, and the right
    // line.
    EXPECT_TRUE(first && *first && **first == "launch");
    auto [writer, halt] = zarnet_platform::async::make_watch(Halt::none);
    asio::co_spawn(co_await asio::this_coro::executor, watch(reader, std::move(writer), blocking), asio::detached);
    if (!c.later.empty()) write(c.later);
    // Gives the watcher time to read what was written. For "suspend" without a line feed the value
    // must still be none here, as the line is not complete until the pipe closes.
    co_await sleep(100ms);
    EXPECT_EQ(halt.get(), c.before_close);
    if (c.close) ::close(fds[1]);
    auto set = halt.wait_for(zarnet_agent::session::is_set);
    // Index 0 means that the halt value came first. The 5 seconds keep a watcher that sets nothing
    // from hanging the test.
    auto seen = co_await zarnet_platform::async::race(std::move(set), sleep(5s));
    EXPECT_EQ(seen.index(), 0u) << "no halt value";
    EXPECT_EQ(halt.get(), c.halt);
  });
  // In these cases the write end stayed open during the whole run, so the value came from a word
  // or from bad bytes and not from the end of the input. Closing it now also ends a read that may
  // still be waiting on the pipe.
  if (!c.close) ::close(fds[1]);
  ::close(fds[0]);
}

TEST(Watcher, FirstControlWordOnAPipe) {
  struct Named {
    std::string name;
    Watched c;
  };
  // The first control word wins, so a stop after suspend changes nothing. Lines that are no
  // control word are skipped, but bytes that are not UTF-8 count as stop, as does an end of the
  // input without any word.
  const Named cases[] = {
      {"blanks around stop", {"launch\n", " stop \n", false, Halt::stop, Halt::stop}},
      {"STOP is no word, then the end", {"launch\n", "STOP\nStop\n", true, Halt::none, Halt::stop}},
      {"suspend, then stop", {"launch\n", "suspend\nstop\n", false, Halt::suspend, Halt::suspend}},
      {"limit", {"launch\n", "limit\r\n", false, Halt::limit, Halt::limit}},
      {"the launch and stop in one write", {"launch\nstop\n", "", false, Halt::stop, Halt::stop}},
      {"not UTF-8 after the launch", {"launch\n", "\xff\xfe\n", false, Halt::stop, Halt::stop}},
      {"the end right after the launch", {"launch\n", "", true, Halt::none, Halt::stop}},
      {"a last word without its line feed", {"launch\n", "suspend", true, Halt::none, Halt::suspend}},
  };
  for (const auto& named : cases) {
    SCOPED_TRACE(named.name);
    watch_case(named.c);
  }
}

TEST(LineReader, LinesLongerThanTheBufferAreWhole) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Needs more than three buffers, and the odd 17 bytes keep its end off a buffer boundary.
  const std::string long_line(3 * LineReader::buffer_size + 17, 'A');
  // A pipe holds a limited amount, so writing it all from the reading thread could block with
  // nobody left to read.
  std::thread writer([&] {
    const std::string all = long_line + "\r\nnext\n\nlast";
    std::size_t at = 0;
    while (at < all.size()) at += static_cast<std::size_t>(::write(fds[1], all.data() + at, all.size() - at));
    ::close(fds[1]);
  });
  LineReader reader(fds[0]);
  std::vector<std::string> lines;
  for (;;) {
    auto line = reader.next();
    ASSERT_TRUE(line.has_value());
    // An empty optional is the end of the input; an empty line is a string of length 0 and is
    // kept, as the expected list shows.
    if (!*line) break;
    lines.push_back(**line);
  }
  writer.join();
  ::close(fds[0]);
  EXPECT_EQ(lines, (std::vector<std::string>{long_line, "next", "", "last"}));
}

TEST(LineReader, ALineOverItsLimitIsDroppedAsItComes) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The limit is inclusive: 100 bytes pass, and the 101 written for the strict reader below are
  // refused.
  constexpr std::size_t limit = 100;
  const std::string over(10 * LineReader::buffer_size, 'B');
  std::thread writer([&] {
    // The overlong line comes once in the middle and once at the end without a line feed. Both
    // must be reported, and "next" between them must come through whole.
    const std::string all = std::string(limit, 'A') + "\n" + over + "\nnext\n" + over;
    std::size_t at = 0;
    while (at < all.size()) at += static_cast<std::size_t>(::write(fds[1], all.data() + at, all.size() - at));
    ::close(fds[1]);
  });
  LineReader reader(fds[0], limit);
  std::vector<std::string> lines;
  for (;;) {
    auto line = reader.next_line();
    ASSERT_TRUE(line.has_value());
    if (!*line) break;
    // next_line() marks an overlong line and reading can go on after it.
    lines.push_back((*line)->too_long ? "(too long)" : (*line)->text);
  }
  writer.join();
  ::close(fds[0]);
  EXPECT_EQ(lines, (std::vector<std::string>{std::string(limit, 'A'), "(too long)", "next", "(too long)"}));

  // next() takes such a line for a fault of the input.
  ASSERT_EQ(::pipe(fds), 0);
  // Short enough to fit in the pipe, so no writer thread is needed here.
  const std::string line = std::string(limit + 1, 'C') + "\n";
  ASSERT_EQ(::write(fds[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ::close(fds[1]);
  LineReader strict(fds[0], limit);
  auto refused = strict.next();
  ::close(fds[0]);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "a line of the input is longer than 100 bytes");
}

}  // namespace
}  // namespace zarnet_agent_host::session
