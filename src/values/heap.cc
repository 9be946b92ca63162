// Work heap: the interpreter's arena allocator.
//
// A heap hands out zero-filled memory and never frees a single allocation. Requests of at most
// V_HEAP_SMALL bytes are served first-fit from small blocks (one header + 256 data bytes), the
// chain walked from the newest block; every allocation after the first in a small block starts
// on a 32-byte address. A larger request gets a big block of its own. V_heap_reduce empties the
// heap but keeps its small blocks for reuse; V_heap_free releases everything.
//
// Trace lines print addresses as decimal integers (their low 32 bits).
//
// Once a walk behind the newest block has passed many blocks for nothing, the heap indexes the
// blocks behind the newest one: a tree over them, oldest first, holds the largest room of every
// range, and the rightmost block with room enough is the one the walk would have reached
// first. The choice, and so every address handed out, stays the walk's; only the cost of
// finding it stops growing with the heap. The index is never made while the trace is on: its
// own memory would move the blocks whose addresses the trace prints.
//
// The block header is the heapblock record itself, so the data starts sizeof(heapblock_t)
// bytes after the block (16 on 64-bit hosts, where the next-pointer alone takes 8).
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "velbrin/heap.h"
#include "velbrin/runtime.h"

namespace {

constexpr size_t kHeader = sizeof(heapblock_t);
constexpr size_t kSmallBlock = kHeader + V_HEAP_SMALL;

inline char *block_data(heapblock_t *mb) { return reinterpret_cast<char *>(mb) + kHeader; }

// Raise m_used so that the next free address is a multiple of 32.
inline void rmalign(heapblock_t *mb) {
  if (Trace) V_trace("rmalign: mb: %d  m_used: %d ", (int)(intptr_t)mb, mb->m_used);
  uintptr_t next = reinterpret_cast<uintptr_t>(block_data(mb)) + static_cast<uintptr_t>(mb->m_used);
  uintptr_t up = (next + 31) & ~static_cast<uintptr_t>(31);
  mb->m_used = static_cast<int16_t>(mb->m_used + (up - next));
  if (Trace) V_trace("rmalign ==> mb: %d  m_used: %d ", (int)(intptr_t)mb, mb->m_used);
}

// A fresh zero-filled small block; without memory the request ends here.
heapblock_t *new_small() {
  auto *mb = static_cast<heapblock_t *>(calloc(1, kSmallBlock));
  if (!mb) V_nomem("V_heap: NO MEMORY...");
  return mb;
}

void free_chain(heapblock_t *mb) {
  while (mb) {
    heapblock_t *next = mb->m_next;
    free(mb);
    mb = next;
  }
}

}  // namespace

// The blocks behind the newest one, oldest first, with a tree of their room: room[cap + i] is
// the room of blocks[i], room[k] the larger of room[2k] and room[2k + 1], kNone where no block is.
struct heapindex {
  size_t n;
  size_t cap;  // a power of two, at least n
  heapblock_t **blocks;
  int16_t *room;
};

namespace {

// A walk that passes this many blocks for nothing makes the heap index them.
constexpr int kIndexAfter = 8;
constexpr int16_t kNone = INT16_MIN;

inline int16_t room_of(const heapblock_t *mb) { return static_cast<int16_t>(V_HEAP_SMALL - mb->m_used); }

void index_rebuild(heapindex *ix) {
  for (size_t k = 0; k < ix->cap; ++k) ix->room[ix->cap + k] = k < ix->n ? room_of(ix->blocks[k]) : kNone;
  for (size_t k = ix->cap - 1; k >= 1; --k) ix->room[k] = std::max(ix->room[2 * k], ix->room[2 * k + 1]);
}

// Room for cap blocks; the tree is rebuilt by the caller.
void index_grow(heapindex *ix, size_t cap) {
  auto *blocks = static_cast<heapblock_t **>(realloc(ix->blocks, cap * sizeof *ix->blocks));
  if (blocks) ix->blocks = blocks;
  auto *room = blocks ? static_cast<int16_t *>(realloc(ix->room, 2 * cap * sizeof *ix->room)) : nullptr;
  if (!room) V_nomem("V_heap: NO MEMORY...");
  ix->room = room;
  ix->cap = cap;
}

// Block i's room changed.
void index_set(heapindex *ix, size_t i) {
  size_t k = ix->cap + i;
  ix->room[k] = room_of(ix->blocks[i]);
  for (k /= 2; k >= 1; k /= 2) ix->room[k] = std::max(ix->room[2 * k], ix->room[2 * k + 1]);
}

// mb has just stopped being the newest block.
void index_push(heapindex *ix, heapblock_t *mb) {
  if (ix->n == ix->cap) {
    index_grow(ix, 2 * ix->cap);
    ix->blocks[ix->n++] = mb;
    index_rebuild(ix);
    return;
  }
  ix->blocks[ix->n++] = mb;
  index_set(ix, ix->n - 1);
}

// The index of every block behind the newest.
void index_make(V_heap *hp) {
  size_t n = 0;
  for (heapblock_t *mb = hp->smallreq->m_next; mb; mb = mb->m_next) ++n;
  auto *ix = static_cast<heapindex *>(calloc(1, sizeof(heapindex)));
  if (!ix) V_nomem("V_heap: NO MEMORY...");
  size_t cap = 16;
  while (cap < n) cap *= 2;
  index_grow(ix, cap);
  ix->n = n;
  size_t i = n;
  for (heapblock_t *mb = hp->smallreq->m_next; mb; mb = mb->m_next) ix->blocks[--i] = mb;
  index_rebuild(ix);
  hp->index = ix;
}

void index_free(heapindex *ix) {
  if (!ix) return;
  free(ix->blocks);
  free(ix->room);
  free(ix);
}

// Where first fit goes when the newest block has no room for size: the newest of the blocks
// behind it that has, or null for none. *pos is the block's place in the index, or -1.
heapblock_t *older_fit(V_heap *hp, int size, long *pos) {
  *pos = -1;
  heapindex *ix = hp->index;
  if (!ix) {
    int passed = 0;
    for (heapblock_t *mb = hp->smallreq->m_next; mb; mb = mb->m_next, ++passed)
      if (mb->m_used + size <= V_HEAP_SMALL) return mb;
    if (passed >= kIndexAfter && !Trace) index_make(hp);
    return nullptr;
  }
  if (ix->room[1] < size) return nullptr;
  size_t k = 1;
  while (k < ix->cap) k = ix->room[2 * k + 1] >= size ? 2 * k + 1 : 2 * k;
  *pos = static_cast<long>(k - ix->cap);
  return ix->blocks[*pos];
}

}  // namespace

V_heap *V_heap_new() {
  auto *hp = static_cast<V_heap *>(malloc(sizeof(V_heap)));
  auto *mb = hp ? static_cast<heapblock_t *>(calloc(1, kSmallBlock)) : nullptr;
  if (!mb) {
    free(hp);
    V_nomem("V_heap: NO MEMORY...");
  }
  hp->bigreq = nullptr;
  hp->smallreq = mb;
  hp->index = nullptr;
  if (Trace)
    V_trace("V_heap_new: hp: %d  mb: %d  m_used: %d ", (int)(intptr_t)hp, (int)(intptr_t)hp->smallreq,
            hp->smallreq->m_used);
  return hp;
}

// The allocation itself; zero=false is for callers that overwrite every byte at once.
static void *heap_take(V_heap *currheap, int size, bool zero) {
  if (Trace) {
    V_trace("V_heap_alloc: hp: %d  size: %d ", (int)(intptr_t)currheap, size);
    V_trace("V_heap_info hp: %d  mb: %d  m_used: %d ", (int)(intptr_t)currheap,
            (int)(intptr_t)currheap->smallreq, currheap->smallreq->m_used);
    if (size <= 0) V_trace("WARNING: heap_alloc( size= %d ) \n", size);
  }
  // A negative size is a caller error: it is served like a request of 0 bytes.
  if (size < 0) size = 0;

  if (size > V_HEAP_SMALL) {
    // calloc gives the zero fill; large blocks come straight from fresh pages.
    auto *mb = static_cast<heapblock_t *>(calloc(1, kHeader + static_cast<size_t>(size)));
    if (!mb) V_nomem("V_heap: NO MEMORY...");
    mb->m_used = static_cast<int16_t>(size);
    mb->m_next = currheap->bigreq;
    currheap->bigreq = mb;
    return block_data(mb);
  }

  heapblock_t *mb = currheap->smallreq;
  long pos = -1;
  if (mb->m_used + size > V_HEAP_SMALL) {
    mb = older_fit(currheap, size, &pos);
    if (!mb) {
      mb = new_small();
      mb->m_next = currheap->smallreq;
      if (currheap->index) index_push(currheap->index, currheap->smallreq);
      currheap->smallreq = mb;
    }
  }
  char *p = block_data(mb) + mb->m_used;
  mb->m_used = static_cast<int16_t>(mb->m_used + size);
  rmalign(mb);
  if (pos >= 0) index_set(currheap->index, static_cast<size_t>(pos));
  if (zero) memset(p, 0, static_cast<size_t>(size));
  return p;
}

void *V_heap_alloc(V_heap *currheap, int size) { return heap_take(currheap, size, true); }

void V_heap_free(V_heap *hp) {
  if (Trace) V_trace("V_heap_free: %d ", hp ? (int)(intptr_t)hp : -1);
  if (!hp) return;
  free_chain(hp->smallreq);
  free_chain(hp->bigreq);
  index_free(hp->index);
  free(hp);
}

void V_heap_reduce(V_heap *hp) {
  if (Trace) V_trace("V_heap_reduce: %d ", hp ? (int)(intptr_t)hp : -1);
  if (!hp) return;
  for (heapblock_t *mb = hp->smallreq; mb; mb = mb->m_next) mb->m_used = 0;
  free_chain(hp->bigreq);
  hp->bigreq = nullptr;
  if (hp->index) index_rebuild(hp->index);
}

bool V_heap_owns(const V_heap *hp, const void *p) {
  auto c = reinterpret_cast<uintptr_t>(p);
  for (heapblock_t *mb = hp->smallreq; mb; mb = mb->m_next) {
    auto d = reinterpret_cast<uintptr_t>(block_data(mb));
    if (c >= d && c < d + V_HEAP_SMALL) return true;
  }
  return false;
}

char *V_heap_reset_strdup(V_heap *hp, const char *text) {
  if (!text) text = "";
  // A heap of one small block and no big one, which is what a variable of one short value
  // has: the block is emptied and the text copied to its start, the addresses and bytes
  // V_heap_reduce and V_heap_strdup would give, without walking the chains.
  if (!Trace && !hp->bigreq && !hp->smallreq->m_next) {
    size_t n = strlen(text) + 1;
    if (n <= static_cast<size_t>(V_HEAP_SMALL)) {
      heapblock_t *mb = hp->smallreq;
      mb->m_used = static_cast<int16_t>(n);
      rmalign(mb);
      char *p = block_data(mb);
      memcpy(p, text, n);
      return p;
    }
  }
  V_heap_reduce(hp);
  return V_heap_strdup(hp, text);
}

char *V_heap_strdup(V_heap *hp, const char *text) {
  if (!text) text = "";
  size_t n = strlen(text) + 1;
  if (n > static_cast<size_t>(INT_MAX)) return nullptr;
  auto *p = static_cast<char *>(heap_take(hp, static_cast<int>(n), false));
  if (p) memcpy(p, text, n);
  return p;
}
