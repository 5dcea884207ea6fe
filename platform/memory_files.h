// Files kept in memory, for the fuzz build: its engine is linked with
// streams_memory.cc, whose streams open a path put here in memory and any
// other path on the system's files. A memory file behaves as a file on a
// disk whose files stop at a size limit (RLIMIT_FSIZE with SIGXFSZ
// ignored): a write reaches up to the limit and fails there, a resize past
// it fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// Puts a file at path, replacing one that is there.
void putMemoryFile(const std::string& path, std::vector<uint8_t> bytes);
// Takes the file at path out, with its bytes as they are now; false when
// there is none. Streams open on it keep it until they are closed.
bool takeMemoryFile(const std::string& path, std::vector<uint8_t>* bytes);
// Streams open on memory files.
size_t openMemoryStreams();
// The size no memory file reaches (64 MiB until set).
void setMemoryFileLimit(uint64_t limit);

}  // namespace platform
