// Property: for random OLD files and random edit scripts, the patch built
// from OLD and NEW turns OLD into NEW through the real patcher, follows the
// container rules, and its second run reports the file as already patched;
// and wherever a run of it stops, the check block takes what the run left
// for patched only when it is NEW.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/container_rules.h"
#include "tests/support/stopped_runs.h"
#include "testutil.h"

namespace {

// Upper bound on scripts; the loop also stops once five have failed.
constexpr int kScripts = 300;

// Applies one to eight random edits to a copy of OLD, appending a word for each to log so a
// failing script can be read back from the trace.
Bytes editScript(std::mt19937_64& rng, const Bytes& old, std::string* log) {
  Bytes b = old;
  int edits = 1 + static_cast<int>(rng() % 8);
  for (int e = 0; e < edits; ++e) {
    size_t n = b.size();
    // at can equal n, just past the last byte: an insert there appends, and the edits that clip
    // len to n - at get length 0.
    size_t at = n > 0 ? rng() % (n + 1) : 0;
    // Lengths are 1 to 300, or 1 to 20000 in about one edit of four.
    size_t len = 1 + rng() % (rng() % 4 == 0 ? 20000 : 300);
    switch (rng() % 8) {
      case 0: {  // insert fresh bytes
        Bytes ins = randomBytes(rng, len);
        b.insert(b.begin() + static_cast<long>(at), ins.begin(), ins.end());
        *log += " insert@" + std::to_string(at) + "+" + std::to_string(len);
        break;
      }
      case 1: {  // delete
        len = std::min(len, n - at);
        b.erase(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + len));
        *log += " delete@" + std::to_string(at) + "-" + std::to_string(len);
        break;
      }
      case 2: {  // move a block elsewhere
        len = std::min(len, n - at);
        // The block is copied out before the erase, then put back at a point drawn over the
        // shortened b.
        Bytes block(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + len));
        b.erase(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + len));
        size_t to = b.empty() ? 0 : rng() % (b.size() + 1);
        b.insert(b.begin() + static_cast<long>(to), block.begin(), block.end());
        *log += " move@" + std::to_string(at) + "->" + std::to_string(to);
        break;
      }
      case 3: {  // duplicate a block
        len = std::min(len, n - at);
        Bytes block(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + len));
        // b is unchanged here, so the copy can land anywhere from 0 to its end, even inside the
        // block it came from.
        size_t to = rng() % (b.size() + 1);
        b.insert(b.begin() + static_cast<long>(to), block.begin(), block.end());
        *log += " copy@" + std::to_string(at) + "->" + std::to_string(to);
        break;
      }
      case 4: {  // scattered byte changes
        // One byte every 5 to 204, over up to 10 times len bytes from at; a byte may get its old
        // value back by chance.
        size_t every = 5 + rng() % 200;
        for (size_t i = at; i < std::min(n, at + len * 10); i += every) {
          b[i] = static_cast<uint8_t>(rng());
        }
        *log += " sprinkle@" + std::to_string(at);
        break;
      }
      case 5: {  // a run of one value
        // One run in three is zero, otherwise a random value.
        uint8_t v = static_cast<uint8_t>(rng() % 3 == 0 ? 0 : rng());
        len = std::min(len, n - at);
        std::fill(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + len), v);
        *log += " fill@" + std::to_string(at);
        break;
      }
      case 6: {  // truncate or extend
        // Half the time b is cut back to at, otherwise grown by len with zeros or 0x90.
        size_t to = rng() % 2 == 0 ? at : n + len;
        b.resize(to, static_cast<uint8_t>(rng() % 2 ? 0 : 0x90));
        *log += " resize->" + std::to_string(to);
        break;
      }
      default: {  // swap two blocks
        // The first block starts below n/2 and la keeps it ending by n/2, where the second block
        // starts at the earliest, so they never overlap. The result is prefix, second block,
        // middle, first block, rest: n = 10, a = 1, la = 2, c = 6, lc = 3 give b[0], b[6..8],
        // b[3..5], b[1..2], b[9].
        if (n < 4) break;
        size_t a = rng() % (n / 2);
        size_t c = n / 2 + rng() % (n - n / 2);
        size_t la = std::min<size_t>(len, n / 2 - a);
        size_t lc = std::min<size_t>(1 + rng() % 3000, n - c);
        Bytes out(b.begin(), b.begin() + static_cast<long>(a));
        out.insert(out.end(), b.begin() + static_cast<long>(c),
                   b.begin() + static_cast<long>(c + lc));
        out.insert(out.end(), b.begin() + static_cast<long>(a + la),
                   b.begin() + static_cast<long>(c));
        out.insert(out.end(), b.begin() + static_cast<long>(a),
                   b.begin() + static_cast<long>(a + la));
        out.insert(out.end(), b.begin() + static_cast<long>(c + lc), b.end());
        b.swap(out);
        *log += " swap@" + std::to_string(a) + "," + std::to_string(c);
        break;
      }
    }
  }
  return b;
}

TEST(PatchProperty, RandomEditScriptsRoundTrip) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // The stub's size is where the container begins in each patch.
  Bytes stub = readFile(tools().stub);
  // Fixed seed, so a reported script number reproduces.
  std::mt19937_64 rng(20240611);
  const char* kIndexes[] = {"sa32", "sa64", "blocks"};
  int failures = 0;
  for (int i = 0; i < kScripts && failures < 5; ++i) {
    // One OLD in six is under 64 bytes, the others up to 119999.
    size_t size = rng() % 6 == 0 ? rng() % 64 : rng() % 120000;
    Bytes old = rng() % 3 == 0 ? randomBytes(rng, size) : structuredBytes(rng, size);
    std::string log;
    Bytes fresh = editScript(rng, old, &log);
    const char* index = kIndexes[rng() % 3];
    SCOPED_TRACE("script " + std::to_string(i) + " (" + index + ", OLD " +
                 std::to_string(old.size()) + " bytes):" + log);
    std::string oldPath = dir.file("old");
    std::string newPath = dir.file("new");
    std::string patchPath = dir.file(tools().patchName("patch"));
    std::string target = dir.file("target");
    writeFile(oldPath, old);
    writeFile(newPath, fresh);
    std::vector<std::string> args = createArgs(oldPath, newPath, patchPath);
    // The same patch path for every case.
    args.insert(args.end(), {"--index", index, "-f"});
    RunResult made = runPatchmaker(args);
    if (made.exitCode != 0) {
      ADD_FAILURE() << "create failed: " << made.err;
      ++failures;
      continue;
    }
    Bytes patch = readFile(patchPath);
    // The container past the stub must follow the rules for this OLD and NEW.
    std::string broken = rules::check(patch, stub.size(), old, fresh, /*guarded=*/true);
    EXPECT_EQ(broken, "");
    // falseFinish names any stop whose leftover was taken for patched; a stopPoints count of zero
    // would mean nothing was tried.
    stops::Findings stopped = stops::findFalseFinish(patch, stub.size(), old, fresh);
    EXPECT_EQ(stopped.falseFinish, "");
    EXPECT_GT(stopped.stopPoints, 0u);
    writeFile(target, old);
    RunResult first = runPatch(patchPath, target);
    bool ok = first.exitCode == 0 && readFile(target) == fresh;
    EXPECT_TRUE(ok) << "first run: " << first.out;
    RunResult second = runPatch(patchPath, target);
    // A NEW that is a leading part of OLD and differs from it is the one case where the second run
    // need not say it was already patched; the file must still be NEW.
    bool newIsPrefix =
        fresh.size() <= old.size() && std::equal(fresh.begin(), fresh.end(), old.begin());
    bool recognised = second.out.find("was already patched") != std::string::npos;
    EXPECT_EQ(second.exitCode, 0);
    EXPECT_TRUE(readFile(target) == fresh) << "second run changed the file";
    if (!newIsPrefix || old == fresh) {
      EXPECT_TRUE(recognised) << second.out;
    }
    // Only a broken round trip, a rules finding or a false finish counts toward the five that end
    // the loop.
    if (!ok || !broken.empty() || !stopped.falseFinish.empty()) ++failures;
  }
}

}  // namespace
