#!/usr/bin/env bash
# The Debian package as a lab administrator meets it: a Release tree that builds only kelm, the
# package made with CPack and checked by lintian, its files unpacked and run, the manual pages
# rendered; then, as root, the package installed into the machine with dpkg, the code file set,
# an upgrade, a removal and a purge, each checked on the system itself. The machine is left as it
# was: the package is purged on every way out.
#
#   package_test.sh SOURCE_DIR WORK_DIR
set -uo pipefail

src=$(cd "$1" && pwd)
work=$2
mkdir -p "$work"
work=$(cd "$work" && pwd)
tree=$work/release
tmp=$(mktemp -d "${TMPDIR:-/tmp}/kelm-package.XXXXXX")

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
check() {  # check DESCRIPTION COMMAND...: runs the command, a failure if it fails
    local what=$1
    shift
    if ! "$@"; then fail "$what"; fi
}
die() {
    echo "FAIL: $*" >&2
    exit 1
}

installed_here=no
background=()
cleanup() {
    for pid in "${background[@]}"; do kill "$pid" 2>/dev/null; done
    if [ "$installed_here" = yes ]; then
        dpkg_waiting --purge kelm >/dev/null || echo "could not purge kelm" >&2
    fi
    rm -rf "$tmp"
}
trap cleanup EXIT

# dpkg, waiting while another dpkg or apt holds its lock.
dpkg_waiting() {
    local out
    for _ in $(seq 300); do
        if out=$(dpkg "$@" 2>&1); then
            printf '%s\n' "$out"
            return 0
        fi
        if ! grep -q 'lock' <<<"$out"; then
            printf '%s\n' "$out" >&2
            return 1
        fi
        sleep 1
    done
    printf '%s\n' "$out" >&2
    return 1
}

# --- the package --------------------------------------------------------------------------------
cmake -S "$src" -B "$tree" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON -DKELM_BENCH=OFF >"$tmp/configure.log" 2>&1 ||
    { cat "$tmp/configure.log"; die "configure the Release tree"; }
cmake --build "$tree" --target kelm -j"$(nproc)" >"$tmp/build.log" 2>&1 ||
    { cat "$tmp/build.log"; die "build kelm in the Release tree"; }
rm -f "$tree"/kelm_*.deb
(cd "$tree" && cpack -G DEB) >"$tmp/cpack.log" 2>&1 || { cat "$tmp/cpack.log"; die "cpack -G DEB"; }
debs=("$tree"/kelm_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || die "cpack made no single kelm_*.deb: ${debs[*]}"
deb=${debs[0]}
echo "package: $deb"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = kelm ] || fail "Package field: $(field Package)"
[ "$(field Section)" = education ] || fail "Section field: $(field Section)"
grep -q '<.*@.*>' <<<"$(field Maintainer)" || fail "Maintainer field: $(field Maintainer)"
# The dependencies come from the binary's libraries, and the maintainer scripts' tools are there.
for dep in libc6 libncursesw6 libpng16-16 libchafa0 libcrypt1 adduser; do
    grep -qw "$dep" <<<"$(field Depends)" || fail "Depends lacks $dep: $(field Depends)"
done
[ "$(field Description | wc -l)" -gt 3 ] || fail "no long description"

dpkg-deb -c "$deb" | awk '{print $1, $2, $NF}' >"$tmp/contents"
for want in "drwxr-xr-x root/root ./etc/kelm/" \
    "-rwxr-xr-x root/root ./usr/bin/kelm" \
    "-rw-r--r-- root/root ./usr/share/man/man1/kelm.1.gz" \
    "-rw-r--r-- root/root ./usr/share/man/ru/man1/kelm.1.gz" \
    "-rw-r--r-- root/root ./usr/share/doc/kelm/README.md" \
    "-rw-r--r-- root/root ./usr/share/doc/kelm/copyright" \
    "-rw-r--r-- root/root ./usr/share/doc/kelm/changelog.gz" \
    "-rw-r--r-- root/root ./usr/share/doc/kelm/examples/override-code" \
    "-rw-r--r-- root/root ./usr/share/applications/kelm.desktop" \
    "-rw-r--r-- root/root ./usr/share/icons/hicolor/scalable/apps/kelm.svg"; do
    grep -qxF -- "$want" "$tmp/contents" || fail "package lacks: $want"
done
# The code file itself is never shipped: an upgrade must not replace the instructor's code.
if grep -q 'override-code$' <(grep -v examples "$tmp/contents"); then fail "the package ships a code file"; fi

# lintian: neither errors nor warnings.
lintian --no-tag-display-limit "$deb" >"$tmp/lintian.log" 2>&1
if grep -E '^[EW]: ' "$tmp/lintian.log"; then fail "lintian"; fi

# cmake --install puts the same files in the same places as the package.
DESTDIR=$tmp/dest cmake --install "$tree" >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log"; fail "cmake --install"; }
(cd "$tmp/dest" && find . -mindepth 1 | sort) >"$tmp/installed"
awk '{print $3}' "$tmp/contents" | sed 's|/$||' | sort >"$tmp/packaged"
diff "$tmp/installed" "$tmp/packaged" >&2 || fail "cmake --install and the package differ"

# --- the unpacked files ---------------------------------------------------------------------------
root=$tmp/root
dpkg-deb -x "$deb" "$root" || die "dpkg-deb -x"
kelm=$root/usr/bin/kelm
version=$("$kelm" --version) || fail "kelm --version exits $?"
[ "$version" = "kelm $(field Version)" ] || fail "kelm --version says '$version', the package is $(field Version)"
file "$kelm" | grep -q 'stripped' && ! file "$kelm" | grep -q 'not stripped' || fail "the binary is not stripped"

# The answer key with the default code, read from standard input.
key=$(printf 'QjQ\n' | KELM_CONFIG="$tmp/no-code-file" "$kelm" solve 849 --json)
status=$?
[ $status -eq 0 ] || fail "kelm solve 849 --json with the default code exits $status"
grep -q '^{"variant":849,"status":"ok",' <<<"$key" || fail "kelm solve 849 --json: $key"
printf 'not-the-code\n' | KELM_CONFIG="$tmp/no-code-file" "$kelm" solve 849 --json >/dev/null 2>&1
[ $? -eq 1 ] || fail "kelm solve takes a wrong code"
# The example of the code file is the default code's hash.
printf 'QjQ\n' | KELM_CONFIG="$root/usr/share/doc/kelm/examples/override-code" "$kelm" solve 849 >/dev/null ||
    fail "the example code file does not hold the default code"

# The manual pages, as installed: rendered without a warning, in both languages.
render_page() {  # render_page PAGE.gz HEADING TEXT...
    local page=$1 out err
    shift
    out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$page" 2>"$tmp/man.err")
    err=$(cat "$tmp/man.err")
    [ -z "$err" ] || { echo "$err" >&2; return 1; }
    for text in "$@"; do
        grep -qF -- "$text" <<<"$out" || { echo "man -l $page lacks '$text'" >&2; return 1; }
    done
}
check "man -l of the English page" render_page "$root/usr/share/man/man1/kelm.1.gz" \
    "SYNOPSIS" "kelm set-code" "--pause-step-us" "--graphics" "--json" "--chart" "--scale" \
    "EXIT STATUS" "ENVIRONMENT" "KELM_CONFIG" "FILES" "/etc/kelm/override-code" "STUDENT'S ROAD"
check "man -l of the Russian page" render_page "$root/usr/share/man/ru/man1/kelm.1.gz" \
    "СИНТАКСИС" "kelm set-code" "--pause-step-us" "--graphics" "--json" "--chart" "--scale" \
    "КОД ЗАВЕРШЕНИЯ" "ОКРУЖЕНИЕ" "KELM_CONFIG" "ФАЙЛЫ" "/etc/kelm/override-code" "ПОРЯДОК РАБОТЫ СТУДЕНТА"
# The sources, with the strictest warnings of groff and mandoc. mandoc counts every Cyrillic letter as
# its seven-byte escape \[uXXXX] when it measures a source line, so that one style note is no fault.
lint_page() {
    local page=$1 out
    out=$(groff -ww -z -k -man -Tutf8 "$page" 2>&1) && [ -z "$out" ] || { echo "$out" >&2; return 1; }
    out=$(mandoc -T lint "$page" 2>&1 | grep -v 'STYLE: input text line longer than 80 bytes')
    [ -z "$out" ] || { echo "$out" >&2; return 1; }
}
check "lint of man/kelm.1" lint_page "$src/man/kelm.1"
check "lint of man/kelm.ru.1" lint_page "$src/man/kelm.ru.1"

desktop=$root/usr/share/applications/kelm.desktop
if command -v desktop-file-validate >/dev/null; then
    check "desktop-file-validate" desktop-file-validate "$desktop"
fi
grep -q '^Name\[ru\]=' "$desktop" || fail "the desktop entry has no Russian name"
grep -qx 'Exec=kelm --window' "$desktop" || fail "the desktop entry does not start kelm's window"
grep -qx 'Terminal=false' "$desktop" || fail "the desktop entry asks for a terminal"
python3 -c 'import sys, xml.dom.minidom; xml.dom.minidom.parse(sys.argv[1])' \
    "$root/usr/share/icons/hicolor/scalable/apps/kelm.svg" || fail "the icon is not well-formed SVG"

# --- installed into the machine -----------------------------------------------------------------
if [ "$(id -u)" -ne 0 ]; then
    echo "not root: the package is not installed into the machine"
elif status=$(dpkg-query -W -f='${Status}' kelm 2>/dev/null) && [ "${status##* }" != not-installed ]; then
    echo "kelm is already installed on this machine: left alone, the install test is skipped"
else
    # One install test at a time on the machine (the README's lab install takes the same lock).
    exec {lock}>/tmp/kelm-dpkg.lock
    flock "$lock"
    installed_here=yes
    unset KELM_CONFIG
    dpkg_waiting -i "$deb" >"$tmp/dpkg.log" || { cat "$tmp/dpkg.log"; die "dpkg -i"; }
    gid=$(getent group kelm | cut -d: -f3)
    [ -n "$gid" ] || fail "no group kelm after the install"
    [ "$(stat -c '%a %U %G' /usr/bin/kelm)" = "2755 root kelm" ] ||
        fail "/usr/bin/kelm is $(stat -c '%a %U %G' /usr/bin/kelm), not setgid kelm"
    [ "$(dpkg -S /etc/kelm 2>/dev/null)" = "kelm: /etc/kelm" ] || fail "/etc/kelm is not the package's"
    [ "$(/usr/bin/kelm --version)" = "kelm $(field Version)" ] || fail "installed kelm --version"
    printf 'QjQ\n' | /usr/bin/kelm solve 849 --json | grep -q '^{"variant":849,"status":"ok",' ||
        fail "installed kelm solve 849 --json with the default code"
    for lang in "" ru; do
        page=$(man ${lang:+-L "$lang"} -w kelm 2>&1)
        [ "$page" = "/usr/share/man/${lang:+$lang/}man1/kelm.1.gz" ] || fail "man ${lang:+-L $lang }-w kelm: $page"
        out=$(LC_ALL=C.UTF-8 man ${lang:+-L "$lang"} kelm 2>&1 >/dev/null)
        [ -z "$out" ] || fail "man ${lang:+-L $lang }kelm: $out"
    done

    # A student's kelm: it has given up the group kelm when it stands at its first question.
    student=(setpriv --reuid=65534 --regid=65534 --clear-groups)
    sock=kelm-package-$$
    tmux -L "$sock" -f /dev/null new-session -d -x 80 -y 25 "exec ${student[*]} /usr/bin/kelm"
    for _ in $(seq 100); do
        tmux -L "$sock" capture-pane -p 2>/dev/null | grep -q 'ДЕМОНСТРАЦИОННУЮ' && break
        sleep 0.1
    done
    pid=$(tmux -L "$sock" display-message -p '#{pane_pid}')
    ids=$(grep -E '^(Uid|Gid|Groups):' "/proc/$pid/status")
    tmux -L "$sock" kill-server
    grep -qx $'Uid:\t65534\t65534\t65534\t65534' <<<"$ids" || fail "the student's kelm did not start: $ids"
    grep -qx $'Gid:\t65534\t65534\t65534\t65534' <<<"$ids" || fail "the student's kelm keeps a group: $ids"
    grep -qw "$gid" <<<"$(grep Groups: <<<"$ids")" && fail "the student's kelm is in the group kelm: $ids"

    # The desktop entry's command opens the window for a student, who holds no group kelm there either.
    if command -v Xvfb >/dev/null && command -v xdotool >/dev/null; then
        Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$tmp/display" >/dev/null 2>&1 &
        background+=($!)
        for _ in $(seq 100); do
            [ -s "$tmp/display" ] && break
            sleep 0.1
        done
        display=:$(head -n 1 "$tmp/display")
        read -ra entry <<<"$(sed -n 's/^Exec=//p' /usr/share/applications/kelm.desktop)"
        DISPLAY=$display HOME=/nonexistent "${student[@]}" env PATH=/usr/bin:/bin "${entry[@]}" \
            >"$tmp/window.log" 2>&1 &
        window=$!
        background+=($window)
        if DISPLAY=$display timeout 20 xdotool search --sync --name '^kelm$' >/dev/null; then
            grep -qx $'Gid:\t65534\t65534\t65534\t65534' "/proc/$window/status" ||
                fail "the student's window keeps a group: $(grep Gid: "/proc/$window/status")"
        else
            fail "the desktop entry's '${entry[*]}' opened no window: $(cat "$tmp/window.log")"
        fi
        kill "${background[@]}" 2>/dev/null
        wait "${background[@]}" 2>/dev/null
        background=()
    fi

    # The instructor sets a code, which only the group kelm may read; an upgrade keeps it.
    code=/etc/kelm/override-code
    printf 'Lab-code-42\nLab-code-42\n' | /usr/bin/kelm set-code 2>"$tmp/set-code.err" ||
        fail "set-code as root: $(cat "$tmp/set-code.err")"
    [ "$(stat -c '%a %U %G' "$code")" = "640 root kelm" ] ||
        fail "set-code wrote the code file $(stat -c '%a %U %G' "$code"), not root:kelm 0640"
    printf 'Lab-code-42\n' | /usr/bin/kelm solve 849 >/dev/null 2>&1 || fail "the new code is refused"
    hash=$(cat "$code" 2>/dev/null)
    printf 'Lab-code-42\n' | "${student[@]}" /usr/bin/kelm solve 849 >/dev/null 2>&1 ||
        fail "a student's kelm cannot check the code"
    printf 'QjQ\n' | "${student[@]}" /usr/bin/kelm solve 849 >/dev/null 2>&1 &&
        fail "a student's kelm takes the default code after set-code"
    "${student[@]}" cat "$code" >/dev/null 2>&1 && fail "a student can read the code file"
    printf 'Mine-1234\nMine-1234\n' | "${student[@]}" /usr/bin/kelm set-code >"$tmp/student.out" 2>&1
    status=$?
    [ $status -eq 4 ] || fail "set-code by a student exits $status: $(cat "$tmp/student.out")"
    grep -q 'only root may set the instructor code' "$tmp/student.out" ||
        fail "set-code by a student says: $(cat "$tmp/student.out")"
    [ "$(cat "$code")" = "$hash" ] || fail "set-code by a student changed the code file"
    dpkg_waiting -i "$deb" >"$tmp/dpkg.log" || { cat "$tmp/dpkg.log"; fail "dpkg -i again (upgrade)"; }
    [ "$(cat "$code" 2>/dev/null)" = "$hash" ] || fail "the upgrade changed the code file"
    [ "$(stat -c '%a %U %G' "$code")" = "640 root kelm" ] ||
        fail "after the upgrade the code file is $(stat -c '%a %U %G' "$code"), not root:kelm 0640"
    [ "$(stat -c '%a %U %G' /usr/bin/kelm)" = "2755 root kelm" ] || fail "the upgrade lost the setgid binary"
    printf 'Lab-code-42\n' | /usr/bin/kelm solve 849 >/dev/null 2>&1 || fail "the code set before the upgrade is lost"
    printf 'QjQ\n' | /usr/bin/kelm solve 849 >/dev/null 2>&1 && fail "the default code passes after set-code"

    # Removal keeps the setting; the purge takes away everything the package put there.
    dpkg_waiting -r kelm >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; fail "dpkg -r"; }
    [ ! -e /usr/bin/kelm ] || fail "dpkg -r left /usr/bin/kelm"
    [ "$(cat "$code" 2>/dev/null)" = "$hash" ] || fail "dpkg -r removed the instructor's code"
    dpkg_waiting --purge kelm >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; fail "dpkg --purge"; }
    installed_here=no
    [ ! -e /etc/kelm ] || fail "the purge left /etc/kelm: $(ls -la /etc/kelm)"
    getent group kelm >/dev/null && fail "the purge left the group kelm"
    dpkg-statoverride --list /usr/bin/kelm >/dev/null && fail "the purge left the mode override of /usr/bin/kelm"
    dpkg-query -W kelm >/dev/null 2>&1 && fail "dpkg still knows kelm after the purge"
fi

if [ $failures -ne 0 ]; then
    echo "$failures checks of the package failed" >&2
    exit 1
fi
echo "the package passes"
