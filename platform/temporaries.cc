/*
 * Keeps a fixed table of temporary-file paths that a signal handler can walk without locks or
 * allocation, and makes fresh names for such files. Each slot goes from free to filling to held:
 * noteTemporary claims a free slot by compare-and-swap and marks it held only after copying the
 * path, so forEachTemporary never reads a half-written path.
 */
#include "platform/temporaries.h"

#include <atomic>
#include <cstring>

namespace platform {

namespace {

enum SlotState : int { kFree, kFilling, kHeld };

struct Slot {
  std::atomic<int> state{kFree};
  char path[kTemporaryPathCapacity];
};

Slot slots[kTemporarySlots];

}  // namespace

std::string temporaryName(const std::string& stem, uint64_t* state) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  uint64_t& x = *state;
  // One xorshift64 step on the caller's state; a state of 0 stays 0 for good.
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  std::string name = "." + stem + ".";
  uint64_t seed = x;
  // Eight base-36 digits of the new state, lowest first: stem "out" gives ".out." and eight
  // letters or digits.
  for (int i = 0; i < 8; ++i, seed /= 36) name.push_back(kLetters[seed % 36]);
  return name;
}

void noteTemporary(const char* path) {
  size_t length = std::strlen(path);
  // The path and its terminating zero must fit, so paths of kTemporaryPathCapacity characters or
  // more are never noted.
  if (length >= kTemporaryPathCapacity) return;
  for (Slot& slot : slots) {
    int expected = kFree;
    if (!slot.state.compare_exchange_strong(expected, kFilling)) continue;
    std::memcpy(slot.path, path, length + 1);
    slot.state.store(kHeld);
    return;
  }
}

void forgetTemporary(const char* path) {
  // Frees only the first held slot that matches, so a path noted twice needs two calls.
  for (Slot& slot : slots) {
    if (slot.state.load() == kHeld && std::strcmp(slot.path, path) == 0) {
      slot.state.store(kFree);
      return;
    }
  }
}

void forEachTemporary(void (*remove)(const char* path)) {
  for (Slot& slot : slots) {
    if (slot.state.load() == kHeld) remove(slot.path);
  }
}

}  // namespace platform
