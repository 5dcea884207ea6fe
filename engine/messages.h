// Where the diagnostics of a patching run go. The patcher prints them on
// standard output; programs that run patches themselves (patchmaker's
// verification, tests) give each run a sink of its own that collects or
// drops them (Patcher::setMessageSink). Runs on other threads keep theirs.
#pragma once

#include <cstddef>

using MessageSink = void (*)(const wchar_t* text, size_t length, void* context);

// A sink that drops every message: a silent run.
void discardMessages(const wchar_t* text, size_t length, void* context);
