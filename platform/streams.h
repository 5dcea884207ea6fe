// The files behind the POSIX platform's streams: opened by path, named by a
// descriptor, resized. streams_posix.cc opens the system's files; the fuzz
// build links streams_memory.cc instead, which keeps some files in memory
// (platform/memory_files.h) and opens the rest as streams_posix.cc does.
// streamDescriptor and resizeDescriptor (platform.h) live there too.
#pragma once

#include <cstdio>
#include <string>

namespace platform {

// fopen(path, mode), path in the system's bytes.
FILE* openPathStream(const std::string& path, const char* mode);

}  // namespace platform
