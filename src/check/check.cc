// The reading of one page: its lines are prepared and recognised by the interpreter's own reader
// and command table, and the nesting of blocks is followed as the block readers follow it, with
// nothing run. What is found:
//
// - a tag that no command takes: a keyword that is no row of the command table, on a line the
//   assignment fallback refuses (no assignment operator), is written out as text;
// - a block command without its <@end>, an <@end> without a block, an <@else> outside the if
//   part of an <@if> (all written as text or running to the end of the page), and an <@elif>
//   outside one (it then runs as an <@if> of its own, with an <@end> of its own);
// - a reference "$(fn:...)" whose lower-case prefix is no reference function: it reads a
//   variable of that name; and a "$(" without its ")", whose name runs to the end of the line;
// - an <@include> of a literal path, and a page or error page that a link or a form names
//   literally (V_PAGE=, V_ERROR=), that is no page file;
// - a variable reference in the condition of an <@if> or <@elif> whose variable the page never
//   names itself as a word of a tag line (it neither assigns it nor tests it by name: it is
//   taken for a request value). The condition is split into words after its references are
//   replaced, so a value holding a space, or beginning with one of the quote characters of the
//   tokenizer, brings words of its own: "a == a" makes "$(x) == b" true. Which lines run is not
//   followed: a test by name anywhere in the page counts.
#include "check.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string_view>

#include "velbrin/commands.h"
#include "velbrin/interp.h"
#include "velbrin/runtime.h"
#include "velbrin/state.h"
#include "velbrin/streams.h"
#include "velbrin/values.h"

namespace {

struct open_block {
  std::string keyword;
  int line;
  bool in_else;  // an <@if> whose <@else> has come
};

// A variable reference met in a condition, kept until the whole page is read.
struct cond_ref {
  int line;
  std::string name;
};

struct page_check {
  std::string root;
  std::vector<V_finding> out;
  std::vector<open_block> open;
  std::set<std::string> named;  // words of tag lines outside references
  std::vector<cond_ref> cond;
  int line = 0;

  void report(bool error, std::string text) { out.push_back({line, error, std::move(text)}); }
};

bool starts(const char *s, const char *with) { return strncmp(s, with, strlen(with)) == 0; }

// s in double quotes.
std::string quoted(std::string_view s) {
  std::string q(1, '"');
  q.append(s);
  q += '"';
  return q;
}

// Whether s is one of the blank-separated words of list.
bool in_list(std::string_view list, std::string_view s) {
  for (size_t at = list.find(s); at != std::string_view::npos; at = list.find(s, at + 1))
    if ((at == 0 || list[at - 1] == ' ') && (at + s.size() == list.size() || list[at + s.size()] == ' ')) return true;
  return false;
}

// The tag as a finding shows it: "<@" and the keyword up to its ">".
std::string tag_of(const char *b) {
  size_t n = strcspn(b + 2, "> ");
  return std::string(b, n + 2) + (b[2 + n] == '>' ? ">" : "");
}

// The function prefix that the reference text begins with ("upper:"), or empty: lower-case
// letters and digits, the first a letter, then the colon.
std::string_view function_prefix(std::string_view name) {
  size_t i = 0;
  while (i < name.size() && ((name[i] >= 'a' && name[i] <= 'z') || (i && name[i] >= '0' && name[i] <= '9'))) i++;
  if (i == 0 || i >= name.size() || name[i] != ':') return {};
  return name.substr(0, i + 1);
}

// The references of text t, found as output translation finds them; each reference name goes to
// fn, nested names first, with whether it stands at t's own level and whether its ")" came. An
// unclosed one is reported when report is set.
template <class F>
void each_ref(page_check &pc, std::string_view t, bool top, bool report, const F &fn) {
  for (size_t i = 0; i + 1 < t.size(); i++) {
    if (t[i] != '$' || t[i + 1] != '(') continue;
    size_t j = i + 2;
    int depth = 0;
    for (; j < t.size(); j++) {
      if (t[j] == '(') depth++;
      else if (t[j] == ')' && depth-- == 0) break;
    }
    std::string_view name = t.substr(i + 2, j - i - 2);
    if (j >= t.size() && top && report) pc.report(false, "unclosed \"$(\": the reference runs to the end of the line");
    each_ref(pc, name, false, false, fn);
    fn(name, top, j < t.size());
    i = j;
  }
}

// The checks every reference of a line gets: a prefix that is no function.
void check_refs(page_check &pc, std::string_view t) {
  each_ref(pc, t, true, true, [&](std::string_view name, bool, bool) {
    std::string_view pre = function_prefix(name);
    if (!pre.empty() && name.find("$(") == std::string_view::npos && !in_list(V_REF_FUNCTIONS, pre))
      pc.report(false, quoted(pre) + " is no reference function: $(" + std::string(name) +
                           ") reads the variable of that name");
  });
}

// The condition's references to plain variables, each a request value unless the page names it.
void condition_refs(page_check &pc, std::string_view cond) {
  each_ref(pc, cond, true, false, [&](std::string_view name, bool top, bool closed) {
    if (!top || !closed || name.empty() || name.find("$(") != std::string_view::npos || name[0] == '\\') return;
    if (!function_prefix(name).empty() || starts(std::string(name).c_str(), "V_") || in_list(V_REF_NAMES, name)) return;
    pc.cond.push_back({pc.line, std::string(name)});
  });
}

// The words a tag line names outside its references: variables it assigns, walks or tests by
// name, and parameters.
void collect_names(page_check &pc, std::string_view t) {
  std::string bare;
  for (size_t i = 0; i < t.size(); i++) {
    if (t[i] == '$' && i + 1 < t.size() && t[i + 1] == '(') {
      int depth = 0;
      for (i += 2; i < t.size(); i++) {
        if (t[i] == '(') depth++;
        else if (t[i] == ')' && depth-- == 0) break;
      }
      bare += ' ';
    } else {
      bare += t[i];
    }
  }
  static constexpr const char *kSeparators = " \t()<>@!=,;\"'`^~{}[]+*/%";
  for (size_t i = 0; i < bare.size();) {
    size_t n = strcspn(bare.c_str() + i, kSeparators);
    if (n) pc.named.emplace(bare, i, n);
    i += n ? n : 1;
  }
}

bool page_file(const std::string &root, const std::string &path) {
  std::string full = path[0] == '/' ? path : root + "/" + path;
  struct stat st;
  return !V_hidden_name(full.c_str()) && stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// <@include> runs the page its first argument names, from the site root.
void check_include(page_check &pc, const char *args) {
  if (strstr(args, "$(")) return;
  std::vector<char> path(strlen(args) + 1);
  V_arg_string(args, path.data());
  if (!page_file(pc.root, path.data())) pc.report(true, "included page " + quoted(path.data()) + " does not exist");
}

// The value of a field whose name attribute ends at t[at] (name="V_PAGE" value="..."): the value
// attribute of the same element, or empty.
std::string_view field_value(std::string_view t, size_t at) {
  size_t lt = t.rfind('<', at), gt = t.find('>', at);
  if (lt == std::string_view::npos || gt == std::string_view::npos) return {};
  std::string_view elem = t.substr(lt, gt - lt);
  size_t v = elem.find("value=\"");
  if (v == std::string_view::npos) return {};
  size_t end = elem.find('"', v + 7);
  return end == std::string_view::npos ? std::string_view{} : elem.substr(v + 7, end - v - 7);
}

// A page or error page that a link ("?V_PAGE=name") or a form field (name="V_ERROR"
// value="name") names literally; in the order they stand on the line.
void check_named_pages(page_check &pc, std::string_view t) {
  for (size_t at = t.find("V_"); at != std::string_view::npos; at = t.find("V_", at + 1)) {
    std::string_view rest = t.substr(at);
    size_t n = rest.substr(0, 7) == "V_ERROR" ? 7 : rest.substr(0, 6) == "V_PAGE" ? 6 : 0;
    if (!n || at == 0 || n == rest.size()) continue;
    std::string_view value;
    if (rest[n] == '=' && strchr("?&;", t[at - 1])) {
      size_t end = rest.find_first_of("&\"'# <>", n + 1);
      value = rest.substr(n + 1, end == std::string_view::npos ? std::string_view::npos : end - n - 1);
    } else if (rest[n] == '"' && at >= 6 && t.substr(at - 6, 6) == "name=\"") {
      value = field_value(t, at);
    }
    if (value.empty() || value.find("$(") != std::string_view::npos) continue;
    if (!page_file(pc.root, std::string(value)))
      pc.report(true, (n == 6 ? "page " : "error page ") + quoted(value) + " does not exist");
  }
}

// Whether the inline tag of a one-line form holds a <@continue> or <@break> anywhere: the
// conditional then sets the flags itself, and opens no block.
bool inline_flow(const char *text) { return strstr(text, "<@continue>") || strstr(text, "<@break>"); }

bool command(page_check &pc, char *b);

// <@if> and <@elif> (tag is the length of the tag): the one-line form, whose inline tag a command
// takes, ends on its line; any other opens an if block.
void conditional(page_check &pc, char *b, size_t tag) {
  char *inl = b[tag] ? strstr(b + tag + 1, "<@") : nullptr;
  std::string_view cond(b + tag, inl ? (size_t)(inl - b) - tag : strlen(b + tag));
  condition_refs(pc, cond);
  if (inl) {
    if (inline_flow(inl)) return;
    std::string copy(inl);
    if (command(pc, copy.data())) return;
    if (V_line_kind(copy.data()) == V_KIND_LET && !starts(copy.c_str(), "<@else>"))
      pc.report(true, "unknown command " + tag_of(copy.c_str()) + " after the condition: this opens an if block");
    else
      pc.report(false, tag_of(copy.c_str()) + " after the condition is no command: this opens an if block");
  }
  pc.open.push_back({"if", pc.line, false});
}

// What the dispatcher does with the prepared tag line b: true when a command takes it.
bool command(page_check &pc, char *b) {
  int kind = V_line_kind(b);
  if (kind == V_KIND_TEXT) return false;
  // An assignment; a line whose operator only its expansion could bring is not judged.
  if (kind == V_KIND_LET) return V_let(b, 1, 1) == 0 || strstr(b, "$(") != nullptr;
  int row = 0;
  const char *kw = V_command_row(kind - 1, &row);
  if (row == V_ROW_FLOW) return false;
  size_t tag = strlen(kw) + 3;
  if (!strcmp(kw, "elif")) {
    pc.report(false, "<@elif> outside an if block runs as an <@if> of its own, up to an <@end> of its own");
    conditional(pc, b, tag);
  } else if (!strcmp(kw, "if")) {
    conditional(pc, b, tag);
  } else if (row == V_ROW_BLOCK) {
    pc.open.push_back({kw, pc.line, false});
  } else if (!strcmp(kw, "include")) {
    check_include(pc, b + tag);
  }
  return true;
}

// One prepared tag line as the block readers meet it.
void tag_line(page_check &pc, char *b) {
  collect_names(pc, b);
  check_refs(pc, b);
  open_block *top = pc.open.empty() ? nullptr : &pc.open.back();
  bool in_if = top && top->keyword == "if" && !top->in_else;
  if (starts(b, "<@elif>") && in_if) {
    // A part of the running if block: its condition, and any inline tag, stay its own.
    char *inl = b[7] ? strstr(b + 8, "<@") : nullptr;
    condition_refs(pc, std::string_view(b + 7, inl ? (size_t)(inl - b) - 7 : strlen(b + 7)));
    return;
  }
  if (command(pc, b)) return;
  if (starts(b, "<@end>")) {
    if (top) pc.open.pop_back();
    else pc.report(true, "<@end> without a block: it is written as text");
  } else if (starts(b, "<@continue>") || starts(b, "<@break>")) {
    // They act on the loop they stand in; at page level they end the page.
  } else if (starts(b, "<@else>")) {
    if (in_if) top->in_else = true;
    else pc.report(true, "<@else> outside an if block: it is written as text");
  } else {
    pc.report(true, "unknown command " + tag_of(b) + ": the line is written as text");
  }
}

}  // namespace

void V_check_start() {
  // The reader and the command table need the process heap. Nothing runs, so no message may
  // show a page: one that the reader raises (a continued line too long) returns at once.
  V_start();
  V_rq.error_locked = 1;
}

std::vector<V_finding> V_check_page(const std::string &path, const std::string &text, const std::string &root) {
  page_check pc;
  pc.root = root;
  std::vector<char> buf(text.begin(), text.end());
  buf.push_back('\0');
  V_FILE f{};
  f.text = buf.data();
  f.size = (long)text.size();
  vb_copy(f.path, sizeof f.path, path.c_str());
  char line[V_LINE];
  long counted = 0;
  int lineno = 1;
  for (;;) {
    long start = f.offset;
    lineno += (int)std::count(buf.data() + counted, buf.data() + start, '\n');
    counted = start;
    if (V_fgets_untraced(line, V_LINE, &f) == 0) break;
    cut_cmd(&f, line);
    pc.line = lineno;
    if (V_line_kind(line) != V_KIND_TEXT) {
      tag_line(pc, line);
      continue;
    }
    std::string_view t(line);
    if (!t.empty() && t.back() == '\n') t.remove_suffix(1);
    check_refs(pc, t);
    check_named_pages(pc, t);
  }
  for (const open_block &b : pc.open) {
    pc.line = b.line;
    pc.report(true, "<@" + b.keyword + "> without its <@end>");
  }
  for (const cond_ref &c : pc.cond) {
    // The stream commands put their status into this variable when the page names none.
    if (pc.named.count(c.name) || c.name == V_STATUS_NAME) continue;
    pc.line = c.line;
    pc.report(false, "$(" + c.name +
                         ") in a condition: a value with a space or a leading quote adds words of its own; test the "
                         "variable by name first (fmt, vlike) or set it in the page");
  }
  std::stable_sort(pc.out.begin(), pc.out.end(), [](const V_finding &a, const V_finding &b) { return a.line < b.line; });
  return pc.out;
}
