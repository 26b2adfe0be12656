// The desktop page features and the Polish speech normaliser in headless
// Chromium, against a fake local server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "script_page.hpp"

namespace velmora::testing {
namespace {

// Keeps the speech requests in the order of the fake server's log, so .at(0) is the first
// utterance sent.
std::vector<TestRequest> speech_requests(ScriptPage& page) {
  std::vector<TestRequest> out;
  for (auto& r : page.server.http().requests()) {
    if (r.path() == "/api/tts/synthesize") out.push_back(r);
  }
  return out;
}

// Counts loads of /app.html. A value of 2 means the page reloaded itself once after the first
// load.
std::size_t page_loads(ScriptPage& page) {
  std::size_t n = 0;
  for (auto& r : page.server.http().requests()) n += r.path() == "/app.html" ? 1 : 0;
  return n;
}

Json stored(ScriptPage& page, const std::string& key) {
  // The key is JSON-encoded, so quotes in it cannot break the expression. A missing key evaluates
  // to null.
  return page.eval("localStorage.getItem(" + dump_json(Json(key)) + ")");
}

// The features script sets this once it has installed. Every test waits on it before reading any
// result.
const char* kInstalled = "window.__velmoraDesktopFeaturesInstalled === true";

// Speaks `text` with the page's speech synthesis; the outcome lands in __spoken[name].
std::string speak(const std::string& name, const std::string& text, const std::string& extra = "") {
  // Records the outcome on the page. type is "end" or "error"; error is the failure code or null;
  // same says the event carries the caller's own utterance; length is the __velmoraSpokenLength
  // the features script left on it. onerror reuses onend, so either ending lands in one slot.
  // extra runs after construction and before speak(), so it can set rate, voice or force.
  return "(() => { window.__spoken = window.__spoken || {}; const u = new SpeechSynthesisUtterance(" +
         dump_json(Json(text)) + "); " + extra + " u.onend = e => { window.__spoken[" + dump_json(Json(name)) +
         "] = { type: e.type, error: e.error === undefined ? null : e.error, same: e.utterance === u, length: "
         "u.__velmoraSpokenLength === undefined ? null : u.__velmoraSpokenLength }; }; u.onerror = u.onend; "
         "speechSynthesis.speak(u); return true; })()";
}

Json spoken(ScriptPage& page, const std::string& name) {
  const std::string at = "window.__spoken && window.__spoken[" + dump_json(Json(name)) + "]";
  // If the outcome never appears, returns null Json, so the field comparisons in the caller fail
  // instead of the wait aborting the test.
  if (!page.wait(at)) return Json();
  return page.eval(at);
}

TEST(PageFeatures, StoredDocumentIsMergedIntoPageStorageWithOneReload) {
  ScriptPage page;
  const Json local_settings = {{"language", "pl"}, {"notebook", {"notatka"}}, {"giftSounds", {"róża"}},
                               {"rate", 1}, {"calendarEvents", {"e"}}};
  const Json doc_settings = {{"language", "en"}, {"giftSounds", Json::array()}, {"rate", 1.2}, {"tts", true},
                             {"calendarEvents", "not an array"}, {"ignoredTtsUsers", {"bot"}}};
  // The document's values include: an empty creators list against a local two-item list; a
  // non-empty archive against an empty one; invalid JSON for filters; an object for calendar
  // events against a local array; a new key; an equal key; a key without the velq- prefix; and a
  // number instead of a string.
  page.server.reply("loadUserData", {{"schema", 2},
                                     {"updatedAt", 7},
                                     {"values",
                                      {{"velq-creators", "[]"},
                                       {"velq-archive", "[{\"a\":1}]"},
                                       {"velq-filters", "not json"},
                                       {"velq-calendar-events", "{}"},
                                       {"velq-settings", dump_json(doc_settings)},
                                       {"velq-new", "nowy"},
                                       {"velq-same", "s"},
                                       {"other-key", "x"},
                                       {"velq-number", 5}}}});
  PageSetup setup;
  setup.storage = {{"velq-creators", "[\"a\",\"b\"]"}, {"velq-archive", "[]"},  {"velq-filters", "[1]"},
                   {"velq-calendar-events", "[1]"},   {"velq-settings", dump_json(local_settings)},
                   {"velq-same", "s"}};
  page.open(setup);
  ASSERT_TRUE(page.wait(kInstalled));
  // One reload; the second load found storage in step and wrote nothing.
  EXPECT_EQ(page_loads(page), 2u);
  // The document is fetched once on each of the two loads.
  EXPECT_EQ(page.server.calls("loadUserData").size(), 2u);
  // Outcomes: the empty list and the invalid JSON leave the local value; the non-empty archive and
  // the object replace theirs; neither the unprefixed key nor the numeric value is written.
  EXPECT_EQ(stored(page, "velq-creators"), "[\"a\",\"b\"]");
  EXPECT_EQ(stored(page, "velq-archive"), "[{\"a\":1}]");
  EXPECT_EQ(stored(page, "velq-filters"), "[1]");
  EXPECT_EQ(stored(page, "velq-calendar-events"), "{}");
  EXPECT_EQ(stored(page, "velq-new"), "nowy");
  EXPECT_EQ(stored(page, "velq-same"), "s");
  EXPECT_EQ(stored(page, "other-key"), nullptr);
  EXPECT_EQ(stored(page, "velq-number"), nullptr);
  // Settings merge key by key. The document wins for language, rate, tts and ignoredTtsUsers. The
  // local notebook stays, because the document has none. The local giftSounds stays over the
  // document's empty array. The local calendarEvents stays, because the document's is not an
  // array.
  EXPECT_EQ(Json::parse(stored(page, "velq-settings").get<std::string>()),
            (Json{{"language", "en"}, {"notebook", {"notatka"}}, {"giftSounds", {"róża"}}, {"rate", 1.2},
                  {"tts", true}, {"calendarEvents", {"e"}}, {"ignoredTtsUsers", {"bot"}}}));
}

TEST(PageFeatures, AStorageInStepOrAFailedWriteCausesNoReload) {
  struct Case {
    const char* name;
    Json values;
    std::string before;
    std::string warning;
  };
  // In "in step", every document value either matches local storage or is an empty list that does
  // not replace one. In "no document", no reply is set for loadUserData. In "write refused",
  // setItem throws a quota error for velq-broken only, and the failure is logged as a console
  // warning rather than thrown.
  const std::vector<Case> cases = {
      {"in step", {{"velq-creators", "[]"}, {"velq-same", "s"}}, "", ""},
      {"no document", nullptr, "", ""},
      {"write refused",
       {{"velq-broken", "new"}},
       "const set = Storage.prototype.setItem; Storage.prototype.setItem = function (k, v) {"
       " if (k === 'velq-broken') throw new DOMException('full', 'QuotaExceededError'); return set.call(this, k, v); };",
       "Nie udało się przywrócić velq-broken z lokalnej kopii."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptPage page;
    if (!c.values.is_null()) {
      page.server.reply("loadUserData", {{"schema", 2}, {"updatedAt", 1}, {"values", c.values}});
    }
    PageSetup setup;
    setup.storage = {{"velq-creators", "[\"a\"]"}, {"velq-same", "s"}, {"velq-broken", "old"}};
    setup.before = c.before;
    page.open(setup);
    ASSERT_TRUE(page.wait(kInstalled));
    EXPECT_EQ(page_loads(page), 1u);
    // In the first two cases the document holds no velq-broken. In the third, the write to it was
    // refused. Either way "old" stands.
    EXPECT_EQ(stored(page, "velq-broken"), "old");
    if (!c.warning.empty()) {
      EXPECT_TRUE(page.wait_console("warning", c.warning));
    }
  }
}

TEST(PageFeatures, TheWebClientsOwnHydrationDecides) {
  struct Case {
    const char* name;
    std::string outcome;  // how the page's hydration promise settles
    bool installed;
  };
  for (const Case& c : {Case{"changed", "resolve({ changed: true })", false},
                        Case{"unchanged", "resolve({ changed: false })", true},
                        Case{"failed", "reject(new Error('x'))", true}}) {
    SCOPED_TRACE(c.name);
    ScriptPage page;
    PageSetup setup;
    // The promise exists before the features script runs, and its resolve and reject are exposed,
    // so the test decides after opening how the page's own hydration ends.
    setup.before = "window.__velmoraCanonicalHydration = new Promise((resolve, reject) => {"
                   " window.__hydration = { resolve, reject }; });";
    page.open(setup);
    page.eval("window.__hydration." + c.outcome + "; true");
    // The message is a task, so awaiting it lets the promise reactions queued by settling the
    // hydration run before anything is checked.
    page.eval("new Promise(r => { const m = new MessageChannel(); m.port1.onmessage = () => r(true); m.port2.postMessage(0); })");
    // The page's own restore replaces ours.
    if (c.installed) {
      EXPECT_TRUE(page.wait(kInstalled));
      EXPECT_EQ(page.server.calls("loadUserData").size(), 0u);
    } else {
      EXPECT_TRUE(page.wait("document.readyState === 'complete'"));
      // A hydration that reports a change leaves no trace of the features: no flag, no settings
      // group and no speech patch.
      EXPECT_EQ(page.eval("[window.__velmoraDesktopFeaturesInstalled === undefined, !document.querySelector('#desktopBehaviorSettings'),"
                          " speechSynthesis.__desktopPiperPatched === undefined]"),
                Json::parse("[true,true,true]"));
      EXPECT_EQ(page.server.calls("loadUserData").size(), 0u);
    }
  }
}

TEST(PageFeatures, TheSystemGroupFollowsTheStoredTrayChoice) {
  for (const bool stored_off : {true, false}) {
    SCOPED_TRACE(stored_off ? "stored false" : "nothing stored");
    ScriptPage page;
    // Every call from here on gets a reply; the checks below look only at the arguments sent.
    page.server.reply("setMinimizeToTray", {{"enabled", true}, {"ok", true}});
    PageSetup setup;
    if (stored_off) setup.storage = {{"velq-desktop-minimize-to-tray", "false"}};
    page.open(setup);
    ASSERT_TRUE(page.wait("document.querySelector('#desktopMinimizeToTray')"));
    ASSERT_TRUE(page.server.wait_for_calls("setMinimizeToTray", 1));
    // On start the stored choice is sent to the host: stored "false" sends false, and nothing
    // stored sends true.
    EXPECT_EQ(page.server.calls("setMinimizeToTray").at(0).args, Json::array({!stored_off}));
    EXPECT_EQ(page.eval("document.querySelector('#desktopMinimizeToTray').checked"), !stored_off);
    // The group goes inside #settings, just before #settings-codes, with the page's own section,
    // card and switch classes.
    EXPECT_EQ(page.eval("(() => { const g = document.querySelector('#desktopBehaviorSettings'); return [g.className,"
                        " g.nextElementSibling.id, g.parentElement.id, g.querySelector('h2').textContent,"
                        " g.querySelector('p').textContent, g.querySelector('.settings-card strong').textContent,"
                        " g.querySelector('.settings-card small').textContent,"
                        " g.querySelector('input').className, g.querySelector('input').type]; })()"),
              Json::parse(R"(["settings-section","settings-codes","settings","System","Zachowanie okna programu",
                "Przycisk X ukrywa program w zasobniku",
                "Po wyłączeniu tej opcji przycisk X całkowicie zamknie program.","switch","checkbox"])"));
    page.eval("document.querySelector('#desktopMinimizeToTray').click(); true");
    ASSERT_TRUE(page.server.wait_for_calls("setMinimizeToTray", 2));
    // A click flips the switch, sends the new value and stores it as the text "true" or "false".
    EXPECT_EQ(page.server.calls("setMinimizeToTray").at(1).args, Json::array({stored_off}));
    EXPECT_EQ(stored(page, "velq-desktop-minimize-to-tray"), stored_off ? "true" : "false");
  }
}

TEST(PageFeatures, TheSystemGroupGoesFirstWithoutACodesSection) {
  ScriptPage page;
  std::string html = injected_fixture("app.html");
  // 35 is the length of that element's text, so the whole element goes and #settings is left
  // without a codes section. If the fixture lacks it, find returns npos and replace throws.
  html.replace(html.find("<div id=\"settings-codes\">Kody</div>"), 35, "");
  page.server.page("/app.html", html);
  page.open();
  ASSERT_TRUE(page.wait(kInstalled));
  EXPECT_EQ(page.eval("document.querySelector('#settings').firstElementChild.id"), "desktopBehaviorSettings");
}

TEST(PageFeatures, AWorkspaceIsFoundByItsExactName) {
  ScriptPage page;
  page.open();
  ASSERT_TRUE(page.wait(kInstalled));
  // Names with quotes, brackets and backslashes are matched exactly. Only the workspaces that
  // exist are clicked: "missing" and "'" give no click and no console error.
  for (const std::string name : {"a\"b]", "a\\b", "missing", "live", "'"}) {
    page.eval("window.dispatchEvent(new CustomEvent('velq-desktop-open-workspace', { detail: " + dump_json(Json(name)) +
              " })); true");
  }
  EXPECT_EQ(page.eval("window.__seen.clicks"), Json::parse(R"(["a\"b]","a\\b","live"])"));
  EXPECT_TRUE(page.console("error").empty());
}

TEST(PageFeatures, PiperVoicesOfThePageLanguageJoinTheVoiceList) {
  ScriptPage page;
  PageSetup setup;
  setup.storage = {{"velq-settings", dump_json(Json{{"language", "pl"}, {"voice", "piper-gosia"}})}};
  page.open(setup);
  ASSERT_TRUE(page.wait(kInstalled));
  const std::string options = "[...document.querySelector('#voice').options].map(o => o.value + '=' + o.textContent)";
  // Only Piper voices of the page's language are added after the page's own options. "piper-gosia"
  // matches the stored voice, so it is selected.
  EXPECT_EQ(page.eval(options), Json::parse(R"(["system-pl=Systemowy","piper-gosia=Gosia — Piper"])"));
  EXPECT_EQ(page.eval("document.querySelector('#voice').value"), "piper-gosia");

  // After the language-applied event the list is rebuilt from the new settings: the Polish Piper
  // voice goes and the English one comes in.
  page.eval("localStorage.setItem('velq-settings', JSON.stringify({ language: 'en', voice: 'piper-amy' }));"
            " window.dispatchEvent(new Event('velq-language-applied')); true");
  EXPECT_EQ(page.eval(options), Json::parse(R"(["system-pl=Systemowy","piper-amy=Amy — Piper"])"));
  EXPECT_EQ(page.eval("document.querySelector('#voice').value"), "piper-amy");

  // The web client rebuilds the list: the new one is filled and watched.
  page.eval("(() => { const s = document.createElement('select'); s.id = 'voice'; s.append(new Option('Inny', 'system-en'));"
            " document.querySelector('#voice').replaceWith(s); return true; })()");
  ASSERT_TRUE(page.wait("document.querySelector('#voice').options.length === 2"));
  EXPECT_EQ(page.eval(options), Json::parse(R"(["system-en=Inny","piper-amy=Amy — Piper"])"));
  // Options the page adds or relabels are put right again.
  page.eval("document.querySelector('#voice').append(new Option('Obcy', 'piper-stranger')); true");
  // A foreign Piper option the page adds is removed, and the count goes back to 2.
  ASSERT_TRUE(page.wait("document.querySelector('#voice').options.length === 2"));
  page.eval("document.querySelector('#voice').options[1].textContent = 'zły opis'; true");
  ASSERT_TRUE(page.wait("document.querySelector('#voice').options[1].textContent === 'Amy — Piper'"));
  EXPECT_EQ(page.eval(options), Json::parse(R"(["system-en=Inny","piper-amy=Amy — Piper"])"));
}

TEST(PageFeatures, TheGreetingIsSpokenWithTheSettingsAndTheTime) {
  struct Case {
    const char* name;
    std::string payload;
    Json settings;
    std::string text;
    double rate;
    double volume;
    std::string user = "użytkowniku";
  };
  // Rate is kept between 0.6 and 1.6: 3 gives 1.6 and 0.1 gives 0.6. A rate of 0 falls back to 1.
  // Volume falls back to 0.85 for a non-number and is capped at 1, so 7 gives 1. The name is
  // trimmed; a blank or absent one gives "użytkowniku". tts false does not silence the greeting,
  // because it is forced.
  const std::vector<Case> cases = {
      {"named, limits applied", "{ userName: '  Ala  ' }",
       {{"voice", "piper-gosia"}, {"tts", false}, {"rate", 3}, {"volume", 0.5}},
       "Witaj Ala ponownie. Jest dziewiąta zero pięć. Z którym twórcą się łączymy?", 1.6, 0.5, "Ala"},
      {"no name, defaults", "{ userName: '   ' }",
       {{"voice", "piper-gosia"}, {"rate", 0}, {"volume", "głośno"}},
       "Witaj użytkowniku ponownie. Jest dziewiąta zero pięć. Z którym twórcą się łączymy?", 1, 0.85},
      {"slow and loud", "undefined", {{"voice", "piper-gosia"}, {"rate", 0.1}, {"volume", 7}},
       "Witaj użytkowniku ponownie. Jest dziewiąta zero pięć. Z którym twórcą się łączymy?", 0.6, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptPage page;
    SpeechEndpoint speech(page.server);
    speech.push(wav_reply());
    PageSetup setup;
    setup.storage = {{"velq-settings", dump_json(c.settings)}};
    // Any Date built without arguments is 9:05 local time; month index 4 is May. Dates built with
    // arguments pass through.
    setup.before = "window.Date = class extends Date { constructor(...a) { if (a.length) super(...a); else super(2024, 4, 1, 9, 5); } };";
    page.open(setup);
    ASSERT_TRUE(page.wait(kInstalled));
    // Wraps speak() to capture the utterance the greeting builds, then calls the original, so the
    // request to the speech service still goes out.
    page.eval("(() => { const speak = speechSynthesis.speak; window.__greeting = null; speechSynthesis.speak = u => {"
              " window.__greeting = { text: u.text, rate: u.rate, volume: u.volume, force: u.__velmoraForce };"
              " return speak.call(speechSynthesis, u); }; window.__velmoraSpeakGreeting(" + c.payload + "); return true; })()");
    const Json greeting = page.eval("window.__greeting");
    EXPECT_EQ(greeting["text"], "Witaj " + c.user + " ponownie. Jest 09:05. Z którym twórcą się łączymy?");
    EXPECT_NEAR(greeting["rate"].get<double>(), c.rate, 1e-6);
    EXPECT_NEAR(greeting["volume"].get<double>(), c.volume, 1e-6);
    EXPECT_EQ(greeting["force"], true);
    // The Polish voice hears the time spoken out.
    ASSERT_TRUE(page.server.http().wait_for([](const auto& rs) {
      for (const auto& r : rs) if (r.path() == "/api/tts/synthesize") return true;
      return false;
    }));
    const Json body = Json::parse(speech_requests(page).at(0).body);
    // The utterance text keeps "09:05", but the service gets the normalised words. The body rate
    // is always 1, whatever the utterance rate, and the Piper voice id is mapped to the service's
    // voice name.
    EXPECT_EQ(body, (Json{{"rate", 1}, {"text", c.text}, {"voice", "pl_PL-gosia-medium"}}));
  }
}

TEST(PageFeatures, PiperSpeechPlaysTheServiceAudio) {
  ScriptPage page;
  SpeechEndpoint speech(page.server);
  speech.push(wav_reply());
  PageSetup setup;
  setup.storage = {{"velq-settings", dump_json(Json{{"voice", "piper-gosia"}, {"tts", true}, {"volume", 0.4}})}};
  page.open(setup);
  ASSERT_TRUE(page.wait(kInstalled));
  // The utterance rate of 3 reaches playback as 2; the volume of 0.4 comes from the settings.
  page.eval(speak("one", "Spotkanie o 18:05", "u.rate = 3;"));
  // The length is 33, the length of the normalised text sent below, not of the 17-character input.
  EXPECT_EQ(spoken(page, "one"), Json::parse(R"({"error":null,"length":33,"same":true,"type":"end"})"));
  const auto requests = speech_requests(page);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(Json::parse(requests[0].body)["text"], "Spotkanie o osiemnastej zero pięć");
  EXPECT_EQ(requests[0].header("accept"), "audio/wav");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  // plays, quota and nativeSpeech are the page fixture's records: one playback, one quota entry,
  // and no use of the browser's own speech.
  EXPECT_EQ(page.eval("window.__seen.plays"), Json::parse(R"([{"pitch":true,"rate":2,"volume":0.4}])"));
  EXPECT_EQ(page.eval("window.__seen.quota"), Json::parse("[null]"));
  EXPECT_EQ(page.eval("window.__seen.nativeSpeech"), Json::array());
}

TEST(PageFeatures, SpeechThatIsOffFilteredOrForeignNeverReachesTheService) {
  struct Case {
    const char* name;
    Json settings;
    std::string text;
    std::string extra;
    bool native;
  };
  std::string long_text;
  while (long_text.size() < 321) long_text += "abcdefghij";
  const std::vector<Case> cases = {
      {"speech off", {{"voice", "piper-gosia"}, {"tts", false}}, "cześć", "", false},
      {"repeated letters", {{"voice", "piper-gosia"}, {"cleanSpeech", true}}, "aaaaaa", "", false},
      {"a link", {{"voice", "piper-gosia"}, {"cleanSpeech", true}}, "zobacz HTTPS://x.pl", "", false},
      {"www", {{"voice", "piper-gosia"}, {"cleanSpeech", true}}, "wejdź na www.example.org", "", false},
      {"vulgar word start", {{"voice", "piper-gosia"}, {"cleanSpeech", true}}, "o Kurczę, Jebany", "", false},
      {"too long", {{"voice", "piper-gosia"}, {"cleanSpeech", true}}, long_text, "", false},
      {"not a Piper voice", {{"voice", "system-pl"}}, "cześć", "", true},
      {"caller's voice unknown", {{"voice", "piper-gosia"}}, "cześć", "u.__velmoraVoice = 'piper-none';", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptPage page;
    SpeechEndpoint speech(page.server);
    PageSetup setup;
    setup.storage = {{"velq-settings", dump_json(c.settings)}};
    page.open(setup);
    ASSERT_TRUE(page.wait(kInstalled));
    page.eval(speak("s", c.text, c.extra));
    if (c.native) {
      // These cases fall through to the browser's own speech with the text unchanged.
      EXPECT_EQ(page.eval("window.__seen.nativeSpeech"), Json::array({c.text}));
    } else {
      // Filtered or silenced speech still ends normally, with "end" and no error code.
      EXPECT_EQ(spoken(page, "s")["type"], "end");
      EXPECT_EQ(spoken(page, "s")["error"], nullptr);
    }
    EXPECT_EQ(speech_requests(page).size(), 0u);
    EXPECT_EQ(page.eval("window.__seen.playbackErrors"), Json::array());
  }
  // A forced utterance is spoken with speech off, and a word that only contains a stem is not filtered.
  ScriptPage page;
  SpeechEndpoint speech(page.server);
  speech.push(wav_reply());
  speech.push(wav_reply());
  PageSetup setup;
  setup.storage = {{"velq-settings", dump_json(Json{{"voice", "piper-gosia"}, {"tts", false}, {"cleanSpeech", true}})}};
  page.open(setup);
  ASSERT_TRUE(page.wait(kInstalled));
  // Forcing overrides tts false, and a vulgar stem inside a word does not filter it, unlike the
  // "Jebany" case above.
  page.eval(speak("forced", "zajebisty dzień", "u.__velmoraForce = true;"));
  EXPECT_EQ(spoken(page, "forced")["type"], "end");
  EXPECT_EQ(speech_requests(page).size(), 1u);
}

TEST(PageFeatures, ANormalisedTextOverTheLimitIsSpokenAsGiven) {
  ScriptPage page;
  SpeechEndpoint speech(page.server);
  speech.push(wav_reply());
  PageSetup setup;
  setup.storage = {{"velq-settings", dump_json(Json{{"voice", "piper-gosia"}})}};
  page.open(setup);
  ASSERT_TRUE(page.wait(kInstalled));
  std::string text;
  // Thirty dates give 300 characters. Spelled out, they would run past the limit, so the original
  // text is sent instead.
  for (int i = 0; i < 30; ++i) text += "1.05.2024 ";
  page.eval(speak("long", text));
  EXPECT_EQ(spoken(page, "long")["length"], 300);
  EXPECT_EQ(Json::parse(speech_requests(page).at(0).body)["text"], text);
}

TEST(PageFeatures, ServiceFailuresReachTheUtteranceAndThePage) {
  struct Case {
    const char* name;
    TestReply reply;
    std::string code;
    std::string message;
  };
  // 401 maps to auth, 429 to limit, a 200 reply that is not audio to audio, and 503 to
  // unavailable.
  const std::vector<Case> cases = {
      {"401", FakeLocalServer::json_reply({{"error", "auth"}}, 401), "server-tts-auth",
       "Sesja wygasła. Zaloguj się ponownie, aby korzystać z głosu."},
      {"429", FakeLocalServer::json_reply({{"error", "limit"}}, 429), "server-tts-limit",
       "Limit wiadomości TTS został wykorzystany lub serwer jest zajęty. Sprawdź limity i spróbuj ponownie."},
      {"html", TestReply::text(200, "<p>hi</p>", "text/html"), "server-tts-audio",
       "Serwer zwrócił nieprawidłowy plik dźwiękowy."},
      {"503", TestReply::text(503, "down"), "server-tts-unavailable",
       "Nie można połączyć się z serwerem głosu. Sprawdź połączenie z internetem."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptPage page;
    SpeechEndpoint speech(page.server);
    speech.push(c.reply);
    PageSetup setup;
    setup.storage = {{"velq-settings", dump_json(Json{{"voice", "piper-gosia"}})}};
    page.open(setup);
    ASSERT_TRUE(page.wait(kInstalled));
    page.eval(speak("s", "cześć"));
    EXPECT_EQ(spoken(page, "s")["type"], "error");
    EXPECT_EQ(spoken(page, "s")["error"], c.code);
    // The page gets one error per failure: the code, the voice id, and a message of the form
    // "<voice name>: <text> (kod <code>)".
    EXPECT_EQ(page.eval("window.__seen.playbackErrors"),
              Json::array({{{"code", c.code}, {"message", "Gosia: " + c.message + " (kod " + c.code + ")"},
                            {"voiceId", "piper-gosia"}}}));
  }
}

TEST(PageFeatures, LoudSpeechUsesTheGainPathOnlyWhereItCan) {
  struct Case {
    const char* name;
    double volume;
    std::string before;  // page set-up before speaking
    int advance;
    Json plays;
    std::string gains;   // gain values the graph was given
  };
  const std::string suspended =
      "window.__closed = 0; window.AudioContext = class { constructor() { this.state = 'suspended'; this.destination = {}; }"
      " resume() { return new Promise(() => {}); } close() { window.__closed += 1; return Promise.resolve(); }"
      " createMediaElementSource() { return { connect() {}, disconnect() {} }; }"
      " createGain() { const g = { gain: { value: 0 }, connect() {}, disconnect() {} }; window.__gains.push(g); return g; } };";
  const std::string record_gains =
      "const createGain = AudioContext.prototype.createGain; AudioContext.prototype.createGain = function () {"
      " const g = createGain.call(this); window.__gains.push(g.gain); return g; };";
  // Volume up to 1 plays on the element with no gain node. Above 1, the element plays at 1 and a
  // gain node carries the rest, capped at 2, so 5 gives 2. A context that stays suspended is
  // closed after 1500 ms on the page's test clock, and playback goes on at 1. Without any
  // AudioContext there is plain playback at 1.
  const std::vector<Case> cases = {
      {"quiet", 0.4, record_gains, 0, Json::parse(R"([{"pitch":true,"rate":1,"volume":0.4}])"), "[]"},
      {"loud through the graph", 1.5, record_gains, 0, Json::parse(R"([{"pitch":true,"rate":1,"volume":1}])"), "[1.5]"},
      {"loud, context stays suspended", 1.5, suspended, 1500,
       Json::parse(R"([{"pitch":true,"rate":1,"volume":1}])"), "[1.5]"},
      {"loud, no audio context", 1.5, "delete window.AudioContext; delete window.webkitAudioContext;", 0,
       Json::parse(R"([{"pitch":true,"rate":1,"volume":1}])"), "[]"},
      {"volume beyond 2", 5, record_gains, 0, Json::parse(R"([{"pitch":true,"rate":1,"volume":1}])"), "[2]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptPage page;
    SpeechEndpoint speech(page.server);
    speech.push(wav_reply());
    PageSetup setup;
    setup.storage = {{"velq-settings", dump_json(Json{{"voice", "piper-gosia"}, {"volume", c.volume}})}};
    page.open(setup);
    ASSERT_TRUE(page.wait(kInstalled));
    page.eval("window.__gains = []; " + c.before + " true");
    page.eval(speak("s", "cześć"));
    if (c.advance > 0) {
      // Waits until a 1500 ms timer is pending, so advancing the clock fires it rather than racing
      // the timer's creation.
      ASSERT_TRUE(page.wait("window.__testClock.pending().includes(" + std::to_string(c.advance) + ")"));
      page.advance(c.advance);
      EXPECT_EQ(page.eval("window.__closed"), 1);
    }
    ASSERT_TRUE(page.wait("window.__seen.plays.length === 1"));
    EXPECT_EQ(page.eval("window.__seen.plays"), c.plays);
    EXPECT_EQ(page.eval("window.__gains.map(g => g.gain ? g.gain.value : g.value)"), Json::parse(c.gains));
    if (c.advance == 0) {
      EXPECT_EQ(spoken(page, "s")["type"], "end");
    }
  }
}

TEST(PageFeatures, PlaybackThatStallsFails) {
  struct Case {
    const char* name;
    std::string play;  // the page's stand-in for starting playback
    int limit;         // when the utterance gives up
  };
  // Playback that never starts gives up 8000 ms after play().
  const std::vector<Case> cases = {
      {"never starts", "return new Promise(() => {});", 8000},
      // Playing, but the end never comes: unknown duration counts as 30 s, plus 6 s.
      {"never ends", "this.dispatchEvent(new Event('playing')); return Promise.resolve();", 36000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptPage page;
    SpeechEndpoint speech(page.server);
    speech.push(wav_reply());
    PageSetup setup;
    setup.storage = {{"velq-settings", dump_json(Json{{"voice", "piper-gosia"}})}};
    page.open(setup);
    ASSERT_TRUE(page.wait(kInstalled));
    page.eval("HTMLMediaElement.prototype.play = function () { window.__seen.plays.push(1); " + c.play + " }; true");
    page.eval(speak("s", "cześć"));
    ASSERT_TRUE(page.wait("window.__seen.plays.length === 1"));
    // Advancing to one millisecond short of the limit and then by one shows the deadline exactly:
    // nothing before it, the failure at it.
    page.advance(c.limit - 1);
    EXPECT_EQ(page.eval("window.__spoken.s === undefined"), true);
    page.advance(1);
    EXPECT_EQ(spoken(page, "s")["error"], "audio-playback-failed");
    EXPECT_EQ(page.eval("window.__seen.playbackErrors[0].message"),
              "Gosia: Nie udało się odtworzyć głosu z serwera. (kod audio-playback-failed)");
  }
}

TEST(PageFeatures, ANewUtteranceOrCancelEndsTheOneBeforeIt) {
  ScriptPage page;
  SpeechEndpoint speech(page.server);
  PageSetup setup;
  setup.storage = {{"velq-settings", dump_json(Json{{"voice", "piper-gosia"}})}};
  page.open(setup);
  ASSERT_TRUE(page.wait(kInstalled));
  page.eval(speak("first", "pierwsza"));
  // held(0) is true only once the first request is held open without an answer.
  ASSERT_TRUE(speech.held(0));
  page.eval(speak("second", "druga"));
  // The first ends without a failure code, and its request is given up.
  EXPECT_EQ(spoken(page, "first"), Json::parse(R"({"error":null,"length":8,"same":true,"type":"error"})"));
  auto first = speech.held(0);
  auto second = speech.held(1);
  ASSERT_TRUE(first && second);
  // The first request is answered late, yet only one playback follows, that of "druga". The
  // given-up request plays nothing.
  first->answer(wav_reply());
  second->answer(wav_reply());
  EXPECT_EQ(spoken(page, "second")["type"], "end");
  EXPECT_EQ(page.eval("window.__seen.plays.length"), 1);
  EXPECT_EQ(Json::parse(speech_requests(page).at(1).body)["text"], "druga");

  page.eval(speak("third", "trzecia"));
  auto third = speech.held(2);
  ASSERT_TRUE(third);
  // cancel() ends the pending Piper utterance the same way, with "error" and no code, and also
  // calls the browser's own cancel once.
  page.eval("speechSynthesis.cancel(); true");
  EXPECT_EQ(spoken(page, "third")["type"], "error");
  EXPECT_EQ(spoken(page, "third")["error"], nullptr);
  EXPECT_EQ(page.eval("window.__seen.nativeCancels"), 1);
  // The late answer after cancel() plays nothing and reports no playback error.
  third->answer(wav_reply());
  EXPECT_EQ(page.eval("window.__seen.plays.length"), 1);
  EXPECT_EQ(page.eval("window.__seen.playbackErrors"), Json::array());
}

// The same table as the Node run, on the shipped features script.
TEST(PageFeatures, ThePolishNormaliserGivesTheSameResultsAsUnderNode) {
  ScriptPage page;
  page.open();
  const Json cases = Json::parse(injected_fixture("polish-tts-cases.json"));
  // The whole table is evaluated in one call. Each case has in, out and note; note is used only in
  // the failure message.
  const Json outputs = page.eval("(" + dump_json(cases) + ").map(c => normalizePolishTts(c.in))");
  ASSERT_EQ(outputs.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(outputs[i], cases[i]["out"]) << cases[i]["note"] << ": " << cases[i]["in"];
  }
}

}  // namespace
}  // namespace velmora::testing
