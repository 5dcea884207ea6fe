// What patchmaker's subcommands share: their output, their exit statuses,
// and reading a command line by a table of options (CLI11), which also
// prints the subcommand's --help, with patchmaker's own words for usage
// errors ("patchmaker: unknown option -x" and the usage, exit status 2).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Text goes out through the platform, which shows every character of a
// path on a Windows console.
void say(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));
void warn(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));

// The usage lines, on standard output.
void printUsage();
// "patchmaker: MESSAGE" and the usage on standard error: kExitUsage.
int usageError(const std::string& message);
// "patchmaker: MESSAGE" on standard error: kExitFailure.
int failure(const std::string& message);

namespace CLI {
class App;
}

// One subcommand's options, each with its help text and, for an option
// that takes a value, the usage error when the value is missing. Every
// option with a value also takes it as --name=value.
class OptionTable {
 public:
  OptionTable(const std::string& command, const std::string& description,
              const std::string& footer = "");
  ~OptionTable();
  OptionTable(const OptionTable&) = delete;
  OptionTable& operator=(const OptionTable&) = delete;

  // names: "-o,--output"; value: what it takes ("PATCH").
  void option(const std::string& names, const std::string& value,
              const std::string& help, const std::string& missing,
              std::string* out);
  void flag(const std::string& names, const std::string& help, bool* out);
  // The arguments that are no options, in order.
  void operands(const std::string& names, const std::string& help,
                std::vector<std::string>* out);
  // Whether the option was given (by any of its names).
  bool given(const std::string& name) const;
  // What --help prints: the description, the options and the footer.
  std::string help() const;

  // Reads the subcommand's arguments. True when the subcommand is to run;
  // else status holds its exit status: 0 after --help, kExitUsage after a
  // usage error, both printed.
  bool read(const std::vector<std::string>& args, int* status);

 private:
  std::unique_ptr<CLI::App> app;
  // The usage error of each option that takes a value, by each name.
  std::map<std::string, std::string> missingValue;
};
