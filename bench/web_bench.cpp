// The web client's costs, on loopback only:
// - text_of_html on pages of 200 KiB and of 2 MiB, of ordinary markup and of small
//   script elements (10,000 in the smaller page): the larger page should take about
//   ten times as long as the smaller one, never a hundred;
// - Web::fetch of a 2 MiB text page through tinyproxy beside `curl -x` through the
//   same tinyproxy (target: at most 1.5 times curl's time).
#include "zarnet_agent/web.hpp"

#include "zarnet_testing/http_server.hpp"
#include "zarnet_testing/proxies.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;
namespace web = zarnet_agent::web;

double median(std::vector<double> v) {
  std::ranges::sort(v);
  return v[v.size() / 2];
}

template <class F>
double median_seconds(int runs, F&& f) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = clock_type::now();
    f();
    times.push_back(std::chrono::duration<double>(clock_type::now() - start).count());
  }
  return median(std::move(times));
}

// Repeats the unit until the page holds `size` bytes.
std::string page_of(std::string_view unit, std::size_t size) {
  std::string page = "<html><head><title>Bench</title></head><body>\n";
  while (page.size() + unit.size() < size) page += unit;
  page.resize(size, ' ');
  return page;
}

std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

void html_rates() {
  constexpr std::size_t small = 200 * 1024;
  constexpr std::size_t large = 2 * 1024 * 1024;
  const std::string markup =
      "<div class=\"post\"><h2>A heading</h2><p>Some text with <a href=\"/x?a=1&amp;b=2\">a link</a> &amp; "
      "<b>bold</b> words, &lt;escaped&gt; too.</p><ul><li>one</li><li>two</li></ul><!-- a note --></div>\n";
  // 20 bytes each: 10,000 of them fill most of the smaller page.
  const std::string scripts = "<script>x=1</script>";
  struct Kind {
    const char* name;
    const std::string& unit;
  };
  for (const Kind kind : {Kind{"ordinary markup", markup}, Kind{"small scripts", scripts}}) {
    const auto a = page_of(kind.unit, small);
    const auto b = page_of(kind.unit, large);
    std::size_t out = 0;
    const double ta = median_seconds(21, [&] { out += web::text_of_html(a).size(); });
    const double tb = median_seconds(11, [&] { out += web::text_of_html(b).size(); });
    std::printf("text_of_html, %s: 200 KiB %.3f ms, 2 MiB %.3f ms: %.1fx (target near 10x, under 15x)", kind.name,
                ta * 1e3, tb * 1e3, tb / ta);
    if (kind.unit == scripts) std::printf("; %zu and %zu script elements", count(a, "<script>"), count(b, "<script>"));
    std::printf("; %.0f MiB/s\n", large / tb / (1024 * 1024));
    if (out == 0) std::printf("(no output)\n");
  }
}

void fetch_against_curl() {
  std::string folder_template = (std::filesystem::temp_directory_path() / "zarnet-web-bench-XXXXXX").string();
  const char* folder = ::mkdtemp(folder_template.data());
  if (folder == nullptr) {
    std::printf("no scratch folder\n");
    return;
  }
  {
    zarnet_testing::Tinyproxy proxy{std::filesystem::path(folder)};
    if (!proxy.running()) {
      std::printf("tinyproxy did not start\n");
      std::filesystem::remove_all(folder);
      return;
    }
    zarnet_testing::HttpServer server;
    std::string body(web::body_limit, 'x');
    for (std::size_t i = 80; i < body.size(); i += 81) body[i] = '\n';
    server.answer("/page", zarnet_testing::Response{.status = 200, .headers = {{"Content-Type", "text/plain"}},
                                                    .body = body});
    const auto url = server.url("/page");
    constexpr int runs = 21;

    // curl's own count of the transfer (without its start-up) and its whole run.
    const auto command = fmt::format("curl -s -o /dev/null -w '%{{time_total}}\\n' -x '{}' '{}'", proxy.url(), url);
    std::vector<double> curl_transfer;
    const double curl_wall = median_seconds(runs, [&] {
      FILE* out = ::popen(command.c_str(), "r");
      double t = 0;
      if (out != nullptr && std::fscanf(out, "%lf", &t) == 1) curl_transfer.push_back(t);
      if (out != nullptr) ::pclose(out);
    });

    // A fresh client each time, as curl makes a fresh connection each time.
    boost::asio::io_context io;
    std::size_t size = 0;
    std::string failure;
    const double ours = median_seconds(runs, [&] {
      auto made = web::Web::make(io.get_executor(), proxy.url());
      if (!made) {
        failure = made.error().message();
        return;
      }
      auto f = boost::asio::co_spawn(io, (*made)->fetch(url), boost::asio::use_future);
      io.restart();
      io.run();
      auto page = f.get();
      if (page) {
        size = page->text.size();
      } else {
        failure = page.error().message();
      }
    });
    if (!failure.empty() || curl_transfer.empty()) {
      std::printf("fetch failed: %s\n", failure.empty() ? "curl gave no time" : failure.c_str());
    } else {
      const double curl_t = median(curl_transfer);
      std::printf(
          "2 MiB page through tinyproxy (%zu bytes, median of %d): web fetch %.2f ms; curl -x transfer %.2f ms "
          "(%.2fx, target at most 1.5x), curl -x whole run %.2f ms (%.2fx)\n",
          size, runs, ours * 1e3, curl_t * 1e3, ours / curl_t, curl_wall * 1e3, ours / curl_wall);
    }
  }
  std::filesystem::remove_all(folder);
}

}  // namespace

int main() {
  html_rates();
  fetch_against_curl();
  return 0;
}
