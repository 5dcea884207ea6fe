// Runs the engine in-process on real files: a target and a file that holds
// nothing but a container.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <string>
#include <vector>

#include "engine/effects.h"
#include "engine/patcher.h"
#include "tests/support/container_builder.h"
#include "tests/support/files.h"

struct ApplyOutcome {
  bool done = false;
  RunOutcome ended = RunOutcome::NotRun;
  std::wstring messages;
};

class EngineTest : public ::testing::Test {
 protected:
  ApplyOutcome apply(const Bytes& containerFile) {
    writeFile(containerPath, containerFile);
    ApplyOutcome outcome;
    Patcher patcher;
    patcher.setTargetPath(widen(targetPath));
    patcher.setContainerPath(widen(containerPath));
    patcher.setMessageSink(collect, &outcome.messages);
    {
      FileSizeLimit limit(fileSizeLimit);
      outcome.done = patcher.apply();
    }
    outcome.ended = patcher.outcome();
    return outcome;
  }
  ApplyOutcome apply(const ContainerBuilder& builder) { return apply(builder.build()); }

  std::wstring wide(const std::string& text) const { return widen(text); }
  std::wstring writeFailedLine() const {
    return L"ERROR: write file " + widen(targetPath) + L" failed\n\n";
  }
  std::wstring truncatedLine() const {
    return L"ERROR: patch file " + widen(containerPath) + L" is truncated\n\n";
  }

  TempDir dir;
  std::string targetPath = dir.file("target.bin");
  std::string containerPath = dir.file("patch.bin");
  // While the engine runs, writes at or past this many bytes fail as on a
  // full disk (0: no limit).
  uint64_t fileSizeLimit = 0;

 private:
  class FileSizeLimit {
   public:
    explicit FileSizeLimit(uint64_t bytes) : active_(bytes != 0) {
      if (!active_) return;
      getrlimit(RLIMIT_FSIZE, &saved_);
      previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
      rlimit limit = saved_;
      limit.rlim_cur = static_cast<rlim_t>(bytes);
      EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    ~FileSizeLimit() {
      if (!active_) return;
      setrlimit(RLIMIT_FSIZE, &saved_);
      std::signal(SIGXFSZ, previousHandler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

   private:
    bool active_;
    rlimit saved_{};
    void (*previousHandler_)(int) = nullptr;
  };

  static void collect(const wchar_t* text, size_t length, void* context) {
    static_cast<std::wstring*>(context)->append(text, length);
  }
};

// The byte a test writes with a relative step-0 Write to show where the
// previous command left the target position.
inline const Bytes kMarker = {0xE7};

// The commands of a stream, decoded; a Write's data points into stream.
inline std::vector<Command> commandsOf(const Bytes& stream) {
  std::vector<Command> out;
  for (uint64_t at = 0; at < stream.size();) {
    Command c;
    uint64_t used = 0;
    EXPECT_EQ(decodeCommand(stream.data() + at, stream.size() - at, &c, &used),
              DecodeStatus::Decoded);
    if (used == 0) break;
    out.push_back(c);
    at += used;
  }
  return out;
}

// Where stepCommand leaves the position after the commands of a stream
// without a check block.
inline TargetPosition steppedPosition(const Bytes& stream) {
  TargetPosition position;
  for (const Command& c : commandsOf(stream)) stepCommand(c, &position);
  return position;
}
