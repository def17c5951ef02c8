// Small text helpers shared by every module: trimming, ASCII case, constant-time comparison and
// the duration format of the log ("3m0s", "45s", "1.5s", "300ms"), sizes of the disk. Pure functions; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace bureau {

// Removes white space at both ends: ASCII blanks and the Unicode space characters in UTF-8.
std::string_view trimSpace(std::string_view s);
std::string asciiLower(std::string_view s);
std::string asciiUpper(std::string_view s);
bool iequals(std::string_view a, std::string_view b);
// Compares in a time that depends only on the lengths, never on where the texts differ.
bool constantTimeEqual(std::string_view a, std::string_view b);
// A duration as the log prints it: hours, minutes, seconds with h, m, s, leading zero units left
// out; below one second in ms, µs or ns.
std::string formatDuration(std::chrono::nanoseconds d);
// A size of the disk as shops read it, in Go or Mo (1024-based, as the system's file manager
// counts) with one decimal and a French decimal comma: "12,3 Go", "812,4 Mo", "0,0 Mo".
std::string diskSizeText(std::uint64_t bytes);
// A size of a file or a folder: below 1 Mo in whole Ko, rounded up ("3 Ko", "0 Ko" for nothing),
// above as diskSizeText.
std::string fileSizeText(std::uint64_t bytes);
// "1 table", "2 tables": a count and its noun, with the plural's "s" from 2 on.
std::string countText(std::int64_t n, std::string_view noun);
// A text from outside made fit for one log line: control bytes (below 0x20, and 0x7F) are
// written as "%XX", in capitals, so that a line break in a request's path cannot start a line
// of its own. Other bytes, UTF-8 included, stay as they are.
std::string oneLogLine(std::string_view s);
// `oneLogLine` of at most the first `n` bytes of `s` (cut at the start of a character), with "…"
// after it when something was left out: a client's path in a log line.
std::string shortLogLine(std::string_view s, std::size_t n = 200);
// The name of a request method as the log groups it: a method of HTTP as it is spelled, or
// "(autre méthode)" for any other spelling, so that no spelling makes a kind of its own.
std::string_view methodKind(std::string_view method);

}  // namespace bureau
