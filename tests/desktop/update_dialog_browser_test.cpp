// The injected update dialog in headless Chromium, against a fake local server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "script_page.hpp"

namespace velmora::testing {
namespace {

// JavaScript expression for whether the update dialog is open. The tests evaluate it directly, or
// pass it to page.wait to wait until the dialog opens.
const char* kOpen = "document.querySelector('#orvaneUpdater').open";

// Builds an update-state reply, as the page receives it from the fake server. It starts from
// phase, a current version of 1.1.2 and zero received/total bytes. Json::update then merges
// `extra` over these, so a key in `extra` replaces the default.
Json status(const std::string& phase, Json extra = Json::object()) {
  Json s = {{"phase", phase}, {"currentVersion", "1.1.2"}, {"received", 0}, {"total", 0}};
  s.update(extra);
  return s;
}

// The reply that announces version 1.2.0 as available to the fixed current version 1.1.2.
Json available() { return status("available", {{"version", "1.2.0"}}); }

// The dialog's visible state.
Json dialog(ScriptPage& page) {
  // Reads the dialog in one eval. `progress` is null while the progress element is hidden,
  // otherwise [value, max]. `notice` and `fallback` are true when those parts are shown, so they
  // are inverted from `hidden`.
  return page.eval(
      "(() => { const d = document.querySelector('#orvaneUpdater'); const q = s => d.querySelector(s); return {"
      " open: d.open, title: q('#orvaneUpdaterTitle').textContent, status: q('[role=status]').textContent,"
      " progress: q('progress').hidden ? null : [q('progress').value, q('progress').max],"
      " notice: !q('[data-notice]').hidden, fallback: !q('[data-fallback]').hidden,"
      " primary: q('[data-primary]').textContent, primaryDisabled: q('[data-primary]').disabled,"
      " laterDisabled: q('[data-later]').disabled }; })()");
}

void click(ScriptPage& page, const std::string& selector) {
  // dump_json quotes the selector as a JSON string, which is also a valid JavaScript string
  // literal, so quotes inside a selector cannot break the script. The trailing `true` gives eval a
  // JSON value to return.
  page.eval("document.querySelector(" + dump_json(Json(selector)) + ").click(); true");
}

TEST(UpdateDialog, SpeaksTheLanguageOfThePage) {
  // Each case pairs the page's lang attribute with a stored language setting. The cases show that
  // a stored setting wins over the lang attribute. A missing or unknown language falls back, and
  // the fallback differs: no lang gives Polish, while "fr" gives English. "pt-BR" is translated
  // but plain "pt" gets English, and "de-AT" as a setting matches German.
  struct Case {
    std::string html_lang;  // empty: no lang attribute
    std::string setting;    // empty: none stored
    std::string title;
    std::string check;
  };
  const std::vector<Case> cases = {
      {"pl", "", "Aktualizacje VelmoraTT", "Sprawdź aktualizacje"},
      {"", "", "Aktualizacje VelmoraTT", "Sprawdź aktualizacje"},
      {"pl", "en", "VelmoraTT updates", "Check for updates"},
      {"en", "de", "VelmoraTT-Updates", "Nach Updates suchen"},
      {"pl", "hu", "VelmoraTT frissítések", "Frissítések keresése"},
      {"pt-BR", "", "Atualizações do VelmoraTT", "Verificar atualizações"},
      {"pl", "es", "Actualizaciones de VelmoraTT", "Buscar actualizaciones"},
      {"pl", "tr", "VelmoraTT güncellemeleri", "Güncellemeleri denetle"},
      {"pl", "vi", "Cập nhật VelmoraTT", "Kiểm tra cập nhật"},
      {"pl", "sq", "Përditësimet e VelmoraTT", "Kontrollo për përditësime"},
      {"fr", "", "VelmoraTT updates", "Check for updates"},
      {"pl", "de-AT", "VelmoraTT-Updates", "Nach Updates suchen"},
      {"pt", "", "VelmoraTT updates", "Check for updates"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.html_lang + "/" + c.setting);
    ScriptPage page;
    std::string html = injected_fixture("app.html");
    // ` lang="pl"` is exactly 10 characters. If the fixture lacked that text, find would return
    // npos and std::string::replace would throw std::out_of_range.
    html.replace(html.find(" lang=\"pl\""), 10, c.html_lang.empty() ? "" : " lang=\"" + c.html_lang + "\"");
    page.server.page("/app.html", html);
    PageSetup setup;
    // The setting is stored as JSON under "velq-settings", the same key the language-change test
    // writes from the page.
    if (!c.setting.empty()) setup.storage = {{"velq-settings", dump_json(Json{{"language", c.setting}})}};
    page.open(setup);
    // One button in the about header, one in the "System" group once the page features are in.
    ASSERT_TRUE(page.wait("document.querySelectorAll('.orvane-update-check').length === 2"));
    EXPECT_EQ(dialog(page)["title"], c.title);
    EXPECT_EQ(page.eval("[...document.querySelectorAll('.orvane-update-check')].map(b => b.textContent)"),
              Json::array({c.check, c.check}));
  }
}

// Language changes are signalled to the dialog by two events, "velq-language-applied" and
// "languagechange". Each is followed by a redraw from the stored setting.
TEST(UpdateDialog, ThePolishTextsAndARedrawOnLanguageChange) {
  ScriptPage page;
  page.server.reply("checkForAppUpdates", status("current"));
  page.open();
  ASSERT_TRUE(page.wait("document.querySelector('#orvaneUpdater')"));
  // With a "current" reply nothing has been checked yet. The dialog starts closed, with no
  // progress and no notice or fallback, showing its Polish idle texts.
  EXPECT_EQ(dialog(page), Json::parse(R"({"fallback":false,"laterDisabled":false,"notice":false,"open":false,
    "primary":"Sprawdź aktualizacje","primaryDisabled":false,"progress":null,"status":"Sprawdź dostępność nowej wersji.",
    "title":"Aktualizacje VelmoraTT"})"));
  EXPECT_EQ(page.eval("['[data-notice]', '[data-fallback] a', '[data-later]'].map(s =>"
                      " document.querySelector('#orvaneUpdater ' + s).textContent)"),
            Json::array({"Instalacja zamknie aplikację i przerwie aktywny LIVE. Twoje ustawienia zostaną zachowane.",
                         "Pobierz ze strony", "Później"}));
  // Changing the stored setting alone does nothing. The dispatched event is what makes the dialog
  // re-read it and redraw.
  page.eval("localStorage.setItem('velq-settings', JSON.stringify({ language: 'es' }));"
            " window.dispatchEvent(new Event('velq-language-applied')); true");
  EXPECT_EQ(dialog(page)["title"], "Actualizaciones de VelmoraTT");
  page.eval("localStorage.setItem('velq-settings', JSON.stringify({ language: 'tr' }));"
            " window.dispatchEvent(new Event('languagechange')); true");
  EXPECT_EQ(dialog(page)["status"], "Yeni bir sürüm olup olmadığını denetleyin.");
}

TEST(UpdateDialog, AnAutomaticCheckAnnouncesEachVersionOnce) {
  ScriptPage page;
  page.server.reply("checkForAppUpdates", available());
  page.open();
  ASSERT_TRUE(page.wait("document.querySelector('#orvaneUpdater')"));
  // The first automatic check is due 15000 ms after load on the test clock. 14999 ms gives no
  // call, and the next single millisecond gives the first one.
  page.advance(14999);
  EXPECT_EQ(page.server.calls("checkForAppUpdates").size(), 0u);
  page.advance(1);
  ASSERT_TRUE(page.wait(kOpen));
  EXPECT_EQ(dialog(page)["status"], "Dostępna jest nowa wersja: 1.2.0");
  EXPECT_EQ(dialog(page)["primary"], "Pobierz aktualizację");
  // "Later" closes the dialog. Version 1.2.0 now counts as announced, so the following automatic
  // checks must not reopen it.
  click(page, "#orvaneUpdater [data-later]");
  EXPECT_EQ(page.eval(kOpen), false);

  // The same version again, when the network comes back and four hours later: no dialog.
  page.eval("window.dispatchEvent(new Event('online')); true");
  // An "online" event starts a check at once; this is call two.
  ASSERT_TRUE(page.server.wait_for_calls("checkForAppUpdates", 2));
  // A check that falls into a running one is skipped: let this one finish first.
  ASSERT_TRUE(page.wait("!document.querySelector('#orvaneUpdater [data-primary]').disabled"));
  // Four hours on the test clock is the interval of the next automatic check, which is call three.
  page.advance(4 * 60 * 60 * 1000);
  ASSERT_TRUE(page.server.wait_for_calls("checkForAppUpdates", 3));
  ASSERT_TRUE(page.wait("!document.querySelector('#orvaneUpdater [data-primary]').disabled"));
  EXPECT_EQ(page.eval(kOpen), false);

  // A new version is announced; a manual check always opens the dialog.
  page.server.reply("checkForAppUpdates", status("available", {{"version", "1.3.0"}}));
  page.eval("window.dispatchEvent(new Event('online')); true");
  ASSERT_TRUE(page.wait(kOpen));
  EXPECT_EQ(dialog(page)["status"], "Dostępna jest nowa wersja: 1.3.0");
  click(page, "#orvaneUpdater [data-later]");
  click(page, "#aboutProgram .orvane-update-check");
  ASSERT_TRUE(page.wait(kOpen));
  // Five calls: the first timer check, "online", the four-hour check, the second "online", and the
  // manual click.
  ASSERT_TRUE(page.server.wait_for_calls("checkForAppUpdates", 5));
}

TEST(UpdateDialog, ChecksDoNotOverlap) {
  ScriptPage page;
  // Holding the command leaves the first check unanswered, so it stays running while the test
  // tries to start others.
  page.server.hold("checkForAppUpdates");
  page.open();
  ASSERT_TRUE(page.wait("document.querySelector('#orvaneUpdater')"));
  page.advance(15000);
  ASSERT_TRUE(page.server.wait_for_calls("checkForAppUpdates", 1));
  EXPECT_EQ(dialog(page)["status"], "Sprawdzanie aktualizacji…");
  // An automatic check updates the status text without opening the dialog.
  EXPECT_EQ(page.eval(kOpen), false);
  // A manual check during the automatic one only shows the dialog.
  ASSERT_TRUE(page.wait("document.querySelector('#desktopBehaviorSettings .orvane-update-check')"));
  click(page, "#desktopBehaviorSettings .orvane-update-check");
  EXPECT_EQ(page.eval(kOpen), true);
  // This "online" check arrives while the first is still pending and is skipped. The primary
  // button stays disabled, and the call count stays one.
  page.eval("window.dispatchEvent(new Event('online')); true");
  EXPECT_EQ(dialog(page)["primaryDisabled"], true);
  // Answering the held request ends the only check, which re-enables the primary button.
  page.server.calls("checkForAppUpdates").at(0).control.answer(FakeLocalServer::json_reply(status("current")));
  ASSERT_TRUE(page.wait("document.querySelector('#orvaneUpdater [role=status]').textContent === 'Masz aktualną wersję programu.'"));
  EXPECT_EQ(page.server.calls("checkForAppUpdates").size(), 1u);
  EXPECT_EQ(dialog(page)["primaryDisabled"], false);
}

TEST(UpdateDialog, DownloadShowsProgressThenOffersTheInstall) {
  ScriptPage page;
  page.server.reply("checkForAppUpdates", available());
  page.server.hold("downloadAppUpdate");
  // Every poll of the download state reports 333 of 1000 bytes, while the download request itself
  // is held.
  page.server.reply("getAppUpdateState", status("downloading", {{"version", "1.2.0"}, {"received", 333}, {"total", 1000}}));
  page.open();
  ASSERT_TRUE(page.wait("document.querySelector('#orvaneUpdater')"));
  click(page, "#aboutProgram .orvane-update-check");
  ASSERT_TRUE(page.wait("document.querySelector('#orvaneUpdater [data-primary]').textContent === 'Pobierz aktualizację'"));
  click(page, "#orvaneUpdater [data-primary]");
  ASSERT_TRUE(page.server.wait_for_calls("downloadAppUpdate", 1));
  EXPECT_EQ(dialog(page)["status"], "Pobieranie aktualizacji…");
  // Polls run every 750 ms during a download. The first poll gives 333/1000, shown as 33% and as a
  // progress bar of [333, 1000].
  page.advance(750);
  ASSERT_TRUE(page.wait("document.querySelector('#orvaneUpdater [role=status]').textContent.endsWith(' 33%')"));
  const Json shown = dialog(page);
  EXPECT_EQ(shown["status"], "Pobieranie aktualizacji… 33%");
  EXPECT_EQ(shown["progress"], Json::parse("[333,1000]"));
  EXPECT_EQ(shown["primaryDisabled"], true);
  // A poll still waiting for its answer skips the next tick.
  page.server.hold("getAppUpdateState");
  // The second poll is held unanswered. Three more 750 ms ticks start no third poll, so the count
  // stays at two.
  page.advance(750);
  ASSERT_TRUE(page.server.wait_for_calls("getAppUpdateState", 2));
  page.advance(750 * 3);
  EXPECT_EQ(page.server.calls("getAppUpdateState").size(), 2u);

  // The download request finishing with "ready" ends the download phase and shows the install
  // notice.
  page.server.calls("downloadAppUpdate").at(0).control.answer(
      FakeLocalServer::json_reply(status("ready", {{"version", "1.2.0"}, {"received", 1000}, {"total", 1000}})));
  ASSERT_TRUE(page.wait("document.querySelector('#orvaneUpdater [data-notice]').hidden === false"));
  // The late poll answer does not bring the download back.
  page.server.calls("getAppUpdateState").at(1).control.answer(
      FakeLocalServer::json_reply(status("downloading", {{"received", 500}, {"total", 1000}})));
  // A fetch round trip to the server gives the late poll answer time to be handled before the
  // dialog is read.
  page.eval("fetch('/app.css').then(() => true)");
  EXPECT_EQ(dialog(page), Json::parse(R"({"fallback":false,"laterDisabled":false,"notice":true,"open":true,
    "primary":"Zainstaluj i uruchom ponownie","primaryDisabled":false,"progress":null,
    "status":"Aktualizacja jest gotowa do instalacji.","title":"Aktualizacje VelmoraTT"})"));
  // The progress timer is gone.
  EXPECT_EQ(page.eval("window.__testClock.pending().some(t => t <= 750)"), false);
}

TEST(UpdateDialog, InstallingCannotBeCancelledAndAFailureShowsTheWebsite) {
  ScriptPage page;
  page.server.reply("checkForAppUpdates", status("ready", {{"version", "1.2.0"}}));
  page.server.hold("installAppUpdate");
  page.open();
  ASSERT_TRUE(page.wait("document.querySelector('#orvaneUpdater')"));
  click(page, "#aboutProgram .orvane-update-check");
  ASSERT_TRUE(page.wait("document.querySelector('#orvaneUpdater [data-primary]').textContent === 'Zainstaluj i uruchom ponownie'"));
  // dispatchEvent returns false only when a listener called preventDefault. That is how the dialog
  // refuses Escape, which browsers send to a dialog as a cancelable "cancel" event.
  const std::string cancel = "document.querySelector('#orvaneUpdater').dispatchEvent(new Event('cancel', { cancelable: true }))";
  EXPECT_EQ(page.eval(cancel), true);
  click(page, "#orvaneUpdater [data-primary]");
  ASSERT_TRUE(page.server.wait_for_calls("installAppUpdate", 1));
  // Starting the install fires one beforeunload on the page, as the harness's window.__seen
  // counter shows, before the installer's answer arrives.
  EXPECT_EQ(page.eval("window.__seen.beforeunload"), 1);
  const Json installing = dialog(page);
  EXPECT_EQ(installing["status"], "Uruchamianie instalatora…");
  EXPECT_EQ(installing["primaryDisabled"], true);
  EXPECT_EQ(installing["laterDisabled"], true);
  // Escape is refused while the installer starts.
  EXPECT_EQ(page.eval(cancel), false);
  EXPECT_EQ(page.eval(kOpen), true);

  // A reply with ok false and an error code counts as a failure. It ends the installing state,
  // shows the website fallback, and lets the dialog be cancelled again.
  page.server.calls("installAppUpdate").at(0).control.answer(
      FakeLocalServer::json_reply({{"ok", false}, {"error", "update-launch"}}));
  ASSERT_TRUE(page.wait("!document.querySelector('#orvaneUpdater [data-fallback]').hidden"));
  EXPECT_EQ(dialog(page)["status"],
            "Nie udało się ukończyć aktualizacji. Sprawdź połączenie i spróbuj ponownie lub pobierz instalator ze strony.");
  // The fallback link must use https and open in a new tab with no opener or referrer.
  EXPECT_EQ(page.eval("(() => { const a = document.querySelector('#orvaneUpdater [data-fallback] a');"
                      " return [a.protocol, a.target, a.rel, a.textContent]; })()"),
            Json::parse(R"(["https:","_blank","noopener noreferrer","Pobierz ze strony"])"));
  EXPECT_EQ(page.eval(cancel), true);
}

TEST(UpdateDialog, AFailedCheckShowsTheErrorAndTheWebsite) {
  ScriptPage page;
  // An HTTP 500 reply is treated as a failed check. The dialog shows the fallback, and its primary
  // button returns to a usable "check" action.
  page.server.command("checkForAppUpdates", [](const CommandCall&) { return FakeLocalServer::json_reply({{"error", "x"}}, 500); });
  page.open();
  ASSERT_TRUE(page.wait("document.querySelector('#orvaneUpdater')"));
  click(page, "#aboutProgram .orvane-update-check");
  ASSERT_TRUE(page.wait("!document.querySelector('#orvaneUpdater [data-fallback]').hidden"));
  const Json shown = dialog(page);
  EXPECT_EQ(shown["open"], true);
  EXPECT_EQ(shown["primary"], "Sprawdź aktualizacje");
  EXPECT_EQ(shown["primaryDisabled"], false);
}

TEST(UpdateDialog, AHostAddedLaterGetsItsButton) {
  ScriptPage page;
  std::string html = injected_fixture("app.html");
  const std::string about = "<section id=\"aboutProgram\"><div class=\"studio-about-head-copy\"><h2>O programie</h2></div></section>";
  // Cutting the about section out leaves the settings group as the only host, so one button is
  // expected at first.
  html.replace(html.find(about), about.size(), "");
  page.server.page("/app.html", html);
  page.server.reply("checkForAppUpdates", status("current"));
  page.open();
  ASSERT_TRUE(page.wait("document.querySelector('#desktopBehaviorSettings .settings-card .orvane-update-settings .orvane-update-check')"));
  EXPECT_EQ(page.eval("document.querySelectorAll('.orvane-update-check').length"), 1);
  // The about section is appended after the page has loaded. The dialog code must still give it a
  // button of its own, which then opens the dialog like the first.
  page.eval("(() => { const s = document.createElement('section'); s.id = 'aboutProgram';"
            " s.innerHTML = '<p>O programie</p>'; document.querySelector('main').append(s); return true; })()");
  ASSERT_TRUE(page.wait("document.querySelector('#aboutProgram > .orvane-update-settings > .orvane-update-check')"));
  EXPECT_EQ(page.eval("document.querySelectorAll('.orvane-update-check').length"), 2);
  click(page, "#aboutProgram .orvane-update-check");
  ASSERT_TRUE(page.wait(kOpen));
}

TEST(UpdateDialog, LooksAsDesigned) {
  ScriptPage page;
  page.server.reply("checkForAppUpdates", available());
  page.open();
  ASSERT_TRUE(page.wait("document.querySelector('#orvaneUpdater')"));
  click(page, "#aboutProgram .orvane-update-check");
  ASSERT_TRUE(page.wait(kOpen));
  // Computed styles of the dialog, its two buttons, the settings row and the dialog's ::backdrop,
  // compared as exact CSS values.
  const Json style = page.eval(
      "(() => { const d = getComputedStyle(document.querySelector('#orvaneUpdater'));"
      " const p = getComputedStyle(document.querySelector('#orvaneUpdater [data-primary]'));"
      " const l = getComputedStyle(document.querySelector('#orvaneUpdater [data-later]'));"
      " const r = getComputedStyle(document.querySelector('.orvane-update-settings'));"
      " const b = getComputedStyle(document.querySelector('#orvaneUpdater'), '::backdrop');"
      " return [d.width, d.paddingTop, d.borderTopLeftRadius, d.backgroundColor, d.boxSizing,"
      " p.backgroundColor, p.color, p.borderTopColor, l.borderTopLeftRadius, l.paddingLeft, r.display, r.gap,"
      " b.backgroundColor]; })()");
  EXPECT_EQ(style, Json::parse(R"json(["520px","24px","14px","rgb(32, 33, 39)","border-box",
    "rgb(101, 83, 187)","rgb(255, 255, 255)","rgb(139, 124, 248)","7px","14px","flex","16px",
    "rgba(0, 0, 0, 0.6)"])json"));
  // The dialog is labelled by its title element, and status changes are announced politely by
  // screen readers.
  EXPECT_EQ(page.eval("document.querySelector('#orvaneUpdater').getAttribute('aria-labelledby')"), "orvaneUpdaterTitle");
  EXPECT_EQ(page.eval("document.querySelector('#orvaneUpdater [role=status]').getAttribute('aria-live')"), "polite");
}

TEST(UpdateDialog, NotInstalledWithoutTheUpdateCommandsOrInSmokeMode) {
  // Each string literal converts to std::string. These labels stand for pages whose setup does not
  // provide the update commands, and no dialog is added to them.
  for (const std::string label : {"velmora-obs", "other"}) {
    ScriptPage page;
    PageSetup setup;
    setup.label = label;
    page.open(setup);
    EXPECT_EQ(page.eval("document.querySelector('#orvaneUpdater')"), nullptr) << label;
  }
  ScriptPage page;
  PageSetup setup;
  setup.smoke = true;
  page.open(setup);
  // Waiting for the settings host first means the dialog's absence is checked after the page
  // features ran, not before they had a chance to add it.
  ASSERT_TRUE(page.wait("document.querySelector('#desktopBehaviorSettings')"));
  EXPECT_EQ(page.eval("document.querySelector('#orvaneUpdater')"), nullptr);
}

}  // namespace
}  // namespace velmora::testing
