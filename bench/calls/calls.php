<?php
function square($n) { return $n * $n; }
function row($n, $label) { echo "<tr><td>$n</td><td>$label</td><td>", square($n), "</td></tr>\n"; }
for ($i = 1; $i <= 10000; $i++) row($i, "item-$i");
