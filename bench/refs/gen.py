#!/usr/bin/env python3
"""Writes the two benchmark pages into DIR: refs.x (velbrin) and refs.php (php-cgi).

Each has 100 000 text lines with three references: a variable, "upper:" of a variable and
"expr:" of a small sum. Both print the same bytes."""
import sys

out = sys.argv[1]
n = 100_000
with open(f"{out}/refs.x", "w") as f:
    for i in range(n):
        f.write(f"row {i}: $(name) $(upper:name) $(expr:17+25)\n")
with open(f"{out}/refs.php", "w") as f:
    f.write('<?php $name = $_GET["name"] ?? "world"; ?>\n')
    for i in range(n):
        f.write(f'row {i}: <?= $name ?> <?= strtoupper($name) ?> <?= 17+25, "\\n" ?>')
