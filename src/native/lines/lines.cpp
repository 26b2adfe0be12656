/*
 * Formats the program's lines for people and sends each one to a single replaceable sink, or to
 * standard error when no sink is set. It also builds the Polish sentences about counts and failed
 * file steps. report_line and set_line_sink share a function-local sink and mutex, and every write
 * and every swap holds that mutex. A sink therefore must not call report_line or set_line_sink,
 * since that would lock the mutex again on the same thread. keep_damaged_file runs
 * keep_file_aside, then reports the outcome through report_line, using write_failure_text for the
 * reason.
 */
#include "native/lines/lines.hpp"

#include <cstdio>
#include <mutex>

namespace velmora::lines {

namespace {

constexpr std::string_view kPrefix = "Velmora TT Nevri: ";

// Held while a line is written, so a sink is never replaced under a writer.
std::mutex& sink_mutex() {
  static std::mutex mutex;
  return mutex;
}

LineSink& current_sink() {
  static LineSink sink;
  return sink;
}

}  // namespace

void report_line(std::string_view line) {
  // One prefix for every line of ours, however the caller wrote it.
  std::string text = line.starts_with(kPrefix) ? std::string() : std::string(kPrefix);
  text += line;
  // The prefix is added before the lock is taken, so the lock is held only for the sink call or
  // the write.
  const std::lock_guard lock(sink_mutex());
  // An empty std::function tests false, so after set_line_sink with an empty sink, lines go to
  // standard error again. Only that path appends the newline.
  if (const LineSink& sink = current_sink()) {
    sink(text);
    return;
  }
  text += '\n';
  // The whole line and its newline go out in one fwrite under the mutex, which keeps lines from
  // different threads apart.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

LineSink set_line_sink(LineSink sink) {
  const std::lock_guard lock(sink_mutex());
  LineSink old = std::move(current_sink());
  current_sink() = std::move(sink);
  return old;
}

std::string polish_count(std::uint64_t count, std::string_view one, std::string_view few, std::string_view many) {
  // Example: 22 gives ones 2 and tens 22, so `few`; 12 gives tens 12, so `many`; 21 and 0 both
  // give `many`.
  const std::uint64_t ones = count % 10;
  const std::uint64_t tens = count % 100;
  std::string_view noun = many;
  if (count == 1) {
    noun = one;
  } else if (ones >= 2 && ones <= 4 && (tens < 12 || tens > 14)) {
    noun = few;
  }
  return std::to_string(count) + " " + std::string(noun);
}

std::string write_failure_text(std::error_code ec) {
  switch (file_cause(ec)) {
    case FileCause::disk_full:
      return "dysk jest pełny: zwolnij miejsce";
    case FileCause::read_only:
    case FileCause::access_denied:
      return "folder jest tylko do odczytu: sprawdź uprawnienia";
    case FileCause::in_use:
      return "plik jest używany przez inny program (np. antywirus albo program do kopii zapasowych): zamknij go "
             "lub spróbuj ponownie za chwilę";
    case FileCause::path_not_found:
      return "nie ma takiego folderu ani dysku (albo po drodze jest plik zamiast folderu): sprawdź ścieżkę";
    case FileCause::invalid_name:
      return "nieprawidłowa nazwa pliku lub folderu: sprawdź ścieżkę";
    case FileCause::other:
      break;
  }
  // Only FileCause::other reaches this point, and it falls back to the system's text for the code.
  return error_text(ec);
}

std::string file_failure_text(const std::filesystem::path& path, std::error_code ec) {
  return path_to_utf8(path) + ": " + write_failure_text(ec);
}

std::expected<std::filesystem::path, std::error_code> keep_damaged_file(const std::filesystem::path& path,
                                                                        std::string_view name, KeepAside how,
                                                                        std::string_view what,
                                                                        std::optional<std::string_view> bytes) {
  auto kept = keep_file_aside(path, name, how, bytes);
  if (kept) {
    report_line(std::string(what) + ": nie daje się odczytać; zachowano go jako " + path_to_utf8(*kept) +
                " i dalej działa nowy plik.");
  } else {
    report_line(std::string(what) + ": nie daje się odczytać ani odłożyć na bok (" + write_failure_text(kept.error()) +
                ").");
  }
  // The result of keep_file_aside is passed back unchanged, whether it succeeded or failed.
  return kept;
}

}  // namespace velmora::lines
