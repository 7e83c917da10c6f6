// The page in a real browser: headless Chromium loads it with the token and its DOM is checked
// (escaping as the browser parses it, the chart's SVG), and a screenshot of a full page is left
// in the build folder for a person to look at. Skipped, with the reason, only when Chromium
// can't be started.

#include <unistd.h>

#include <chrono>
#include <climits>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/ostrel-desktop/browser_testing.h"
#include "internal/platform/services.h"
#include "internal/testsupport/testsupport.h"
#include "internal/testsupport/wait.h"
#include "internal/ui/testing_internal.h"
#include "internal/ui/ui_internal.h"

namespace ostrel::ui {
namespace {

using namespace std::chrono_literals;
using cmd::proctest::Browser;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::Eventually;
using testsupport::kPatience;

// Each check asks the browser, so the waits check every 50 ms.
constexpr auto kPace = 50ms;

// A script's value as a number (or -1), a boolean (or false), a text (or empty).
double number(Browser& b, const std::string& js) {
  auto v = b.Evaluate(js);
  return v && v->is_number() ? v->get<double>() : -1;
}
bool truth(Browser& b, const std::string& js) {
  auto v = b.Evaluate(js);
  return v && v->is_boolean() && v->get<bool>();
}
std::string text(Browser& b, const std::string& js) {
  auto v = b.Evaluate(js);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + what.size())) ++n;
  return n;
}

TEST(Browser, EscapingInTheDOM) {
  testing::Page p;
  auto& s = p.backend->status = testing::SampleStatus(2, 3, 2);
  s.Accounts[0].Name = "<script>alert(1)</script>";
  s.Accounts[1].Recent[0].Name = "Bob\" onmouseover=\"alert(2)";
  auto& d = s.Duels[0];
  d.ID = "javascript:alert(3)";
  d.Opponent = "</title><img src=x onerror=alert(4)>";
  d.Zone = "'quoted' \xff zone";
  d.Findings[0].Text = "<b>bold</b> & \"quotes\"";
  d.Findings[0].Evidence = {"<iframe src=javascript:alert(6)>"};
  d.Report.Me.CC[0].Spell = "<svg onload=alert(5)>";
  std::string why;
  auto dom = testing::DumpDOM(p.server->URL(), &why);
  if (!dom) GTEST_SKIP() << why;
  // Every hostile text is a text node: serialised back with its markup escaped, never as an
  // element or an attribute.
  EXPECT_THAT(*dom, HasSubstr("&lt;script&gt;alert(1)&lt;/script&gt;"));
  EXPECT_THAT(*dom, HasSubstr("&lt;/title&gt;&lt;img src=x onerror=alert(4)&gt;"));
  EXPECT_THAT(*dom, HasSubstr("&lt;b&gt;bold&lt;/b&gt; &amp; \"quotes\""));
  EXPECT_THAT(*dom, HasSubstr("&lt;iframe src=javascript:alert(6)&gt;"));
  EXPECT_THAT(*dom, HasSubstr("'quoted' \xEF\xBF\xBD zone"));
  EXPECT_THAT(*dom, HasSubstr("Bob\" onmouseover=\"alert(2)</span>"));
  EXPECT_THAT(*dom, Not(HasSubstr("<img")));
  EXPECT_THAT(*dom, Not(HasSubstr("<iframe")));
  EXPECT_THAT(*dom, Not(HasSubstr("<b>")));
  EXPECT_THAT(*dom, Not(HasSubstr("onmouseover=\"alert(2)\"")));
  EXPECT_THAT(*dom, Not(HasSubstr("<svg onload")));
  // The one script element is the page's own.
  EXPECT_EQ(count(*dom, "<script"), 1u);
  EXPECT_THAT(*dom, HasSubstr("<script src=\"/copy.js?t=" + p.Token() + "\"></script>"));
  // The duel ID with a javascript: scheme stays inside the page's own query.
  EXPECT_THAT(*dom, HasSubstr("href=\"/?t=" + p.Token() +
                              "&amp;report=javascript%3Aalert%283%29&amp;finding=0#report\""));
  EXPECT_THAT(*dom, Not(HasSubstr("href=\"javascript")));
  // The page as it should be: both accounts, both charts with their lines, bars and dots.
  EXPECT_EQ(count(*dom, "class=\"card account\""), 2u);
  EXPECT_EQ(count(*dom, "<svg class=\"chart\""), 2u);
  EXPECT_EQ(count(*dom, "<polyline class=\"me\" points=\"0,12 "), 2u);
  EXPECT_EQ(count(*dom, "<rect class=\"them freed\""), 2u);
  EXPECT_EQ(count(*dom, "<circle class=\"me\""), 4u);
  EXPECT_EQ(count(*dom, "class=\"finding\""), 4u);
  EXPECT_THAT(*dom, HasSubstr("&lt;svg onload=alert(5)&gt; 6.0 s (expired)"));
}

TEST(Browser, LinkAndSignInPages) {
  testing::Page p;
  // The pages answered to a form post, loaded the way the browser shows them: rendered here and
  // served from a file so the browser needs no post.
  Answer link = p.server->Handle(p.Post("/link", "t=" + p.Token() + "&account=%3Ci%3EACC"));
  Answer signin = p.server->Handle(p.Post("/signin", "t=" + p.Token() + "&account=ACC"));
  testsupport::TempDir tmp;
  std::string why;
  auto linkDom =
      testing::DumpDOM("file://" + testsupport::WriteFile(tmp.Join("link.html"), link.body), &why);
  if (!linkDom) GTEST_SKIP() << why;
  EXPECT_THAT(*linkDom, HasSubstr("<b class=\"account-name\">&lt;i&gt;ACC</b>"));
  EXPECT_THAT(*linkDom,
              HasSubstr("<span class=\"code\" id=\"code\">/ostrel link ABCD-1234</span>"));
  EXPECT_THAT(*linkDom, HasSubstr("data-copy=\"/ostrel link ABCD-1234\""));
  auto signinDom = testing::DumpDOM(
      "file://" + testsupport::WriteFile(tmp.Join("signin.html"), signin.body), &why);
  ASSERT_TRUE(signinDom) << why;
  EXPECT_THAT(*signinDom, HasSubstr("href=\"https://ostrel.example/app-login?id=login-id+1\""));
  EXPECT_THAT(*signinDom, HasSubstr(">WXYZ</span>"));
}

TEST(Browser, ScreenshotOfAFullPage) {
  testing::Page p;
  p.backend->status = testing::SampleStatus(2, 4, 3);
  p.backend->status.Duels[2].Findings.clear();
  p.backend->status.Duels[1].Report.Partial = true;
  char exe[PATH_MAX] = {0};
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  std::string dir(exe, n);
  dir = dir.substr(0, dir.rfind('/'));  // <build>/tests
  dir = dir.substr(0, dir.rfind('/'));  // <build>
  std::string png = dir + "/ui-page.png";
  std::string why;
  if (!testing::Screenshot(p.server->URL(), png, 900, 3400, &why)) GTEST_SKIP() << why;
  std::string bytes = testsupport::ReadFile(png);
  ASSERT_GT(bytes.size(), 10000u);
  EXPECT_EQ(bytes.substr(1, 3), "PNG");
}

// While an account waits for sign-in the page reloads itself every 5 s; whatever the user is
// doing on the page holds the reload, so typed text and opened parts stay as they are. Each case
// waits until the page's script has held the reload twice (two whole periods), then finds the
// same document (a mark set on it survives) with the field as typed, and no page drawn since.
TEST(Browser, TypingHoldsThePagesReload) {
  testing::Page p;
  p.backend->status = testing::SampleStatus(2, 4, 1);
  p.backend->status.Accounts[1].NeedsLogin = true;
  std::string why;
  auto b = Browser::Start(&why);
  if (!b) GTEST_SKIP() << why;
  const std::string url = p.server->URL();

  // Left alone, the page loads itself again: the server draws it anew.
  ASSERT_TRUE(b->Navigate(url));
  int drawn = p.backend->StatusCalls();
  ASSERT_TRUE(Eventually([&] { return p.backend->StatusCalls() > drawn; }, kPatience, kPace));

  struct Case {
    const char* name;
    const char* act;    // run in the page, with f the settings form
    const char* check;  // true while what the act left is still there
  } cases[] = {
      {"typing, the focus still in the field",
       "f.elements.gameDir.focus(); f.elements.gameDir.value = '/home/me/Games/wow';",
       "f.elements.gameDir.value === '/home/me/Games/wow' && "
       "document.activeElement === f.elements.gameDir"},
      {"typed, then the focus gone",
       "f.elements.gameDir.focus(); f.elements.gameDir.value = '/home/me/Games/wow'; "
       "f.elements.gameDir.blur();",
       "f.elements.gameDir.value === '/home/me/Games/wow'"},
      {"a number changed, then the focus gone", "f.elements.combatLogDays.value = '9';",
       "f.elements.combatLogDays.value === '9'"},
      {"a box ticked, then the focus gone",
       "f.elements.autoUpdate.checked = !f.elements.autoUpdate.defaultChecked;",
       "f.elements.autoUpdate.checked !== f.elements.autoUpdate.defaultChecked"},
      {"a folded part opened", "document.querySelector('details.older').open = true;",
       "document.querySelector('details.older').open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(b->Navigate(url));
    const std::string form = "var f = document.getElementById('settings-form'); ";
    ASSERT_TRUE(b->Evaluate(form + "window.stillThisPage = true; " + c.act));
    ASSERT_TRUE(truth(*b, form + c.check));
    int before = p.backend->StatusCalls();
    auto held = [&] {
      return number(*b, "Number(document.documentElement.getAttribute('data-reload-held'))");
    };
    bool heldTwice = Eventually([&] { return held() >= 2; }, kPatience, kPace);
    EXPECT_TRUE(heldTwice);
    EXPECT_TRUE(truth(*b, "window.stillThisPage === true"));
    EXPECT_TRUE(truth(*b, form + c.check));
    EXPECT_EQ(p.backend->StatusCalls(), before);
  }
}

// "Something not right?" leads to the report form under its finding: the text box has the focus
// (which autofocus can't give on an address with a fragment) and the finding's own text is in
// view above it.
TEST(Browser, ReportFormFocusedUnderItsFinding) {
  testing::Page p;
  p.backend->status = testing::SampleStatus(1, 2, 3);
  std::string why;
  auto b = Browser::Start(&why);
  if (!b) GTEST_SKIP() << why;
  ASSERT_TRUE(b->SetViewport(900, 600));
  const std::string id = p.backend->status.Duels[1].ID;
  ASSERT_TRUE(
      b->Navigate(p.server->URL() + "&report=" + detail::queryEscape(id) + "&finding=1#report"));
  const std::string box = "document.querySelector('#report textarea')";
  const std::string finding =
      "document.querySelector('#report').closest('li')"
      ".querySelector('.finding-text').getBoundingClientRect()";
  EXPECT_TRUE(
      Eventually([&] { return truth(*b, "document.activeElement === " + box); }, 30s, kPace))
      << text(*b, "document.activeElement.outerHTML");
  EXPECT_EQ(text(*b,
                 "document.querySelector('#report').closest('li')"
                 ".querySelector('.finding-text').textContent"),
            "Divine Shield came late.");
  EXPECT_TRUE(truth(
      *b, "(() => { const r = " + finding + "; return r.top >= 0 && r.bottom <= innerHeight; })()"))
      << number(*b, finding + ".top");
  EXPECT_TRUE(truth(*b, "(() => { const r = " + box +
                            ".getBoundingClientRect();"
                            " return r.top >= 0 && r.bottom <= innerHeight; })()"));
}

// The file the tray hands to xdg-open leads the browser to the page, whose token still works.
TEST(Browser, LocalPageFileLeadsToThePage) {
  testing::Page p;
  p.backend->status = testing::SampleStatus(1, 1, 0);
  std::string why;
  auto b = Browser::Start(&why);
  if (!b) GTEST_SKIP() << why;
  testsupport::TempDir tmp;
  std::string file =
      testsupport::WriteFile(tmp.Join("page.html"), platform::LocalPageRedirect(p.server->URL()));
  ASSERT_TRUE(b->Navigate("file://" + file));
  EXPECT_TRUE(Eventually([&] { return b->Location() == p.server->URL(); }, 30s, kPace))
      << b->Location();
  EXPECT_TRUE(Eventually(
      [&] { return b->Text().find("WoW account ACCOUNT1") != std::string::npos; }, 30s, kPace))
      << b->Text();
  // Replaced, not added: going back doesn't land on the file.
  EXPECT_EQ(number(*b, "history.length"), 2) << "about:blank, then the page";
}

// The chart's labels: "you" and "them" are drawn over the bars (a bar from 0:00 doesn't hide
// them), and in a narrow window the text stays readable: every label shown is at least about
// 9 px high on the screen.
TEST(Browser, ChartLabelsOnTopAndReadableWhenNarrow) {
  testing::Page p;
  p.backend->status = testing::SampleStatus(1, 1, 1);
  auto& r = p.backend->status.Duels[0].Report;
  r.Me.CC.insert(r.Me.CC.begin(), {"Cheap Shot", 0, 4, "expired"});
  r.Them.CC.insert(r.Them.CC.begin(), {"Hammer of Justice", 0, 6, "expired"});
  r.Length = 60;  // ticks every 5 s, the closest the axis gets
  std::string why;
  auto b = Browser::Start(&why);
  if (!b) GTEST_SKIP() << why;
  // The on-screen size of a chart text: its font size in view units times the chart's scale.
  const std::string sizes =
      "(() => { const svg = document.querySelector('svg.chart');"
      " const scale = svg.getBoundingClientRect().width / 640;"
      " const shown = [...svg.querySelectorAll(SEL)]"
      "   .filter(t => getComputedStyle(t).display !== 'none');"
      " if (!shown.length) return 1000;"
      " return Math.min(...shown.map(t => parseFloat(getComputedStyle(t).fontSize) * scale)); })()";
  auto smallest = [&](const std::string& sel) {
    std::string js = sizes;
    js.replace(js.find("SEL"), 3, "'" + sel + "'");
    return number(*b, js);
  };
  for (int width : {1000, 706, 705, 600, 560, 559, 500, 460, 459, 400, 380, 379, 340, 320}) {
    SCOPED_TRACE(width);
    ASSERT_TRUE(b->SetViewport(width, 900));
    ASSERT_TRUE(b->Navigate(p.server->URL()));
    EXPECT_GE(smallest("text.tick"), 9.0);
    EXPECT_GE(smallest("text.strip"), 8.5);
    // At least every other time label stays.
    EXPECT_GE(number(*b,
                     "[...document.querySelectorAll('svg.chart text.tick')].filter(t => "
                     "getComputedStyle(t).display !== 'none').length"),
              7);
    for (const char* label : {"you", "them"}) {
      // The point in the middle of the label hits the label, not a bar.
      std::string hit =
          text(*b, std::string("(() => { const t = [...document.querySelectorAll("
                               "'svg.chart text.strip')].find(e => e.textContent === '") +
                       label +
                       "'); if (getComputedStyle(t).display === 'none') return 'hidden';"
                       " const r = t.getBoundingClientRect();"
                       " const e = document.elementFromPoint(r.left + r.width / 2,"
                       "                                     r.top + r.height / 2);"
                       " return e === t ? 'label' : e.tagName; })()");
      EXPECT_TRUE(hit == "label" || (hit == "hidden" && width < 460)) << label << ": " << hit;
    }
  }
}

// Long texts without a blank (a raw transfer error, a long key path) wrap inside their card
// instead of running off it and the window.
TEST(Browser, LongErrorTextsWrap) {
  testing::Page p;
  p.backend->status = testing::SampleStatus(1, 1, 0);
  auto& s = p.backend->status;
  std::string longPath = "/home/player/.local/share/OstrelHollowmere/accounts/";
  for (int i = 0; i < 12; ++i) longPath += "VERYLONGACCOUNTFOLDERNAME" + std::to_string(i) + "/";
  s.LastSyncErr =
      "account ACCOUNT1: Post \"https://api.ostrel.example/v1/records\": "
      "Operation_timed_out_after_30005_milliseconds_with_0_out_of_0_bytes_received" +
      longPath;
  s.Accounts[0].CatchupProblem = "fetch " + longPath + "chains.json: Could_not_resolve_host";
  s.AccountProblems = {"ACCOUNT9: key file " + longPath + "key.sealed: unreadable"};
  s.CombatLog.Unreadable = {.File = "WoWCombatLog-" + std::string(120, 'X') + ".txt",
                            .Lines = 1,
                            .Unreadable = 1,
                            .First = std::string(40, '9')};
  s.GameMissing = true;
  s.GameTried = longPath;
  std::string why;
  auto b = Browser::Start(&why);
  if (!b) GTEST_SKIP() << why;
  for (int width : {900, 400}) {
    SCOPED_TRACE(width);
    ASSERT_TRUE(b->SetViewport(width, 900));
    ASSERT_TRUE(b->Navigate(p.server->URL()));
    EXPECT_LE(number(*b, "document.documentElement.scrollWidth"), width);
    // Every pill, banner and activity value ends inside its card or the page's column.
    std::string outside =
        text(*b,
             "(() => { const bad = [];"
             " for (const e of document.querySelectorAll("
             "     '.pill, .banner, dl.activity dd, .banner code')) {"
             "   const box = (e.closest('.card') || document.querySelector('main'))"
             "     .getBoundingClientRect();"
             "   if (e.getBoundingClientRect().right > box.right + 0.5)"
             "     bad.push(e.textContent.slice(0, 40));"
             " }"
             " return bad.join(' | '); })()");
    EXPECT_EQ(outside, "");
  }
}

// Pages for a person to look at, left in the build folder: narrow windows with a first pass at
// work, and a missing game folder with long errors.
TEST(Browser, ScreenshotsOfNarrowAndTroubledPages) {
  char exe[PATH_MAX] = {0};
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  std::string dir(exe, n);
  dir = dir.substr(0, dir.rfind('/'));
  dir = dir.substr(0, dir.rfind('/'));
  std::string why;
  {
    testing::Page p;
    p.backend->status = testing::SampleStatus(2, 3, 2);
    auto& s = p.backend->status;
    s.LastSent = {};
    s.LogChecked = {};
    s.LogCheckOff = true;
    s.CombatLog = {};
    s.FirstPass = {"reading the saved data of WoW account ACCOUNT2", 2576, 1000};
    auto& cc = s.Duels[0].Report.Me.CC;
    cc.insert(cc.begin(), {"Cheap Shot", 0, 4, "expired"});
    if (!testing::Screenshot(p.server->URL(), dir + "/ui-narrow.png", 400, 2600, &why))
      GTEST_SKIP() << why;
    ASSERT_TRUE(testing::Screenshot(p.server->URL(), dir + "/ui-medium.png", 600, 2200, &why))
        << why;
  }
  {
    testing::Page p;
    auto& s = p.backend->status;
    s.Version = "1.4.0";
    s.GameMissing = true;
    s.GameTried =
        "/home/player/Games/world-of-warcraft/drive_c/Program Files (x86)/World of "
        "Warcraft/_razariz_/Interface/AddOns/some/very/long/path/that/goes/on";
    s.RestoreOn = true;
    s.LastSyncErr =
        "account ACCOUNT1: Post \"https://api.ostrel.example/v1/records\": "
        "Operation_timed_out_after_30005_milliseconds_with_0_out_of_0_bytes_received";
    ASSERT_TRUE(testing::Screenshot(p.server->URL(), dir + "/ui-game-missing.png", 700, 1400, &why))
        << why;
  }
}

}  // namespace
}  // namespace ostrel::ui
