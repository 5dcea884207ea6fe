#include "builder/verify.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>

#include "builder/files.h"
#include "builder/prefix.h"
#include "engine/patcher.h"
#include "platform/files.h"

namespace {

void collect(const wchar_t* text, size_t length, void* context) {
  std::string* out = static_cast<std::string*>(context);
  for (size_t i = 0; i < length; ++i) {
    wchar_t c = text[i];
    out->push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c)
                   : c == L'\n'         ? '\n'
                                        : '?');
  }
}

}  // namespace

std::wstring enginePath(const std::string& path) {
  return platform::enginePath(path);
}

bool verifyPatch(const std::string& patchPath, const std::string& oldPath,
                 const std::string& newPath, const std::string& directory,
                 VerifyResult* result, std::string* error) {
  *result = VerifyResult{};
  FileView old;
  FileView fresh;
  if (!openView(oldPath, &old, error)) return false;
  if (!openView(newPath, &fresh, error)) {
    closeView(&old);
    return false;
  }
  std::string copyPath;
  FileHandle copy = createTempFile(directory, "patchmaker-verify", &copyPath,
                                   error);
  if (copy == kNoFile) {
    closeView(&old);
    closeView(&fresh);
    return false;
  }
  bool ok = copyToFile(old, copy, error);
  closeView(&old);
  if (ok) {
    Patcher patcher;
    patcher.setTargetPath(enginePath(copyPath));
    patcher.setContainerPath(enginePath(patchPath));
    patcher.setMessageSink(collect, &result->engineMessages);
    result->engineSucceeded = patcher.apply();
    result->outcome = patcher.outcome();
    // Compare what the engine left with NEW.
    constexpr uint64_t kPiece = 1u << 20;
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kPiece]);
    uint64_t size = 0;
    if (!buffer) {
      *error = "not enough memory";
      ok = false;
    } else if (platform::fileSize(copy, &size) && size == fresh.size) {
      result->reproduced = true;
      for (uint64_t at = 0; at < fresh.size && result->reproduced;
           at += kPiece) {
        uint64_t n = std::min<uint64_t>(kPiece, fresh.size - at);
        if (!preadAll(copy, buffer.get(), n, at)) {
          *error = "cannot read a temporary file";
          ok = false;
          result->reproduced = false;
          break;
        }
        result->reproduced =
            commonPrefix(buffer.get(), fresh.data + at, n) == n;
        releaseView(fresh, at, n);
      }
    }
  }
  discardTempFile(copy, copyPath);
  closeView(&fresh);
  return ok;
}
