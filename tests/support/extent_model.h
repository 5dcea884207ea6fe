// ExtentTree against ExtentMap, the plain map of pieces it must agree with:
// a list of operations read from bytes is applied to both, and the two
// files they describe are compared piece by piece, neighbours that continue
// each other merged and the map's holes read as zeros. For the unit test
// and the check fuzzer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "builder/extents.h"

namespace extent_model {

// Pieces of [0, size) merged where one continues the other.
inline std::vector<std::pair<uint64_t, Extent>> merged(
    const std::vector<std::pair<uint64_t, Extent>>& pieces, uint64_t size) {
  std::vector<std::pair<uint64_t, Extent>> out;
  uint64_t at = 0;
  auto push = [&](uint64_t start, Extent e) {
    if (e.length == 0) return;
    if (!out.empty()) {
      Extent& last = out.back().second;
      bool continues =
          last.kind == e.kind &&
          ((e.kind == ExtentKind::Zero) || (e.kind == ExtentKind::Fill && e.value == last.value) ||
           ((e.kind == ExtentKind::File || e.kind == ExtentKind::Stored) &&
            last.from + last.length == e.from));
      if (continues) {
        last.length += e.length;
        return;
      }
    }
    if (e.kind != ExtentKind::Fill) e.value = 0;
    if (e.kind == ExtentKind::Fill || e.kind == ExtentKind::Zero) e.from = 0;
    out.emplace_back(start, e);
  };
  for (const auto& [start, e] : pieces) {
    if (start > at) push(at, Extent{start - at, ExtentKind::Zero, 0, 0});
    push(start, e);
    at = start + e.length;
  }
  if (size > at) push(at, Extent{size - at, ExtentKind::Zero, 0, 0});
  return out;
}

inline std::string describe(const std::vector<std::pair<uint64_t, Extent>>& pieces) {
  std::string text;
  for (const auto& [start, e] : pieces) {
    if (text.size() > 1000) return text + "...";
    text += std::to_string(start) + "+" + std::to_string(e.length) + ":" +
            std::to_string(static_cast<int>(e.kind)) + "/" + std::to_string(e.value) + "/" +
            std::to_string(e.from) + " ";
  }
  return text;
}

// Empty when both describe the same file of size bytes.
inline std::string compare(const ExtentTree& tree, const ExtentMap& map, uint64_t size) {
  if (tree.size() != size) {
    return "the tree covers " + std::to_string(tree.size()) + " bytes, not " + std::to_string(size);
  }
  std::vector<std::pair<uint64_t, Extent>> fromTree;
  ExtentTree::Cursor cursor(tree);
  ExtentTree::Piece piece;
  while (cursor.next(&piece)) fromTree.push_back(piece);
  if (fromTree.size() != tree.pieces()) return "the tree miscounts its pieces";
  std::vector<std::pair<uint64_t, Extent>> fromMap(map.begin(), map.end());
  auto a = merged(fromTree, size);
  auto b = merged(fromMap, size);
  if (a.size() == b.size()) {
    bool same = true;
    for (size_t i = 0; i < a.size() && same; ++i) {
      const Extent& x = a[i].second;
      const Extent& y = b[i].second;
      same = a[i].first == b[i].first && x.length == y.length && x.kind == y.kind &&
             x.value == y.value && x.from == y.from;
    }
    if (same) return "";
  }
  return "tree " + describe(a) + "\nmap  " + describe(b);
}

// Reads operations from data, each an op byte and little-endian u16
// fields, applies every one to both and compares after each; empty when
// they always agree. Sizes stay below 2^17 bytes.
inline std::string check(const uint8_t* data, size_t size) {
  ExtentTree tree;
  ExtentMap map;
  uint64_t length = 0;
  size_t at = 0;
  auto field = [&]() -> uint64_t {
    uint64_t v = 0;
    if (at < size) v = data[at++];
    if (at < size) v |= uint64_t{data[at++]} << 8;
    return v;
  };
  uint64_t stored = 0;
  for (int step = 0; at < size; ++step) {
    uint8_t op = data[at++];
    std::string done;
    switch (op % 5) {
      case 0: {  // a Write's or a file's bytes, or a Fill, at start
        uint64_t start = field() % (length + 1);
        uint64_t n = field() % 4096 + 1;
        Extent e{n, static_cast<ExtentKind>(op / 5 % 4), static_cast<uint8_t>(op), 0};
        if (e.kind == ExtentKind::File || e.kind == ExtentKind::Stored) e.from = stored += 7919;
        tree.assign(start, e);
        map.assign(start, e);
        length = std::max(length, start + n);
        done = "assign " + std::to_string(start) + "+" + std::to_string(n);
        break;
      }
      case 1:
      case 2: {  // a Move: source bytes past the end read as zero
        uint64_t source = field() % (length + 1);
        uint64_t destination = field() % (length + 1);
        uint64_t n = field() % (length + 1) + 1;
        uint64_t held = std::min(n, length - source);
        tree.move(source, held, destination, n);
        map.move(source, held, destination, n);
        length = std::max(length, destination + n);
        done = "move " + std::to_string(source) + " " + std::to_string(destination) + " " +
               std::to_string(n);
        break;
      }
      case 3: {  // a Resize that shrinks
        uint64_t to = field() % (length + 1);
        tree.truncate(to);
        map.truncate(to);
        length = std::min(length, to);
        done = "truncate " + std::to_string(to);
        break;
      }
      case 4: {  // a Resize that grows, or a reclaim
        uint64_t to = length + field() % 4096;
        if (op & 0x80) {
          tree.reclaim();
        } else {
          tree.grow(to);
          length = to;
        }
        done = "grow " + std::to_string(to);
        break;
      }
    }
    if (length > (uint64_t{1} << 17)) {
      tree.truncate(uint64_t{1} << 17);
      map.truncate(uint64_t{1} << 17);
      length = uint64_t{1} << 17;
    }
    std::string difference = compare(tree, map, length);
    if (!difference.empty()) {
      return "after operation " + std::to_string(step) + " (" + done + "):\n" + difference;
    }
  }
  return "";
}

}  // namespace extent_model
