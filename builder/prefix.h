// Byte comparison shared by the indexes, the scan and the checks.
#pragma once

#include <cstdint>

// Length of the common prefix of a and b, at most limit bytes.
uint64_t commonPrefix(const uint8_t* a, const uint8_t* b, uint64_t limit);
