/*
 * Tests for the program's reporting and file-failure helpers: Polish count wording, report_line
 * with its fixed prefix, Polish messages for write errors, and keep_damaged_file moving a broken
 * file aside. LinesSeen captures reported lines while it lives; an inner one takes them until it
 * is destroyed, after which they go to the outer one again. FileFaults makes chosen file calls
 * fail so the error paths can be reached.
 */
#include "native/lines/lines.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <thread>
#include <vector>

#include "support/file_faults.hpp"
#include "support/files.hpp"
#include "support/lines_seen.hpp"
#include "support/temp_dir.hpp"

namespace velmora::lines {
namespace {

namespace fs = std::filesystem;
using velmora::testing::LinesSeen;
using velmora::testing::TempDir;

// The three Polish forms after a count.
TEST(PolishCount, TheNounAgreesWithTheCount) {
  // Counts ending in 2 to 4, except 12 to 14, take "bajty" (22, 124, 262144, 8396804). Only 1
  // itself takes "bajt", while 21 and 101 take "bajtów". All others, including 0, 11 to 14 and
  // 112, take "bajtów".
  const struct {
    std::uint64_t count;
    const char* said;
  } cases[] = {
      {0, "0 bajtów"},        {1, "1 bajt"},          {2, "2 bajty"},           {4, "4 bajty"},
      {5, "5 bajtów"},        {11, "11 bajtów"},      {12, "12 bajtów"},        {14, "14 bajtów"},
      {21, "21 bajtów"},      {22, "22 bajty"},       {101, "101 bajtów"},      {112, "112 bajtów"},
      {124, "124 bajty"},     {262144, "262144 bajty"}, {1048576, "1048576 bajtów"}, {8396804, "8396804 bajty"},
  };
  for (const auto& c : cases) EXPECT_EQ(polish_count(c.count, "bajt", "bajty", "bajtów"), c.said) << c.count;
}

TEST(ReportLine, EveryLineHasThePrefixOnce) {
  LinesSeen seen;
  // report_line adds "Velmora TT Nevri: " once in front of each line, even an empty one.
  report_line("dane aplikacji: zapisany dokument");
  report_line("Velmora TT Nevri: brak ekranu");
  report_line("");
  EXPECT_EQ(seen.lines(), (std::vector<std::string>{"Velmora TT Nevri: dane aplikacji: zapisany dokument",
                                                    "Velmora TT Nevri: brak ekranu", "Velmora TT Nevri: "}));
}

// While inner lives it takes the lines and outer sees none of them; once inner is destroyed, lines
// go to outer again.
TEST(ReportLine, ASinkPutBackGetsTheLinesAgain) {
  LinesSeen outer;
  {
    LinesSeen inner;
    report_line("inner");
    EXPECT_EQ(inner.lines(), std::vector<std::string>{"Velmora TT Nevri: inner"});
  }
  report_line("outer");
  EXPECT_EQ(outer.lines(), std::vector<std::string>{"Velmora TT Nevri: outer"});
}

TEST(ReportLine, LinesFromManyThreadsArriveWhole) {
  LinesSeen seen;
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) report_line("wątek " + std::to_string(t) + " linia " + std::to_string(i));
      });
    }
  }
  const auto lines = seen.lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  // Each line must parse whole, and each thread's numbers must arrive as 0, 1, 2 and so on. This
  // shows lines never mix with one another and never reorder within a thread.
  for (const auto& line : lines) {
    int t = -1;
    int i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "Velmora TT Nevri: wątek %d linia %d", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(i, next[t]++) << line;
  }
}

// Several codes share one message. Read-only and permission-denied both say the folder is
// read-only, and a missing path or not-a-directory both say no such folder exists. An unlisted
// code such as io_error falls back to error_text. file_failure_text puts the UTF-8 path and ": "
// in front.
TEST(WriteFailureText, NamesTheCauseAndWhatToDoAboutIt) {
  const std::string in_use =
      "plik jest używany przez inny program (np. antywirus albo program do kopii zapasowych): zamknij go lub "
      "spróbuj ponownie za chwilę";
  const std::string not_found =
      "nie ma takiego folderu ani dysku (albo po drodze jest plik zamiast folderu): sprawdź ścieżkę";
  const struct {
    std::errc error;
    std::string text;
  } cases[] = {
      {std::errc::no_space_on_device, "dysk jest pełny: zwolnij miejsce"},
      {std::errc::read_only_file_system, "folder jest tylko do odczytu: sprawdź uprawnienia"},
      {std::errc::permission_denied, "folder jest tylko do odczytu: sprawdź uprawnienia"},
      {std::errc::device_or_resource_busy, in_use},
      {std::errc::no_such_file_or_directory, not_found},
      {std::errc::not_a_directory, not_found},
      {std::errc::filename_too_long, "nieprawidłowa nazwa pliku lub folderu: sprawdź ścieżkę"},
      {std::errc::io_error, error_text(std::make_error_code(std::errc::io_error))},
  };
  for (const auto& c : cases) {
    const auto ec = std::make_error_code(c.error);
    SCOPED_TRACE(ec.message());
    EXPECT_EQ(write_failure_text(ec), c.text);
  }
  const fs::path file = fs::path("profil") / "user-data.json";
  EXPECT_EQ(file_failure_text(file, std::make_error_code(std::errc::device_or_resource_busy)),
            path_to_utf8(file) + ": " + in_use);
#ifdef EDQUOT
  // EDQUOT, where the platform defines it, counts as a full disk.
  EXPECT_EQ(write_failure_text(std::error_code(EDQUOT, std::generic_category())), "dysk jest pełny: zwolnij miejsce");
#endif
}

// With KeepAside::move the file is renamed to the given name in its own folder. The original is
// gone, the contents are unchanged, and one line says where the file was kept.
TEST(KeepDamagedFile, SaysWhereTheFileWasKept) {
  TempDir dir;
  const fs::path file = dir / "live-tools.json";
  std::ofstream(file) << "{broken";
  LinesSeen seen;
  auto kept = keep_damaged_file(file, "live-tools.invalid", KeepAside::move, "przekaźnik: plik");
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(*kept, dir / "live-tools.invalid");
  EXPECT_EQ(velmora::testing::read_file(*kept), "{broken");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(seen.lines(), std::vector<std::string>{"Velmora TT Nevri: przekaźnik: plik: nie daje się odczytać; "
                                                   "zachowano go jako " +
                                                   path_to_utf8(dir / "live-tools.invalid") +
                                                   " i dalej działa nowy plik."});
}

// When the move fails, its error is returned unchanged, the file stays where it was, and the line
// gives the cause in the same words write_failure_text uses.
TEST(KeepDamagedFile, SaysWhyNothingWasKept) {
  const struct {
    std::errc error;
    std::string why;
  } cases[] = {
      {std::errc::no_space_on_device, "dysk jest pełny: zwolnij miejsce"},
      {std::errc::io_error, error_text(std::make_error_code(std::errc::io_error))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TempDir dir;
    const fs::path file = dir / "state.json";
    std::ofstream(file) << "{broken";
    LinesSeen seen;
    velmora::testing::FileFaults faults;
    // Makes rename fail with this case's error, so keep_damaged_file cannot move the file aside.
    faults.fail_from(velmora::testing::FileCall::rename, 1, std::make_error_code(c.error));
    auto kept = keep_damaged_file(file, "state.corrupt", KeepAside::move, "stan");
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error(), std::make_error_code(c.error));
    EXPECT_EQ(velmora::testing::read_file(file), "{broken");
    EXPECT_EQ(seen.lines(),
              std::vector<std::string>{"Velmora TT Nevri: stan: nie daje się odczytać ani odłożyć na bok (" + c.why + ")."});
  }
}

}  // namespace
}  // namespace velmora::lines
