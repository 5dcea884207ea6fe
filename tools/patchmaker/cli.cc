/*
 * Prints patchmaker's output and usage errors, and reads each subcommand's arguments through a
 * CLI11 App held in OptionTable. say and warn format printf-style text in full through vprint,
 * then hand it to the platform writer for standard output or standard error. A subcommand builds
 * one OptionTable, declares its options with option, flag and operands, and calls read once; read
 * prints help or the usage error itself and passes the exit status back through its out parameter.
 * The description is folded to kWidth, and each option's help to the columns left after kColumn.
 */
#include "tools/patchmaker/cli.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "platform/files.h"

namespace {

const char kUsage[] =
    "usage: patchmaker create OLD NEW -o PATCH [options]\n"
    "       patchmaker create --script SCRIPT -o PATCH [--old FILE] [options]\n"
    "       patchmaker inspect PATCH [--list]\n"
    "       patchmaker check PATCH FILE [--verbose]\n"
    "       patchmaker verify PATCH OLD NEW\n"
    "       patchmaker --help | --version\n";

// Two passes: the first vsnprintf measures the text with no buffer, and the second writes it into
// n + 1 characters, room for the terminating NUL, before the resize drops that NUL. va_copy is
// needed because the first pass uses up args. A result of 0 or below writes nothing.
void vprint(platform::StandardStream stream, const char* format, va_list args) {
  va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(nullptr, 0, format, args);
  if (n > 0) {
    std::string text(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(&text[0], text.size(), format, again);
    text.resize(static_cast<size_t>(n));
    platform::writeText(stream, text);
  }
  va_end(again);
}

// Each name of an option: "-o,--output" gives "-o" and "--output".
std::vector<std::string> namesOf(const std::string& names) {
  std::vector<std::string> out;
  size_t from = 0;
  while (from <= names.size()) {
    size_t comma = names.find(',', from);
    if (comma == std::string::npos) comma = names.size();
    out.push_back(names.substr(from, comma - from));
    from = comma + 1;
  }
  return out;
}

// The help's lines end by this column; option texts start at kColumn.
constexpr size_t kWidth = 78;
// Option help is folded to kWidth - kColumn, 56 characters, so it ends by column 78 beside the
// names.
constexpr size_t kColumn = 22;

// text folded at blanks into lines of at most width characters.
std::string folded(const std::string& text, size_t width) {
  // The folding is greedy: a word joins the current line when the line's length, one blank and the
  // word fit in width; a word longer than width stands alone, unsplit. With width 10, "aaa bbb
  // cccc" gives "aaa bbb" (7), then 7 + 1 + 4 = 12 > 10 puts "cccc" on a new line.
  std::string out;
  size_t lineStart = 0;
  size_t from = 0;
  while (from < text.size()) {
    size_t blank = text.find(' ', from);
    if (blank == std::string::npos) blank = text.size();
    std::string word = text.substr(from, blank - from);
    // Only a non-empty line is broken or gets a blank, so no line starts with a blank.
    if (out.size() > lineStart &&
        out.size() - lineStart + 1 + word.size() > width) {
      out += '\n';
      lineStart = out.size();
    } else if (out.size() > lineStart) {
      out += ' ';
    }
    out += word;
    from = blank + 1;
  }
  return out;
}

}  // namespace

void say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vprint(platform::StandardStream::Output, format, args);
  va_end(args);
}

void warn(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vprint(platform::StandardStream::Error, format, args);
  va_end(args);
}

void printUsage() { say("%s", kUsage); }

int usageError(const std::string& message) {
  warn("patchmaker: %s\n%s", message.c_str(), kUsage);
  return kExitUsage;
}

int failure(const std::string& message) {
  warn("patchmaker: %s\n", message.c_str());
  return kExitFailure;
}

OptionTable::OptionTable(const std::string& command,
                         const std::string& description,
                         const std::string& footer)
    : app(std::make_unique<CLI::App>(folded(description, kWidth),
                                     "patchmaker " + command)) {
  // Unknown arguments are kept in remaining() instead of failing the parse, so that read can
  // report them in patchmaker's words.
  app->allow_extras();
  app->footer(footer);
  app->get_formatter()->column_width(kColumn);
}

OptionTable::~OptionTable() = default;

void OptionTable::option(const std::string& names, const std::string& value,
                         const std::string& help, const std::string& missing,
                         std::string* out) {
  // When an option is repeated, TakeLast keeps the last value. Its missing-value message is stored
  // under each of its names, since CLI11's error text may begin with any of them.
  app->add_option(names, *out, folded(help, kWidth - kColumn))
      ->type_name(value)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  for (const std::string& name : namesOf(names)) missingValue[name] = missing;
}

void OptionTable::flag(const std::string& names, const std::string& help,
                       bool* out) {
  app->add_flag(names, *out, folded(help, kWidth - kColumn))
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

void OptionTable::operands(const std::string& names, const std::string& help,
                           std::vector<std::string>* out) {
  // An empty type_name keeps a value placeholder out of the help line, and expected(0, -1) accepts
  // any number of operands, so each caller checks the count.
  app->add_option(names, *out, folded(help, kWidth - kColumn))
      ->type_name("")
      ->expected(0, -1);
}

bool OptionTable::given(const std::string& name) const {
  return app->count(name) > 0;
}

std::string OptionTable::help() const { return app->help(); }

bool OptionTable::read(const std::vector<std::string>& args, int* status) {
  // CLI11 takes the arguments last first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app->parse(reversed);
  } catch (const CLI::CallForHelp&) {
    say("%s", app->help().c_str());
    *status = 0;
    return false;
  } catch (const CLI::ArgumentMismatch& e) {
    // "--stub: 1 required TEXT missing": the option's own words.
    std::string what = e.what();
    // The text before the first colon is the option's name, looked up for its own message. A text
    // with no colon is taken whole as the key and, when no name matches, printed as it stands.
    auto known = missingValue.find(what.substr(0, what.find(':')));
    *status = usageError(known != missingValue.end() ? known->second : what);
    return false;
  } catch (const CLI::ParseError& e) {
    *status = usageError(e.what());
    return false;
  }
  for (const std::string& extra : app->remaining()) {
    // Only an extra of two or more characters that begins with '-' is refused; every other extra
    // is let through.
    if (extra.size() > 1 && extra[0] == '-') {
      *status = usageError("unknown option " + extra);
      return false;
    }
  }
  return true;
}
