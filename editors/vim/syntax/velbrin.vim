" Vim syntax file for Velbrin pages: tag lines, comments, value references, strings.
" Install: copy editors/vim/* into ~/.vim/ (or a package directory).
if exists("b:current_syntax")
  finish
endif

syn case match
syn include @velbrinHtml syntax/html.vim
unlet! b:current_syntax

syn region velbrinComment start="<@--" end="--@>" contains=@Spell keepend
syn match velbrinTagBrace "<@\|>" contained
syn keyword velbrinKeyword contained if elif else end while function call return exec
syn keyword velbrinKeyword contained sql sqlexec sqltrap sqlnames file xfile include quit option compile header
syn keyword velbrinKeyword contained html sleep usleep chdir shell set add replace clear error unlink
syn keyword velbrinKeyword contained cookie header fork fopen popen fclose pclose fgets fputs vfputs fseek
syn keyword velbrinKeyword contained shmat shmdt continue break
syn match velbrinTagName "<@[^> \t]\{1,29}>" contained contains=velbrinTagBrace,velbrinKeyword
syn match velbrinAssignOp "\(++\|--\|[-+*/%&|^]\?=\|=[-+*/%&|^]\)" contained
syn region velbrinString start=+"+ end=+"\|$+ contained contains=velbrinRef
syn region velbrinString start=+'+ end=+'\|$+ contained contains=velbrinRef
syn region velbrinString start=+{+ end=+}\|$+ contained contains=velbrinRef
syn keyword velbrinBuiltinName contained today V_ROWS V_DT V_UDT V_DDT V_RANDOM V_SQLCODE V_VERSION
syn keyword velbrinBuiltinName contained V_INSERT_ID V_NVAL V_NFUN V_ERRMSG DIR
syn match velbrinFunc "\(sh\|sql\|shq\|html\|json\|call\|txt2url\|url2txt\|trim\|lower\|upper\|crypt\|dt2str\|str2dt\|year\|month\|day\|len\|cut\|str\|word\|int\|printf\|ftell\|expr\|env\):" contained
syn region velbrinRef matchgroup=velbrinRefDelim start="\$(" end=")" contains=velbrinRef,velbrinParen,velbrinFunc,velbrinBuiltinName
syn region velbrinParen start="(" end=")" contained transparent contains=velbrinRef,velbrinParen
syn region velbrinTagLine start="^\s*<@[^-]" end="$" keepend contains=velbrinTagName,velbrinRef,velbrinString,velbrinComment,velbrinAssignOp

hi def link velbrinComment Comment
hi def link velbrinTagBrace Delimiter
hi def link velbrinKeyword Statement
hi def link velbrinTagName Identifier
hi def link velbrinAssignOp Operator
hi def link velbrinString String
hi def link velbrinRefDelim Special
hi def link velbrinFunc Function
hi def link velbrinBuiltinName Constant
hi def link velbrinRef Identifier

let b:current_syntax = "velbrin"
