<?php
$n = 100000;
$i = 0;
while (true) {
    $i++;
    echo "pass $i of $n\n";
    if ($i >= $n) break;
}
