#include "builder/verify.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <functional>
#include <memory>
#include <new>

#include "builder/files.h"
#include "builder/inspect.h"
#include "builder/prefix.h"
#include "builder/simulate.h"
#include "engine/patcher.h"
#include "engine/sha256.h"
#include "platform/files.h"

namespace {

constexpr uint64_t kPiece = 1u << 20;

void collect(const wchar_t* text, size_t length, void* context) {
  std::string* out = static_cast<std::string*>(context);
  for (size_t i = 0; i < length; ++i) {
    wchar_t c = text[i];
    out->push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c)
                   : c == L'\n'         ? '\n'
                                        : '?');
  }
}

// What a run on a copy left: the copy, open, for the caller to read; its
// size; and how the run ended.
struct PatchedCopy {
  FileHandle file = kNoFile;
  uint64_t size = 0;
  uint64_t copiedBytes = 0;
  bool engineSucceeded = false;
  RunOutcome outcome = RunOutcome::NotRun;
};

// Copies the file at sourcePath into directory, applies the patch to the
// copy with the engine and hands the copy to read, then removes it.
bool withPatchedCopy(const std::string& patchPath,
                     const std::string& sourcePath,
                     const std::string& directory, std::string* messages,
                     std::string* error,
                     const std::function<bool(const PatchedCopy&)>& read) {
  FileView source;
  if (!openView(sourcePath, &source, error)) return false;
  std::string copyPath;
  PatchedCopy copy;
  copy.file = createTempFile(directory, "patchmaker-verify", &copyPath, error);
  if (copy.file == kNoFile) {
    closeView(&source);
    return false;
  }
  copy.copiedBytes = source.size;
  bool ok = copyToFile(source, copy.file, error);
  closeView(&source);
  if (ok) {
    Patcher patcher;
    patcher.setTargetPath(enginePath(copyPath));
    patcher.setContainerPath(enginePath(patchPath));
    patcher.setMessageSink(collect, messages);
    copy.engineSucceeded = patcher.apply();
    copy.outcome = patcher.outcome();
    if (!platform::fileSize(copy.file, &copy.size)) {
      *error = "cannot read a temporary file";
      ok = false;
    }
  }
  ok = ok && read(copy);
  discardTempFile(copy.file, copyPath);
  return ok;
}

std::unique_ptr<uint8_t[]> pieceBuffer(std::string* error) {
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kPiece]);
  if (!buffer) *error = "not enough memory";
  return buffer;
}

}  // namespace

std::wstring enginePath(const std::string& path) {
  return platform::enginePath(path);
}

bool verifyPatch(const std::string& patchPath, const std::string& oldPath,
                 const std::string& newPath, const std::string& directory,
                 VerifyResult* result, std::string* error) {
  *result = VerifyResult{};
  result->method = VerifyMethod::TemporaryCopy;
  FileView fresh;
  if (!openView(newPath, &fresh, error)) return false;
  bool ok = withPatchedCopy(
      patchPath, oldPath, directory, &result->engineMessages, error,
      [&](const PatchedCopy& copy) {
        result->engineSucceeded = copy.engineSucceeded;
        result->outcome = copy.outcome;
        if (copy.size != fresh.size) return true;
        // Compare what the engine left with NEW.
        std::unique_ptr<uint8_t[]> buffer = pieceBuffer(error);
        if (!buffer) return false;
        result->reproduced = true;
        for (uint64_t at = 0; at < fresh.size && result->reproduced;
             at += kPiece) {
          uint64_t n = std::min<uint64_t>(kPiece, fresh.size - at);
          if (!preadAll(copy.file, buffer.get(), n, at)) {
            *error = "cannot read a temporary file";
            result->reproduced = false;
            return false;
          }
          result->reproduced =
              commonPrefix(buffer.get(), fresh.data + at, n) == n;
          releaseView(fresh, at, n);
        }
        return true;
      });
  closeView(&fresh);
  return ok;
}

bool verifyWithoutCopy(const std::string& patchPath, const std::string& oldPath,
                       const std::string& newPath, const std::string& directory,
                       VerifyResult* result, std::string* error) {
  *result = VerifyResult{};
  PatchFile patch;
  if (!openPatchFile(patchPath, &patch, error)) return false;
  FileView old;
  FileView fresh;
  if (!openView(oldPath, &old, error)) {
    closePatchFile(&patch);
    return false;
  }
  if (!openView(newPath, &fresh, error)) {
    closeView(&old);
    closePatchFile(&patch);
    return false;
  }
  Simulation run;
  simulatePatch(patch.stream, old,
                extentLimit(surveyStream(patch.stream).commands), &run,
                TailMode::Streamed,
                patch.location.guarded ? &patch.location.guard : nullptr);
  bool fragmented = run.tooFragmented;
  if (!fragmented) {
    result->method = VerifyMethod::Simulated;
    result->outcome = run.outcome;
    // As the engine, which leaves a file it finds patched as it is.
    result->engineSucceeded = run.outcome == RunOutcome::Patched ||
                              run.outcome == RunOutcome::AlreadyPatched;
    result->reproduced = resultEquals(run, patch.stream, old, fresh);
  }
  closeView(&fresh);
  closeView(&old);
  closePatchFile(&patch);
  if (!fragmented) return true;
  return verifyPatch(patchPath, oldPath, newPath, directory, result, error);
}

bool applyToCopy(const std::string& patchPath, const std::string& filePath,
                 const std::string& directory, CopyRun* run,
                 std::string* error) {
  *run = CopyRun{};
  return withPatchedCopy(
      patchPath, filePath, directory, &run->engineMessages, error,
      [&](const PatchedCopy& copy) {
        run->engineSucceeded = copy.engineSucceeded;
        run->outcome = copy.outcome;
        run->copiedBytes = copy.copiedBytes;
        run->size = copy.size;
        std::unique_ptr<uint8_t[]> buffer = pieceBuffer(error);
        if (!buffer) return false;
        Sha256 hash;
        for (uint64_t at = 0; at < copy.size; at += kPiece) {
          uint64_t n = std::min<uint64_t>(kPiece, copy.size - at);
          if (!preadAll(copy.file, buffer.get(), n, at)) {
            *error = "cannot read a temporary file";
            return false;
          }
          hash.update(buffer.get(), static_cast<size_t>(n));
        }
        hash.finish(run->digest);
        return true;
      });
}
