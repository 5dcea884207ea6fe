// The temporary files a tool holds at a time, noted where they are made and
// forgotten where they are renamed into place or removed, so that a process
// that is interrupted can remove them before it ends. The table is fixed:
// reading it needs no memory and no lock, as a signal handler must; a file
// made while every slot is taken is simply not noted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

inline constexpr size_t kTemporarySlots = 16;
inline constexpr size_t kTemporaryPathCapacity = 4096;

// A fresh name for a temporary file: "." + stem + "." and 8 letters or
// digits drawn from *state, a generator the caller seeds once (not 0):
// unpredictable enough that two processes rarely meet, and a meeting only
// costs another try.
std::string temporaryName(const std::string& stem, uint64_t* state);

// A file is noted before it is created, so that no moment passes in which
// it exists unnoted; a name that turns out taken is forgotten again.
void noteTemporary(const char* path);
void forgetTemporary(const char* path);
// Calls remove with the path of every file noted and not forgotten.
// Async-signal-safe as long as remove is.
void forEachTemporary(void (*remove)(const char* path));

}  // namespace platform
