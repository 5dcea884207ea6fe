// A file described piece by piece: each extent says where its bytes come
// from (a stretch of another file, bytes held in memory, one value
// repeated, or zeros) instead of holding them. Commands that move, write,
// fill and cut ranges work on the pieces, so that the cost follows the
// number of commands, not the size of the file.
//
// ExtentTree is what runs are worked out on: a Move there costs a
// logarithm, however many pieces it carries. ExtentMap is the plain form,
// a piece per map entry, that the tree is checked against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

enum class ExtentKind : uint8_t {
  File,    // bytes of the original file from `from` on
  Stored,  // bytes held in memory (a container's Write data) from `from` on
  Fill,    // `value` repeated
  Zero,    // zero bytes
};

struct Extent {
  uint64_t length = 0;
  ExtentKind kind = ExtentKind::Zero;
  uint8_t value = 0;
  uint64_t from = 0;

  // The same extent without its first skip bytes.
  Extent after(uint64_t skip) const {
    Extent e = *this;
    e.length -= skip;
    if (kind == ExtentKind::File || kind == ExtentKind::Stored) e.from += skip;
    return e;
  }
};

// Extents keyed by their first position, never overlapping. A Move copies
// every piece of its range. Ranges may stay
// uncovered (holes): describing a whole file covers [0, size) without any.
class ExtentMap {
 public:
  using Piece = std::pair<uint64_t, Extent>;  // position, extent

  // Replaces whatever lies in [start, start + extent.length) by extent.
  void assign(uint64_t start, const Extent& extent);
  // Uncovers [start, start + length).
  void erase(uint64_t start, uint64_t length);
  // Uncovers everything from position on.
  void truncate(uint64_t position);
  // As ExtentTree::move, piece by piece.
  void move(uint64_t source, uint64_t held, uint64_t destination,
            uint64_t length);
  // The pieces within [start, start + length), cut to the range, in order;
  // holes are left out.
  void collect(uint64_t start, uint64_t length, std::vector<Piece>* out) const;

  size_t count() const { return extents.size(); }
  std::map<uint64_t, Extent>::const_iterator begin() const {
    return extents.begin();
  }
  std::map<uint64_t, Extent>::const_iterator end() const {
    return extents.end();
  }

 private:
  // Makes position the start of an extent when one runs across it.
  void splitAt(uint64_t position);

  std::map<uint64_t, Extent> extents;
};

// A file of size() bytes as a balanced tree of extents in file order, each
// node also holding its subtree's bytes. Nodes never change once made: an
// operation builds new ones along the paths it cuts and shares everything
// else, so that a Move takes the source's subtrees as they are and costs
// O(log pieces) nodes, and the same node may stand at many places of the
// file. Nodes no longer reached are reclaimed now and then.
class ExtentTree {
 public:
  using Piece = std::pair<uint64_t, Extent>;  // position, extent

  uint64_t size() const { return bytesOf(root); }
  // Pieces in file order, a shared one counted at each place it stands.
  uint64_t pieces() const { return root != 0 ? nodes[root].pieces : 0; }
  // Nodes in memory now (reached or not), and the bytes they take.
  uint64_t held() const { return nodes.size() - 1; }
  static constexpr uint64_t kNodeBytes = 56;

  // Zeros from size() up to size.
  void grow(uint64_t size);
  // Replaces [start, start + extent.length) by extent; zeros fill any gap
  // past size().
  void assign(uint64_t start, const Extent& extent);
  // [destination, destination + length) becomes the first held bytes of
  // [source, source + held) as they were before, then zeros; the file
  // grows to its end. source + held is at most size().
  void move(uint64_t source, uint64_t held, uint64_t destination,
            uint64_t length);
  // Keeps [0, size).
  void truncate(uint64_t size);
  // The piece that holds position (below size()), cut to start there.
  Piece pieceAt(uint64_t position) const;
  // Drops the nodes no longer reached.
  void reclaim();

  // The pieces in file order.
  class Cursor {
   public:
    explicit Cursor(const ExtentTree& of);
    // False past the end.
    bool next(Piece* piece);

   private:
    void descend(uint32_t node);
    const ExtentTree& tree;
    std::vector<uint32_t> path;
    uint64_t at = 0;
  };

 private:
  struct Node {
    Extent extent;
    uint64_t bytes = 0;   // of the subtree
    uint64_t pieces = 0;  // of the subtree, in file order
    uint32_t left = 0;
    uint32_t right = 0;
    uint8_t height = 0;
  };
  static_assert(sizeof(Node) <= kNodeBytes, "kNodeBytes is what a node takes");

  uint64_t bytesOf(uint32_t n) const { return n != 0 ? nodes[n].bytes : 0; }
  int heightOf(uint32_t n) const { return n != 0 ? nodes[n].height : 0; }
  uint32_t make(uint32_t left, const Extent& extent, uint32_t right);
  uint32_t rotateLeft(uint32_t n);
  uint32_t rotateRight(uint32_t n);
  uint32_t joinRight(uint32_t left, const Extent& middle, uint32_t right);
  uint32_t joinLeft(uint32_t left, const Extent& middle, uint32_t right);
  uint32_t join(uint32_t left, const Extent& middle, uint32_t right);
  uint32_t concat(uint32_t left, uint32_t right);
  uint32_t splitLast(uint32_t n, Extent* last);
  // The nodes for [0, position) and [position, end).
  std::pair<uint32_t, uint32_t> split(uint32_t n, uint64_t position);
  // n with zeros after it up to size.
  uint32_t grown(uint32_t n, uint64_t size);
  // Reclaims when many nodes made since the last time are no longer
  // reached; only between operations, which hold nodes by number.
  void settle();

  std::vector<Node> nodes = std::vector<Node>(1);  // node 0: none
  uint32_t root = 0;
  uint64_t reached = 0;  // nodes left by the last reclaim
};
