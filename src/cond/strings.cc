// String built-ins of <@exec>: strcut, chchar and strlen, found by name in the table Exec.
// Each works on the first value of a variable named by its first argument; strcut and chchar
// change the stored text in place, strlen puts the length into a second variable.
#include <cstring>
#include <vector>

#include "velbrin/cond.h"
#include "velbrin/runtime.h"
#include "velbrin/store.h"
#include "velbrin/values.h"

namespace {

struct V_EXEC {
  const char *name;
  int (*function)(const char *name, char *args);
};

const V_EXEC Exec[] = {
    {"strcut", strcut},
    {"chchar", chchar},
    {"strlen", StrLen},
    {nullptr, nullptr},
};

// Each built-in takes two arguments of at most 99 characters each; a longer argument is cut
// there. The tokenizer writes a whole argument, so it works in buffers as long as the text.
constexpr size_t ARG_SIZE = 100;

void two_args(const char *args, char (&first)[ARG_SIZE], char (&second)[ARG_SIZE]) {
  std::vector<char> word(strlen(args) + 1);
  int n = V_arg_string(args, word.data());
  vb_copy(first, word.data());
  V_arg_string(args + n, word.data());
  vb_copy(second, word.data());
}

}  // namespace

int V_exec_call(const char *name, char *args) {
  if (Trace) V_trace("V_exec_call: name= %s args= %s \n", name, args);
  for (const V_EXEC *e = Exec; e->name; e++) {
    if (strcmp(e->name, name) == 0) {
      e->function(name, args);
      return 0;
    }
  }
  ERRMSG("EXEC: Unknown function name: %s \n", name);
  return -1;
}

int strcut(const char *name, char *args) {
  if (strcmp(name, "strcut") != 0) return -1;
  if (Trace) V_trace("cutstr: fname= %s args= %s \n", name, args);
  char var[ARG_SIZE], str[ARG_SIZE];
  two_args(args, var, str);
  if (Trace) V_trace("cutstr: name= [%s] str= [%s] \n", var, str);
  char *value = V_get_value(var);
  if (!value) return 0;
  if (char *at = strstr(value, str)) *at = 0;
  return 0;
}

int chchar(const char *name, char *args) {
  if (strcmp(name, "chchar") != 0) return -1;
  if (Trace) V_trace("chchar: fname= %s args= %s \n", name, args);
  char var[ARG_SIZE], rep[ARG_SIZE];
  two_args(args, var, rep);
  if (Trace) V_trace("cutstr: name= [%s] str= [%s] \n", var, rep);
  char *value = V_get_value(var);
  if (!value) return 0;
  if (strlen(rep) != 3) return -1;
  for (char *p = value; *p; p++)
    if (*p == rep[0]) *p = rep[2];
  return 0;
}

int StrLen(const char *name, char *args) {
  if (strcmp(name, "strlen") != 0) return -1;
  if (Trace) V_trace("strlen: fname= %s args= %s \n", name, args);
  char src[ARG_SIZE], dst[ARG_SIZE];
  two_args(args, src, dst);
  if (Trace) V_trace("strlen: STRname= [%s] LENname= [%s] \n", src, dst);
  const char *value = V_get_value(src);
  if (!value) return 0;
  char len[24];
  vb_format(len, sizeof len, "%d", static_cast<int>(strlen(value)));
  V_put_value(dst, len, 0, 0);
  return 0;
}
