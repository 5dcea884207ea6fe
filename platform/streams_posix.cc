// The system's files behind the POSIX platform's streams.
#include <unistd.h>

#include "platform/platform.h"
#include "platform/streams.h"

namespace platform {

FILE* openPathStream(const std::string& path, const char* mode) {
  return std::fopen(path.c_str(), mode);
}

int streamDescriptor(FILE* stream) { return stream ? fileno(stream) : -1; }

bool resizeDescriptor(int descriptor, int64_t size) {
  return ftruncate(descriptor, static_cast<off_t>(size)) == 0;
}

}  // namespace platform
