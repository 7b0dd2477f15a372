// The fixture page in the real web view: its files load under the program's own
// origin and its policy holds.
#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace zarnet_test {
namespace {

// Builds the header with the program's own policy function from the fixture's script hashes and
// one nonce. The comparison therefore covers what goes into the policy, while its wording comes
// from that function.
std::string expected_policy(const std::string& nonce) {
  const auto& table = fixture_assets();
  const std::vector<std::string> scripts(table.script_hashes.begin(), table.script_hashes.end());
  const std::vector<std::string> styles{"'nonce-" + nonce + "'"};
  return zarnet::assets::policy(scripts, styles);
}

TEST(Page, ItsModuleChunkFontAndStyleSheetLoad) {
  with_page([](Page& page) {
    EXPECT_EQ(page.js("return location.href"), "zarnet-app://localhost/");
    EXPECT_EQ(page.js("return fixture.chunk"), "loaded on demand");
    EXPECT_EQ(page.js("return fixture.font"), true);
    // The same colour is looked for as 30, 107, 82 in the screenshot test, so the two change
    // together with the fixture's style sheet.
    EXPECT_EQ(page.js("return fixture.background"), "rgb(30, 107, 82)");
    EXPECT_EQ(page.js("return document.title"), "Zarnet");
    EXPECT_EQ(page.js("return (await fetch('/assets/font.woff2')).headers.get('content-type')"), "application/font-woff");
  });
}

TEST(Page, ThePolicyHeaderIsExactAndItsNonceIsThePagesOwn) {
  with_page([](Page& page) {
    // The document's policy holds its style's nonce: since it names a nonce, only
    // a style element with that nonce applies ('unsafe-inline' then counts for nothing).
    const Json nonce = page.js("return fixture.nonce");
    ASSERT_TRUE(nonce.is_string());
    // The style with a wrong nonce must leave the colour alone; the one with the page's nonce must
    // change it. The second half matters as a control, since it shows that an added style would
    // have been noticed.
    EXPECT_EQ(page.js(R"js(
      const probe = document.querySelector("#probe");
      const add = (nonce, colour) => {
        const style = document.createElement("style");
        style.nonce = nonce;
        style.textContent = `#probe { color: ${colour}; }`;
        document.head.append(style);
      };
      add("1", "rgb(1, 2, 3)");
      const before = getComputedStyle(probe).color;
      add(fixture.nonce, "rgb(4, 5, 6)");
      return [before === "rgb(1, 2, 3)", getComputedStyle(probe).color];)js"),
              Json::array({false, "rgb(4, 5, 6)"}));

    // Two more loads of the page: each has its own nonce, in its header and its body.
    const Json loads = page.js(R"(
      const loads = [];
      for (const path of ["/", "/at/team/c/7"]) {
        const answer = await fetch(path);
        loads.push({ policy: answer.headers.get("content-security-policy"), body: await answer.text(),
                     type: answer.headers.get("content-type") });
      }
      return loads;)");
    ASSERT_TRUE(loads.is_array() && loads.size() == 2);
    // Starts with the nonce of the running page. Each of the two loads adds its own, so a size of
    // 3 at the end means that no nonce was used twice.
    std::set<std::string> nonces{nonce.get<std::string>()};
    for (const auto& load : loads) {
      std::smatch match;
      // Kept in a variable because the match holds iterators into this string; searching a
      // temporary would leave them dangling.
      const std::string body = load["body"];
      ASSERT_TRUE(std::regex_search(body, match, std::regex("nonce=\"([0-9]+)\""))) << body;
      EXPECT_EQ(load["policy"], expected_policy(match[1].str()));
      EXPECT_EQ(load["type"], "text/html");
      nonces.insert(match[1].str());
    }
    EXPECT_EQ(nonces.size(), 3u);
    // The policy belongs to the documents; other files are served without the header, which the
    // page sees as null.
    EXPECT_EQ(page.js("return (await fetch('/assets/app.css')).headers.get('content-security-policy')"), nullptr);
  });
}

TEST(Page, AnInjectedInlineScriptAndEvalAreBlocked) {
  with_page([](Page& page) {
    // The injected script would set this flag. The fallback to false turns a flag that was never
    // set into a definite value to compare.
    EXPECT_EQ(page.js("return window.inlineRan ?? false"), false);
    EXPECT_EQ(page.js("return window.evalRan ?? false"), false);
    // A blocked eval throws an EvalError, so its name tells the policy's refusal from some other
    // failure.
    EXPECT_EQ(page.js("return fixture.evalError.startsWith('EvalError')"), true);
    const Json violations = page.js("return fixture.violations");
    ASSERT_TRUE(violations.is_array());
    std::set<std::string> blocked;
    for (const auto& v : violations) {
      // Only the start is compared, since an engine may report the narrower script-src-elem for an
      // inline script.
      EXPECT_TRUE(v["directive"].get<std::string>().starts_with("script-src")) << v;
      blocked.insert(v["blocked"].get<std::string>());
    }
    // As a set, repeated reports do not matter, but both kinds must occur and no third may.
    EXPECT_EQ(blocked, (std::set<std::string>{"eval", "inline"})) << violations;
  });
}

TEST(Page, AScreenshotShowsThePagesColours) {
  with_page([](Page& page) {
    // Gives the page time to be painted before the picture is taken.
    spin_for(300ms);
    // Filled in by the callback, which gets its address as user data; done is separate from the
    // surface so that a failed snapshot ends the wait too.
    struct Shot {
      bool done = false;
      cairo_surface_t* surface = nullptr;
    } shot;
    webkit_web_view_get_snapshot(
        page.app.web_view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
          auto* s = static_cast<Shot*>(data);
          // No error object is asked for: a failure gives a null surface, which the check after
          // the wait reports.
          s->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
          s->done = true;
        },
        &shot);
    ASSERT_TRUE(spin_until([&] { return shot.done; }, 20s));
    ASSERT_NE(shot.surface, nullptr);
    // Saves the picture for a person to look at only when the variable names a folder; the test's
    // result does not depend on it.
    if (const char* dir = std::getenv("ZARNET_SCREENSHOTS")) {
      cairo_surface_write_to_png(shot.surface, (std::string(dir) + "/page.png").c_str());
    }
    // cairo wants pending drawing finished before the pixels are read directly.
    cairo_surface_flush(shot.surface);
    const int width = cairo_image_surface_get_width(shot.surface);
    const int height = cairo_image_surface_get_height(shot.surface);
    // The size also keeps the pixel read below, column 900 of row 600, inside the picture.
    EXPECT_EQ(width, 1200);
    EXPECT_EQ(height, 800);
    // The length of a row in bytes, which may be more than width * 4 because of padding. Row 600
    // therefore starts at 600 * stride, and column 900 lies 3600 bytes further on.
    const int stride = cairo_image_surface_get_stride(shot.surface);
    const unsigned char* data = cairo_image_surface_get_data(shot.surface);
    // ARGB32 in native byte order: B, G, R, A on this machine.
    const unsigned char* pixel = data + 600 * stride + 900 * 4;
    // Red sits at index 2 and blue at 0, so the checks run backwards to give rgb(30, 107, 82), the
    // page's background.
    EXPECT_EQ(pixel[2], 30);
    EXPECT_EQ(pixel[1], 107);
    EXPECT_EQ(pixel[0], 82);
    // The finished snapshot belongs to the caller, who has to release it.
    cairo_surface_destroy(shot.surface);
  });
}

}  // namespace
}  // namespace zarnet_test
