#include "builder/build.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "builder/checkblock.h"
#include "builder/diff/index.h"
#include "builder/diff/literals.h"
#include "builder/diff/scan.h"
#include "builder/finish.h"
#include "builder/patchfile.h"
#include "builder/verify.h"
#include "engine/container.h"
#include "engine/sha256.h"
#include "platform/files.h"

namespace {

// In the order of BuildPhase.
constexpr const char* kPhaseNames[kBuildPhaseCount] = {
    "check block", "index", "match",    "order",
    "replay",      "write", "literals", "verify"};

struct Inputs {
  platform::Mapping old;
  platform::Mapping fresh;
  ~Inputs() {
    platform::unmapFile(&old);
    platform::unmapFile(&fresh);
  }
};

// Phases run through one place, which reports their start, times them and
// looks at the request to stop: before a phase starts and when it ends, so
// that a phase cut short (the scan) counts as cancelled.
class PhaseRunner {
 public:
  PhaseRunner(const BuildRequest& forRequest, BuildStats* into)
      : request(forRequest), stats(into) {}

  // Cancelled, without running it, when the build was asked to stop; else
  // what the phase returns, or Cancelled when it was asked to stop meanwhile.
  template <typename Body>
  Status run(BuildPhase phase, uint64_t total, Body body) {
    if (cancelled()) return cancelledStatus();
    report(phase, 0, total);
    auto start = std::chrono::steady_clock::now();
    Status status = body();
    stats->seconds[static_cast<int>(phase)] +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
            .count();
    if (status.ok() && cancelled()) return cancelledStatus();
    return status;
  }

  const std::atomic<bool>* cancelFlag() const { return request.cancel; }

  void report(BuildPhase phase, uint64_t done, uint64_t total) const {
    if (request.progress != nullptr) {
      request.progress(phase, done, total, request.progressContext);
    }
  }

 private:
  bool cancelled() const {
    return request.cancel != nullptr &&
           request.cancel->load(std::memory_order_relaxed);
  }

  const BuildRequest& request;
  BuildStats* stats;
};

struct ReleaseContext {
  const platform::Mapping* old;
  const platform::Mapping* fresh;
};

void releaseBehind(uint64_t below, void* context) {
  const ReleaseContext* c = static_cast<const ReleaseContext*>(context);
  platform::releasePages(*c->fresh, 0, below);
  // OLD is read in no order; its pages come back from the cache as needed.
  platform::releasePages(*c->old, 0, c->old->size);
}

void matchProgress(uint64_t done, uint64_t total, void* context) {
  static_cast<const PhaseRunner*>(context)->report(BuildPhase::Match, done,
                                                   total);
}

// The digest of NEW that every patch ends with, and OLD's for a guard
// record, worked out on a thread of their own from the start of the build:
// the check block, the suffix sort and the literals leave a core idle, and
// the digests read all of NEW and OLD.
class InputDigests {
 public:
  InputDigests(const platform::Mapping& fresh, const platform::Mapping* old,
               const std::atomic<bool>* cancel)
      : freshView(fresh), oldView(old), cancelled(cancel) {
    try {
      worker = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // Without a thread, take() works them out.
    }
  }
  ~InputDigests() {
    if (worker.joinable()) worker.join();
  }
  // False when the build was cancelled before the digests were complete.
  // old receives OLD's digest when it was asked for.
  bool take(uint8_t fresh[kDigestSize], uint8_t old[kDigestSize]) {
    if (worker.joinable()) {
      worker.join();
    } else if (!done) {
      run();
    }
    std::memcpy(fresh, freshDigest, kDigestSize);
    if (old != nullptr) std::memcpy(old, oldDigest, kDigestSize);
    return done;
  }

 private:
  bool hash(const platform::Mapping& view, uint8_t digest[kDigestSize]) {
    constexpr uint64_t kPiece = uint64_t{1} << 24;
    Sha256 sum;
    for (uint64_t at = 0; at < view.size; at += kPiece) {
      if (cancelled != nullptr && cancelled->load(std::memory_order_relaxed)) {
        return false;
      }
      uint64_t n = std::min(view.size - at, kPiece);
      sum.update(view.data + at, static_cast<size_t>(n));
      platform::releasePages(view, at, n);
    }
    sum.finish(digest);
    return true;
  }
  void run() {
    done = hash(freshView, freshDigest) &&
           (oldView == nullptr || hash(*oldView, oldDigest));
  }

  const platform::Mapping& freshView;
  const platform::Mapping* oldView;
  const std::atomic<bool>* cancelled;
  std::thread worker;
  uint8_t freshDigest[kDigestSize] = {};
  uint8_t oldDigest[kDigestSize] = {};
  bool done = false;
};

std::string temporaryDirectory(const BuildRequest& request) {
  if (!request.tempDirectory.empty()) return request.tempDirectory;
  return platform::temporaryDirectory();
}

// index: OLD -> the index the plan names. A trial of fingerprints is settled
// here: kept when the sample says NEW differs in places, else the planned
// suffix array is built.
bool indexPhase(const Inputs& in, IndexPlan* plan, bool inputsWhole,
                MatchIndex* index, BuildStats* stats, std::string* error) {
  if (plan->trial) {
    if (buildBlockIndex(in.old.data, in.old.size, plan->trialBlockSize, index,
                        error)) {
      DifferenceSample sample =
          sampleDifference(*index, in.fresh.data, in.fresh.size);
      stats->estimatedShare = sample.differing;
      stats->equalWindows = sample.equalWindows;
      if (keepTrial(sample)) {
        plan->kind = IndexKind::Blocks;
        plan->blockSize = plan->trialBlockSize;
        if (!refineTrial(sample) ||
            plan->finerBlockSize == plan->trialBlockSize) {
          return true;
        }
        plan->blockSize = plan->finerBlockSize;
        *index = MatchIndex{};
        return buildBlockIndex(in.old.data, in.old.size, plan->blockSize, index,
                               error);
      }
    }
    error->clear();
    *index = MatchIndex{};
  }
  ReleaseContext release{&in.old, &in.fresh};
  switch (plan->kind) {
    case IndexKind::SuffixArray32:
      return buildSuffixIndex32(in.old.data, in.old.size, index, error);
    case IndexKind::SuffixArray64:
      return buildSuffixIndex64(in.old.data, in.old.size, index, error);
    case IndexKind::Blocks:
      break;
  }
  return buildBlockIndex(in.old.data, in.old.size, plan->blockSize, index,
                         error, inputsWhole ? nullptr : releaseBehind,
                         &release);
}

// match: the index, NEW -> the copies that build NEW.
void matchPhase(const Inputs& in, const MatchIndex& index, bool inputsWhole,
                const PhaseRunner& runner, bool reportProgress,
                std::vector<Copy>* copies) {
  ScanInput input;
  input.old = in.old.data;
  input.oldSize = in.old.size;
  input.fresh = in.fresh.data;
  input.freshSize = in.fresh.size;
  input.index = &index;
  input.cancel = runner.cancelFlag();
  if (reportProgress) {
    input.progress = matchProgress;
    input.progressContext = const_cast<PhaseRunner*>(&runner);
  }
  ReleaseContext release{&in.old, &in.fresh};
  if (!inputsWhole) {
    input.release = releaseBehind;
    input.releaseContext = &release;
  }
  scanCopies(input, copies);
}

// order: copies -> the Moves in a safe order; scratch placement goes into
// the plan.
void orderPhase(const Inputs& in, const std::vector<Copy>& copies,
                BuildPlan* plan, std::vector<Copy>* moves, BuildStats* stats) {
  std::vector<Copy> shifted;
  for (const Copy& c : copies) {
    ++stats->copies;
    stats->copiedBytes += c.length;
    if (c.source != c.destination) shifted.push_back(c);
  }
  plan->scratch = placeScratch(in.old.size, in.fresh.size, shifted);
  orderMoves(shifted, plan->scratch, moves, &stats->order);
}

// write: stub, check regions, Moves -> the start of the patch file, under
// its temporary name.
// The writer keeps error for its failures to come.
Status writePhase(const std::vector<CheckRegion>& regions,
                  const std::vector<Copy>& moves, PatchWriter* patch,
                  ContainerWriter* writer, std::string* error) {
  Status status = patch->begin();
  if (!status.ok()) return status;
  bool ok = writer->begin(patch->stream(), error);
  for (const CheckRegion& r : regions) {
    ok = ok && writer->check(r.offset, r.length, r.digest);
  }
  for (const Copy& m : moves) {
    ok = ok && writer->move(m.source, m.destination, m.length);
  }
  return ok ? okStatus() : ioError(*error);
}

// verify: the patch, OLD, NEW -> whether patching OLD gives NEW.
Status verifyPhase(const BuildRequest& request, const BuildPlan& plan,
                   const std::string& patchPath, BuildStats* stats) {
  VerifyRequest ask;
  ask.patchPath = patchPath;
  ask.oldPath = request.oldPath;
  ask.newPath = request.newPath;
  ask.tempDirectory = plan.tempDirectory;
  VerifyResult result;
  Status status = verifyPatch(ask, &result);
  if (!status.ok()) return status;
  stats->verifiedBy = result.method;
  if (!result.reproduced || !result.engineSucceeded) {
    std::string message = "internal error: the patch does not reproduce NEW";
    if (!result.engineMessages.empty()) {
      message += "; the engine said: " + result.engineMessages;
    }
    return internalError(message);
  }
  return okStatus();
}

// The check block of OLD and NEW. When they differ it is chosen on a thread
// of its own beside the index and the match, since it reads both files
// whole; only the leading bytes they share are compared first, to tell
// whether there is anything to index.
class CheckBlockChoice {
 public:
  CheckBlockChoice(const Inputs& in, const std::atomic<bool>* cancel)
      : inputs(in), cancelled(cancel) {}
  ~CheckBlockChoice() {
    if (worker.joinable()) worker.join();
  }

  // Whether OLD = NEW; then the regions are chosen already.
  bool start() {
    from = 0;
    if (inputs.old.size == inputs.fresh.size) {
      from = equalPrefix(inputs.old, inputs.fresh);
      if (from == inputs.fresh.size) {
        run();
        return identical;
      }
    }
    try {
      worker = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      run();
    }
    return false;
  }

  // The regions, once chosen, where the target before patching last
  // differs from NEW (differingEnd of chooseCheckRegions), and the seconds
  // the choice took beside the other phases.
  void take(std::vector<CheckRegion>* out, uint64_t* differingEndOut,
            double* secondsBeside) {
    *secondsBeside = 0;
    if (worker.joinable()) {
      worker.join();
      *secondsBeside = seconds;
    }
    *out = regions;
    *differingEndOut = differingEnd;
  }

 private:
  void run() {
    auto begin = std::chrono::steady_clock::now();
    chooseCheckRegions(inputs.old, inputs.fresh, &regions, &identical, from,
                       cancelled, &differingEnd);
    seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin)
            .count();
  }

  const Inputs& inputs;
  const std::atomic<bool>* cancelled;
  std::thread worker;
  uint64_t from = 0;
  std::vector<CheckRegion> regions;
  bool identical = false;
  uint64_t differingEnd = 0;
  double seconds = 0;
};

}  // namespace

const char* phaseName(BuildPhase phase) {
  return kPhaseNames[static_cast<int>(phase)];
}

namespace {

// One build: the request, the patch being written, the inputs, and what
// each step leaves for the next.
class Build {
 public:
  Build(const BuildRequest& forRequest, BuildReport* into)
      : request(forRequest),
        stats(&into->stats),
        plan(into->plan),
        runner(forRequest, &into->stats) {}

  // Opens PATCH (which checks the output and the inputs) and maps OLD and
  // NEW.
  Status open() {
    Status status =
        patch.open(request.outputPath, request.stubPath,
                   {request.oldPath, request.newPath, request.stubPath});
    if (!status.ok()) return status;
    if (!platform::mapFile(request.oldPath, &in.old, &error) ||
        !platform::mapFile(request.newPath, &in.fresh, &error)) {
      return ioError(error);
    }
    stats->stubSize = patch.stub().size;
    digests = std::make_unique<InputDigests>(
        in.fresh, request.guard ? &in.old : nullptr, request.cancel);
    checkBlock = std::make_unique<CheckBlockChoice>(in, request.cancel);
    return okStatus();
  }

  // The steps, in order. Each runs its phase through the runner and keeps
  // its statistics, also when the phase fails.
  Status startCheckBlock() {
    bool identical = false;
    Status status = runner.run(BuildPhase::CheckBlock, in.fresh.size, [&] {
      identical = checkBlock->start();
      return okStatus();
    });
    if (!status.ok()) return status;
    plan = planBuild(request.index, request.memoryLimit, in.old.size,
                     in.fresh.size, identical, temporaryDirectory(request));
    return okStatus();
  }

  Status buildIndex() {
    if (plan.identical) return okStatus();
    index = std::make_unique<MatchIndex>();
    return runner.run(BuildPhase::Index, in.old.size, [&] {
      return indexPhase(in, &plan.index, plan.inputsWhole, index.get(), stats,
                        &error)
                 ? okStatus()
                 : internalError(error);
    });
  }

  // A scan cut short leaves its copies incomplete: the runner says so. The
  // index goes once the scan is over.
  Status match() {
    if (plan.identical) return okStatus();
    Status status = runner.run(BuildPhase::Match, in.fresh.size, [&] {
      matchPhase(in, *index, plan.inputsWhole, runner,
                 request.progress != nullptr, &copies);
      return okStatus();
    });
    index.reset();
    return status;
  }

  Status order() {
    if (plan.identical) return okStatus();
    return runner.run(BuildPhase::Order, copies.size(), [&] {
      orderPhase(in, copies, &plan, &moves, stats);
      return okStatus();
    });
  }

  // Waits for the check block, then replays the Moves and plans how the
  // run ends, so that no run that stopped part way leaves a file taken for
  // patched.
  Status replayMoves() {
    double checkSeconds = 0;
    checkBlock->take(&regions, &differingEnd, &checkSeconds);
    stats->seconds[static_cast<int>(BuildPhase::CheckBlock)] += checkSeconds;
    Status status = runner.run(BuildPhase::Replay, moves.size(), [&] {
      ::replayMoves(in.old.size, moves, &replay);
      if (!plan.identical) {
        plan.finish =
            planFinish(in.old, in.fresh, differingEnd, &moves, &replay);
      }
      return okStatus();
    });
    stats->replayPieces = replay.pieces.size();
    if (!status.ok()) return status;
    addFinishRegion(in.fresh, plan.finish, &regions);
    stats->checkRegions = regions.size();
    return okStatus();
  }

  Status write() {
    Status status = runner.run(BuildPhase::Write, moves.size(), [&] {
      return writePhase(regions, moves, &patch, &writer, &error);
    });
    keepWriterCounts();
    return status;
  }

  // Every patch ends with the digest of the file it makes; a guarded one
  // records OLD's too.
  Status literals() {
    Status status = runner.run(BuildPhase::Literals, in.fresh.size, [&] {
      GuardRecord guard;
      guard.oldSize = in.old.size;
      guard.newSize = in.fresh.size;
      uint64_t lastByte = plan.finish.mark == FinishMark::LastByte
                              ? plan.finish.lastByte
                              : kNoLastByte;
      auto failed = [&] {
        return ioError(error.empty() ? "cannot write " + patch.temporaryPath()
                                     : error);
      };
      if (!emitLiterals(replay, in.old, in.fresh, &writer, &error, lastByte)) {
        return failed();
      }
      // The digests stop short only when the build was asked to stop.
      if (!digests->take(guard.newDigest, guard.oldDigest)) {
        return cancelledStatus();
      }
      if (!writer.resultDigest(in.fresh.size, guard.newDigest) ||
          !writer.finish()) {
        return failed();
      }
      return patch.finish(writer.containerSize(),
                          request.guard ? &guard : nullptr, &stats->file);
    });
    keepWriterCounts();
    return status;
  }

  Status verify() {
    if (!request.verify) return okStatus();
    Status status = runner.run(BuildPhase::Verify, in.fresh.size, [&] {
      return verifyPhase(request, plan, patch.temporaryPath(), stats);
    });
    stats->verified = status.ok();
    return status;
  }

  Status commit() { return patch.commit(); }

 private:
  void keepWriterCounts() {
    stats->commands = writer.counts();
    stats->containerSize = writer.containerSize();
  }

  const BuildRequest& request;
  BuildStats* stats;
  BuildPlan& plan;
  PhaseRunner runner;
  // Members are destroyed last first: the check block's thread and the
  // digests' are joined before the inputs they read are unmapped.
  PatchWriter patch;
  Inputs in;
  std::string error;
  std::unique_ptr<InputDigests> digests;
  std::unique_ptr<CheckBlockChoice> checkBlock;
  std::unique_ptr<MatchIndex> index;
  std::vector<Copy> copies;
  std::vector<Copy> moves;
  std::vector<CheckRegion> regions;
  uint64_t differingEnd = 0;
  Replay replay;
  ContainerWriter writer;
};

// The build, step by step; the first that fails ends it.
constexpr Status (Build::*kSteps[])() = {
    &Build::startCheckBlock, &Build::buildIndex,  &Build::match,
    &Build::order,           &Build::replayMoves, &Build::write,
    &Build::literals,        &Build::verify,      &Build::commit,
};

}  // namespace

Status buildPatch(const BuildRequest& request, BuildReport* report) {
  *report = BuildReport{};
  Build build(request, report);
  Status status = build.open();
  for (auto step : kSteps) {
    if (!status.ok()) break;
    status = (build.*step)();
  }
  return status;
}
