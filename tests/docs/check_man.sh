#!/bin/sh
# Renders each manual page with every groff warning on; any warning fails the check.
status=0
for page in "$@"; do
  out=$(groff -ww -man -Tutf8 "$page" 2>&1 >/dev/null)
  if [ -n "$out" ]; then
    echo "$page: $out"
    status=1
  else
    echo "$page: renders without warnings"
  fi
done
exit $status
