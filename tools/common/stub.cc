/*
 * Looks for the stub in order: first the running program's folder, then share/patcher under that
 * folder's parent. It returns the first readable place and collects the places that failed for the
 * message.
 */
#include "tools/common/stub.h"

#include "platform/files.h"

std::vector<std::string> stubPlaces(const std::string& name) {
  std::string self = platform::executablePath();
  std::string dir = self.empty() ? "." : platform::directoryOf(self);
  std::string prefix = platform::directoryOf(dir);
  return {
      platform::joinPath(dir, name),
      platform::joinPath(
          platform::joinPath(platform::joinPath(prefix, "share"), "patcher"),
          name)};
}

std::string findStub(const std::string& name, std::string* looked) {
  looked->clear();
  for (const std::string& place : stubPlaces(name)) {
    std::string ignored;
    if (platform::isReadableFile(place, &ignored)) return place;
    *looked += (looked->empty() ? "" : " and ") + place;
  }
  return std::string();
}
