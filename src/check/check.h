// velbrin-check: reads page files and reports what running them would trip over, running
// nothing. check.cc owns the reading of one page; main.cc the command line and the site walk.
#pragma once
#include <string>
#include <vector>

// One finding: the page line it is about (counted from 1), and its text.
struct V_finding {
  int line;
  bool error;  // else a warning
  std::string text;
};

// Makes the interpreter's reader ready; before the first V_check_page.
void V_check_start();

// Checks the page text of the file path. Literal include paths and page names resolve against
// root, the directory the interpreter runs the site in. The findings come in line order.
std::vector<V_finding> V_check_page(const std::string &path, const std::string &text, const std::string &root);
