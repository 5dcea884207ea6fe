// How far a long piece of work has got, for a caller that shows it, and
// whether the caller asked it to stop. The work counts its bytes as it
// goes; the caller hears of it every kProgressStep bytes or so.
#pragma once

#include <atomic>
#include <cstdint>

inline constexpr uint64_t kProgressStep = uint64_t{16} << 20;

struct Progress {
  // Called with the bytes done of total; may be null.
  void (*report)(uint64_t done, uint64_t total, void* context) = nullptr;
  void* context = nullptr;
  // Set by another thread to stop the work.
  const std::atomic<bool>* cancel = nullptr;
  uint64_t total = 0;  // the bytes the work will take, as far as known
  uint64_t done = 0;
  uint64_t reported = 0;

  bool stopped() const { return cancel != nullptr && cancel->load(); }
  // Counts n bytes done; false once the caller asked to stop.
  bool advance(uint64_t n) {
    done += n;
    if (report != nullptr && done - reported >= kProgressStep) {
      reported = done;
      report(done, total, context);
    }
    return !stopped();
  }
};

// advance on a Progress that may be missing.
inline bool advance(Progress* progress, uint64_t n) {
  return progress == nullptr || progress->advance(n);
}
