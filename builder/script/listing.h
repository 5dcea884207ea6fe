// A container written out as a script (builder/script/grammar.h): one line
// per command, everything else (header, counts, notes) as # comments.
// create --script assembles the listing of a valid container back into the
// same container byte for byte: Writes whose op byte is not the narrowest
// carry it ("op 0x17"), and where a command breaks a writing rule the
// listing says so and asks for --allow-unsafe. Offsets, sources and
// destinations are written in hexadecimal, lengths, sizes and steps in
// decimal, runs of 8 or more printable characters as quoted strings, and
// the result digest is marked "# result digest".
#pragma once

#include <cstdint>
#include <string>

#include "builder/inspect.h"

using LineSink = void (*)(const std::string& line, void* context);

struct ListingFacts {
  uint64_t lines = 0;
  bool unsafe = false;  // a command breaks a writing rule
  // Assembling the listing gives back the same container: the header and
  // the end follow the rules for writing, and every value fits a script.
  bool exact = true;
};

// Passes every line of the listing, without its line end, to sink.
void listPatch(const PatchFile& patch, const std::string& name, LineSink sink,
               void* context, ListingFacts* facts);

// text made safe for a # comment: line breaks, tabs and control characters
// escaped (\n, \r, \t, \x1b), as are bytes that are no valid UTF-8 (\xff),
// and the characters that break a line or turn text around where the
// listing is shown (\u2028, \u202e); the rest as it is, backslashes too,
// so that Windows paths read as they are. Whatever text holds, the comment
// ends with its line.
std::string commentText(const std::string& text);

// The script line of one command, without note; its data and digest are
// read where the command points.
std::string scriptLine(const Command& command);
