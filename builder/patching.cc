/*
 * Works out what patching a mapped file would leave, without touching the file. Unless engineOnly
 * is set, the commands are simulated first, and a finished simulation is the answer. Otherwise the
 * run's shape is traced from the detected position, and the CopyRule decides whether a temporary
 * copy is patched with the engine. The copy is then compared piece by piece with the expected
 * file, or hashed. TempFile removes every temporary file on each return path, and Collector
 * rewrites engine messages so they name the user's file.
 */
#include "builder/patching.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "builder/prefix.h"
#include "engine/sha256.h"

namespace {

// One MiB: the unit for copying, comparing and hashing, and the size of the read buffer.
constexpr uint64_t kPiece = uint64_t{1} << 20;

// What the engine says about the temporary copy, said of the file the
// copy was made from: the copy's name means nothing to the user.
struct Collector {
  std::wstring copyPath;  // as the engine was given it
  std::string shownAs;
  std::string* out;
};

// Receives engine text in wide characters. Each occurrence of the copy's path becomes shownAs;
// printable ASCII and newlines are kept, and any other character becomes '?', so a tab or 'é' each
// turn into one '?'.
void collect(const wchar_t* text, size_t length, void* context) {
  Collector* c = static_cast<Collector*>(context);
  std::wstring piece(text, length);
  size_t i = 0;
  while (i < piece.size()) {
    // An empty copyPath would match at every position and never advance i, so it is excluded.
    if (!c->copyPath.empty() &&
        piece.compare(i, c->copyPath.size(), c->copyPath) == 0) {
      *c->out += c->shownAs;
      i += c->copyPath.size();
      continue;
    }
    wchar_t ch = piece[i++];
    c->out->push_back(ch >= 0x20 && ch < 0x7F ? static_cast<char>(ch)
                      : ch == L'\n'           ? '\n'
                                              : '?');
  }
}

bool isZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// A temporary file, removed with its owner.
struct TempFile {
  platform::FileHandle handle = platform::kNoFile;
  std::string path;
  // The handle is closed before the file is removed, and both steps run on any early return,
  // including failures.
  ~TempFile() {
    if (handle != platform::kNoFile) platform::closeFile(handle);
    if (!path.empty()) platform::removeFile(path);
  }
};

Status createTemp(const std::string& directory, const char* stem,
                  TempFile* file) {
  std::string error;
  file->handle =
      platform::createTemporaryFile(directory, stem, &file->path, &error);
  // On failure, the reason comes from the platform call.
  if (file->handle == platform::kNoFile) return ioError(error);
  return okStatus();
}

// The whole source at the start of out, with holes where it holds whole
// pieces of zeros.
Status copyToFile(const platform::Mapping& source, platform::FileHandle out,
                  Progress* progress) {
  // Pieces that are all zero are not written, which leaves holes in the copy. setFileSize
  // afterwards restores the full length, so a 3 MiB source whose last MiB is zero still yields a 3
  // MiB copy.
  for (uint64_t at = 0; at < source.size; at += kPiece) {
    uint64_t n = std::min(source.size - at, kPiece);
    const uint8_t* p = source.data + at;
    if (!isZero(p, static_cast<size_t>(n)) &&
        !platform::writeAt(out, p, n, at)) {
      return ioError("cannot write a temporary file");
    }
    // Source pages are released behind each piece, so a large mapping does not stay resident.
    platform::releasePages(source, at, n);
    if (!advance(progress, n)) return cancelledStatus();
  }
  if (!platform::setFileSize(out, source.size)) {
    return ioError("cannot write a temporary file");
  }
  return okStatus();
}

// What the engine left on the copy: compared with expected, or hashed.
Status readCopy(const TempFile& copy, const platform::Mapping* expected,
                Progress* progress, CopyRun* run) {
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kPiece]);
  // Without a buffer, neither comparing nor hashing can proceed.
  if (!buffer) return internalError("not enough memory");
  if (expected != nullptr) {
    // A size mismatch leaves equal false but is not an error; how the run ended is reported, not
    // failed.
    if (run->size != expected->size) return okStatus();
    run->equal = true;
    // The loop stops after the first piece that differs, because equal is part of its condition.
    for (uint64_t at = 0; at < expected->size && run->equal; at += kPiece) {
      uint64_t n = std::min(expected->size - at, kPiece);
      if (!platform::readAt(copy.handle, buffer.get(), n, at)) {
        run->equal = false;
        return ioError("cannot read a temporary file");
      }
      run->equal = commonPrefix(buffer.get(), expected->data + at, n) == n;
      platform::releasePages(*expected, at, n);
      if (!advance(progress, n)) return cancelledStatus();
    }
    return okStatus();
  }
  Sha256 hash;
  // Hashes exactly the size the engine left, read back from the copy.
  for (uint64_t at = 0; at < run->size; at += kPiece) {
    uint64_t n = std::min(run->size - at, kPiece);
    if (!platform::readAt(copy.handle, buffer.get(), n, at)) {
      return ioError("cannot read a temporary file");
    }
    hash.update(buffer.get(), static_cast<size_t>(n));
    if (!advance(progress, n)) return cancelledStatus();
  }
  hash.finish(run->digest);
  return okStatus();
}

// The engine failed on the copy where the commands themselves do not fail
// there: the copy could not be opened, written or read, or memory ran out.
bool machineFailed(RunOutcome engine, const RunShape& shape) {
  switch (engine) {
    case RunOutcome::OpenFailed:
    case RunOutcome::OutOfMemory:
    case RunOutcome::ReadFailed:
      return true;
    case RunOutcome::WriteFailed:
      // A write failure counts against the machine only where the traced run does not itself end
      // in a write failure.
      return shape.outcome != RunOutcome::WriteFailed;
    default:
      return false;
  }
}

// Copies the file into directory, applies the patch to the copy with the
// engine and reads what it left.
Status patchCopy(const PatchSource& patch, const platform::Mapping& file,
                 const std::string& filePath, const std::string& directory,
                 const platform::Mapping* expected, const RunShape& shape,
                 Progress* progress, CopyRun* run) {
  *run = CopyRun{};
  TempFile container;
  std::string patchPath = patch.path;
  if (patchPath.empty()) {
    // The container alone: the engine finds it at the end of the file.
    Status status = createTemp(directory, "patchmaker-container", &container);
    if (!status.ok()) return status;
    const std::vector<uint8_t>& bytes = *patch.container;
    if (!platform::writeAt(container.handle, bytes.data(), bytes.size(), 0)) {
      return ioError("cannot write a temporary file");
    }
    patchPath = container.path;
  }
  TempFile copy;
  Status status = createTemp(directory, "patchmaker-verify", &copy);
  if (!status.ok()) return status;
  // Set before copying, so the size is reported even when the copy fails.
  run->copiedBytes = file.size;
  status = copyToFile(file, copy.handle, progress);
  if (!status.ok()) return status;
  Patcher patcher;
  // The same engine-form path goes to setTargetPath and to the collector, so messages that name
  // the target match it exactly.
  Collector collector{platform::enginePath(copy.path), filePath,
                      &run->engineMessages};
  patcher.setTargetPath(collector.copyPath);
  patcher.setContainerPath(platform::enginePath(patchPath));
  patcher.setMessageSink(collect, &collector);
  run->engineSucceeded = patcher.apply();
  run->outcome = patcher.outcome();
  if (machineFailed(run->outcome, shape)) {
    // The engine's messages are folded onto one line for the error: trailing newlines are dropped
    // and inner ones become spaces.
    std::string said = run->engineMessages;
    while (!said.empty() && said.back() == '\n') said.pop_back();
    for (char& c : said) {
      if (c == '\n') c = ' ';
    }
    return ioError("cannot patch a temporary copy of " + filePath + " in " +
                   directory +
                   ": the engine could not write or read it there, where "
                   "the patch's commands do not fail (is the folder full, "
                   "or are its files limited in size?)" +
                   (said.empty() ? "" : "; the engine said: " + said));
  }
  // The engine run cannot be cancelled midway, so a cancel is honoured once it returns.
  if (progress != nullptr && progress->stopped()) return cancelledStatus();
  if (!platform::fileSize(copy.handle, &run->size)) {
    return ioError("cannot read a temporary file");
  }
  return readCopy(copy, expected, progress, run);
}

}  // namespace

Status workOutPatching(const PatchSource& patch, const platform::Mapping& file,
                       const PatchingRequest& request, Patching* out) {
  *out = Patching{};
  Progress* progress = request.progress;
  uint64_t position = 0;
  if (!request.engineOnly) {
    uint64_t limit =
        request.maxExtents != 0 ? request.maxExtents : kExtentLimit;
    simulatePatch(patch.stream, file, limit, &out->run, TailMode::Streamed,
                  patch.guard, progress);
    if (progress != nullptr && progress->stopped()) return cancelledStatus();
    // A simulation that stayed within the limit is the answer, and method stays Simulated.
    if (!out->run.tooFragmented) return okStatus();
    position = out->run.detection.position;
  } else {
    // Without a simulation, the starting position comes straight from detection.
    position = detectPatched(patch.stream, file).position;
  }
  out->shape = traceRun(patch.stream, file.size, position);
  // Never, or a WithinBound run whose peak size exceeds resultBound of its content, leaves only
  // the shape known.
  bool copy = request.copy == CopyRule::Always ||
              (request.copy == CopyRule::WithinBound &&
               out->shape.peakSize <= resultBound(out->shape.content));
  if (!copy) {
    out->method = PatchingMethod::NotWorkedOut;
    return okStatus();
  }
  out->method = PatchingMethod::TemporaryCopy;
  std::string directory = request.tempDirectory.empty()
                              ? platform::temporaryDirectory()
                              : request.tempDirectory;
  // The total grows by two amounts: the bytes copied (file.size) and the bytes the engine left to
  // read (shape.size).
  if (progress != nullptr) {
    // The copy written, then what the engine left read.
    progress->total += file.size + out->shape.size;
  }
  return patchCopy(patch, file, request.filePath, directory, request.expected,
                   out->shape, progress, &out->copy);
}
