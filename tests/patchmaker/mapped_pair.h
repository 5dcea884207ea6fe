// OLD and NEW as the builder's phases see them: files in a scratch
// directory, mapped read-only.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/files.h"
#include "testutil.h"

class MappedPair {
 public:
  // Writes both files into the scratch directory and maps them; a failure is reported by EXPECT
  // and the test goes on with that mapping as mapFile left it.
  MappedPair(const Bytes& old, const Bytes& fresh) {
    writeFile(dir.file("old.bin"), old);
    writeFile(dir.file("new.bin"), fresh);
    std::string error;
    EXPECT_TRUE(platform::mapFile(dir.file("old.bin"), &oldView, &error)) << error;
    EXPECT_TRUE(platform::mapFile(dir.file("new.bin"), &freshView, &error)) << error;
  }
  // Runs before dir is destroyed, since members are destroyed after this body.
  ~MappedPair() {
    platform::unmapFile(&oldView);
    platform::unmapFile(&freshView);
  }
  // A copy would unmap the same mappings a second time.
  MappedPair(const MappedPair&) = delete;
  MappedPair& operator=(const MappedPair&) = delete;

  const platform::Mapping& old() const { return oldView; }
  const platform::Mapping& fresh() const { return freshView; }
  // Path of another file in the same scratch directory.
  std::string file(const std::string& name) const { return dir.file(name); }

 private:
  TempDir dir;
  platform::Mapping oldView;
  platform::Mapping freshView;
};
