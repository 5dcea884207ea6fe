// Test helper, run under wine: prints one line through the patcher's
// diagnostic channel after setting the C runtime's locale to its argument
// ("" for the user's default, as the patcher does). Without an argument the
// runtime stays in its "C" locale, as when the user's default cannot be set.
#include <clocale>

#include "frontend/report.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::setlocale(LC_ALL, argv[1]) == nullptr) return 2;
  // e acute, Cyrillic Zhe, the CJK character for "mend".
  reportError(L"caf\u00E9 \u0416 \u8865\n");
  return 0;
}
