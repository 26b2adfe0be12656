// The lines the program writes for people on standard error, and the
// sentences about files that several services say.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/files.hpp"

namespace velmora::lines {

// Writes "Velmora TT Nevri: {line}" as one whole line, so lines written at
// once from several threads never mix. A line that already starts with the
// prefix gets it once.
void report_line(std::string_view line);

// Where the lines go: each with its prefix, without the newline. The default
// writes them on standard error; an empty sink restores it. Answers the sink
// it replaced, so a test can put it back.
using LineSink = std::function<void(std::string_view line)>;
LineSink set_line_sink(LineSink sink);

// A count and its noun in the Polish form for it, one/few/many as in
// "1 bajt", "2 bajty", "5 bajtów": 1 takes `one`; a count ending in 2, 3 or 4
// but not in 12, 13 or 14 takes `few`; every other count takes `many`.
std::string polish_count(std::uint64_t count, std::string_view one, std::string_view few, std::string_view many);

// Why a file step failed, with what to do about it: a full disk, a read-only
// folder (or one this user may not write), a file another program holds, a
// missing folder or drive, an invalid name; else the system's text.
std::string write_failure_text(std::error_code ec);
// The same after the path it was about.
std::string file_failure_text(const std::filesystem::path& path, std::error_code ec);

// keep_file_aside, then a line saying what was kept where, or that nothing
// could be (`what` names the file for the user).
std::expected<std::filesystem::path, std::error_code> keep_damaged_file(
    const std::filesystem::path& path, std::string_view name, KeepAside how, std::string_view what,
    std::optional<std::string_view> bytes = std::nullopt);

}  // namespace velmora::lines
