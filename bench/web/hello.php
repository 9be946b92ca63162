<?php
header("Content-Type: text/html");
echo "\r\n<!-- Velbrin v.7.9 -->\n\nHello, world!\n";
