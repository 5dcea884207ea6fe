/*
 * Looks for the patcher stub in two places derived from the running program, and checks that a
 * build request's inputs are readable and distinct from its output.
 */
#include "builder/request.h"

#include "platform/files.h"

std::vector<std::string> stubPlaces(const std::string& name) {
  std::string self = platform::executablePath();
  // With an empty executable path the directory is "."; /opt/p/bin/tool gives /opt/p/bin/NAME
  // first, then /opt/p/share/patcher/NAME.
  std::string dir = self.empty() ? "." : platform::directoryOf(self);
  std::string prefix = platform::directoryOf(dir);
  return {platform::joinPath(dir, name),
          platform::joinPath(
              platform::joinPath(platform::joinPath(prefix, "share"),
                                 "patcher"),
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

bool checkBuildInputs(const BuildRequest& request, std::string* error) {
  for (const std::string* in :
       {&request.oldPath, &request.newPath, &request.stubPath}) {
    if (!platform::isReadableFile(*in, error)) return false;
  }
  // Runs only after every input has proved readable; the string comparison catches identical
  // paths, and sameFile catches other spellings of one file.
  for (const std::string* in :
       {&request.oldPath, &request.newPath, &request.stubPath}) {
    if (*in == request.outputPath ||
        platform::sameFile(*in, request.outputPath)) {
      *error = "the output " + request.outputPath + " would overwrite an input";
      return false;
    }
  }
  return true;
}
