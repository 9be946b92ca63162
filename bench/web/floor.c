/* The floor of the web benchmark: the smallest CGI program that prints the hello page's bytes. */
#include <stdio.h>

int main(void) {
  fputs("Content-Type: text/html\r\n\r\n\r\n<!-- Velbrin v.7.9 -->\n\nHello, world!\n", stdout);
  return 0;
}
