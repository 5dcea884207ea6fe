// Where the diagnostics of a patching run go. The patcher prints them on
// standard output; programs that run patches themselves (patchmaker's
// verification, tests) collect or drop them through a sink.
#pragma once

#include <cstddef>

using MessageSink = void (*)(const wchar_t* text, size_t length, void* context);

// The sink in force and its context; null means standard output.
MessageSink currentMessageSink(void** context);

// Puts sink in force for as long as the scope lives; a null sink changes
// nothing.
class MessageSinkScope {
 public:
  MessageSinkScope(MessageSink sink, void* context);
  ~MessageSinkScope();
  MessageSinkScope(const MessageSinkScope&) = delete;
  MessageSinkScope& operator=(const MessageSinkScope&) = delete;

 private:
  bool active;
  MessageSink previous;
  void* previousContext;
};

// A sink that drops every message: a silent run.
void discardMessages(const wchar_t* text, size_t length, void* context);
