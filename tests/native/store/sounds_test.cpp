/*
 * Tests the custom sound store through the native command table: saveCustomSound, getCustomSound,
 * listCustomSounds, deleteCustomSound and clearCustomSounds, each run on a fresh temporary profile
 * by StoreProfile::command. SoundsProfile locates the sound folder and the hashed file of an id,
 * so tests can read, tamper with, resize or count stored files directly beside the commands. The
 * validators is_custom_sound_id, is_valid_sound_name and is_valid_sound_type are called directly,
 * while audio bytes and argument shape are checked through accepted(), which saves and then
 * clears. Further tests cover the stored file layout (a four-byte big-endian header length, a JSON
 * header, then the raw audio), injected file faults, tampered and malformed files, list order and
 * concurrent saves.
 */
#include "native/store/sounds.hpp"
#include "platform/text_case.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cctype>
#include <fstream>
#include <functional>
#include <map>
#include <future>
#include <set>

#include "base/async/runtime.hpp"
#include "base/digest.hpp"
#include "base/encoding.hpp"
#include "platform/files.hpp"
#include "native/store/file_helpers.hpp"
#include "native/app/dispatch.hpp"
#include "native/app/native_context.hpp"
#include "native/store/store_fixture.hpp"
#include "support/file_faults.hpp"
#include "support/temp_dir.hpp"

namespace velmora::store {
namespace {

namespace fs = std::filesystem;
using velmora::testing::TempDir;

// Each test builds its own profile, so no two tests ever share a folder.
class SoundsProfile : public StoreProfile {
 public:
  // Not created by refused saves: BadArgumentsTouchNothing expects it to be absent after them.
  fs::path folder() const { return dir.path() / "custom-sounds"; }
  // Computes the name the store gives an id's file, so a test can open one sound's file without
  // listing the folder.
  fs::path file_of(std::string_view id) const { return folder() / hashed_file_name(id, "sound"); }
  // Counts every entry, including unrelated files and leftover temporaries, which is what the "no
  // temporary file left" checks rely on.
  std::set<std::string> names() const { return names_in(folder()); }
};

// The argument rules, as saveCustomSound applies them: a refused argument is
// answered with the write failure and leaves nothing behind.
bool accepted(SoundsProfile& p, const Json& argument) {
  // A refusal comes back as an object with an "error" member rather than as a thrown error.
  const Json reply = p.command("saveCustomSound", {argument});
  if (reply.contains("error")) {
    // A refused save must leave the folder with no entries at all, not even a half-written
    // temporary.
    EXPECT_TRUE(p.names().empty());
    return false;
  }
  (void)p.command("clearCustomSounds");
  return true;
}

// Takes the raw audio and base64-encodes it, so callers pass plain bytes; the audio/mpeg default
// is what the expected replies further down assume.
Json sound_arg(std::string id, std::string name, std::string audio, std::string type = "audio/mpeg") {
  return Json{{"id", std::move(id)}, {"name", std::move(name)}, {"type", std::move(type)}, {"bytes", base64_encode(audio)}};
}

// Refused arguments and failed file writes both get this exact reply, so tests compare whole
// replies against it.
const Json kWriteFailed = Json::parse(R"({"error":"sound-write-failed"})");

TEST(SoundValidation, Ids) {
  const std::string allowed = "abcXYZ019_-";
  std::string rest128;
  while (rest128.size() < 128) rest128 += allowed[rest128.size() % allowed.size()];
  const struct {
    std::string id;
    bool valid;
  } cases[] = {
      {"custom:a", true},
      {"custom:" + rest128, true},
      {"custom:" + rest128 + "a", false},
      {"custom:", false},
      {"Custom:a", false},
      {"custom:a b", false},
      {"custom:\xC5\xBC", false},
      {"custom:a.b", false},
      {"custom:a/b", false},
      {"other:a", false},
      {"", false},
  };
  // Streaming the id names the failing case in the test output.
  for (const auto& c : cases) EXPECT_EQ(is_custom_sound_id(c.id), c.valid) << c.id;
}

// The 512 bound counts bytes, not characters: 510 'n' plus the two-byte ż is 512 bytes and passes,
// while 511 'n' plus ż is 513 and fails.
TEST(SoundValidation, Names) {
  const struct {
    std::string name;
    bool valid;
  } cases[] = {
      {std::string(512, 'n'), true},
      {std::string(513, 'n'), false},
      {std::string(510, 'n') + "\xC5\xBC", true},   // 512 bytes, 511 characters
      {std::string(511, 'n') + "\xC5\xBC", false},  // 513 bytes
      {" padded ", true},
      {"   ", false},
      {"\xE3\x80\x80", false},  // ideographic space only
      {"", false},
      {"tab\there", false},
      {"line\nfeed", false},
      {"del\x7F", false},
      {"next\xC2\x85line", false},  // U+0085
      {"c1 end\xC2\x9F", false},    // U+009F
      {"nbsp\xC2\xA0ok", true},     // U+00A0 is past the C1 block
      {"Dźwięk", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_sound_name(c.name), c.valid) << c.name;
}

// The 128 bound covers the whole text: "audio" (5) + 121 'x' + "/x" (2) = 128 bytes passes, and
// one more 'x' fails.
TEST(SoundValidation, Types) {
  const struct {
    std::string type;
    bool valid;
  } cases[] = {
      {"audio/mpeg", true},
      {"audio/x-wav", true},
      {"audio/ogg+opus", true},
      {"a!#$&^_.+-/b!#$&^_.+-", true},
      {"audio" + std::string(121, 'x') + "/x", true},  // 128 bytes
      {"audio" + std::string(122, 'x') + "/x", false},  // 129 bytes
      {"audiompeg", false},
      {"/mpeg", false},
      {"audio/", false},
      {"audio/mp/eg", false},
      {"audio /mpeg", false},
      {"audio/mpeg;codecs=mp3", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_sound_type(c.type), c.valid) << c.type;
}

TEST(SoundValidation, AudioBytes) {
  const std::string max_audio(kSoundAudioMaxBytes, '\x55');
  const std::string max_text = base64_encode(max_audio);
  // Ties the two limits together: the encoding of the largest allowed audio is exactly the longest
  // allowed text, so one extra audio byte must be refused.
  ASSERT_EQ(max_text.size(), kSoundBase64MaxBytes);
  const struct {
    std::string name;
    Json bytes;
    bool valid;
  } cases[] = {
      {"one byte", "AA==", true},
      {"8 MiB", max_text, true},
      {"8 MiB + 1", base64_encode(max_audio + "x"), false},
      {"empty", "", false},
      {"unpadded", "AA", false},
      {"white space", "AA ==", false},
      {"url alphabet", "-_8=", false},
      {"non-zero trailing bits", "AB==", false},
      {"not a string", 12, false},
      {"missing", nullptr, false},
  };
  SoundsProfile p;
  for (const auto& c : cases) {
    Json arg = Json{{"id", "custom:a"}, {"name", "a"}, {"type", "audio/mpeg"}};
    // A null here means the member is left out entirely, which is a different case from a member
    // that is present but wrong.
    if (!c.bytes.is_null()) arg["bytes"] = c.bytes;
    // One profile serves every case because accepted() leaves the folder empty after each one.
    EXPECT_EQ(accepted(p, arg), c.valid) << c.name;
  }
}

TEST(SoundValidation, EveryMemberMustBeAStringAndTheArgumentAnObject) {
  SoundsProfile p;
  const Json good = sound_arg("custom:a", "a", "x");
  ASSERT_TRUE(accepted(p, good));
  // Each member is tried both as a number and removed, starting each time from an argument that
  // was shown to be accepted.
  for (const char* member : {"id", "name", "type", "bytes"}) {
    Json bad = good;
    bad[member] = 1;
    EXPECT_FALSE(accepted(p, bad)) << member;
    bad.erase(member);
    EXPECT_FALSE(accepted(p, bad)) << member;
  }
  // The argument must be an object: the same members wrapped in an array, or a null argument, are
  // refused.
  EXPECT_FALSE(accepted(p, Json::array({good})));
  EXPECT_FALSE(accepted(p, Json()));
}

TEST(Sounds, SaveWritesTheFileFormatAndAnswersTheInfo) {
  SoundsProfile p;
  // The explicit length of 8 keeps the leading NUL byte, which a plain C-string constructor would
  // stop at.
  const std::string audio("\x00\x01\xFF" "sound", 8);
  const Json reply = p.command("saveCustomSound", {sound_arg("custom:bell", " Bell ", audio, "audio/ogg")});
  // The reply carries size but no bytes, keeps the name untrimmed, and lists its members in sorted
  // key order.
  EXPECT_EQ(dump_json(reply), R"({"id":"custom:bell","name":" Bell ","size":8,"type":"audio/ogg"})");

  auto file = read_file_limited(p.file_of("custom:bell"), 1 << 20);
  ASSERT_TRUE(file);
  // The stored header keeps its members in the order id, name, type, size, sha256, which is not
  // the reply's order.
  const std::string header = R"({"id":"custom:bell","name":" Bell ","type":"audio/ogg","size":8,"sha256":")" +
                             sha256_hex(audio) + R"("})";
  // A four-byte big-endian length word; the two high bytes are zero because this header is far
  // shorter than 65,536 bytes.
  const std::string length{'\0', '\0', static_cast<char>(header.size() >> 8), static_cast<char>(header.size() & 0xFF)};
  EXPECT_EQ(*file, length + header + audio);
  // Exactly one entry: the sound's own file, with no temporary file left beside it.
  EXPECT_EQ(p.names(), std::set<std::string>{hashed_file_name("custom:bell", "sound")});
}

TEST(Sounds, SaveGetListDeleteClear) {
  SoundsProfile p;
  // An empty store lists an empty array, and a get of an unknown id answers null.
  EXPECT_EQ(p.command("listCustomSounds"), Json::array());
  EXPECT_EQ(p.command("getCustomSound", {"custom:a"}), Json());

  ASSERT_FALSE(p.command("saveCustomSound", {sound_arg("custom:a", "Alpha", "first")}).contains("error"));
  ASSERT_FALSE(p.command("saveCustomSound", {sound_arg("custom:b", "beta", "second", "audio/wav")}).contains("error"));
  // A second save of an id replaces its sound whole.
  ASSERT_FALSE(p.command("saveCustomSound", {sound_arg("custom:a", "Alpha 2", "replaced")}).contains("error"));
  // Replacing custom:a reuses its file, so two ids still mean two files.
  EXPECT_EQ(p.names().size(), 2u);

  EXPECT_EQ(dump_json(p.command("getCustomSound", {"custom:a"})),
            R"({"bytes":")" + base64_encode("replaced") + R"(","id":"custom:a","name":"Alpha 2","size":8,"type":"audio/mpeg"})");
  // The list leaves out the bytes and is ordered by name, here "Alpha 2" before "beta".
  EXPECT_EQ(dump_json(p.command("listCustomSounds")),
            R"([{"id":"custom:a","name":"Alpha 2","size":8,"type":"audio/mpeg"},)"
            R"({"id":"custom:b","name":"beta","size":6,"type":"audio/wav"}])");

  EXPECT_EQ(p.command("deleteCustomSound", {"custom:a"}), Json(true));
  // Delete answers true only when a file was actually removed, so a repeated delete answers false.
  EXPECT_EQ(p.command("deleteCustomSound", {"custom:a"}), Json(false));  // already gone
  EXPECT_EQ(p.command("getCustomSound", {"custom:a"}), Json());

  // Other names in the folder stay and are not counted.
  std::ofstream(p.folder() / "notes.txt") << "x";
  std::ofstream(p.folder() / (std::string(63, 'a') + ".sound")) << "x";
  // Only custom:b is left to clear; the two files planted above are neither counted nor removed.
  EXPECT_EQ(p.command("clearCustomSounds"), Json(1));
  EXPECT_EQ(p.names(), (std::set<std::string>{"notes.txt", std::string(63, 'a') + ".sound"}));
  EXPECT_EQ(p.command("listCustomSounds"), Json::array());
}

// Saves and reads of large and small sounds in turn (their memory is kept
// from one command to the next): each file and each reply holds exactly its
// own sound, nothing of an earlier, larger one.
TEST(Sounds, LargeAndSmallSoundsInTurnStayExact) {
  SoundsProfile p;
  auto audio = [](std::size_t size, char seed) {
    std::string out(size, '\0');
    // Gives deterministic bytes that differ by seed, so bytes left over from a previous sound
    // would show up as a mismatch.
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(seed + i * 13);
    return out;
  };
  // The order makes a small save follow a 3 MiB one and a 1 MiB one follow a small one, exercising
  // buffers that are reused across commands.
  const std::vector<std::pair<std::string, std::string>> sounds = {
      {"custom:large", audio(3 << 20, 'a')}, {"custom:small", audio(5, 'b')},
      {"custom:large", audio((1 << 20) + 3, 'c')}, {"custom:tiny", audio(1, 'd')}};
  std::map<std::string, std::string> saved;
  for (const auto& [id, bytes] : sounds) {
    SCOPED_TRACE(id + " " + std::to_string(bytes.size()));
    ASSERT_FALSE(p.command("saveCustomSound", {sound_arg(id, "N", bytes)}).contains("error"));
    saved[id] = bytes;
    auto stored = read_file_limited(p.file_of(id), kSoundFileMaxBytes);
    ASSERT_TRUE(stored);
    auto file = parse_sound_file(*stored);
    ASSERT_TRUE(file);
    // Compares with EXPECT_TRUE so that a failure does not print megabytes of audio.
    EXPECT_TRUE(file->audio == bytes);
    EXPECT_EQ(file->sound.sha256, sha256_hex(bytes));
    // After every save, every id saved so far is read back, so a later save leaking into an
    // earlier sound's reply is caught.
    for (const auto& [other, other_bytes] : saved) {
      const Json got = p.command("getCustomSound", {other});
      ASSERT_TRUE(got.is_object()) << other;
      EXPECT_EQ(got.at("size").get<std::size_t>(), other_bytes.size());
      EXPECT_TRUE(base64_decode(got.at("bytes").get<std::string>()).value() == other_bytes) << other;
    }
  }
}

TEST(Sounds, BadArgumentsTouchNothing) {
  SoundsProfile p;
  EXPECT_EQ(p.command("saveCustomSound", {sound_arg("custom:a", "\t", "x")}), kWriteFailed);
  EXPECT_EQ(p.command("saveCustomSound", {}), kWriteFailed);
  // Neither refused save created the sound folder.
  EXPECT_FALSE(fs::exists(p.folder()));
  EXPECT_EQ(p.command("getCustomSound", {"nope"}), Json());
  EXPECT_EQ(p.command("getCustomSound", {}), Json());
  EXPECT_EQ(p.command("deleteCustomSound", {"nope"}), Json(false));
  // A non-string id is answered like an unknown one: false, with no error.
  EXPECT_EQ(p.command("deleteCustomSound", {5}), Json(false));
  // Clearing a folder that does not exist removes nothing and answers 0.
  EXPECT_EQ(p.command("clearCustomSounds"), Json(0));
}

// Each open, write, sync and rename of a save failing in turn (writes cut
// short, so some fail half-way through the file): the save answers the
// write failure, the earlier sound reads as it was and no temporary file is
// left.
TEST(Sounds, AFailedWriteKeepsTheEarlierSound) {
  using velmora::testing::FaultTurn;
  using velmora::testing::FileCall;
  // Every injected failure reports a full disk.
  const std::error_code full = std::make_error_code(std::errc::no_space_on_device);
  for (FileCall kind : {FileCall::open_write, FileCall::write, FileCall::sync_file, FileCall::sync_data, FileCall::rename}) {
    // The body runs once per turn with a different call of this kind failing; the returned count
    // of turns where a failure occurred must be at least one, so each kind really is reached by a
    // save.
    const int failed = velmora::testing::fail_each_call_in_turn(kind, full, 4096, [&](FaultTurn& turn) {
      SoundsProfile p;
      // This first save runs outside turn(), so only the second save is exposed to the injected
      // failure.
      ASSERT_FALSE(p.command("saveCustomSound", {sound_arg("custom:a", "A", "old")}).contains("error"));
      const Json reply = turn([&] {
        return p.command("saveCustomSound", {sound_arg("custom:a", "A", std::string(10'000, 'n'))});
      });
      // Once the turns pass the last call of this kind, nothing fails and the save must succeed.
      if (!turn.failed()) {
        EXPECT_FALSE(reply.contains("error")) << reply;
        return;
      }
      EXPECT_EQ(reply, kWriteFailed);
      // The earlier three-byte sound still reads back exactly as it was.
      EXPECT_EQ(p.command("getCustomSound", {"custom:a"}).at("bytes"), base64_encode("old"));
      EXPECT_EQ(p.names().size(), 1u);  // the temporary file is gone
    });
    EXPECT_GE(failed, 1) << velmora::testing::file_call_name(kind);
  }
}

// Rewrites a stored sound's header while keeping the file well-formed.
void tamper(const fs::path& file, const std::function<void(Sound&)>& change) {
  auto bytes = read_file_limited(file, 1 << 20);
  ASSERT_TRUE(bytes);
  auto parsed = parse_sound_file(*bytes);
  ASSERT_TRUE(parsed);
  Sound sound = parsed->sound;
  change(sound);
  ASSERT_TRUE(write_file_atomic_sync(file, build_sound_file(sound, parsed->audio)));
}

// "listed" records whether the list still shows the sound: a changed id hides it, while a size or
// digest mismatch still lists it but getCustomSound answers null. Capitalising the digest counts
// as a digest mismatch.
TEST(Sounds, TamperedHeadersReadAsAbsent) {
  const struct {
    std::string name;
    std::function<void(Sound&)> change;
    bool listed;
  } cases[] = {
      {"another id", [](Sound& s) { s.id = "custom:other"; }, false},
      {"another size", [](Sound& s) { s.size += 1; }, true},
      {"another digest", [](Sound& s) { s.sha256 = sha256_hex("something else"); }, true},
      {"digest in capitals", [](Sound& s) { for (char& c : s.sha256) c = static_cast<char>(std::toupper(c)); }, true},
      {"an id that is not a sound id", [](Sound& s) { s.id = "bell"; }, false},
  };
  for (const auto& c : cases) {
    SoundsProfile p;
    ASSERT_FALSE(p.command("saveCustomSound", {sound_arg("custom:bell", "Bell", "ding")}).contains("error"));
    tamper(p.file_of("custom:bell"), c.change);
    EXPECT_EQ(p.command("getCustomSound", {"custom:bell"}), Json()) << c.name;
    EXPECT_EQ(p.command("listCustomSounds").size(), c.listed ? 1u : 0u) << c.name;
  }
}

// A stored sound that fails its check is still listed (its header reads),
// but it cannot play: that is said on standard error, once per file, when
// it is listed or read.
TEST(Sounds, ASoundThatFailsItsCheckIsSaidOnce) {
  SoundsProfile p;
  for (const char* id : {"custom:bell", "custom:drum"}) {
    ASSERT_FALSE(p.command("saveCustomSound", {sound_arg(id, id, "ding")}).contains("error"));
  }
  tamper(p.file_of("custom:bell"), [](Sound& s) { s.size += 1; });
  tamper(p.file_of("custom:drum"), [](Sound& s) { s.sha256 = sha256_hex("something else"); });
  ::testing::internal::CaptureStderr();
  const Json first = p.command("listCustomSounds");
  const Json bell = p.command("getCustomSound", {"custom:bell"});
  const Json drum = p.command("getCustomSound", {"custom:drum"});
  const Json again = p.command("listCustomSounds");
  (void)p.command("getCustomSound", {"custom:drum"});
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(first.size(), 2u);
  // The bad files still list the same way on the second listing.
  EXPECT_EQ(again, first);
  EXPECT_EQ(bell, Json());
  EXPECT_EQ(drum, Json());
  EXPECT_EQ(said, "Velmora TT Nevri: własne dźwięki: " + p.file_of("custom:bell").string() +
                      " nie zawiera dźwięku, który podaje jego nagłówek; nie można go odtworzyć\n"
                      "Velmora TT Nevri: własne dźwięki: " + p.file_of("custom:drum").string() +
                      " nie zgadza się ze skrótem z nagłówka; nie można go odtworzyć\n");
}

TEST(Sounds, MalformedFilesAreSkipped) {
  // A header describing a one-byte sound "a"; each case below gives its stated length and body by
  // hand.
  const std::string header = sound_header_json(Sound{"custom:x", "X", "audio/mpeg", 1, sha256_hex("a")});
  // Builds the four-byte big-endian length word that comes before the header.
  auto with_length = [](std::uint32_t n, std::string rest) {
    return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)} + rest;
  };
  const struct {
    std::string name;
    std::string bytes;
  } cases[] = {
      {"shorter than the length word", std::string(2, '\0')},
      {"zero header length", with_length(0, header + "a")},
      {"header length over 8192", with_length(8193, header + std::string(8200, ' '))},
      {"header cut short", with_length(static_cast<std::uint32_t>(header.size() + 5), header)},
      {"header not JSON", with_length(5, "nope!a")},
      {"text after the header", with_length(static_cast<std::uint32_t>(header.size() + 2), header + " xa")},
      {"repeated member", with_length(static_cast<std::uint32_t>(header.size() + 9), header.substr(0, header.size() - 1) + R"(,"id":"x"})" + "a")},
      {"size as a float", with_length(static_cast<std::uint32_t>(header.size() + 2), std::string(header).replace(header.find("\"size\":1"), 8, "\"size\":1.0") + "a")},
  };
  // Each case's file must be skipped by both get and list; for example "repeated member" drops the
  // closing brace and appends ,"id":"x"}, so the length becomes the header's size plus 9 and "a"
  // remains as the audio.
  for (const auto& c : cases) {
    SoundsProfile p;
    fs::create_directories(p.folder());
    ASSERT_TRUE(write_file_atomic_sync(p.file_of("custom:x"), c.bytes));
    EXPECT_EQ(p.command("getCustomSound", {"custom:x"}), Json()) << c.name;
    EXPECT_EQ(p.command("listCustomSounds"), Json::array()) << c.name;
  }
  // Extra members and surrounding white space are fine.
  SoundsProfile p;
  fs::create_directories(p.folder());
  // Extra members and a trailing space that the stated length covers are still accepted.
  std::string extra = header.substr(0, header.size() - 1) + R"(,"extra":[1]} )";
  ASSERT_TRUE(write_file_atomic_sync(p.file_of("custom:x"), with_length(static_cast<std::uint32_t>(extra.size()), extra) + "a"));
  EXPECT_EQ(p.command("getCustomSound", {"custom:x"}).value("bytes", ""), base64_encode("a"));
}

TEST(Sounds, AnOversizedFileIsNotRead) {
  SoundsProfile p;
  ASSERT_FALSE(p.command("saveCustomSound", {sound_arg("custom:a", "A", "x")}).contains("error"));
  // Grow the file past the largest possible sound file; its header still lists.
  fs::resize_file(p.file_of("custom:a"), kSoundFileMaxBytes + 1);
  EXPECT_EQ(p.command("getCustomSound", {"custom:a"}), Json());
  EXPECT_EQ(p.command("listCustomSounds").size(), 1u);
}

TEST(Sounds, ListIsSortedByUnicodeLowerCase) {
  const struct {
    std::vector<std::string> saved;  // in save order
    std::vector<std::string> listed;
  } cases[] = {
      {{"b", "C", "a"}, {"a", "b", "C"}},
      // Lower-casing only ASCII would put Ω (CE A9) before ω (CF 89).
      {{"ωb", "Ωmega"}, {"ωb", "Ωmega"}},
      {{"Ölfass", "zebra"}, {"zebra", "Ölfass"}},
      // The full mapping turns İ into i + U+0307, which sorts after "ia".
      {{"İ", "ia"}, {"ia", "İ"}},
      // Names are not trimmed: a leading space sorts first.
      {{"a", " z "}, {" z ", "a"}},
  };
  // Shared across cases so every saved id is distinct.
  int n = 0;
  for (const auto& c : cases) {
    SoundsProfile p;
    for (const auto& name : c.saved) {
      ASSERT_FALSE(p.command("saveCustomSound", {sound_arg("custom:s" + std::to_string(n++), name, "x")}).contains("error"));
    }
    std::vector<std::string> listed;
    for (const auto& entry : p.command("listCustomSounds")) listed.push_back(entry.at("name"));
    EXPECT_EQ(listed, c.listed);
  }
}

TEST(Sounds, NamesEqualInLowerCaseKeepTheFolderOrder) {
  SoundsProfile p;
  for (const char* id : {"custom:1", "custom:2", "custom:3"}) {
    // custom:1 is "A", custom:2 is "b", custom:3 is "a"; "A" and "a" compare equal once
    // lower-cased.
    const std::string name = id == std::string("custom:2") ? "b" : (id == std::string("custom:1") ? "A" : "a");
    ASSERT_FALSE(p.command("saveCustomSound", {sound_arg(id, name, "x")}).contains("error"));
  }
  // The folder order decides between A and a.
  std::vector<std::string> folder_order;
  // The directory's iteration order is not specified, so the test records it instead of assuming
  // one.
  for (fs::directory_iterator it(p.folder()); it != fs::directory_iterator(); ++it) {
    const std::string file = it->path().filename().string();
    if (file == hashed_file_name("custom:1", "sound")) folder_order.push_back("A");
    if (file == hashed_file_name("custom:3", "sound")) folder_order.push_back("a");
  }
  // "b" sorts after both "a" and "A" whichever order they came in.
  folder_order.push_back("b");
  std::vector<std::string> listed;
  for (const auto& entry : p.command("listCustomSounds")) listed.push_back(entry.at("name"));
  EXPECT_EQ(listed, folder_order);
}

TEST(Sounds, CompareSoundNames) {
  EXPECT_TRUE(compare_sound_names(Json{{"name", "a"}}, Json{{"name", "B"}}));
  EXPECT_FALSE(compare_sound_names(Json{{"name", "B"}}, Json{{"name", "a"}}));
  // "A" is not less than "a", and neither is "a" less than "A", so equal names keep the order they
  // came in.
  EXPECT_FALSE(compare_sound_names(Json{{"name", "A"}}, Json{{"name", "a"}}));
  EXPECT_TRUE(compare_sound_names(Json{{"name", 5}}, Json{{"name", "a"}}));  // non-strings read as ""
  EXPECT_TRUE(compare_sound_names(Json{{"name", "ab"}}, Json{{"name", "abc"}}));
  // The last Σ of a word becomes ς and any other becomes σ, as the second line shows with
  // punctuation and digits.
  EXPECT_EQ(platform::unicode_lower("ŻÓŁW ΣΑΣ"), "żółw σας");  // final sigma by context
  EXPECT_EQ(platform::unicode_lower("ΣΑΣ'Σ. Σ 1Σ"), "σασ'ς. σ 1σ");
  EXPECT_EQ(platform::unicode_lower("İSTANBUL STRAẞE"), "i\u0307stanbul straße");
}

TEST(Sounds, ConcurrentSavesEachLandWhole) {
  SoundsProfile p;
  // Six ids times four rounds gives 24 saves in flight at once, four of them for each id.
  constexpr int kIds = 6;
  constexpr int kRounds = 4;
  std::vector<std::future<Json>> replies;
  auto ex = p.rt.executor();
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kIds; ++i) {
      // The length encodes both the round and the id: round 2, id 3 is 202,003 bytes of 'c'.
      const std::string audio(200'000 + round * 1000 + i, static_cast<char>('a' + round));
      const Json arg = sound_arg("custom:c" + std::to_string(i), "n" + std::to_string(round), audio);
      replies.push_back(boost::asio::co_spawn(
          ex,
          [ctx = p.ctx, arg]() -> boost::asio::awaitable<Json> {
            std::vector<Json> args{arg};
            auto save = app::dispatch_native_command("saveCustomSound", std::move(args), ctx);
            auto reply = co_await std::move(save);
            // The dispatch answers an optional, empty only for a command name it does not know.
            co_return reply.value();
          },
          boost::asio::use_future));
    }
  }
  for (auto& r : replies) EXPECT_FALSE(r.get().contains("error"));
  EXPECT_EQ(p.names().size(), static_cast<std::size_t>(kIds));  // no temporary file left
  for (int i = 0; i < kIds; ++i) {
    const Json sound = p.command("getCustomSound", {"custom:c" + std::to_string(i)});
    ASSERT_TRUE(sound.is_object()) << i;
    // Whichever save came last, the file is that save's, whole and consistent.
    const std::string audio = *base64_decode(sound.at("bytes").get<std::string>());
    // The first byte recovers the round, and both the length and the name must match that same
    // round, proving the header and the audio came from one save.
    const int round = audio[0] - 'a';
    EXPECT_EQ(audio, std::string(200'000 + round * 1000 + i, static_cast<char>('a' + round)));
    EXPECT_EQ(sound.at("name"), "n" + std::to_string(round));
  }
  EXPECT_EQ(p.command("listCustomSounds").size(), static_cast<std::size_t>(kIds));
}

}  // namespace
}  // namespace velmora::store
