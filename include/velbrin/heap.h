// Work heap: the interpreter's arena allocator (src/values/heap.cc).
//
// Small requests (<= 256 bytes) are carved first-fit from small blocks (the heapblock header,
// 16 bytes on 64-bit hosts, + 256 bytes of data), each later allocation in a block starting on
// a 32-byte address; larger requests get a block of their own. Memory is zero-filled and never
// freed one by one: a heap is reduced (small blocks kept, big blocks released) or freed as a
// whole. A heap never returns null for want of memory: the request ends there (V_nomem).
//
// The first-fit choice costs the same in a heap of ten thousand blocks as in one of two: once
// the walk behind the newest block grows long, the heap keeps an index of those blocks' room
// and asks it for the newest block that fits, which is the block the walk would reach first.
#pragma once
#include <cstdint>

struct heapblock {
  heapblock *m_next;  // next block of the same chain
  int16_t m_used;     // data bytes in use (small), requested size truncated to 16 bits (big)
  // The header is the record itself (sizeof(heapblock), 16 bytes on 64-bit hosts): the data
  // follows directly.
};
using heapblock_t = heapblock;

struct heapindex;

struct heapalloc {
  heapblock_t *smallreq;  // small blocks, newest first; never empty
  heapblock_t *bigreq;    // big blocks, newest first, or null
  heapindex *index;       // the room of the blocks behind the newest, once there are many; or null
};
using V_heap = heapalloc;

constexpr int V_HEAP_SMALL = 256;  // largest small request

V_heap *V_heap_new();
void *V_heap_alloc(V_heap *currheap, int size);
void V_heap_free(V_heap *hp);
void V_heap_reduce(V_heap *hp);
// Copy a zero-terminated text into the heap (null only for a text of more than INT_MAX bytes).
char *V_heap_strdup(V_heap *hp, const char *text);
// V_heap_reduce followed by V_heap_strdup: the same memory, bytes and trace lines.
char *V_heap_reset_strdup(V_heap *hp, const char *text);
// Whether p points into one of hp's small blocks.
bool V_heap_owns(const V_heap *hp, const void *p);
