// Reading a script (builder/script/grammar.h) line by line through the
// lexer (builder/script/lexer.h), each command followed by the writing
// rules (builder/script/rules.h) as it is read.
#pragma once

#include <cstdint>
#include <string>

#include "builder/script/grammar.h"
#include "builder/status.h"

// A failure's message is "name:line:column: what was expected" (and what
// stood there). With allowUnsafe, commands that break a writing rule are
// taken.
Status parseScript(const uint8_t* text, uint64_t size, const std::string& name,
                   bool allowUnsafe, Script* script);
