// Work heap: block choice, 32-byte placement, zero fill, reduce and free.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "velbrin/heap.h"

namespace {

constexpr size_t kHeader = sizeof(heapblock_t);

char *data_of(heapblock_t *mb) { return reinterpret_cast<char *>(mb) + kHeader; }
bool inside(heapblock_t *mb, void *p) {
  auto *c = static_cast<char *>(p);
  return c >= data_of(mb) && c <= data_of(mb) + V_HEAP_SMALL;
}
int chain_length(heapblock_t *mb) {
  int n = 0;
  for (; mb; mb = mb->m_next) ++n;
  return n;
}

struct HeapTest : ::testing::Test {
  V_heap *hp = V_heap_new();
  void TearDown() override { V_heap_free(hp); }
};

TEST_F(HeapTest, FreshHeapHasOneEmptySmallBlock) {
  ASSERT_NE(hp, nullptr);
  EXPECT_EQ(chain_length(hp->smallreq), 1);
  EXPECT_EQ(hp->smallreq->m_used, 0);
  EXPECT_EQ(hp->bigreq, nullptr);
}

TEST_F(HeapTest, FirstAllocationStartsAtDataThenLaterOnesOn32Bytes) {
  void *a = V_heap_alloc(hp, 10);
  void *b = V_heap_alloc(hp, 10);
  EXPECT_EQ(a, data_of(hp->smallreq));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 32, 0u);
  EXPECT_GE(static_cast<char *>(b), static_cast<char *>(a) + 10);
  EXPECT_LT(static_cast<char *>(b), static_cast<char *>(a) + 10 + 32);
  // The fill mark always leaves the next free address on a 32-byte boundary.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(data_of(hp->smallreq) + hp->smallreq->m_used) % 32, 0u);
  EXPECT_EQ(chain_length(hp->smallreq), 1);
}

TEST_F(HeapTest, ZeroByteRequestMovesOnlyByRounding) {
  void *a = V_heap_alloc(hp, 0);
  EXPECT_TRUE(inside(hp->smallreq, a));
  int used = hp->smallreq->m_used;
  EXPECT_LT(used, 32);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(data_of(hp->smallreq) + used) % 32, 0u);
  // Already aligned: a second empty request does not move the mark.
  V_heap_alloc(hp, 0);
  EXPECT_EQ(hp->smallreq->m_used, used);
}

TEST_F(HeapTest, Exactly256IsSmall257IsBig) {
  V_heap_alloc(hp, 1);  // the first block now cannot hold 256 more bytes
  void *full = V_heap_alloc(hp, 256);
  EXPECT_EQ(chain_length(hp->smallreq), 2);
  EXPECT_EQ(full, data_of(hp->smallreq));
  EXPECT_EQ(hp->bigreq, nullptr);

  void *big = V_heap_alloc(hp, 257);
  ASSERT_NE(hp->bigreq, nullptr);
  EXPECT_EQ(big, data_of(hp->bigreq));
  EXPECT_EQ(hp->bigreq->m_used, 257);
  EXPECT_EQ(chain_length(hp->smallreq), 2);
  V_heap_alloc(hp, 70000);  // m_used keeps the size truncated to 16 bits
  EXPECT_EQ(hp->bigreq->m_used, static_cast<int16_t>(70000));
  EXPECT_EQ(chain_length(hp->bigreq), 2);
}

TEST_F(HeapTest, FirstFitWalksFromTheNewestBlock) {
  // Rounding adds at most 31 bytes to each request, so every fit below is certain.
  heapblock_t *first = hp->smallreq;
  V_heap_alloc(hp, 128);  // first: 128..159 used
  V_heap_alloc(hp, 160);  // cannot fit: a second block at the head, 160..191 used
  heapblock_t *second = hp->smallreq;
  ASSERT_NE(first, second);
  EXPECT_TRUE(inside(first, V_heap_alloc(hp, 97)));  // head too full: the older block
  EXPECT_TRUE(inside(second, V_heap_alloc(hp, 1)));  // both have room: the head wins
  EXPECT_EQ(chain_length(hp->smallreq), 2);
}

TEST_F(HeapTest, ReduceKeepsSmallBlocksDropsBigAndMemoryIsZeroAgain) {
  auto *a = static_cast<char *>(V_heap_alloc(hp, 200));
  memset(a, 'x', 200);
  auto *b = static_cast<char *>(V_heap_alloc(hp, 200));
  memset(b, 'y', 200);
  V_heap_alloc(hp, 1000);
  heapblock_t *head = hp->smallreq;
  ASSERT_EQ(chain_length(head), 2);

  V_heap_reduce(hp);
  EXPECT_EQ(hp->bigreq, nullptr);
  EXPECT_EQ(hp->smallreq, head);
  for (heapblock_t *mb = hp->smallreq; mb; mb = mb->m_next) EXPECT_EQ(mb->m_used, 0);

  // Reuse starts with the newest block, and the old bytes there come back zeroed.
  auto *c = static_cast<char *>(V_heap_alloc(hp, 200));
  EXPECT_EQ(c, b);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(c[i], 0) << i;
  auto *d = static_cast<char *>(V_heap_alloc(hp, 200));
  EXPECT_EQ(d, a);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(d[i], 0) << i;
  EXPECT_EQ(chain_length(hp->smallreq), 2);
}

TEST_F(HeapTest, BigAndSmallMemoryIsZeroFilled) {
  auto *big = static_cast<unsigned char *>(V_heap_alloc(hp, 5000));
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(big[i], 0) << i;
  auto *small = static_cast<unsigned char *>(V_heap_alloc(hp, 256));
  for (int i = 0; i < 256; ++i) ASSERT_EQ(small[i], 0) << i;
}

TEST_F(HeapTest, StrdupCopiesTextWithTerminator) {
  char *s = V_heap_strdup(hp, "hello");
  EXPECT_STREQ(s, "hello");
  std::string longtext(300, 'z');
  char *l = V_heap_strdup(hp, longtext.c_str());
  EXPECT_EQ(std::string(l), longtext);
  EXPECT_EQ(l, data_of(hp->bigreq));
}

// Long mixed runs against the walk itself: before each request the chain is walked from the
// newest block for the first one with room, and the heap must hand out exactly that address (or
// a fresh block when none has room), through thousands of blocks, reduces and big requests.
TEST_F(HeapTest, EveryRequestGetsTheFirstFitOfTheChainWalk) {
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7fff;
  };
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 20000; ++i) {
      unsigned r = next();
      // Mostly the sizes a value list asks for, now and then a larger or an empty request.
      int size = r % 16 == 0 ? static_cast<int>(next() % 300) : (r % 3 == 0 ? 16 : static_cast<int>(1 + next() % 40));
      heapblock_t *head = hp->smallreq;
      char *expected = nullptr;
      if (size <= V_HEAP_SMALL) {
        for (heapblock_t *mb = head; mb; mb = mb->m_next)
          if (mb->m_used + size <= V_HEAP_SMALL) {
            expected = data_of(mb) + mb->m_used;
            break;
          }
      }
      char *p = static_cast<char *>(V_heap_alloc(hp, size));
      if (size > V_HEAP_SMALL) {
        ASSERT_EQ(p, data_of(hp->bigreq)) << i;
      } else if (expected) {
        ASSERT_EQ(p, expected) << "request " << i << " of round " << round << ", size " << size;
      } else {
        ASSERT_NE(hp->smallreq, head) << i;
        ASSERT_EQ(p, data_of(hp->smallreq)) << i;
      }
    }
    V_heap_reduce(hp);
  }
}

}  // namespace
