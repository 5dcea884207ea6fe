// How a builder operation ended: done, or failed with a kind that callers
// can act on and one message, made where the failure arose, that says what
// went wrong ("cannot open old.bin: No such file or directory"). The tools
// print or show the message; only the kind decides anything.
#pragma once

#include <string>
#include <utility>

enum class StatusKind {
  Ok,
  Cancelled,  // the caller asked the operation to stop
  BadInput,   // a file or request it cannot work with: named in the message
  Io,         // reading or writing a file failed
  Internal,   // the builder failed on its own: a patch that does not do
              // what it should, memory it could not get
};

struct Status {
  StatusKind kind = StatusKind::Ok;
  std::string message;

  bool ok() const { return kind == StatusKind::Ok; }
};

inline Status okStatus() { return Status{}; }
inline Status cancelledStatus() { return {StatusKind::Cancelled, "cancelled"}; }
inline Status badInput(std::string message) {
  return {StatusKind::BadInput, std::move(message)};
}
inline Status ioError(std::string message) {
  return {StatusKind::Io, std::move(message)};
}
inline Status internalError(std::string message) {
  return {StatusKind::Internal, std::move(message)};
}
