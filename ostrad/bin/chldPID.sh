#!/bin/sh
# chldPID.sh PID: prints the process id of every descendant of PID, one per line, parents
# before their children. Its own processes (this script, ps, awk) are left out.
# Used by ostrad to kill the process tree of a command; built on ps(1).
case "$1" in
  ''|*[!0-9]*) echo "usage: chldPID.sh PID" >&2; exit 2 ;;
esac
ps -e -o pid= -o ppid= | awk -v root="$1" -v me="$$" '
  { kids[$2] = kids[$2] " " $1 }
  END {
    n = split(kids[root], queue, " "); head = 1
    while (head <= n) {
      p = queue[head++]
      if (p == me) continue
      print p
      m = split(kids[p], more, " ")
      for (i = 1; i <= m; i++) queue[++n] = more[i]
    }
  }'
