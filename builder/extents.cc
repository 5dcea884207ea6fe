/*
 * Implements both extent models. ExtentMap keeps non-overlapping extents in a std::map and cuts
 * them with splitAt, so that erase, assign, truncate and move act on whole entries. ExtentTree is
 * a height-balanced tree whose nodes are appended to one vector and never changed. split and join,
 * built on make and the rotations, produce new paths while sharing untouched subtrees; grow,
 * assign, move and truncate are compositions of them. Each of those changes ends in settle, which
 * compacts the vector to the nodes root still reaches once enough unreached ones have built up.
 * Cursor walks the tree in file order.
 */
#include "builder/extents.h"

#include <algorithm>

void ExtentMap::splitAt(uint64_t position) {
  // upper_bound then one step back finds the last extent starting at or before position.
  auto it = extents.upper_bound(position);
  if (it == extents.begin()) return;
  --it;
  uint64_t start = it->first;
  Extent& e = it->second;
  // No cut is needed when position is already a start or lies in a hole past this extent's end.
  if (start == position || position - start >= e.length) return;
  Extent tail = e.after(position - start);
  e.length = position - start;
  // The tail's key is just after it, so next(it) is the exact hint.
  extents.emplace_hint(std::next(it), position, tail);
}

void ExtentMap::erase(uint64_t start, uint64_t length) {
  if (length == 0) return;
  // Ranges are below 2^64 - 1 at their end; a longer one reaches the top.
  uint64_t stop = length > UINT64_MAX - start ? UINT64_MAX : start + length;
  // After both cuts every extent lies wholly inside or outside [start, stop), so erasing by key
  // range removes exactly that range.
  splitAt(start);
  splitAt(stop);
  extents.erase(extents.lower_bound(start), extents.lower_bound(stop));
}

void ExtentMap::truncate(uint64_t position) {
  splitAt(position);
  extents.erase(extents.lower_bound(position), extents.end());
}

void ExtentMap::assign(uint64_t start, const Extent& extent) {
  if (extent.length == 0) return;
  // emplace never replaces an existing key, so the range is cleared first.
  erase(start, extent.length);
  extents.emplace(start, extent);
}

void ExtentMap::move(uint64_t source, uint64_t held, uint64_t destination,
                     uint64_t length) {
  std::vector<Piece> pieces;
  // The pieces are copied out before any assign, since destination may overlap source.
  collect(source, held, &pieces);
  // Zeros cover the whole destination first; the source pieces then overwrite them, so holes in
  // the source and the part past held end up as zeros.
  assign(destination, Extent{length, ExtentKind::Zero, 0, 0});
  for (const Piece& p : pieces) {
    assign(destination + (p.first - source), p.second);
  }
}

void ExtentMap::collect(uint64_t start, uint64_t length,
                        std::vector<Piece>* out) const {
  out->clear();
  if (length == 0) return;
  uint64_t stop = length > UINT64_MAX - start ? UINT64_MAX : start + length;
  auto it = extents.upper_bound(start);
  // Also take the extent that starts before start but may run into the range.
  if (it != extents.begin()) --it;
  for (; it != extents.end() && it->first < stop; ++it) {
    uint64_t at = it->first;
    Extent e = it->second;
    uint64_t end = at + e.length;
    if (end <= start) continue;
    // Example: an extent at 100 of length 50 with range [120, 140) becomes after(20) at 120,
    // length 30, then is cut by 10 at the top to length 20.
    if (at < start) {
      e = e.after(start - at);
      at = start;
    }
    if (end > stop) e.length -= end - stop;
    out->emplace_back(at, e);
  }
}

uint32_t ExtentTree::make(uint32_t left, const Extent& extent, uint32_t right) {
  Node n;
  n.extent = extent;
  n.left = left;
  n.right = right;
  // Sums are fixed at creation because nodes never change; a shared child is counted again
  // wherever it is linked.
  n.bytes = bytesOf(left) + extent.length + bytesOf(right);
  n.pieces = (left != 0 ? nodes[left].pieces : 0) + 1 +
             (right != 0 ? nodes[right].pieces : 0);
  n.height =
      static_cast<uint8_t>(std::max(heightOf(left), heightOf(right)) + 1);
  nodes.push_back(n);
  // push_back may reallocate nodes, which is why callers copy nodes out rather than keep
  // references.
  return static_cast<uint32_t>(nodes.size() - 1);
}

// Nodes are copied out before make, which may move them.
uint32_t ExtentTree::rotateLeft(uint32_t n) {
  Node a = nodes[n];
  Node b = nodes[a.right];
  uint32_t left = make(a.left, a.extent, b.left);
  return make(left, b.extent, b.right);
}

uint32_t ExtentTree::rotateRight(uint32_t n) {
  Node a = nodes[n];
  Node b = nodes[a.left];
  uint32_t right = make(b.right, a.extent, a.right);
  return make(b.left, b.extent, right);
}

// left is more than one level taller than right: middle and right go down
// its right spine to where the heights meet, rebalanced on the way back.
uint32_t ExtentTree::joinRight(uint32_t left, const Extent& middle,
                               uint32_t right) {
  Node t = nodes[left];
  // The right spine has come down to within one level of right: join there, then fix the height
  // difference with t.left.
  if (heightOf(t.right) <= heightOf(right) + 1) {
    uint32_t joined = make(t.right, middle, right);
    if (heightOf(joined) <= heightOf(t.left) + 1) {
      return make(t.left, t.extent, joined);
    }
    // joined is two levels above t.left, with its heavy side inward, so a double rotation is
    // needed.
    return rotateLeft(make(t.left, t.extent, rotateRight(joined)));
  }
  uint32_t joined = joinRight(t.right, middle, right);
  uint32_t top = make(t.left, t.extent, joined);
  // Going back up, only a single left rotation can be needed.
  if (heightOf(joined) <= heightOf(t.left) + 1) return top;
  return rotateLeft(top);
}

uint32_t ExtentTree::joinLeft(uint32_t left, const Extent& middle,
                              uint32_t right) {
  Node t = nodes[right];
  // Mirror of joinRight: left goes down the left spine of right.
  if (heightOf(t.left) <= heightOf(left) + 1) {
    uint32_t joined = make(left, middle, t.left);
    if (heightOf(joined) <= heightOf(t.right) + 1) {
      return make(joined, t.extent, t.right);
    }
    return rotateRight(make(rotateLeft(joined), t.extent, t.right));
  }
  uint32_t joined = joinLeft(left, middle, t.left);
  uint32_t top = make(joined, t.extent, t.right);
  if (heightOf(joined) <= heightOf(t.right) + 1) return top;
  return rotateRight(top);
}

uint32_t ExtentTree::join(uint32_t left, const Extent& middle, uint32_t right) {
  // An empty middle cannot be a node, so the two sides are joined through concat.
  if (middle.length == 0) return concat(left, right);
  if (heightOf(left) > heightOf(right) + 1) {
    return joinRight(left, middle, right);
  }
  if (heightOf(right) > heightOf(left) + 1) {
    return joinLeft(left, middle, right);
  }
  // Heights within one level of each other: middle simply becomes the root.
  return make(left, middle, right);
}

// Takes out the rightmost extent of subtree n and returns the rest, rebalanced by join.
uint32_t ExtentTree::splitLast(uint32_t n, Extent* last) {
  Node t = nodes[n];
  if (t.right == 0) {
    *last = t.extent;
    return t.left;
  }
  uint32_t rest = splitLast(t.right, last);
  return join(t.left, t.extent, rest);
}

uint32_t ExtentTree::concat(uint32_t left, uint32_t right) {
  if (left == 0) return right;
  if (right == 0) return left;
  Extent last;
  // The last extent of left serves as the middle that joins the two trees.
  uint32_t rest = splitLast(left, &last);
  return join(rest, last, right);
}

std::pair<uint32_t, uint32_t> ExtentTree::split(uint32_t n, uint64_t position) {
  if (position == 0) return {0, n};
  // Splitting at either end shares the whole subtree unchanged.
  if (position >= bytesOf(n)) return {n, 0};
  Node t = nodes[n];
  uint64_t before = bytesOf(t.left);
  // At position == before the left subtree comes back whole as low, since split returns {n, 0}
  // there.
  if (position <= before) {
    auto [low, high] = split(t.left, position);
    return {low, join(high, t.extent, t.right)};
  }
  uint64_t into = position - before;
  // The cut falls inside this node's extent. Example: length 10 and into 4 give a 4-byte head and
  // a 6-byte tail via after(4).
  if (into < t.extent.length) {
    Extent head = t.extent;
    head.length = into;
    Extent tail = t.extent.after(into);
    uint32_t low = join(t.left, head, 0);
    return {low, join(0, tail, t.right)};
  }
  auto [low, high] = split(t.right, into - t.extent.length);
  return {join(t.left, t.extent, low), high};
}

uint32_t ExtentTree::grown(uint32_t n, uint64_t size) {
  uint64_t now = bytesOf(n);
  // grown only ever pads; a smaller size leaves n as it is.
  if (size <= now) return n;
  return join(n, Extent{size - now, ExtentKind::Zero, 0, 0}, 0);
}

void ExtentTree::grow(uint64_t size) {
  root = grown(root, size);
  settle();
}

void ExtentTree::assign(uint64_t start, const Extent& extent) {
  if (extent.length == 0) return;
  // Growing to start first makes the split land exactly at start and fills any gap with zeros.
  root = grown(root, start);
  auto [low, rest] = split(root, start);
  // If rest is shorter than the extent, high is empty and the file ends at start + extent.length.
  uint32_t high = split(rest, extent.length).second;
  root = join(low, extent, high);
  settle();
}

void ExtentTree::move(uint64_t source, uint64_t held, uint64_t destination,
                      uint64_t length) {
  if (length == 0) return;
  // The source range is taken from the current root before anything changes; the old subtrees stay
  // valid since nodes are never modified.
  uint32_t moved = split(split(root, source).second, held).first;
  if (length > held) {
    moved = join(moved, Extent{length - held, ExtentKind::Zero, 0, 0}, 0);
  }
  // The destination may lie past size(); zeros fill up to it.
  root = grown(root, destination);
  auto [low, rest] = split(root, destination);
  uint32_t high = split(rest, length).second;
  // concat tolerates empty sides, such as low at destination 0 or high when the range reaches the
  // end.
  root = concat(concat(low, moved), high);
  settle();
}

void ExtentTree::truncate(uint64_t size) {
  // truncate never grows the file.
  if (size >= this->size()) return;
  root = split(root, size).first;
  settle();
}

ExtentTree::Piece ExtentTree::pieceAt(uint64_t position) const {
  uint32_t n = root;
  uint64_t start = 0;
  while (n != 0) {
    const Node& t = nodes[n];
    uint64_t before = bytesOf(t.left);
    // start is the file position of the current subtree's first byte; the descent is steered by
    // subtree byte counts.
    if (position < start + before) {
      n = t.left;
      continue;
    }
    uint64_t into = position - start - before;
    if (into < t.extent.length) return {position, t.extent.after(into)};
    start += before + t.extent.length;
    n = t.right;
  }
  // A position at or past size() yields an empty Zero extent.
  return {position, Extent{}};
}

// Reclaims once the nodes made since the last time outnumber those it
// left, so that each node made costs O(1) there.
void ExtentTree::settle() {
  constexpr uint64_t kFloor = 4096;
  // Example: with 10000 nodes left by the last reclaim, the next one runs once held() reaches
  // 24096.
  if (held() >= 2 * reached + kFloor) reclaim();
}

void ExtentTree::reclaim() {
  // Children before parents, each node once however often it is reached;
  // the copies keep that order, so a parent's children are placed first.
  std::vector<uint32_t> placed(nodes.size(), 0);
  std::vector<Node> kept(1);
  std::vector<uint32_t> stack;
  if (root != 0) stack.push_back(root);
  while (!stack.empty()) {
    uint32_t n = stack.back();
    if (placed[n] != 0) {
      stack.pop_back();
      continue;
    }
    const Node& t = nodes[n];
    if (t.left != 0 && placed[t.left] == 0) {
      stack.push_back(t.left);
      continue;
    }
    if (t.right != 0 && placed[t.right] == 0) {
      stack.push_back(t.right);
      continue;
    }
    Node copy = t;
    // placed[0] stays 0, so absent children still map to node 0.
    copy.left = placed[t.left];
    copy.right = placed[t.right];
    kept.push_back(copy);
    placed[n] = static_cast<uint32_t>(kept.size() - 1);
    stack.pop_back();
  }
  // An empty tree keeps root 0 through placed[0].
  root = placed[root];
  nodes.swap(kept);
  reached = held();
}

ExtentTree::Cursor::Cursor(const ExtentTree& of) : tree(of) {
  descend(of.root);
}

void ExtentTree::Cursor::descend(uint32_t node) {
  // Pushes n's left spine; the top of path is then the leftmost unvisited node.
  for (; node != 0; node = tree.nodes[node].left) path.push_back(node);
}

bool ExtentTree::Cursor::next(Piece* piece) {
  if (path.empty()) return false;
  uint32_t n = path.back();
  path.pop_back();
  const Node& t = tree.nodes[n];
  *piece = {at, t.extent};
  at += t.extent.length;
  // After a node, its right subtree comes next, starting from that subtree's leftmost node.
  descend(t.right);
  return true;
}
