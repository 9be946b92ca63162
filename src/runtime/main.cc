// Program entry of velbrin and velbrin-nosql (placeholder until the request cycle lands).
#include "velbrin/runtime.h"

int main(int, char **) { return 0; }
