// The byte strings every test works with.
#pragma once

#include <cstdint>
#include <vector>

using Bytes = std::vector<uint8_t>;
