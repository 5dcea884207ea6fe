// The form in which the tools hand a path to Windows, worked out apart from
// the system: the extended-length form once the full path reaches
// kLongPathFrom characters, the path as given below it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/wide_text.h"

namespace {

std::u16string u16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// A folder path of exactly length characters below root ("C:\" or a share).
std::string deepFolder(const std::string& root, size_t length) {
  std::string path = root;
  while (path.size() < length) {
    std::string part = std::string(std::min<size_t>(40, length - path.size()), 'd');
    if (path.back() != '\\') part[0] = '\\';
    path += part;
  }
  return path;
}

TEST(WindowsPaths, LongPathsGoInTheExtendedForm) {
  using platform::kLongPathFrom;
  const std::string longDrive = deepFolder("C:\\", 300) + "\\file.bin";
  const std::string longShare = deepFolder("\\\\server\\share\\", 300) + "\\file.bin";
  const std::string justShort = deepFolder("C:\\", kLongPathFrom - 1);
  const std::string justLong = deepFolder("C:\\", kLongPathFrom);
  std::string slashes = longDrive;
  for (char& c : slashes) c = c == '\\' ? '/' : c;
  struct Case {
    const char* name;
    std::string given;
    std::string full;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a short relative path, as given", "old.bin", "C:\\work\\old.bin", "old.bin"},
      {"a short full path, as given", "C:\\work\\old.bin", "C:\\work\\old.bin",
       "C:\\work\\old.bin"},
      {"one character short of the limit", justShort, justShort, justShort},
      {"at the limit", justLong, justLong, "\\\\?\\" + justLong},
      {"a long path on a drive", longDrive, longDrive, "\\\\?\\" + longDrive},
      {"a lower-case drive", "c" + longDrive.substr(1), "c" + longDrive.substr(1),
       "\\\\?\\c" + longDrive.substr(1)},
      // The extended form is taken as it stands: separators and dots come
      // from the full path.
      {"a long path with slashes", slashes, longDrive, "\\\\?\\" + longDrive},
      {"a short relative path in a deep folder", "file.bin", longDrive, "\\\\?\\" + longDrive},
      {"a relative path with dots", "..\\x\\..\\file.bin", longDrive, "\\\\?\\" + longDrive},
      {"a long path on a share", longShare, longShare, "\\\\?\\UNC\\" + longShare.substr(2)},
      {"extended already", "\\\\?\\" + longDrive, "\\\\?\\" + longDrive, "\\\\?\\" + longDrive},
      {"a device path", "\\\\.\\" + longDrive.substr(3), "\\\\.\\" + longDrive.substr(3),
       "\\\\.\\" + longDrive.substr(3)},
      {"no full form", longDrive, "", longDrive},
      {"a full form of no known kind", longDrive, "\\" + longDrive.substr(3), longDrive},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::systemPathForm(u16(c.given), u16(c.full)), u16(c.expected));
  }
}

}  // namespace
