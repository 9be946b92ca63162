" Velbrin pages: *.x and *.vb files.
autocmd BufRead,BufNewFile *.x,*.vb setfiletype velbrin
