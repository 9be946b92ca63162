// Program entry of velbrin and velbrin-nosql: one process serves one request. main runs the
// request cycle (V_cycle, cycle.cc) inside the boundary V_request and exits with its status.
#include <cstdlib>

#include "velbrin/runtime.h"

int main(int argc, char **argv) { exit(V_request(V_cycle, argc, argv)); }
