// A deliberately plain matcher for compiled patterns, used by the pattern tests and the fuzz
// target to check the real one. It walks the node chain exactly as the matching rules read:
// recursion into every tail at "*" and "!", class members through PATT_OR one by one. It is
// exponential on bad patterns, so it carries a step budget and reports -2 when that runs out.
#pragma once
#include <cstring>

#include "velbrin/pattern.h"

namespace ref {

inline int or_patt(const kel_PATT *n, unsigned char c) {
  if (!n) return -1;
  char cs[2] = {static_cast<char>(c), 0};
  char c0[2] = {static_cast<char>(n->ch0), 0};
  char c1[2] = {static_cast<char>(n->ch1), 0};
  bool in_range = vp_SYMcmp(cs, c0, 1) >= 0 && vp_SYMcmp(cs, c1, 1) <= 0;
  switch (n->PATT_OP) {
    case PATT_ONE: return c ? 0 : -1;
    case PATT_CHAR: return c == n->ch0 ? 0 : or_patt(n->PATT_OR, c);
    case PATT_NCHAR: return c == n->ch0 ? -1 : (n->PATT_OR ? or_patt(n->PATT_OR, c) : 0);
    case PATT_RANGE: return in_range ? 0 : or_patt(n->PATT_OR, c);
    case PATT_NRANGE: return in_range ? -1 : (n->PATT_OR ? or_patt(n->PATT_OR, c) : 0);
    default: return -1;
  }
}

// 0 match, -1 no match, -2 budget spent.
inline int exe_patt(const kel_PATT *n, const unsigned char *t, long *budget) {
  if (!n) return 0;
  size_t len = strlen(reinterpret_cast<const char *>(t));
  for (size_t i = 0;; i++) {
    if (--*budget < 0) return -2;
    if (n->PATT_OP == PATT_ANY || n->PATT_OP == PATT_NOT) {
      bool any = n->PATT_OP == PATT_ANY;
      if (i >= len && !n->PATT_NEXT) return 0;
      for (size_t j = i; j <= len; j++) {
        int r = exe_patt(n->PATT_NEXT, t + j, budget);
        if (r == -2) return -2;
        if (r == 0) return any ? 0 : -1;
      }
      return any ? -1 : 0;
    }
    if (i >= len) return -1;
    if (or_patt(n, t[i]) != 0) return -1;
    n = n->PATT_NEXT;
    if (!n) return i == len - 1 ? 0 : -1;
  }
}

}  // namespace ref
