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
// The block header is the heapblock record itself, so the data starts sizeof(heapblock_t)
// bytes after the block (16 on 64-bit hosts, where the next-pointer alone takes 8).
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

V_heap *V_heap_new() {
  auto *hp = static_cast<V_heap *>(malloc(sizeof(V_heap)));
  auto *mb = hp ? static_cast<heapblock_t *>(calloc(1, kSmallBlock)) : nullptr;
  if (!mb) {
    free(hp);
    V_nomem("V_heap: NO MEMORY...");
  }
  hp->bigreq = nullptr;
  hp->smallreq = mb;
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
  while (mb && mb->m_used + size > V_HEAP_SMALL) mb = mb->m_next;
  if (!mb) {
    mb = new_small();
    mb->m_next = currheap->smallreq;
    currheap->smallreq = mb;
  }
  char *p = block_data(mb) + mb->m_used;
  mb->m_used = static_cast<int16_t>(mb->m_used + size);
  rmalign(mb);
  if (zero) memset(p, 0, static_cast<size_t>(size));
  return p;
}

void *V_heap_alloc(V_heap *currheap, int size) { return heap_take(currheap, size, true); }

void V_heap_free(V_heap *hp) {
  if (Trace) V_trace("V_heap_free: %d ", hp ? (int)(intptr_t)hp : -1);
  if (!hp) return;
  free_chain(hp->smallreq);
  free_chain(hp->bigreq);
  free(hp);
}

void V_heap_reduce(V_heap *hp) {
  if (Trace) V_trace("V_heap_reduce: %d ", hp ? (int)(intptr_t)hp : -1);
  if (!hp) return;
  for (heapblock_t *mb = hp->smallreq; mb; mb = mb->m_next) mb->m_used = 0;
  free_chain(hp->bigreq);
  hp->bigreq = nullptr;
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
