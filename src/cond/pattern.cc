// Wildcard patterns: compilation of a pattern text into position nodes, the whole-text matcher,
// the one-position test and the collation order that character ranges use.
//
// The pattern language: "*" (any sequence), "?" (one character), "[...]" classes with "x-y"
// ranges and "[^...]" negation, "!" (the rest of the pattern must match no tail from here on),
// and backslash escapes of * ! [ ] ^ - and the backslash itself.
//
// A compiled pattern is a single allocation: the position nodes first, in pattern order, then
// the further class members. That keeps kel_FREEpatt to one free and lets the matcher walk the
// positions backwards by index. Matching never recurses: a pattern without "!" is matched by
// the usual last-star backtracking (no memory, at most nodes x length steps); a pattern with "!"
// is decided by one row of booleans over the text positions, computed from the last position
// node to the first, which is the literal "try every tail" rule evaluated once per node and
// text position.
#include "velbrin/pattern.h"
#include "velbrin/runtime.h"

#include <array>
#include <cstdlib>
#include <cstring>

namespace {

// The collation order: printable ASCII without the underscore, then the KOI8-R lower-case
// letters (0xAC standing for the hard sign), then the upper-case letters without 0xE8 (0xAE
// standing for the hard sign). A character's rank is its index here plus 1; all others rank 0.
constexpr unsigned char Alpha[] =
    " !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^`abcdefghijklmnopqrstuvwxyz{|}~"
    "\xC1\xC2\xD7\xC7\xC4\xC5\xD6\xDA\xC9\xCA\xCB\xCC\xCD\xCE\xCF\xD0"
    "\xD2\xD3\xD4\xD5\xC6\xC8\xC3\xDE\xDB\xDD\xAC\xD9\xD8\xDC\xC0\xD1"
    "\xE1\xE2\xF7\xE7\xE4\xE5\xF6\xFA\xE9\xEA\xEB\xEC\xED\xEE\xEF\xF0"
    "\xF2\xF3\xF4\xF5\xE6\xE3\xFE\xFB\xFD\xAE\xF9\xF8\xFC\xE0\xF1";
static_assert(sizeof Alpha - 1 == 157, "the collation order has 157 characters");

constexpr std::array<unsigned char, 256> make_ranks() {
  std::array<unsigned char, 256> r{};
  for (unsigned k = 0; k < sizeof Alpha - 1; k++) r[Alpha[k]] = static_cast<unsigned char>(k + 1);
  return r;
}
constexpr std::array<unsigned char, 256> ASCII = make_ranks();

inline int rank(unsigned char c) { return ASCII[c]; }

// One compilation pass. With pos == nullptr it only counts; otherwise it fills pos[] with the
// position nodes and mem[] with the further class members.
void compile(const unsigned char *s, kel_PATT *pos, kel_PATT *mem, int *npos, int *nmem) {
  int np = 0, nm = 0;
  auto node = [&](bool position, int op, unsigned char c0, unsigned char c1) -> kel_PATT * {
    if (!pos) {
      position ? np++ : nm++;
      return nullptr;
    }
    kel_PATT *n = position ? &pos[np++] : &mem[nm++];
    n->PATT_NEXT = n->PATT_OR = nullptr;
    n->ch0 = c0;
    n->ch1 = c1;
    n->PATT_OP = op;
    n->PATT_POS = n->PATT_NOTS = 0;
    return n;
  };

  while (*s) {
    unsigned char c = *s;
    if (c == '*') {
      node(true, PATT_ANY, c, 0);
      s++;
    } else if (c == '?') {
      node(true, PATT_ONE, c, 0);
      s++;
    } else if (c == '!') {
      node(true, PATT_NOT, c, 0);
      s++;
    } else if (c == '[') {
      s++;
      bool negated = *s == '^';
      if (negated) s++;
      kel_PATT *last = nullptr;
      bool first = true;
      while (*s) {
        if (*s == ']') {
          s++;
          break;
        }
        kel_PATT *n;
        if (s[1] == '-') {
          // A range whose end is missing ("[a-" at the end of the text) ends at the zero byte,
          // which has rank 0; the text is over then.
          n = node(first, negated ? PATT_NRANGE : PATT_RANGE, s[0], s[2]);
          s += s[2] ? 3 : 2;
        } else {
          n = node(first, negated ? PATT_NCHAR : PATT_CHAR, s[0], 0);
          s++;
        }
        if (last) last->PATT_OR = n;
        last = n;
        first = false;
      }
    } else if (c == '\\' && s[1] && strchr("*![]^-\\", s[1])) {
      node(true, PATT_CHAR, s[1], 0);
      s += 2;
    } else {
      node(true, PATT_CHAR, c, 0);
      s++;
    }
  }
  *npos = np;
  *nmem = nm;
}

// Whole-text match of a chain without "!" nodes: last-star backtracking.
int match_glob(kel_PATT *p, const unsigned char *t, size_t len) {
  kel_PATT *star = nullptr;
  size_t i = 0, star_i = 0;
  while (i < len) {
    if (p && p->PATT_OP == PATT_ANY) {
      star = p;
      p = p->PATT_NEXT;
      if (!p) return 0;  // a final "*" takes whatever is left
      star_i = i;
      continue;
    }
    if (p && (p->PATT_OP == PATT_CHAR && !p->PATT_OR ? p->ch0 == t[i] : kel_ORpatt(p, t[i]) == 0)) {
      p = p->PATT_NEXT;
      i++;
      continue;
    }
    if (!star) return -1;
    p = star->PATT_NEXT;  // let the last "*" take one more character
    i = ++star_i;
  }
  while (p && p->PATT_OP == PATT_ANY) p = p->PATT_NEXT;
  return p ? -1 : 0;
}

// The row of the "!" matcher, kept for the life of the process and grown when a longer text
// comes, so that a match allocates nothing in the steady state.
unsigned char *row_buf;
size_t row_cap;

// Whole-text match of a chain with "!" nodes. row[q] holds whether the pattern from the current
// position node on matches the text tail starting at q; the rows are computed in place from the
// last position node to the first.
int match_rows(kel_PATT *first, const unsigned char *t, size_t len) {
  if (len + 1 > row_cap) {
    size_t cap = row_cap ? row_cap : 256;
    while (cap < len + 1) cap *= 2;
    void *p = realloc(row_buf, cap);
    if (!p) V_nomem("### No memory...");
    row_buf = static_cast<unsigned char *>(p);
    row_cap = cap;
  }
  unsigned char *row = row_buf;
  const int n = first->PATT_POS;

  kel_PATT *last = &first[n - 1];
  switch (last->PATT_OP) {
    case PATT_ANY:
      memset(row, 1, len + 1);
      break;
    case PATT_NOT:  // nothing may follow: only the end of the text is left for it
      memset(row, 0, len);
      row[len] = 1;
      break;
    default:  // the last position must take the last character
      memset(row, 0, len + 1);
      if (len) row[len - 1] = kel_ORpatt(last, t[len - 1]) == 0;
      break;
  }

  for (int k = n - 2; k >= 0; k--) {
    kel_PATT *node = &first[k];
    unsigned char seen = 0;
    switch (node->PATT_OP) {
      case PATT_ANY:  // some tail from q on matches the rest
        for (size_t q = len + 1; q-- > 0;) row[q] = seen |= row[q];
        break;
      case PATT_NOT:  // no tail from q on matches the rest
        for (size_t q = len + 1; q-- > 0;) {
          seen |= row[q];
          row[q] = !seen;
        }
        break;
      default:
        for (size_t q = 0; q < len; q++) row[q] = row[q + 1] && kel_ORpatt(node, t[q]) == 0;
        row[len] = 0;
        break;
    }
  }
  return row[0] ? 0 : -1;
}

}  // namespace

kel_PATT *kel_LOADpatt(const char *text) {
  if (!text || !*text) return nullptr;
  const unsigned char *s = reinterpret_cast<const unsigned char *>(text);
  int np, nm;
  compile(s, nullptr, nullptr, &np, &nm);
  if (np == 0) return nullptr;  // only empty classes: nothing to match with
  kel_PATT *nodes = static_cast<kel_PATT *>(malloc(sizeof(kel_PATT) * (np + nm)));
  if (!nodes) V_nomem("### No memory...");
  compile(s, nodes, nodes + np, &np, &nm);
  int nots = 0;
  for (int k = np - 1; k >= 0; k--) {
    nodes[k].PATT_NEXT = k + 1 < np ? &nodes[k + 1] : nullptr;
    if (nodes[k].PATT_OP == PATT_NOT) nots++;
    nodes[k].PATT_POS = np - k;
    nodes[k].PATT_NOTS = nots;
  }
  return nodes;
}

int kel_EXEpatt(kel_PATT *first, const char *text) {
  if (!first) return 0;
  const unsigned char *t = reinterpret_cast<const unsigned char *>(text);
  size_t len = strlen(text);
  return first->PATT_NOTS ? match_rows(first, t, len) : match_glob(first, t, len);
}

int kel_ORpatt(kel_PATT *node, int ch) {
  unsigned char c = static_cast<unsigned char>(ch);
  for (kel_PATT *n = node; n; n = n->PATT_OR) {
    switch (n->PATT_OP) {
      case PATT_ONE:
        return c ? 0 : -1;
      case PATT_CHAR:
        if (c == n->ch0) return 0;
        break;
      case PATT_NCHAR:
        if (c == n->ch0) return -1;
        if (!n->PATT_OR) return 0;
        break;
      case PATT_RANGE:
        if (rank(c) >= rank(n->ch0) && rank(c) <= rank(n->ch1)) return 0;
        break;
      case PATT_NRANGE:
        if (rank(c) >= rank(n->ch0) && rank(c) <= rank(n->ch1)) return -1;
        if (!n->PATT_OR) return 0;
        break;
      default:  // "*" and "!" take no single character
        return -1;
    }
  }
  return -1;
}

int kel_FREEpatt(kel_PATT *node) {
  free(node);
  return 0;
}

int vp_SYMcmp(const char *s1, const char *s2, int n) {
  const unsigned char *a = reinterpret_cast<const unsigned char *>(s1);
  const unsigned char *b = reinterpret_cast<const unsigned char *>(s2);
  for (int k = 0; k < n; k++) {
    int d = rank(a[k]) - rank(b[k]);
    if (d) return d;
    // Stop at the end of either text: rank-0 characters equal the terminator.
    if (!a[k] || !b[k]) return 0;
  }
  return 0;
}
