// The window never leaves its page: a main-frame navigation elsewhere is refused
// or undone, and the built-in page answers commands again; addresses of the web go
// to the system's browser, a stand-in of the session's own.
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "../desktop_support.hpp"
#include "harness.hpp"

namespace zarnet_test {
namespace {

namespace fs = std::filesystem;

// Whether the view shows the built-in page, loaded, with its fixture started.
bool home(Page& page) {
  // The address and the loading state are checked before any script runs, so the script is not put
  // to a foreign or half-loaded document. The address can be null when nothing has been loaded.
  WebKitWebView* view = page.app.web_view();
  const char* uri = webkit_web_view_get_uri(view);
  if (uri == nullptr || std::string_view(uri) != "zarnet-app://localhost/" || webkit_web_view_is_loading(view)) {
    return false;
  }
  // The address can be right before the fixture's script has run; a missing fixture then counts as
  // not ready instead of throwing.
  return page.js("return window.fixture?.ready ?? false") == true;
}

TEST(Window, AfterTheMainFrameGoesElsewhereTheBuiltInPageIsBackAndAnswers) {
  with_page([](Page& page) {
    for (const std::string go : {
             "location.href = URL.createObjectURL(new Blob(['<p>elsewhere</p>'], {type: 'text/html'}))",
             "location.href = 'about:blank'",
             "location.href = 'about:srcdoc'",
             "location.href = 'data:text/html,<p>elsewhere</p>'",
         }) {
      SCOPED_TRACE(go);
      page.js("window.fixture.before = true; " + go + "; return null");
      // Without this pause home() could be true at once, for the page that has not yet been left.
      spin_for(300ms);
      ASSERT_TRUE(spin_until([&] { return home(page); }, 15s)) << webkit_web_view_get_uri(page.app.web_view());
      // A right address is not enough: an answered command shows that the reloaded page can reach
      // the program again.
      EXPECT_EQ(page.js("return await fixture.call('plugin:app|version')"), Json({{"ok", "0.3.2"}}));
    }
  });
}

// Even a document that got into the main frame past the rules goes again.
TEST(Window, ADocumentPastTheRulesIsReplacedByTheBuiltInPage) {
  with_page([](Page& page) {
    WebKitWebView* view = page.app.web_view();
    // With the policy handlers blocked, nothing refuses the load below. If none were found, the
    // test would not be getting past any rule, so it stops.
    const auto rules = block_handlers(view, "decide-policy");
    ASSERT_FALSE(rules.empty());
    webkit_web_view_load_html(view, "<p>elsewhere</p>", "about:blank");
    // The load only proceeds while the loop runs, so the handlers have to stay blocked during this
    // wait and not just during the call.
    spin_for(300ms);
    unblock_handlers(view, rules);
    ASSERT_TRUE(spin_until([&] { return home(page); }, 15s)) << webkit_web_view_get_uri(view);
    EXPECT_EQ(page.js("return await fixture.call('plugin:app|version')"), Json({{"ok", "0.3.2"}}));
  });
}

// The session's browser: a desktop entry for http and https that notes each address.
fs::path stand_in_browser(const TempDir& tmp) {
  // Returns the file of noted addresses, which does not exist until the browser first runs.
  // XDG_DATA_HOME and XDG_CONFIG_HOME must be set.
  const fs::path record = fs::path(tmp.path) / "opened";
  const fs::path script = fs::path(tmp.path) / "browser";
  // Appends, because each address starts a new process and ">" would keep only the last one.
  std::ofstream(script) << "#!/bin/sh\necho \"$1\" >> '" << record.string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  const fs::path applications = fs::path(std::getenv("XDG_DATA_HOME")) / "applications";
  fs::create_directories(applications);
  std::ofstream(applications / "zarnet-test-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Browser\nExec=" << script.string()
      << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n";
  std::ofstream(fs::path(std::getenv("XDG_CONFIG_HOME")) / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/http=zarnet-test-browser.desktop\n"
         "x-scheme-handler/https=zarnet-test-browser.desktop\n";
  return record;
}

// Sorted, since separately started browsers may write in any order. A file that is not there yet
// gives an empty list, so this can be polled.
std::vector<std::string> lines(const fs::path& file) {
  std::vector<std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Window, AddressesOfTheWebOpenInTheSystemsBrowser) {
  TempDir tmp;
  const fs::path record = stand_in_browser(tmp);
  with_page([&](Page& page) {
    // Null tells the page that no second window was made.
    EXPECT_EQ(page.js("return window.open('https://example.invalid/opened') === null"), true);
    // The mailto address is missing from the expected list below: only http and https may reach
    // the browser.
    page.js("window.open('http://example.invalid/plain'); window.open('mailto:someone@example.invalid'); return null");
    page.js(R"js(
      const link = document.createElement("a");
      link.href = "https://example.invalid/blank";
      link.target = "_blank";
      document.body.append(link);
      link.click();
      return null;)js");
    // Unlike the cases above, this one navigates the main frame itself, so the window must also
    // still be home at the end.
    page.js("location.href = 'https://example.invalid/away'; return null");
    // In sorted order, to match what lines() returns.
    const std::vector<std::string> all{"http://example.invalid/plain", "https://example.invalid/away",
                                       "https://example.invalid/blank", "https://example.invalid/opened"};
    // Waits for at least four, then a little longer, so that a duplicate or the mailto address
    // would show up in the exact comparison.
    EXPECT_TRUE(spin_until([&] { return lines(record).size() >= all.size(); }, 15s));
    spin_for(300ms);
    EXPECT_EQ(lines(record), all);
    ASSERT_TRUE(spin_until([&] { return home(page); }, 15s));
  });
}

}  // namespace
}  // namespace zarnet_test
