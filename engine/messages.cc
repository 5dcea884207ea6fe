#include "engine/messages.h"

namespace {

MessageSink sinkInForce = nullptr;
void* sinkContext = nullptr;

}  // namespace

MessageSink currentMessageSink(void** context) {
  *context = sinkContext;
  return sinkInForce;
}

MessageSinkScope::MessageSinkScope(MessageSink sink, void* context)
    : active(sink != nullptr), previous(sinkInForce),
      previousContext(sinkContext) {
  if (!active) return;
  sinkInForce = sink;
  sinkContext = context;
}

MessageSinkScope::~MessageSinkScope() {
  if (!active) return;
  sinkInForce = previous;
  sinkContext = previousContext;
}

void discardMessages(const wchar_t*, size_t, void*) {}
