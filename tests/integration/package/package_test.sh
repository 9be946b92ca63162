#!/usr/bin/env bash
# The Debian packages: built by cpack from a fresh release tree, their contents and control
# fields checked, and (as root) installed, used and purged again.
#
#   package_test.sh build    SRC OUT   configure SRC in OUT/tree with the default prefix, build it,
#                                      cpack into OUT
#   package_test.sh contents OUT       check the .deb files in OUT
#   package_test.sh prefix   OUT       cmake --install OUT/tree into a scratch prefix: nothing outside
#   package_test.sh install  OUT       dpkg -i, run a page with the installed programs and through
#                                      lighttpd as docs/deployment.md sets it up, purge
#
# Exit 77 means skipped (ctest SKIP_RETURN_CODE); the reason is printed.
set -Eeuo pipefail
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND" >&2' ERR

SKIP=77
fail() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "SKIP: $*"; exit $SKIP; }

deb() {  # the one package file of package $1 in directory $2
  local f
  f=$(ls "$2/$1"_*.deb 2>/dev/null) || fail "no package $1 in $2"
  [ "$(echo "$f" | wc -l)" -eq 1 ] || fail "more than one package $1 in $2"
  echo "$f"
}

files_of() { dpkg-deb -c "$1" | awk '{print $6}' | sed 's|^\./|/|'; }

build() {
  local src=$1 out=$2
  command -v cpack >/dev/null || skip "cpack not found"
  command -v dpkg-deb >/dev/null || skip "dpkg-deb not found (not a Debian system)"
  rm -rf "$out" && mkdir -p "$out"
  # The default prefix (/usr/local), not /usr: the packages must install under /usr and /etc
  # whatever prefix the tree was configured with.
  cmake -S "$src" -B "$out/tree" -DCMAKE_BUILD_TYPE=Release -DVELBRIN_TESTS=OFF \
        > "$out/configure.log" 2>&1 || { cat "$out/configure.log"; fail "configure"; }
  cmake --build "$out/tree" -j "$(nproc)" > "$out/build.log" 2>&1 || { tail -30 "$out/build.log"; fail "build"; }
  (cd "$out/tree" && cpack -G DEB -B "$out") > "$out/cpack.log" 2>&1 || { cat "$out/cpack.log"; fail "cpack"; }
  ls "$out"/*.deb
}

# The newest GLIBC_x.y symbol version that ELF file $1 needs, empty when it needs none (static).
glibc_needed() { { objdump -T "$1" 2>/dev/null || true; } | { grep -o 'GLIBC_[0-9][0-9.]*' || true; } | sed 's/GLIBC_//' | sort -uV | tail -1; }

contents() {
  local out=$1
  tmp=$(mktemp -d)   # global: the exit trap removes it
  trap 'rm -rf "$tmp"' EXIT
  local version
  version=$(dpkg-deb -f "$(deb velbrin-common "$out")" Version)

  # What each package must hold (paths), and what it must not.
  declare -A must=(
    [velbrin]="/usr/bin/velbrin /usr/bin/velbrin-check /usr/lib/systemd/system/velbrin-fcgi.service
               /usr/lib/systemd/system/velbrin-fcgi.socket"
    [velbrin-nosql]="/usr/bin/velbrin-nosql"
    [velbrin-common]="/usr/share/man/man1/velbrin.1 /usr/share/man/man1/velbrin-nosql.1 /usr/share/man/man1/velbrin-check.1
                      /usr/share/man/man5/velbrin.5 /usr/share/doc/velbrin/README.md
                      /usr/share/doc/velbrin/examples/v.env /usr/share/doc/velbrin/examples/v.config"
    [ostrad]="/usr/sbin/ostrad /usr/share/man/man8/ostrad.8 /usr/lib/systemd/system/ostrad.service
              /etc/Ostrad/access.example /etc/Ostrad/bin/chldPID.sh /etc/Ostrad/bin/ptree"
  )
  local p f
  for p in velbrin velbrin-nosql velbrin-common ostrad; do
    local d
    d=$(deb "$p" "$out")
    files_of "$d" > "$tmp/$p.files"
    for f in ${must[$p]}; do
      grep -qxF "$f" "$tmp/$p.files" || fail "$p lacks $f"
    done
    # A system package lives in /usr and /etc only, never in /usr/local or the build tree.
    local bad
    bad=$(grep -vE '^/$|^/(usr|etc)(/|$)|^/usr/local' "$tmp/$p.files" || true; grep '^/usr/local' "$tmp/$p.files" || true)
    [ -z "$bad" ] || fail "$p installs outside /usr and /etc: $(echo "$bad" | head -3)"
    # Live configuration is the administrator's: no package ships the access file itself, nor
    # a v.config or v.env in one of the default homes.
    if grep -qE '^/etc/Ostrad/access$|/(etc/Velbrin|Velbrin|opt/Velbrin|apps/Velbrin)/v\.(config|env)$' "$tmp/$p.files"; then
      fail "$p ships live configuration"
    fi
    [ "$(dpkg-deb -f "$d" Version)" = "$version" ] || fail "$p has another version than velbrin-common"
  done

  # No file in two packages: dpkg refuses to install the second.
  local dup
  dup=$(cat "$tmp"/*.files | grep -v '/$' | sort | uniq -d)
  [ -z "$dup" ] || fail "files in more than one package: $dup"

  # Dependencies: velbrin loads the client library at run time, so no ELF header names it and
  # it must be declared; the others need no database library. Every program's libc6 dependency
  # must be at least the newest C library symbol version it uses.
  local dv dn dc dost
  dv=$(dpkg-deb -f "$(deb velbrin "$out")" Depends)
  dn=$(dpkg-deb -f "$(deb velbrin-nosql "$out")" Depends)
  dc=$(dpkg-deb -f "$(deb velbrin-common "$out")" Depends)
  dost=$(dpkg-deb -f "$(deb ostrad "$out")" Depends)
  echo "velbrin: $dv"; echo "velbrin-nosql: $dn"; echo "velbrin-common: $dc"; echo "ostrad: $dost"
  echo "$dv" | grep -qE '(^|, )libmariadb3( |,|$)' || fail "velbrin does not depend on libmariadb3"
  echo "$dv" | grep -qF "velbrin-common (= $version)" || fail "velbrin does not depend on velbrin-common $version"
  echo "$dn" | grep -qF "velbrin-common (= $version)" || fail "velbrin-nosql does not depend on velbrin-common $version"
  for p in velbrin-nosql velbrin-common ostrad; do
    if dpkg-deb -f "$(deb $p "$out")" Depends | grep -qiE 'mariadb|mysql'; then fail "$p depends on a database library"; fi
  done
  [ "$(dpkg-deb -f "$(deb velbrin-common "$out")" Architecture)" = all ] || fail "velbrin-common is not Architecture: all"

  local prog need have
  for p in velbrin velbrin-nosql ostrad; do
    dpkg-deb -x "$(deb $p "$out")" "$tmp/root-$p"
  done
  for prog in velbrin/usr/bin/velbrin velbrin/usr/bin/velbrin-check velbrin-nosql/usr/bin/velbrin-nosql ostrad/usr/sbin/ostrad; do
    p=${prog%%/*}
    f="$tmp/root-$prog"
    if readelf -d "$f" | grep NEEDED | grep -qiE 'mariadb|mysql'; then fail "$p links a database library"; fi
    need=$(glibc_needed "$f")
    [ -n "$need" ] || continue
    have=$(dpkg-deb -f "$(deb "$p" "$out")" Depends | grep -oE 'libc6 \(>= [0-9.]+' | grep -oE '[0-9.]+$' || true)
    [ -n "$have" ] || fail "$p needs GLIBC_$need but has no versioned libc6 dependency"
    dpkg --compare-versions "$have" ge "$need" || fail "$p needs GLIBC_$need but depends on libc6 (>= $have)"
  done

  # The unit starts the program the package ships, with the directory the package fills.
  local unit exe dir
  unit="$tmp/root-ostrad/usr/lib/systemd/system/ostrad.service"
  exe=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")
  grep -qxF "$exe" "$tmp/ostrad.files" || fail "ostrad.service starts $exe, which the package does not ship"
  dir=$(sed -n 's/^Environment=OSTRAD_DIR=//p' "$unit")
  grep -qxF "$dir/bin/ptree" "$tmp/ostrad.files" || fail "ostrad.service sets OSTRAD_DIR=$dir, which the package does not fill"
  exe=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$tmp/root-velbrin/usr/lib/systemd/system/velbrin-fcgi.service")
  grep -qxF "$exe" "$tmp/velbrin.files" || fail "velbrin-fcgi.service starts $exe, which the package does not ship"

  # The programs of the packages run: the nosql interpreter on a page.
  mkdir -p "$tmp/home" "$tmp/site"
  printf 'sum $(expr:17+25)\n' > "$tmp/site/p.x"
  local got
  got=$(cd "$tmp/site" && V_HOME=$tmp/home TMP_DIR=$tmp "$tmp/root-velbrin-nosql/usr/bin/velbrin-nosql" p.x 2>&1) || true
  [ "$got" = "sum 42" ] || fail "the packaged velbrin-nosql does not run a page: $got"
  echo "contents ok: $(ls "$out"/*.deb | xargs -n1 basename | tr '\n' ' ')"
}

# cmake --install with --prefix: every file it writes lies below the prefix, and the files that
# name installed paths (the ostrad unit) name them there.
prefix_test() {
  local out=$1 f bad
  dir=$(mktemp -d)   # global: the exit trap removes it
  trap 'rm -rf "$dir"' EXIT
  cmake --install "$out/tree" --prefix "$dir/p" > "$dir/install.log" 2>&1 || { cat "$dir/install.log"; fail "cmake --install"; }
  [ -s "$out/tree/install_manifest.txt" ] || fail "cmake --install wrote no install_manifest.txt"
  bad=$(grep -v "^$dir/p/" "$out/tree/install_manifest.txt" || true)
  [ -z "$bad" ] || fail "cmake --install --prefix wrote outside the prefix: $(echo "$bad" | head -3)"
  for f in bin/velbrin bin/velbrin-nosql sbin/ostrad etc/Ostrad/access.example etc/Ostrad/bin/ptree \
           share/man/man1/velbrin.1 share/doc/velbrin/examples/v.config lib/systemd/system/ostrad.service; do
    [ -e "$dir/p/$f" ] || fail "cmake --install --prefix did not install $f"
  done
  grep -qxF "ExecStart=$dir/p/sbin/ostrad -p 5000" "$dir/p/lib/systemd/system/ostrad.service" ||
    fail "the installed unit does not start the installed ostrad: $(grep ExecStart "$dir/p/lib/systemd/system/ostrad.service")"
  grep -qxF "Environment=OSTRAD_DIR=$dir/p/etc/Ostrad" "$dir/p/lib/systemd/system/ostrad.service" ||
    fail "the installed unit does not name the installed directory"
  echo "prefix ok: $(wc -l < "$out/tree/install_manifest.txt") files, all below the prefix"
}

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

# A page run with an installed program and a home made from the installed samples.
run_page() {
  local prog=$1 work=$2 out
  out=$(cd / && V_HOME=$work/home TMP_DIR=$work/tmp "$prog" "$work/site/hello.x" -who world) ||
    fail "$prog failed on the page (status $?)"
  [ "$out" = "hello world from $(basename "$prog") in $work/site" ] || fail "$prog printed: $out"
  echo "$prog: $out"
}

install_test() {
  local out=$1
  [ "$(id -u)" -eq 0 ] || skip "installing packages needs root (dpkg -i); the contents test still ran"
  command -v dpkg >/dev/null || skip "dpkg not found"
  # Globals, not locals: the exit trap runs after this function's frame is gone.
  pkgs=(velbrin-common velbrin-nosql)
  local p
  if installed libmariadb3; then pkgs+=(velbrin); else echo "note: libmariadb3 is not installed, velbrin is not installed"; fi
  for p in "${pkgs[@]}"; do
    if installed "$p"; then skip "$p is installed on this system already; not touching it"; fi
  done
  for f in /usr/bin/velbrin /usr/bin/velbrin-nosql; do
    if [ -e "$f" ]; then skip "$f exists already; not touching it"; fi
  done

  local debs=()
  work=$(mktemp -d)
  # Whatever happens from here, the system is left as it was: the packages purged, the scratch
  # directory gone. Reverse order: velbrin-common goes last, after what depends on it.
  cleanup() {
    local i
    for ((i = ${#pkgs[@]} - 1; i >= 0; i--)); do
      if dpkg-query -W "${pkgs[i]}" >/dev/null 2>&1; then
        dpkg --purge "${pkgs[i]}" >/dev/null || echo "could not purge ${pkgs[i]}" >&2
      fi
    done
    rm -rf "$work"
  }
  trap cleanup EXIT
  trap 'exit 1' INT TERM HUP
  for p in "${pkgs[@]}"; do debs+=("$(deb "$p" "$out")"); done
  dpkg -i "${debs[@]}" || fail "dpkg -i"
  for p in "${pkgs[@]}"; do installed "$p" || fail "$p not installed after dpkg -i"; done

  # A home made from the installed samples, with one site line added for pages run from a shell.
  mkdir -p "$work/home" "$work/tmp" "$work/site"
  cp /usr/share/doc/velbrin/examples/v.env /usr/share/doc/velbrin/examples/v.config "$work/home/" ||
    fail "the installed velbrin-common has no sample v.env and v.config"
  echo "shell:00 $work/site" >> "$work/home/v.config"
  printf 'hello $(who) from $(V_PROG) in $(V_ROOT)\n' > "$work/site/hello.x"
  run_page /usr/bin/velbrin-nosql "$work"
  local served=/usr/bin/velbrin-nosql
  if [[ " ${pkgs[*]} " == *" velbrin "* ]]; then run_page /usr/bin/velbrin "$work"; served=/usr/bin/velbrin; fi

  # The packaged program behind lighttpd, set up as the deployment guide says.
  local here
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  if command -v lighttpd >/dev/null; then
    python3 "$here/../servers/test_servers.py" --server lighttpd --program "$served" ||
      fail "$served does not serve the site through lighttpd"
  else
    echo "note: lighttpd is not installed; the packaged program was not run under a web server"
  fi

  # man finds the installed pages by name and renders them without a warning.
  local page err
  if grep -rqs '^path-exclude=/usr/share/man' /etc/dpkg/dpkg.cfg.d/; then
    echo "note: dpkg on this system drops manual pages (path-exclude); manual page check skipped"
  else
    command -v man >/dev/null || fail "man not found (scripts/setup installs man-db)"
    for page in velbrin velbrin-nosql "5 velbrin"; do
      # shellcheck disable=SC2086
      f=$(man -w $page) || fail "man does not find $page"
      case $f in /usr/share/man/*) ;; *) fail "man $page finds $f, not the installed page" ;; esac
      err=$(MANWIDTH=80 man -l --warnings "$f" 2>&1 >"$work/man.raw") || fail "man -l $f failed: $err"
      sed 's/.\x08//g' "$work/man.raw" > "$work/man.txt"   # overstrike bold and underline off
      [ -z "$err" ] || fail "man -l $f warns: $err"
      grep -q "^NAME" "$work/man.txt" && grep -qi "velbrin" "$work/man.txt" || fail "man -l $f rendered no text"
    done
  fi

  # Purge and check that nothing is left behind.
  cleanup
  trap - EXIT
  for p in "${pkgs[@]}"; do
    if dpkg-query -W "$p" >/dev/null 2>&1; then fail "$p still known to dpkg after purge"; fi
  done
  for f in /usr/bin/velbrin /usr/bin/velbrin-nosql /usr/share/man/man1/velbrin.1 /usr/share/doc/velbrin; do
    if [ -e "$f" ]; then fail "$f left after purge"; fi
  done
  echo "install ok: ${pkgs[*]} installed, ran a page, purged"
}

case ${1:-} in
  build) build "$2" "$3" ;;
  contents) contents "$2" ;;
  prefix) prefix_test "$2" ;;
  install) install_test "$2" ;;
  *) echo "usage: $0 build SRC OUT | contents OUT | prefix OUT | install OUT" >&2; exit 2 ;;
esac
