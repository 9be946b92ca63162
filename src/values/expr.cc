// Arithmetic expressions: the evaluator behind the "expr:" reference.
//
// One mode per expression: 64-bit integers with two's-complement wrap-around when the text has
// no period, long double as soon as a period occurs anywhere in it. An operator-precedence
// reader takes the text once, left to right, and computes bottom-up; the grammar it accepts:
//
//   or   := and  { "|" and }          (lowest, left associative)
//   and  := sum  { "&" sum }
//   sum  := term { ("+" | "-") term }
//   term := unit { ("*" | "/" | "%") unit }
//   unit := "-" unit | "(" or ")" | number
//
// Only spaces separate tokens. Numbers: "0" followed by a digit is octal (its leading octal
// digits count, "09" is 0), "0x" followed by a hex digit is hexadecimal, otherwise decimal with
// an optional period and fraction ("5." and "2.25"; not ".5"). Any other character ends the
// evaluation as invalid.
//
// Division and remainder by zero, and a floating "%" whose right side truncates to 0, make the
// expression invalid rather than trapping. The evaluator keeps its operands and pending
// operators on explicit stacks, so parentheses and unary minus nest as deep as the text allows
// without using the C++ stack.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "velbrin/number.h"
#include "velbrin/state.h"
#include "velbrin/values.h"

namespace {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Wrapping 64-bit arithmetic: computed on the unsigned type, which is defined to wrap.
inline int64_t wrap(uint64_t v) { return static_cast<int64_t>(v); }
inline uint64_t u(int64_t v) { return static_cast<uint64_t>(v); }

// Truncate toward zero to 32 bits; values out of range wrap modulo 2^32, NaN gives 0.
int32_t to_int32(long double v) {
  if (std::isnan(v)) return 0;
  v = std::trunc(v);
  if (v >= -2147483648.0L && v <= 2147483647.0L) return static_cast<int32_t>(v);
  if (std::isinf(v)) return 0;
  // v modulo 2^32, as fmod would give it, without the math library (it is the only thing the
  // interpreter would need from it, and one shared library less is a faster process start):
  // v and q * 2^32 are both exact and less than 2^32 apart, so the difference is exact too.
  long double q = std::trunc(v / 4294967296.0L);
  long double m = v - q * 4294967296.0L;
  if (m < 0) m += 4294967296.0L;
  return static_cast<int32_t>(static_cast<uint32_t>(m));
}

struct IntOps {
  using T = int64_t;
  static T from_int(int64_t v) { return v; }
  static bool number_with_period(const char *, const char *, T *) { return false; }
  static T neg(T a) { return wrap(0 - u(a)); }
  static bool apply(char op, T a, T b, T *r) {
    switch (op) {
      case '|': *r = a | b; return true;
      case '&': *r = a & b; return true;
      case '+': *r = wrap(u(a) + u(b)); return true;
      case '-': *r = wrap(u(a) - u(b)); return true;
      case '*': *r = wrap(u(a) * u(b)); return true;
      default:
        break;
    }
    if (b == 0) return false;
    if (b == -1) {  // INT64_MIN / -1 would trap: the wrapped quotient, remainder 0
      *r = op == '/' ? neg(a) : 0;
      return true;
    }
    *r = op == '/' ? a / b : a % b;
    return true;
  }
};

struct FloatOps {
  using T = long double;
  static T from_int(int64_t v) { return static_cast<T>(v); }
  // The token is digits, a period and digits, as the reader scanned it. strtold reads it in the
  // C locale, which the interpreter never changes (from_chars would pull in the math library).
  static bool number_with_period(const char *first, const char *last, T *v) {
    size_t n = static_cast<size_t>(last - first);
    char small[128];
    std::string big;
    const char *text = small;
    if (n < sizeof small) {
      memcpy(small, first, n);
      small[n] = '\0';
    } else {
      big.assign(first, last);
      text = big.c_str();
    }
    char *end = nullptr;
    *v = strtold(text, &end);
    return end == text + n;
  }
  static T neg(T a) { return -a; }
  static bool apply(char op, T a, T b, T *r) {
    switch (op) {
      case '+': *r = a + b; return true;
      case '-': *r = a - b; return true;
      case '*': *r = a * b; return true;
      case '/': *r = a / b; return true;
      default:
        break;
    }
    int32_t x = to_int32(a), y = to_int32(b);
    int32_t z;
    if (op == '%') {
      if (y == 0) return false;
      z = y == -1 ? 0 : x % y;
    } else {
      z = op == '&' ? (x & y) : (x | y);
    }
    *r = static_cast<T>(static_cast<float>(z));
    return true;
  }
};

// Binding strength of a binary operator, 0 for anything else. Unary minus (kept on the
// operator stack as 'u') binds tighter than all of them; an open parenthesis holds back every
// reduction until its ")".
inline int prec(char op) {
  switch (op) {
    case '|': return 1;
    case '&': return 2;
    case '+': case '-': return 3;
    case '*': case '/': case '%': return 4;
    case 'u': return 5;
    default: return 0;
  }
}

// Operator precedence with explicit stacks: no recursion, so the depth of parentheses and of
// unary minus is bounded by the text alone. Each stack holds at most one entry per character of
// the text; texts of up to kInline characters use storage on the C++ stack.
template <class Ops>
struct Parser {
  using T = typename Ops::T;
  static constexpr size_t kInline = 64;

  const char *p;
  char *ops;
  T *vals;
  size_t nops = 0, nvals = 0;

  char peek() {
    while (*p == ' ') ++p;
    return *p;
  }

  bool number(T *v) {
    const char *s = p;
    uint64_t n = 0;
    if (s[0] == '0' && is_digit(s[1])) {
      const char *e = s + 1;
      bool octal = true;
      for (; is_digit(*e); ++e) {
        if (*e > '7') octal = false;
        if (octal) n = n * 8 + static_cast<uint64_t>(*e - '0');
      }
      p = e;
    } else if (s[0] == '0' && s[1] == 'x' && hex_value(s[2]) >= 0) {
      const char *e = s + 2;
      for (int h; (h = hex_value(*e)) >= 0; ++e) n = n * 16 + static_cast<uint64_t>(h);
      p = e;
    } else {
      const char *e;
      n = V_digits_wrapping(s, &e);
      if (*e == '.') {
        for (++e; is_digit(*e); ++e) {
        }
        p = e;
        // A period only occurs in floating mode; integer mode never gets here.
        return Ops::number_with_period(s, e, v);
      }
      p = e;
    }
    *v = Ops::from_int(wrap(n));
    return true;
  }

  // Apply the operator on top of the operator stack to the values on top of the value stack.
  bool reduce() {
    char op = ops[--nops];
    if (op == 'u') {
      vals[nvals - 1] = Ops::neg(vals[nvals - 1]);
      return true;
    }
    T b = vals[--nvals];
    return Ops::apply(op, vals[nvals - 1], b, &vals[nvals - 1]);
  }

  // The value of the whole text, which must be exactly one expression; false when it is not.
  bool whole(T *v) {
    bool operand = true;  // an operand is due: a number, "(" or a unary minus
    for (;;) {
      char c = peek();
      if (operand) {
        if (c == '-' || c == '(') {
          ops[nops++] = c == '-' ? 'u' : '(';
          ++p;
        } else if (is_digit(c)) {
          if (!number(&vals[nvals++])) return false;
          operand = false;
        } else {
          return false;
        }
        continue;
      }
      if (int pr = prec(c); pr && c != 'u') {
        // Left associative: everything of at least the same strength is done first.
        while (nops && prec(ops[nops - 1]) >= pr)
          if (!reduce()) return false;
        ops[nops++] = c;
        ++p;
        operand = true;
      } else if (c == ')') {
        while (nops && ops[nops - 1] != '(')
          if (!reduce()) return false;
        if (!nops) return false;  // a ")" without its "("
        --nops;
        ++p;
      } else if (c == 0) {
        while (nops) {
          if (ops[nops - 1] == '(') return false;  // a "(" without its ")"
          if (!reduce()) return false;
        }
        *v = vals[0];
        return true;
      } else {
        return false;
      }
    }
  }
};

template <class Ops>
bool evaluate(const char *expr, typename Ops::T *v) {
  using T = typename Ops::T;
  constexpr size_t kInline = Parser<Ops>::kInline;
  char ops_inline[kInline];
  T vals_inline[kInline];
  std::vector<char> ops_big;
  std::vector<T> vals_big;
  Parser<Ops> parser{expr, ops_inline, vals_inline};
  size_t len = strlen(expr);
  if (len >= kInline) {
    ops_big.resize(len + 1);
    vals_big.resize(len + 1);
    parser.ops = ops_big.data();
    parser.vals = vals_big.data();
  }
  return parser.whole(v);
}

}  // namespace

int EXPR_parser(const char *expr, int *v_int, float *v_float) {
  int result = -1;
  if (!strchr(expr, '.')) {
    int64_t v;
    if (evaluate<IntOps>(expr, &v)) {
      V_rq.expr_int = v;
      result = 1;
    }
  } else {
    long double v;
    if (evaluate<FloatOps>(expr, &v)) {
      V_rq.expr_float = v;
      result = 2;
    }
  }
  *v_int = static_cast<int32_t>(static_cast<uint32_t>(u(V_rq.expr_int)));
  *v_float = static_cast<float>(V_rq.expr_float);
  return result;
}
