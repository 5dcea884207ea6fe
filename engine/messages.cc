/*
 * A no-op MessageSink: a run given it prints nothing at all.
 */
#include "engine/messages.h"

void discardMessages(const wchar_t*, size_t, void*) {}
