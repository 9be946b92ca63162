// Fuzz target for the arithmetic expressions of "expr:": the input is one expression text (up
// to its first zero byte). Every text must evaluate without a fault to an integer, a floating
// value or "invalid", and a valid expression keeps its value inside parentheses.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "velbrin/values.h"

namespace {

struct Result {
  int kind, i;
  float f;
};

Result eval(const std::string &text) {
  Result r{};
  r.kind = EXPR_parser(text.c_str(), &r.i, &r.f);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  text.resize(strlen(text.c_str()));
  Result r = eval(text);
  if (r.kind != 1 && r.kind != 2 && r.kind != -1) abort();
  if (r.kind == -1) return 0;
  Result p = eval("(" + text + ")");
  if (p.kind != r.kind) abort();
  if (r.kind == 1 && p.i != r.i) abort();
  if (r.kind == 2 && memcmp(&p.f, &r.f, sizeof r.f) != 0) abort();
  return 0;
}
