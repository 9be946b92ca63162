// Program entry of velbrin-check: velbrin-check [--all DIR] FILE...
//
// Each page file is read whole and checked (check.cc); every finding is one line on standard
// output, "FILE:LINE: error: TEXT" or "FILE:LINE: warning: TEXT". The status is 1 when there
// was an error, 2 for a usage error or a file that cannot be read, else 0. "--all DIR" adds
// every page of the site in DIR: the files v.page and v.error and those with one of the page
// endings (V_PAGE_SUFFIXES from the environment, else ".x"), in the whole tree below DIR but
// for dot names. Literal includes and page names resolve against DIR, else the current
// directory: the site root that the interpreter runs in.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "check.h"

namespace {

[[noreturn]] void usage() {
  fputs("usage: velbrin-check [--all DIR] FILE...\n", stderr);
  exit(2);
}

// The page endings of a site: the blank-separated list of V_PAGE_SUFFIXES, else ".x".
std::vector<std::string> page_endings() {
  std::vector<std::string> out;
  const char *list = getenv("V_PAGE_SUFFIXES");
  for (const char *p = list ? list : ""; *p;) {
    p += strspn(p, " \t");
    size_t n = strcspn(p, " \t");
    if (n) out.emplace_back(p, n);
    p += n;
  }
  if (out.empty()) out.emplace_back(".x");
  return out;
}

bool is_page_name(const std::string &name, const std::vector<std::string> &endings) {
  if (name == "v.page" || name == "v.error") return true;
  for (const std::string &e : endings)
    if (name.size() >= e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0) return true;
  return false;
}

void find_pages(const std::string &dir, const std::vector<std::string> &endings, std::vector<std::string> &out) {
  DIR *d = opendir(dir.c_str());
  if (!d) {
    fprintf(stderr, "velbrin-check: %s: %s\n", dir.c_str(), strerror(errno));
    exit(2);
  }
  std::vector<std::string> names;
  while (dirent *e = readdir(d))
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string &n : names) {
    std::string path = dir + "/" + n;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) find_pages(path, endings, out);
    else if (S_ISREG(st.st_mode) && is_page_name(n, endings)) out.push_back(path);
  }
}

bool read_file(const std::string &path, std::string &text) {
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return false;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  bool ok = !ferror(f);
  fclose(f);
  return ok;
}

}  // namespace

int main(int argc, char **argv) {
  std::string root = ".";
  std::vector<std::string> files;
  bool all = false;
  for (int i = 1; i < argc; i++) {
    if (!strcmp(argv[i], "--all")) {
      if (all || ++i == argc) usage();
      all = true;
      root = argv[i];
      find_pages(root, page_endings(), files);
    } else if (!strcmp(argv[i], "--")) {
      files.insert(files.end(), argv + i + 1, argv + argc);
      break;
    } else if (argv[i][0] == '-' && argv[i][1]) {
      usage();
    } else {
      files.emplace_back(argv[i]);
    }
  }
  if (files.empty() && !all) usage();

  V_check_start();

  bool errors = false;
  for (const std::string &path : files) {
    std::string text;
    if (!read_file(path, text)) {
      fprintf(stderr, "velbrin-check: %s: %s\n", path.c_str(), strerror(errno));
      return 2;
    }
    for (const V_finding &f : V_check_page(path, text, root)) {
      printf("%s:%d: %s: %s\n", path.c_str(), f.line, f.error ? "error" : "warning", f.text.c_str());
      errors |= f.error;
    }
  }
  return errors ? 1 : 0;
}
