// Random containers of the kind the container fuzzer's model covers, made
// with the tests' own container builder (independent of the codec): check
// blocks that match their target or not, Writes in all sixteen encodings
// (narrowest or not), relative steps after every kind of command, Moves
// both ways and across the 1 MiB transfer chunk, Fills, Resizes, Checks
// after the commands, and now and then a value at or past 2^63, an unknown
// command or a stream cut short.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "tests/support/container_builder.h"

struct RandomCase {
  Bytes target;
  Bytes container;  // header, stream and trailer
};

struct RandomOptions {
  // Let the stream break off (unknown command, cut short) and values reach
  // 2^63.
  bool faults = true;
  // Moves longer than the 1 MiB transfer chunk, which make the target grow
  // to megabytes.
  bool longMoves = true;
};

inline uint64_t pick(std::mt19937_64& rng, uint64_t below) {
  return below == 0 ? 0 : rng() % below;
}

inline Bytes randomData(std::mt19937_64& rng, size_t n) {
  Bytes out(n);
  // Now and then text, so that listings show strings.
  bool text = rng() % 4 == 0;
  for (auto& b : out) {
    b = text ? static_cast<uint8_t>(' ' + rng() % 95) : static_cast<uint8_t>(rng());
  }
  return out;
}

inline RandomCase randomCase(std::mt19937_64& rng, const RandomOptions& options = {}) {
  RandomCase out;
  size_t size = rng() % 8 == 0 ? 0 : static_cast<size_t>(pick(rng, 6000));
  out.target = randomData(rng, size);
  const uint64_t span = size * 2 + 600;
  ContainerBuilder b;
  // The check block: regions that hold their digest in the target or not.
  unsigned checks = static_cast<unsigned>(rng() % 4);
  for (unsigned i = 0; i < checks; ++i) {
    uint64_t offset = pick(rng, size + 40);
    uint64_t length = rng() % 5 == 0 ? 0 : pick(rng, 300);
    if (rng() % 2 == 0 && offset + length <= size) {
      b.checkContent(offset, Bytes(out.target.begin() + static_cast<long>(offset),
                                   out.target.begin() + static_cast<long>(offset + length)));
    } else {
      b.check(offset, length, randomData(rng, 32));
    }
  }
  unsigned commands = static_cast<unsigned>(rng() % 14);
  for (unsigned i = 0; i < commands; ++i) {
    unsigned kind = static_cast<unsigned>(rng() % 100);
    if (kind < 50) {
      bool relative = rng() % 2 == 0;
      bool narrowest = rng() % 3 != 0;
      size_t n = rng() % 6 == 0 ? 257 + static_cast<size_t>(pick(rng, 1200))
                                : 1 + static_cast<size_t>(pick(rng, 256));
      Bytes data = randomData(rng, n);
      uint64_t field = relative ? pick(rng, 40) : pick(rng, span);
      if (narrowest) {
        if (relative) {
          b.writeRelative(field, data);
        } else {
          b.writeAbsolute(field, data);
        }
        continue;
      }
      // Any width that holds the field, wider than needed or not; fields
      // stay small, so that the target does too.
      unsigned w = static_cast<unsigned>(rng() % 4);
      if (w == 0) field &= 0xFF;
      uint8_t op = static_cast<uint8_t>(0x10 | (relative ? 0x08 : 0) | (w << 1) |
                                        (n > 256 || rng() % 2 == 0 ? 1 : 0));
      b.write(op, field, data);
    } else if (kind < 65) {
      uint64_t source = pick(rng, span);
      uint64_t destination = rng() % 6 == 0 ? source : pick(rng, span);
      uint64_t length = rng() % 8 == 0 ? 0 : pick(rng, size + 100);
      if (options.longMoves && rng() % 12 == 0) {
        length = 0x100000 + pick(rng, 0x80000);
      }
      b.move(source, destination, length);
    } else if (kind < 76) {
      uint64_t length = rng() % 6 == 0 ? 0 : pick(rng, 700);
      b.fill(pick(rng, span), length, static_cast<uint8_t>(rng()));
    } else if (kind < 86) {
      b.resize(pick(rng, span));
    } else if (kind < 92) {
      // A Check after the commands: never evaluated; at offset 0 and last
      // it is the result digest.
      b.check(rng() % 2 == 0 ? 0 : pick(rng, span), pick(rng, span), randomData(rng, 32));
    } else if (options.faults && kind < 95) {
      // A value at or past 2^63, where the patcher fails.
      uint64_t top = (uint64_t{1} << 63) + pick(rng, 1000);
      switch (rng() % 4) {
        case 0:
          b.move(pick(rng, span), top, 10);
          break;
        case 1:
          b.fill(top, 5, 1);
          break;
        case 2:
          b.resize(top);
          break;
        default:
          b.write(0x16, (uint64_t{1} << 63) - 1, Bytes{1, 2});
          break;
      }
    } else if (options.faults && kind < 97) {
      b.raw(Bytes{static_cast<uint8_t>(0x05 + rng() % 11)});
      break;
    }
  }
  b.end();
  out.container = b.build();
  if (options.faults && rng() % 30 == 0 && out.container.size() > 26) {
    // Cut the stream short: header and trailer stay, the End and maybe more
    // go.
    Bytes stream(out.container.begin() + 16, out.container.end() - 8);
    stream.resize(static_cast<size_t>(pick(rng, stream.size())));
    out.container = ContainerBuilder().raw(stream).build();
  }
  return out;
}
