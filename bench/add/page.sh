#!/bin/sh
# Writes a page that builds one variable of N values with <@add>, then counts them with a values
# loop and prints "N values". Usage: bench/add/page.sh N > page.x
cat <<PAGE
<@set> i 0
<@while>
<@if> icmp \$(i) >= $1 <@break>
<@add> list value-\$(i)
<@i>++
<@end>
<@set> n 0
<@while> values list
<@n>++
<@end>
\$(n) values
PAGE
