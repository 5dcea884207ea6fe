// OLD and NEW as the builder's phases see them: files in a scratch
// directory, mapped read-only.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "builder/files.h"
#include "testutil.h"

class MappedPair {
 public:
  MappedPair(const Bytes& old, const Bytes& fresh) {
    writeBytes(dir.file("old.bin"), old);
    writeBytes(dir.file("new.bin"), fresh);
    std::string error;
    EXPECT_TRUE(openView(dir.file("old.bin"), &oldView, &error)) << error;
    EXPECT_TRUE(openView(dir.file("new.bin"), &freshView, &error)) << error;
  }
  ~MappedPair() {
    closeView(&oldView);
    closeView(&freshView);
  }
  MappedPair(const MappedPair&) = delete;
  MappedPair& operator=(const MappedPair&) = delete;

  const FileView& old() const { return oldView; }
  const FileView& fresh() const { return freshView; }
  std::string file(const std::string& name) const { return dir.file(name); }

 private:
  ScratchDir dir;
  FileView oldView;
  FileView freshView;
};
