// Wildcard patterns: compiled node chains and the matcher (src/cond/pattern.cc).
//
// A pattern text compiles into a chain of position nodes linked by PATT_NEXT; the members of a
// character class hang off their position node through PATT_OR. The whole chain is one
// allocation: kel_FREEpatt takes the node that kel_LOADpatt returned. Matching is case-sensitive,
// always covers the whole text, needs no memory of its own for patterns without "!", and runs in
// at most (nodes x text length) steps with no recursion, whatever the pattern.
#pragma once

// Node kinds (PATT_OP).
enum {
  PATT_ANY = 0,     // "*": any sequence, also none
  PATT_ONE = 1,     // "?": exactly one character
  PATT_CHAR = 2,    // exactly ch0
  PATT_NCHAR = 3,   // member of "[^...]": anything but ch0
  PATT_RANGE = 4,   // "x-y" in a class: rank from rank(ch0) to rank(ch1)
  PATT_NRANGE = 5,  // "x-y" in a "[^" class: rank outside that range
  PATT_NOT = 6,     // "!": the rest of the pattern must not match from here on
};

struct kel_PATT {
  kel_PATT *PATT_NEXT;  // next position, null after the last
  kel_PATT *PATT_OR;    // next member of the same class, or null
  unsigned char ch0;    // the character, or the first of a range
  unsigned char ch1;    // the last character of a range
  int PATT_OP;          // node kind, 0-6
  int PATT_POS;         // position nodes: how many positions there are from this one to the end
  int PATT_NOTS;        // position nodes: how many "!" nodes there are from this one to the end
};
using PATT_LIST = kel_PATT;

// Compile a pattern text; null for an empty text (or one of empty classes only). Without memory
// the request ends here (V_nomem).
kel_PATT *kel_LOADpatt(const char *text);
// 0 when the whole text matches (a null pattern matches every text), else -1.
int kel_EXEpatt(kel_PATT *first, const char *text);
// 0 when the character fits the node or one of its PATT_OR alternatives, else -1.
int kel_ORpatt(kel_PATT *node, int ch);
// Free a compiled pattern (null is allowed); returns 0.
int kel_FREEpatt(kel_PATT *node);
// Compare up to n characters by collation rank; the difference of the first ranks that differ.
int vp_SYMcmp(const char *s1, const char *s2, int n);
