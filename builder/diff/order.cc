#include "builder/diff/order.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace {

struct Graph {
  std::vector<uint64_t> first;  // per node, into targets (CSR)
  std::vector<uint32_t> targets;
  std::vector<uint64_t> costs;  // overlap bytes of each edge
};

uint64_t overlapLength(uint64_t a, uint64_t aLength, uint64_t b,
                       uint64_t bLength) {
  uint64_t lo = std::max(a, b);
  uint64_t hi = std::min(a + aLength, b + bLength);
  return hi > lo ? hi - lo : 0;
}

// moves sorted by destination. Edge i -> j: i reads bytes that j writes, so
// i runs first.
void buildGraph(const std::vector<Copy>& moves, Graph* g) {
  size_t n = moves.size();
  g->first.assign(n + 1, 0);
  g->targets.clear();
  g->costs.clear();
  for (size_t i = 0; i < n; ++i) {
    const Copy& m = moves[i];
    // First Move whose destination ends past the source's start.
    size_t j = static_cast<size_t>(
        std::partition_point(moves.begin(), moves.end(),
                             [&](const Copy& c) {
                               return c.destination + c.length <= m.source;
                             }) -
        moves.begin());
    for (; j < n && moves[j].destination < m.source + m.length; ++j) {
      if (j == i) continue;
      uint64_t cost = overlapLength(m.source, m.length, moves[j].destination,
                                    moves[j].length);
      if (cost == 0) continue;
      g->targets.push_back(static_cast<uint32_t>(j));
      g->costs.push_back(cost);
    }
    g->first[i + 1] = g->targets.size();
  }
}

// Tarjan's strongly connected components, without recursion.
void components(const Graph& g, std::vector<uint32_t>* component,
                std::vector<uint32_t>* componentSize) {
  size_t n = g.first.size() - 1;
  constexpr uint32_t kUnseen = std::numeric_limits<uint32_t>::max();
  std::vector<uint32_t> index(n, kUnseen);
  std::vector<uint32_t> low(n, 0);
  std::vector<bool> onStack(n, false);
  std::vector<uint32_t> stack;
  std::vector<std::pair<uint32_t, uint64_t>> calls;  // node, next edge
  component->assign(n, 0);
  componentSize->clear();
  uint32_t counter = 0;
  for (size_t root = 0; root < n; ++root) {
    if (index[root] != kUnseen) continue;
    calls.push_back({static_cast<uint32_t>(root), g.first[root]});
    index[root] = low[root] = counter++;
    stack.push_back(static_cast<uint32_t>(root));
    onStack[root] = true;
    while (!calls.empty()) {
      uint32_t v = calls.back().first;
      uint64_t& e = calls.back().second;
      if (e < g.first[v + 1]) {
        uint32_t w = g.targets[e++];
        if (index[w] == kUnseen) {
          index[w] = low[w] = counter++;
          stack.push_back(w);
          onStack[w] = true;
          calls.push_back({w, g.first[w]});
        } else if (onStack[w]) {
          low[v] = std::min(low[v], index[w]);
        }
        continue;
      }
      calls.pop_back();
      if (!calls.empty()) {
        uint32_t parent = calls.back().first;
        low[parent] = std::min(low[parent], low[v]);
      }
      if (low[v] == index[v]) {
        uint32_t id = static_cast<uint32_t>(componentSize->size());
        uint32_t size = 0;
        uint32_t w;
        do {
          w = stack.back();
          stack.pop_back();
          onStack[w] = false;
          (*component)[w] = id;
          ++size;
        } while (w != v);
        componentSize->push_back(size);
      }
    }
  }
}

// Removes destination bytes [cut, cut + length) from c; the pieces left
// (none, one or two) are appended to out, the piece cut out to removed.
void trimDestination(const Copy& c, uint64_t cut, uint64_t length,
                     std::vector<Copy>* out, std::vector<Copy>* removed) {
  removed->push_back(Copy{cut, c.source + (cut - c.destination), length});
  if (cut > c.destination) {
    out->push_back(Copy{c.destination, c.source, cut - c.destination});
  }
  uint64_t end = c.destination + c.length;
  if (cut + length < end) {
    uint64_t skip = cut + length - c.destination;
    out->push_back(Copy{cut + length, c.source + skip, end - cut - length});
  }
}

// Where an edge's overlap lies in the writer's and in the reader's
// destination, and whether cutting it there leaves two pieces.
struct CutPlaces {
  uint64_t writer;
  uint64_t reader;
  bool writerSplits;
  bool readerSplits;
};

CutPlaces cutPlaces(const Copy& reader, const Copy& writer, uint64_t length) {
  CutPlaces at;
  at.writer = std::max(reader.source, writer.destination);
  at.reader = reader.destination + (at.writer - reader.source);
  at.writerSplits = at.writer > writer.destination &&
                    at.writer + length < writer.destination + writer.length;
  at.readerSplits = at.reader > reader.destination &&
                    at.reader + length < reader.destination + reader.length;
  return at;
}

bool byDestination(const Copy& a, const Copy& b) {
  return a.destination < b.destination;
}

// A Move this short or shorter may go through scratch space whole when that
// breaks its cycles for fewer Moves than trimming pieces out of it.
constexpr uint64_t kWholeMoveLimit = uint64_t{1} << 20;
// Container bytes of a Move, and what a piece cut out of a Move costs: its
// bytes written out when it is short, else two Moves through scratch space.
constexpr uint64_t kMoveBytes = 25;
constexpr uint64_t kWriteBytes = 3;

uint64_t pieceCost(uint64_t length, bool splits) {
  uint64_t cost =
      length < kScratchMinimum ? length + kWriteBytes : 2 * kMoveBytes;
  return splits ? cost + kMoveBytes : cost;
}

// Edges of g reversed: per node, the edges that end there.
struct Incoming {
  std::vector<uint64_t> first;
  std::vector<uint32_t> sources;
  std::vector<uint64_t> edges;  // index into g.targets
};

void reverse(const Graph& g, Incoming* in) {
  size_t n = g.first.size() - 1;
  in->first.assign(n + 1, 0);
  for (uint32_t t : g.targets) ++in->first[t + 1];
  for (size_t v = 0; v < n; ++v) in->first[v + 1] += in->first[v];
  in->sources.resize(g.targets.size());
  in->edges.resize(g.targets.size());
  std::vector<uint64_t> fill(in->first.begin(), in->first.end() - 1);
  for (size_t v = 0; v < n; ++v) {
    for (uint64_t e = g.first[v]; e < g.first[v + 1]; ++e) {
      uint64_t at = fill[g.targets[e]]++;
      in->sources[at] = static_cast<uint32_t>(v);
      in->edges[at] = e;
    }
  }
}

// A linear order of the nodes of the cyclic components that few and cheap
// edges go against (the greedy of Eades, Lin and Smyth, with edge weights):
// sinks go to the back, sources to the front, and otherwise the node whose
// outgoing weight most exceeds its incoming weight goes to the front. Only
// edges inside a component count; the edges that go backwards in the order
// are the ones to cut.
void feedbackOrder(const Graph& g, const std::vector<uint32_t>& component,
                   const std::vector<uint32_t>& componentSize,
                   std::vector<uint64_t>* position) {
  size_t n = g.first.size() - 1;
  Incoming in;
  reverse(g, &in);
  auto inner = [&](uint32_t a, uint32_t b) {
    return component[a] == component[b];
  };
  auto weight = [&](uint64_t e) {
    return static_cast<int64_t>(std::min<uint64_t>(g.costs[e], 64) + 1);
  };
  std::vector<uint32_t> outDegree(n, 0);
  std::vector<uint32_t> inDegree(n, 0);
  std::vector<int64_t> balance(n, 0);  // outgoing minus incoming weight
  std::vector<bool> left(n, false);
  size_t remaining = 0;
  for (size_t v = 0; v < n; ++v) {
    if (componentSize[component[v]] < 2) continue;
    left[v] = true;
    ++remaining;
    for (uint64_t e = g.first[v]; e < g.first[v + 1]; ++e) {
      uint32_t w = g.targets[e];
      if (!inner(static_cast<uint32_t>(v), w)) continue;
      ++outDegree[v];
      ++inDegree[w];
      balance[v] += weight(e);
      balance[w] -= weight(e);
    }
  }
  std::vector<uint32_t> sinks;
  std::vector<uint32_t> sources;
  // Highest balance first, lowest node on ties; stale entries are skipped.
  std::vector<std::pair<int64_t, uint32_t>> heap;
  auto push = [&](uint32_t v) {
    heap.push_back({balance[v], ~v});
    std::push_heap(heap.begin(), heap.end());
  };
  for (size_t v = 0; v < n; ++v) {
    if (!left[v]) continue;
    push(static_cast<uint32_t>(v));
  }
  position->assign(n, 0);
  uint64_t front = 0;
  uint64_t back = n;
  auto take = [&](uint32_t v, bool toBack) {
    left[v] = false;
    --remaining;
    (*position)[v] = toBack ? --back : front++;
    for (uint64_t e = g.first[v]; e < g.first[v + 1]; ++e) {
      uint32_t w = g.targets[e];
      if (!left[w] || !inner(v, w)) continue;
      balance[w] += weight(e);
      if (--inDegree[w] == 0) sources.push_back(w);
      push(w);
    }
    for (uint64_t k = in.first[v]; k < in.first[v + 1]; ++k) {
      uint32_t u = in.sources[k];
      if (!left[u] || !inner(u, v)) continue;
      balance[u] -= weight(in.edges[k]);
      if (--outDegree[u] == 0) sinks.push_back(u);
      push(u);
    }
  };
  while (remaining > 0) {
    if (!sinks.empty()) {
      uint32_t v = sinks.back();
      sinks.pop_back();
      if (left[v]) take(v, true);
      continue;
    }
    if (!sources.empty()) {
      uint32_t v = sources.back();
      sources.pop_back();
      if (left[v]) take(v, false);
      continue;
    }
    std::pop_heap(heap.begin(), heap.end());
    auto [value, tag] = heap.back();
    heap.pop_back();
    uint32_t v = ~tag;
    if (!left[v] || value != balance[v]) continue;
    take(v, false);
  }
}

// Bytes [from, from + length) of a Move's destination to cut out.
struct Trim {
  uint64_t from;
  uint64_t length;
};

// Cuts every edge that goes backwards in the feedback order: through a whole
// short Move sent through scratch space where that is cheapest (it breaks
// every cycle the Move is on), else by trimming the overlap out of the
// writer or the reader, whichever costs fewer container bytes. Returns the
// number of edges cut.
uint64_t cutBackwardEdges(const Graph& g,
                          const std::vector<uint32_t>& component,
                          const std::vector<uint64_t>& position,
                          const Scratch& scratch, std::vector<Copy>* moves,
                          std::vector<Copy>* removed) {
  size_t n = moves->size();
  const std::vector<Copy>& m = *moves;
  std::vector<uint32_t> backward(n, 0);
  std::vector<std::pair<uint32_t, uint64_t>> cuts;  // reader, edge
  for (size_t v = 0; v < n; ++v) {
    for (uint64_t e = g.first[v]; e < g.first[v + 1]; ++e) {
      uint32_t w = g.targets[e];
      if (component[v] != component[w] || position[v] < position[w]) continue;
      cuts.push_back({static_cast<uint32_t>(v), e});
      ++backward[v];
      ++backward[w];
    }
  }
  // Room in scratch space for whole Moves; trimmed pieces are many and
  // short and take what is left.
  uint64_t room = scratch.limit / 2;
  std::vector<bool> whole(n, false);
  auto wholeFits = [&](uint32_t v) {
    return m[v].length >= kScratchMinimum && m[v].length <= kWholeMoveLimit &&
           m[v].length <= room;
  };
  std::vector<std::vector<Trim>> trims(n);
  for (const auto& cut : cuts) {
    uint32_t reader = cut.first;
    uint32_t writer = g.targets[cut.second];
    if (whole[reader] || whole[writer]) continue;
    uint64_t length = g.costs[cut.second];
    CutPlaces at = cutPlaces(m[reader], m[writer], length);
    uint64_t writerCost = pieceCost(length, at.writerSplits);
    uint64_t readerCost = pieceCost(length, at.readerSplits);
    // A whole Move costs one Move more than it did, and it ends every other
    // cut it is part of too.
    uint64_t best = std::min(writerCost, readerCost);
    uint32_t wholeMove = n;
    for (uint32_t v : {writer, reader}) {
      if (!wholeFits(v)) continue;
      uint64_t share = kMoveBytes / backward[v];
      if (share < best) {
        best = share;
        wholeMove = v;
      }
    }
    if (wholeMove != n) {
      whole[wholeMove] = true;
      room -= m[wholeMove].length;
      continue;
    }
    if (writerCost <= readerCost) {
      trims[writer].push_back(Trim{at.writer, length});
    } else {
      trims[reader].push_back(Trim{at.reader, length});
    }
  }
  std::vector<Copy> kept;
  kept.reserve(n);
  for (size_t v = 0; v < n; ++v) {
    const Copy& c = m[v];
    if (whole[v]) {
      removed->push_back(c);
      continue;
    }
    std::vector<Trim>& t = trims[v];
    std::sort(t.begin(), t.end(),
              [](const Trim& a, const Trim& b) { return a.from < b.from; });
    uint64_t at = c.destination;  // first byte not yet handed on
    uint64_t end = c.destination + c.length;
    for (size_t i = 0; i < t.size();) {
      uint64_t from = std::max(t[i].from, at);
      uint64_t to = t[i].from + t[i].length;
      for (++i; i < t.size() && t[i].from <= to; ++i) {
        to = std::max(to, t[i].from + t[i].length);
      }
      if (to <= from) continue;
      if (from > at) {
        kept.push_back(Copy{at, c.source + (at - c.destination), from - at});
      }
      removed->push_back(
          Copy{from, c.source + (from - c.destination), to - from});
      at = to;
    }
    if (at < end) {
      kept.push_back(Copy{at, c.source + (at - c.destination), end - at});
    }
  }
  std::sort(kept.begin(), kept.end(), byDestination);
  moves->swap(kept);
  return cuts.size();
}

// Cuts every edge inside a cyclic component: what the feedback pass leaves
// cyclic, should it ever. A Move trimmed twice in one round gets its second
// trim in the next.
void cutInnerEdges(const Graph& g, const std::vector<uint32_t>& component,
                   const std::vector<uint32_t>& componentSize,
                   std::vector<Copy>* moves, std::vector<Copy>* removed,
                   OrderStats* stats) {
  size_t n = moves->size();
  std::vector<bool> touched(n, false);
  std::vector<Copy> next;
  for (size_t v = 0; v < n; ++v) {
    uint32_t c = component[v];
    if (componentSize[c] < 2) continue;
    for (uint64_t e = g.first[v]; e < g.first[v + 1]; ++e) {
      uint32_t writer = g.targets[e];
      if (component[writer] != c || touched[v] || touched[writer]) continue;
      // Trim the cut's bytes out of the writer, or out of the reader when
      // that keeps it whole and the writer would split.
      uint64_t length = g.costs[e];
      CutPlaces at = cutPlaces((*moves)[v], (*moves)[writer], length);
      if (at.writerSplits && !at.readerSplits) {
        trimDestination((*moves)[v], at.reader, length, &next, removed);
        touched[v] = true;
      } else {
        trimDestination((*moves)[writer], at.writer, length, &next, removed);
        touched[writer] = true;
      }
      ++stats->cuts;
    }
  }
  for (size_t v = 0; v < n; ++v) {
    if (!touched[v]) next.push_back((*moves)[v]);
  }
  std::sort(next.begin(), next.end(), byDestination);
  moves->swap(next);
}

// The Moves of an acyclic graph in a safe order (Kahn's algorithm), the cut
// pieces through scratch space around them, longest first, while it lasts;
// the others are left to literal bytes.
void schedule(const Graph& g, const std::vector<Copy>& moves,
              std::vector<Copy> removed, const Scratch& scratch,
              std::vector<Copy>* ordered, OrderStats* stats) {
  size_t n = moves.size();
  std::vector<uint32_t> waiting(n, 0);
  for (uint32_t t : g.targets) ++waiting[t];
  std::vector<uint32_t> ready;
  for (size_t v = n; v-- > 0;) {
    if (waiting[v] == 0) ready.push_back(static_cast<uint32_t>(v));
  }
  std::sort(removed.begin(), removed.end(),
            [](const Copy& a, const Copy& b) { return a.length > b.length; });
  std::vector<Copy> stashed;
  uint64_t used = 0;
  for (const Copy& piece : removed) {
    if (piece.length >= kScratchMinimum &&
        piece.length <= scratch.limit - used) {
      stashed.push_back(piece);
      used += piece.length;
      stats->scratchBytes += piece.length;
    } else {
      stats->literalBytes += piece.length;
    }
  }
  ordered->clear();
  ordered->reserve(n + 2 * stashed.size());
  used = 0;
  for (const Copy& piece : stashed) {
    ordered->push_back(Copy{scratch.base + used, piece.source, piece.length});
    used += piece.length;
  }
  while (!ready.empty()) {
    uint32_t v = ready.back();
    ready.pop_back();
    ordered->push_back(moves[v]);
    for (uint64_t e = g.first[v]; e < g.first[v + 1]; ++e) {
      if (--waiting[g.targets[e]] == 0) ready.push_back(g.targets[e]);
    }
  }
  used = 0;
  for (const Copy& piece : stashed) {
    ordered->push_back(
        Copy{piece.destination, scratch.base + used, piece.length});
    used += piece.length;
  }
}

}  // namespace

void orderMoves(const std::vector<Copy>& input, const Scratch& scratch,
                std::vector<Copy>* ordered, OrderStats* stats) {
  *stats = OrderStats{};
  std::vector<Copy> moves = input;
  std::sort(moves.begin(), moves.end(), byDestination);
  Graph g;
  std::vector<uint32_t> component;
  std::vector<uint32_t> componentSize;
  std::vector<Copy> removed;
  for (;;) {
    buildGraph(moves, &g);
    if (stats->rounds == 0) stats->edges = g.targets.size();
    components(g, &component, &componentSize);
    bool cyclic = false;
    for (uint32_t size : componentSize) cyclic = cyclic || size > 1;
    if (!cyclic) break;
    ++stats->rounds;
    if (stats->rounds == 1) {
      // One pass cuts what a feedback order leaves going backwards, which
      // leaves no cycle.
      std::vector<uint64_t> position;
      feedbackOrder(g, component, componentSize, &position);
      stats->cuts +=
          cutBackwardEdges(g, component, position, scratch, &moves, &removed);
    } else {
      cutInnerEdges(g, component, componentSize, &moves, &removed, stats);
    }
  }
  schedule(g, moves, std::move(removed), scratch, ordered, stats);
}
