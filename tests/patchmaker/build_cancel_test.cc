// A build asked to stop: wherever that happens, buildPatch fails as
// Cancelled, runs no later phase and leaves no file behind, neither
// PATCH nor a temporary one beside it or in the temporary directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <vector>

#include "builder/build.h"
#include "testutil.h"

namespace {

constexpr size_t kMiB = 1u << 20;

struct CancelCase {
  friend void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.name; }
  const char* name;
  // The build is told to stop when this phase reports (with done > 0 when
  // midway), or before it starts when none.
  bool beforeStart;
  BuildPhase phase;
  bool midway;
  size_t size;  // of OLD and NEW
  IndexChoice index;
  uint64_t memoryLimit;
};

struct Watch {
  std::atomic<bool> cancel{false};
  const CancelCase* c = nullptr;
  std::vector<BuildPhase> phases;  // every report, in order
  size_t reportsAfterCancel = 0;
};

void watch(BuildPhase phase, uint64_t done, uint64_t, void* context) {
  Watch* w = static_cast<Watch*>(context);
  if (w->cancel.load()) ++w->reportsAfterCancel;
  w->phases.push_back(phase);
  if (!w->c->beforeStart && phase == w->c->phase && (done > 0) == w->c->midway) {
    w->cancel.store(true);
  }
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class BuildCancel : public ::testing::TestWithParam<CancelCase> {};

TEST_P(BuildCancel, StopsThereAndLeavesNoFile) {
  const CancelCase& c = GetParam();
  TempDir dir;
  std::string out = dir.file("out");
  std::string temp = dir.file("temp");
  std::filesystem::create_directory(out);
  std::filesystem::create_directory(temp);
  std::mt19937_64 rng(5);
  Bytes old = structuredBytes(rng, c.size);
  Bytes fresh = old;
  // A block moved to the front and scattered edits: every phase has work.
  std::rotate(fresh.begin(), fresh.begin() + static_cast<long>(c.size / 3),
              fresh.begin() + static_cast<long>(c.size / 2));
  for (size_t i = 100; i < fresh.size(); i += 4099) fresh[i] ^= 0x21;
  writeFile(out + "/old.bin", old);
  writeFile(out + "/new.bin", fresh);

  Watch w;
  w.c = &c;
  w.cancel.store(c.beforeStart);
  BuildRequest request;
  request.oldPath = out + "/old.bin";
  request.newPath = out + "/new.bin";
  request.stubPath = PATCHER_PATH;
  request.outputPath = out + "/patch";
  request.tempDirectory = temp;
  request.index = c.index;
  request.memoryLimit = c.memoryLimit;
  request.progress = watch;
  request.progressContext = &w;
  request.cancel = &w.cancel;
  BuildReport report;
  Status status = buildPatch(request, &report);
  EXPECT_EQ(status.kind, StatusKind::Cancelled) << status.message;
  EXPECT_EQ(entries(out), (std::vector<std::string>{"new.bin", "old.bin"}));
  EXPECT_EQ(entries(temp), std::vector<std::string>());
  if (c.beforeStart) {
    EXPECT_EQ(w.phases, std::vector<BuildPhase>());
  } else {
    // The phase was reached and nothing was reported after the request.
    ASSERT_FALSE(w.phases.empty());
    EXPECT_EQ(w.phases.back(), c.phase);
    EXPECT_EQ(w.reportsAfterCancel, 0u);
  }

  // The same request without the cancel builds the patch.
  request.cancel = nullptr;
  request.progress = nullptr;
  status = buildPatch(request, &report);
  ASSERT_TRUE(status.ok()) << status.message;
  EXPECT_EQ(entries(out), (std::vector<std::string>{"new.bin", "old.bin", "patch"}));
}

constexpr uint64_t kAmple = uint64_t{1} << 30;

INSTANTIATE_TEST_SUITE_P(
    Phases, BuildCancel,
    ::testing::Values(CancelCase{"BeforeStart", true, BuildPhase::CheckBlock, false, 64 << 10,
                                 IndexChoice::Automatic, kAmple},
                      CancelCase{"CheckBlock", false, BuildPhase::CheckBlock, false, 64 << 10,
                                 IndexChoice::Automatic, kAmple},
                      CancelCase{"Index", false, BuildPhase::Index, false, 64 << 10,
                                 IndexChoice::Automatic, kAmple},
                      // The scan stops at its next progress point: no later report.
                      CancelCase{"MidwayThroughTheScan", false, BuildPhase::Match, true, 16 * kMiB,
                                 IndexChoice::Blocks, kAmple},
                      CancelCase{"Order", false, BuildPhase::Order, false, 64 << 10,
                                 IndexChoice::Automatic, kAmple},
                      CancelCase{"Replay", false, BuildPhase::Replay, false, 3 * kMiB,
                                 IndexChoice::Blocks, kAmple},
                      // The start of PATCH is written under its temporary name here.
                      CancelCase{"Write", false, BuildPhase::Write, false, 3 * kMiB,
                                 IndexChoice::Blocks, kAmple},
                      CancelCase{"Literals", false, BuildPhase::Literals, false, 3 * kMiB,
                                 IndexChoice::Blocks, kAmple},
                      // PATCH is complete under its temporary name here.
                      CancelCase{"Verify", false, BuildPhase::Verify, false, 64 << 10,
                                 IndexChoice::Automatic, kAmple}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

}  // namespace
