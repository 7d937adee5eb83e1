#!/usr/bin/env bash
# The Debian package as a lab administrator meets it: a Release tree that builds only kelm and its
# helper, the package made with CPack and checked by lintian, its files unpacked and run, the manual
# pages rendered; then, as root, the package installed into the machine with dpkg, the code file set,
# a student's attempts on it, an upgrade, a removal and a purge, each checked on the system itself,
# and the upgrade from a package that made kelm itself setgid, and the refusal of a group kelm that is
# not the package's to use. The machine is left as it was: the package is purged on every way out.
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
group_made_here=no
background=()
cleanup() {
    for pid in "${background[@]}"; do kill "$pid" 2>/dev/null; done
    if [ "$installed_here" = yes ]; then
        dpkg_waiting --purge kelm >/dev/null || echo "could not purge kelm" >&2
    fi
    if [ "$group_made_here" = yes ] && getent group kelm >/dev/null; then
        delgroup --quiet kelm >/dev/null 2>&1 || groupdel kelm
    fi
    rm -rf "$tmp"
}
trap cleanup EXIT

# Whether an ancestor of this shell holds an flock on the file (a caller's `flock FILE command`).
held_by_caller() {
    local inode holders p=$$
    inode=$(stat -c %i "$1" 2>/dev/null) || return 1
    holders=$(awk -v inode="$inode" '$2 == "FLOCK" { n = split($6, f, ":"); if (f[n] == inode) print $5 }' /proc/locks)
    while [ -n "$p" ] && [ "$p" -gt 1 ]; do
        grep -qx "$p" <<<"$holders" && return 0
        p=$(awk '/^PPid:/ { print $2 }' "/proc/$p/status" 2>/dev/null)
    done
    return 1
}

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
cmake --build "$tree" --target kelm kelm-check-code -j"$(nproc)" >"$tmp/build.log" 2>&1 ||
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
    "-rwxr-xr-x root/root ./usr/libexec/kelm/kelm-check-code" \
    "-rw-r--r-- root/root ./usr/share/man/man1/kelm.1.gz" \
    "-rw-r--r-- root/root ./usr/share/man/ru/man1/kelm.1.gz" \
    "-rw-r--r-- root/root ./usr/share/doc/kelm/README.md" \
    "-rw-r--r-- root/root ./usr/share/doc/kelm/docs/student.md" \
    "-rw-r--r-- root/root ./usr/share/doc/kelm/docs/instructor.md" \
    "-rw-r--r-- root/root ./usr/share/doc/kelm/docs/administrator.md" \
    "-rw-r--r-- root/root ./usr/share/doc/kelm/docs/administrator.ru.md" \
    "-rw-r--r-- root/root ./usr/share/doc/kelm/docs/developer.md" \
    "-rw-r--r-- root/root ./usr/share/doc/kelm/docs/window-title.png" \
    "-rw-r--r-- root/root ./usr/share/doc/kelm/copyright" \
    "-rw-r--r-- root/root ./usr/share/doc/kelm/changelog.gz" \
    "-rw-r--r-- root/root ./usr/share/doc/kelm/examples/override-code" \
    "-rw-r--r-- root/root ./usr/share/applications/kelm.desktop" \
    "-rw-r--r-- root/root ./usr/share/icons/hicolor/scalable/apps/kelm.svg" \
    "-rw-r--r-- root/root ./lib/systemd/system/kelm-serve.service" \
    "-rw-r--r-- root/root ./etc/kelm/serve.conf"; do
    grep -qxF -- "$want" "$tmp/contents" || fail "package lacks: $want"
done
# The code file itself is never shipped: an upgrade must not replace the instructor's code.
if grep -q 'override-code$' <(grep -v examples "$tmp/contents"); then fail "the package ships a code file"; fi

# The service's settings are a conffile: an upgrade keeps the administrator's.
[ "$(dpkg-deb -I "$deb" conffiles 2>/dev/null)" = /etc/kelm/serve.conf ] ||
    fail "conffiles: $(dpkg-deb -I "$deb" conffiles 2>&1)"

# lintian: neither errors nor warnings.
lintian --no-tag-display-limit "$deb" >"$tmp/lintian.log" 2>&1
if grep -E '^[EW]: ' "$tmp/lintian.log"; then fail "lintian"; fi

# cmake --install puts the same files in the same places as the package.
DESTDIR=$tmp/dest cmake --install "$tree" >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log"; fail "cmake --install"; }
(cd "$tmp/dest" && find . -mindepth 1 | sort) >"$tmp/installed"
awk '{print $3}' "$tmp/contents" | sed 's|/$||' | sort >"$tmp/packaged"
diff "$tmp/installed" "$tmp/packaged" >&2 || fail "cmake --install and the package differ"

# --- the unpacked files ---------------------------------------------------------------------------
# One install test at a time on the machine (the README's lab install takes the same lock), unless
# whoever runs this test holds the lock already (flock /tmp/kelm-dpkg.lock ...): taken before the
# unpacked files are run, which check codes in their own process only while no installed helper is
# there.
if [ "$(id -u)" -eq 0 ] && ! held_by_caller /tmp/kelm-dpkg.lock; then
    exec {lock}>/tmp/kelm-dpkg.lock
    flock "$lock"
fi
root=$tmp/root
dpkg-deb -x "$deb" "$root" || die "dpkg-deb -x"
kelm=$root/usr/bin/kelm
version=$("$kelm" --version) || fail "kelm --version exits $?"
[ "$version" = "kelm $(field Version)" ] || fail "kelm --version says '$version', the package is $(field Version)"
helper=$root/usr/libexec/kelm/kelm-check-code
for program in "$kelm" "$helper"; do
    file "$program" | grep -q 'stripped' && ! file "$program" | grep -q 'not stripped' || fail "$program is not stripped"
done
# The setgid helper loads libc and libxcrypt alone, from the system's own places.
needed=$(readelf -d "$helper" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
[ "$needed" = "libc.so.6 libcrypt.so.1 " ] || fail "the helper needs: $needed"
readelf -d "$helper" | grep -qE '\((RPATH|RUNPATH)\)' && fail "the helper names a library path"

# The answer key with the default code, read from standard input, and a file of one's own: where no
# helper is installed (kelm installed by hand on this machine refuses such a file).
if [ -e /usr/libexec/kelm/kelm-check-code ]; then
    echo "a kelm-check-code is installed on this machine: the unpacked kelm's own code files are not tried"
else
    key=$(printf 'QjQ\n' | KELM_CONFIG="$tmp/no-code-file" "$kelm" solve 849 --json)
    status=$?
    [ $status -eq 0 ] || fail "kelm solve 849 --json with the default code exits $status"
    grep -q '^{"variant":849,"status":"ok",' <<<"$key" || fail "kelm solve 849 --json: $key"
    printf 'not-the-code\n' | KELM_CONFIG="$tmp/no-code-file" "$kelm" solve 849 --json >/dev/null 2>&1
    [ $? -eq 1 ] || fail "kelm solve takes a wrong code"
    # The example of the code file is the default code's hash.
    printf 'QjQ\n' | KELM_CONFIG="$root/usr/share/doc/kelm/examples/override-code" "$kelm" solve 849 >/dev/null ||
        fail "the example code file does not hold the default code"
fi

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
    installed_here=yes
    unset KELM_CONFIG
    dpkg_waiting -i "$deb" >"$tmp/dpkg.log" || { cat "$tmp/dpkg.log"; die "dpkg -i"; }
    gid=$(getent group kelm | cut -d: -f3)
    [ -n "$gid" ] || fail "no group kelm after the install"
    helper=/usr/libexec/kelm/kelm-check-code
    modes() {  # the package's modes: kelm an ordinary program, the helper setgid kelm
        [ "$(stat -c '%a %U %G' /usr/bin/kelm)" = "755 root root" ] ||
            { echo "/usr/bin/kelm is $(stat -c '%a %U %G' /usr/bin/kelm)" >&2; return 1; }
        [ "$(stat -c '%a %U %G' $helper)" = "2755 root kelm" ] ||
            { echo "$helper is $(stat -c '%a %U %G' $helper)" >&2; return 1; }
        [ "$(stat -c '%a %U %G' /var/lib/kelm/attempts)" = "770 root kelm" ] ||
            { echo "/var/lib/kelm/attempts is $(stat -c '%a %U %G' /var/lib/kelm/attempts)" >&2; return 1; }
        ! dpkg-statoverride --list /usr/bin/kelm >/dev/null
    }
    check "kelm 0755, the helper 2755 root:kelm" modes
    grep -q 'the default code.*is in force; set one as root: sudo kelm set-code' "$tmp/dpkg.log" ||
        fail "the install does not tell of the default code: $(cat "$tmp/dpkg.log")"
    [ "$(dpkg -S /etc/kelm 2>/dev/null)" = "kelm: /etc/kelm" ] || fail "/etc/kelm is not the package's"
    [ "$(/usr/bin/kelm --version)" = "kelm $(field Version)" ] || fail "installed kelm --version"
    printf 'QjQ\n' | /usr/bin/kelm solve 849 --json 2>"$tmp/solve.err" | grep -q '^{"variant":849,"status":"ok",' ||
        fail "installed kelm solve 849 --json with the default code"
    grep -q 'the default code.*is in force; set one as root: sudo kelm set-code' "$tmp/solve.err" ||
        fail "kelm solve does not tell of the default code: $(cat "$tmp/solve.err")"
    for lang in "" ru; do
        page=$(man ${lang:+-L "$lang"} -w kelm 2>&1)
        [ "$page" = "/usr/share/man/${lang:+$lang/}man1/kelm.1.gz" ] || fail "man ${lang:+-L $lang }-w kelm: $page"
        out=$(LC_ALL=C.UTF-8 man ${lang:+-L "$lang"} kelm 2>&1 >/dev/null)
        [ -z "$out" ] || fail "man ${lang:+-L $lang }kelm: $out"
    done

    # A student with a home folder of his own, where his journal and its spool go (kelm refuses to
    # start where it cannot write them).
    install -d -o 65534 -g 65534 -m 0700 "$tmp/home"
    chmod 0711 "$tmp"
    student=(setpriv --reuid=65534 --regid=65534 --clear-groups env HOME="$tmp/home")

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
        DISPLAY=$display "${student[@]}" PATH=/usr/bin:/bin "${entry[@]}" \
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

    # The service: its own system user, which is no member of the group kelm and cannot log in; the
    # unit installed disabled, as systemd reads it, with no avoidable exposure left.
    unit=/lib/systemd/system/kelm-serve.service
    passwd=$(getent passwd kelm-serve)
    [ -n "$passwd" ] || fail "no user kelm-serve after the install"
    [ "$(cut -d: -f3 <<<"$passwd")" -lt 1000 ] || fail "kelm-serve is no system user: $passwd"
    [ "$(cut -d: -f7 <<<"$passwd")" = /usr/sbin/nologin ] || fail "kelm-serve can log in: $passwd"
    getent group kelm | cut -d: -f4 | grep -qw kelm-serve && fail "kelm-serve is a member of the group kelm"
    sessions=$(getent passwd kelm-session)
    [ -n "$sessions" ] || fail "no user kelm-session after the install"
    [ "$(cut -d: -f3 <<<"$sessions")" -lt 1000 ] || fail "kelm-session is no system user: $sessions"
    [ "$(cut -d: -f7 <<<"$sessions")" = /usr/sbin/nologin ] || fail "kelm-session can log in: $sessions"
    [ -e /etc/systemd/system/multi-user.target.wants/kelm-serve.service ] && fail "the service is enabled"
    out=$(systemd-analyze verify "$unit" 2>&1) && [ -z "$out" ] || fail "systemd-analyze verify: $out"
    systemd-analyze security --offline=true "$unit" >"$tmp/security" 2>&1 || fail "systemd-analyze security"
    grep -q 'Overall exposure level for kelm-serve.service: [0-9.]* OK' "$tmp/security" ||
        fail "the service's exposure: $(tail -n 1 "$tmp/security")"
    # What is left is what the server needs: the network and its local sockets, setrlimit for its
    # sessions, root at its start (to read the code file before it becomes kelm-serve, which takes
    # changing the user: CAP_SETUID, CAP_SETGID and their system calls), ending the sessions of their
    # own user (CAP_KILL); the root directory, users and
    # the clock's device as any service of the host has them; the addresses a lab allows are the
    # administrator's to set.
    sed -n 's/^✗ \([^ ]*\) .*/\1/p' "$tmp/security" | sort >"$tmp/exposed"
    printf '%s\n' DeviceAllow= IPAddressDeny= PrivateNetwork= PrivateUsers= 'RestrictAddressFamilies=~AF_(INET|INET6)' \
        'RestrictAddressFamilies=~AF_UNIX' RootDirectory=/RootImage= 'SystemCallFilter=~@privileged' \
        'SystemCallFilter=~@resources' User=/DynamicUser= 'CapabilityBoundingSet=~CAP_SET(UID|GID|PCAP)' \
        'CapabilityBoundingSet=~CAP_KILL' |
        sort >"$tmp/expected-exposed"
    diff "$tmp/expected-exposed" "$tmp/exposed" >&2 || fail "the service's exposed settings changed"
    # The service's command, with its settings, as systemd starts it: as root, which the server gives up
    # for its user, with no group at all; the state folder is that user's; the page answers. Under
    # systemd the unit itself starts.
    [ "$(stat -c '%a %U %G' /var/lib/kelm-serve)" = "750 kelm-serve kelm-serve" ] ||
        fail "the service's state folder is $(stat -c '%a %U %G' /var/lib/kelm-serve)"
    (
        set -a
        . /etc/kelm/serve.conf
        exec /usr/bin/kelm serve --user kelm-serve --session-user kelm-session --listen 127.0.0.1:0 \
            --max-sessions "$KELM_SERVE_MAX_SESSIONS" --journal "$KELM_SERVE_JOURNAL" --spool "$KELM_SERVE_SPOOL" \
            --instructors "$KELM_SERVE_INSTRUCTORS" $KELM_SERVE_OPTIONS
    ) >"$tmp/serve.out" 2>"$tmp/serve.err" &
    serve=$!
    background+=($serve)
    for _ in $(seq 200); do
        grep -q 'listening on 127.0.0.1:' "$tmp/serve.out" "$tmp/serve.err" 2>/dev/null && break
        sleep 0.1
    done
    port=$(sed -n 's/.*listening on 127.0.0.1:\([0-9]*\).*/\1/p' "$tmp/serve.out" "$tmp/serve.err" | head -n 1)
    if [ -n "$port" ] && exec {http}<>"/dev/tcp/127.0.0.1/$port"; then
        printf 'GET / HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nConnection: close\r\n\r\n' "$port" >&"$http"
        head -n 1 <&"$http" | grep -q '^HTTP/1.1 200' || fail "the service's page does not answer"
        exec {http}>&-
        ids=$(grep -E '^(Uid|Groups):' "/proc/$serve/status")
        grep -q "^Uid:[[:space:]]$(id -u kelm-serve)[[:space:]]" <<<"$ids" || fail "the service does not run as kelm-serve: $ids"
        grep -qx 'Groups:[[:space:]]*' <<<"$(grep Groups: <<<"$ids")" || fail "the service keeps groups: $ids"
        # Its session starter (and so every session) runs as the sessions' own user, with no group.
        starter=$(pgrep -P "$serve" -f __starter | head -n 1)
        ids=$(grep -E '^(Uid|Groups):' "/proc/${starter:-0}/status" 2>/dev/null)
        grep -q "^Uid:[[:space:]]$(id -u kelm-session)[[:space:]]" <<<"$ids" ||
            fail "the session starter does not run as kelm-session: ${ids:-no starter}"
        grep -qx 'Groups:[[:space:]]*' <<<"$(grep Groups: <<<"$ids")" || fail "the session starter keeps groups: $ids"
        # The instructor's room is open (its accounts file need not be there yet).
        exec {http}<>"/dev/tcp/127.0.0.1/$port"
        printf 'GET /instructor/ HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nConnection: close\r\n\r\n' "$port" >&"$http"
        head -n 1 <&"$http" | grep -q '^HTTP/1.1 200' || fail "the service's instructor room does not answer"
        exec {http}>&-
    else
        fail "the service's command did not listen: $(cat "$tmp/serve.err")"
    fi
    kill "$serve" 2>/dev/null
    wait "$serve" 2>/dev/null
    background=()
    if [ -d /run/systemd/system ]; then
        systemctl start kelm-serve.service || fail "systemctl start kelm-serve"
        systemctl is-active --quiet kelm-serve.service || fail "kelm-serve is not active: $(systemctl status kelm-serve 2>&1)"
        systemctl stop kelm-serve.service || fail "systemctl stop kelm-serve"
    fi

    # An instructor's account of the room: the file is root's, readable by the service's group.
    printf 'Room-pw-42\nRoom-pw-42\n' | /usr/bin/kelm instructor add ivanova 2>"$tmp/instructor.err" ||
        fail "kelm instructor add as root: $(cat "$tmp/instructor.err")"
    [ "$(stat -c '%a %U %G' /etc/kelm/instructors)" = "640 root kelm-serve" ] ||
        fail "kelm instructor add wrote $(stat -c '%a %U %G' /etc/kelm/instructors), not root:kelm-serve 0640"

    # The instructor sets a code, which only the group kelm may read; an upgrade keeps it.
    code=/etc/kelm/override-code
    printf 'Lab-code-42\nLab-code-42\n' | /usr/bin/kelm set-code 2>"$tmp/set-code.err" ||
        fail "set-code as root: $(cat "$tmp/set-code.err")"
    [ "$(stat -c '%a %U %G' "$code")" = "640 root kelm" ] ||
        fail "set-code wrote the code file $(stat -c '%a %U %G' "$code"), not root:kelm 0640"
    printf 'Lab-code-42\n' | /usr/bin/kelm solve 849 >/dev/null 2>"$tmp/solve.err" || fail "the new code is refused"
    [ -s "$tmp/solve.err" ] && fail "kelm solve after set-code says: $(cat "$tmp/solve.err")"
    hash=$(cat "$code" 2>/dev/null)
    printf 'Lab-code-42\n' | "${student[@]}" /usr/bin/kelm solve 849 >/dev/null 2>&1 ||
        fail "a student's kelm cannot check the code"
    # A wrong code is answered after 2 seconds; the right one after it still passes.
    start=$(date +%s%N)
    printf 'QjQ\n' | "${student[@]}" /usr/bin/kelm solve 849 >/dev/null 2>"$tmp/student.err" &&
        fail "a student's kelm takes the default code after set-code"
    took=$((($(date +%s%N) - start) / 1000000))
    [ "$took" -ge 1900 ] || fail "a wrong code was answered after $took ms"
    grep -qx 'kelm solve: wrong instructor code' "$tmp/student.err" || fail "a wrong code: $(cat "$tmp/student.err")"
    printf 'Lab-code-42\n' | "${student[@]}" /usr/bin/kelm solve 849 >/dev/null 2>&1 ||
        fail "the right code after a wrong one is refused"
    # Neither a variable nor an option of the student's skips the helper: KELM_CHECK_CODE is not looked
    # at, and a code file of his own is refused for checking, with the reason.
    printf 'QjQ\n' | "${student[@]}" env KELM_CHECK_CODE=/bin/true /usr/bin/kelm solve 849 >/dev/null 2>&1 &&
        fail "KELM_CHECK_CODE named a helper of the student's"
    for how in "env KELM_CONFIG=$tmp/no-code-file /usr/bin/kelm solve 849" "/usr/bin/kelm --config $tmp/no-code-file solve 849"; do
        out=$(printf 'QjQ\n' | "${student[@]}" $how 2>&1 >/dev/null)
        status=$?
        [ $status -eq 2 ] && grep -q 'refused for checking the instructor code here' <<<"$out" ||
            fail "$how with a code file of the student's exits $status: $out"
    done
    "${student[@]}" cat "$code" >/dev/null 2>&1 && fail "a student can read the code file"
    "${student[@]}" ls /var/lib/kelm/attempts >/dev/null 2>&1 && fail "a student can see the attempts"
    # Neither the service's user nor its sessions' may read the code file or write the helper's attempts.
    for user in kelm-serve kelm-session; do
        as=(setpriv --reuid="$user" --regid="$user" --clear-groups)
        "${as[@]}" cat "$code" >/dev/null 2>&1 && fail "$user can read the code file"
        "${as[@]}" touch /var/lib/kelm/attempts/planted 2>/dev/null && fail "$user can write the helper's attempts"
    done

    # A student's dialog holds neither the group kelm nor the code's hash, here at its first question
    # (where kelm once held both); a library the student makes the helper load is not loaded.
    sock=kelm-package-$$
    tmux -L "$sock" -f /dev/null new-session -d -x 80 -y 25 "exec ${student[*]} /usr/bin/kelm"
    for _ in $(seq 100); do
        tmux -L "$sock" capture-pane -p 2>/dev/null | grep -q 'ДЕМОНСТРАЦИОННУЮ' && break
        sleep 0.1
    done
    pid=$(tmux -L "$sock" display-message -p '#{pane_pid}')
    ids=$(grep -E '^(Uid|Gid|Groups):' "/proc/$pid/status")
    python3 - "$pid" "${hash##*\$}" <<'PY' || fail "the student's kelm holds the code's hash"
import re, sys
pid, text = sys.argv[1], sys.argv[2].encode()
with open(f"/proc/{pid}/maps") as maps, open(f"/proc/{pid}/mem", "rb", 0) as mem:
    for line in maps:
        m = re.match(r"([0-9a-f]+)-([0-9a-f]+) r", line)
        if not m:
            continue
        start, end = int(m.group(1), 16), int(m.group(2), 16)
        try:
            mem.seek(start)
            if text in mem.read(end - start):
                sys.exit(1)
        except OSError:
            pass
PY
    tmux -L "$sock" kill-server
    grep -qx $'Uid:\t65534\t65534\t65534\t65534' <<<"$ids" || fail "the student's kelm did not start: $ids"
    grep -qx $'Gid:\t65534\t65534\t65534\t65534' <<<"$ids" || fail "the student's kelm keeps a group: $ids"
    grep -qw "$gid" <<<"$(grep Groups: <<<"$ids")" && fail "the student's kelm is in the group kelm: $ids"
    printf '__attribute__((constructor)) static void f(void) { __builtin_trap(); }\n' >"$tmp/evil.c"
    if gcc -shared -fPIC -o "$tmp/evil.so" "$tmp/evil.c" 2>/dev/null; then
        chmod 0755 "$tmp" "$tmp/evil.so"
        printf 'Lab-code-42\n' | "${student[@]}" env LD_PRELOAD="$tmp/evil.so" LD_LIBRARY_PATH="$tmp" $helper ||
            fail "the helper loaded the student's library"
    fi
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
    check "the modes after the upgrade" modes
    printf 'Lab-code-42\n' | /usr/bin/kelm solve 849 >/dev/null 2>&1 || fail "the code set before the upgrade is lost"
    printf 'QjQ\n' | /usr/bin/kelm solve 849 >/dev/null 2>&1 && fail "the default code passes after set-code"

    # Removal keeps the setting; the purge takes away everything the package put there.
    dpkg_waiting -r kelm >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; fail "dpkg -r"; }
    [ ! -e /usr/bin/kelm ] || fail "dpkg -r left /usr/bin/kelm"
    [ "$(cat "$code" 2>/dev/null)" = "$hash" ] || fail "dpkg -r removed the instructor's code"
    dpkg_waiting --purge kelm >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; fail "dpkg --purge"; }
    installed_here=no
    [ ! -e /etc/kelm ] || fail "the purge left /etc/kelm: $(ls -la /etc/kelm)"
    [ ! -e /var/lib/kelm ] || fail "the purge left /var/lib/kelm: $(ls -la /var/lib/kelm)"
    [ ! -e /var/lib/kelm-serve ] || fail "the purge left the service's state /var/lib/kelm-serve"
    [ ! -e /lib/systemd/system/kelm-serve.service ] || fail "the purge left the service's unit"
    getent passwd kelm-serve >/dev/null && fail "the purge left the user kelm-serve"
    getent passwd kelm-session >/dev/null && fail "the purge left the user kelm-session"
    getent group kelm-serve >/dev/null && fail "the purge left the group kelm-serve"
    getent group kelm >/dev/null && fail "the purge left the group kelm"
    dpkg-statoverride --list $helper >/dev/null && fail "the purge left the mode override of the helper"
    dpkg-query -W kelm >/dev/null 2>&1 && fail "dpkg still knows kelm after the purge"

    # The upgrade from the package that made kelm itself setgid kelm: kelm loses the mode, the helper
    # gets it, and the purge still removes that package's group.
    group_made_here=yes
    addgroup --system --quiet kelm
    dpkg-statoverride --add root kelm 2755 /usr/bin/kelm
    installed_here=yes
    dpkg_waiting -i "$deb" >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; fail "dpkg -i over the setgid kelm"; }
    check "the modes after the upgrade from a setgid kelm" modes
    dpkg_waiting --purge kelm >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; fail "dpkg --purge"; }
    installed_here=no
    getent group kelm >/dev/null && fail "the purge left the earlier package's group kelm"
    group_made_here=no

    # A group kelm that is not a system group, or has members, is not taken: the install stops and
    # says why, and the purge leaves that group alone.
    for make in "addgroup --quiet --gid 4711 kelm" "addgroup --system --quiet kelm && adduser --quiet nobody kelm"; do
        group_made_here=yes
        sh -c "$make" >/dev/null 2>&1 || { fail "could not make the group: $make"; continue; }
        installed_here=yes
        dpkg_waiting -i "$deb" >"$tmp/dpkg.log" 2>&1 && fail "the install took the group of: $make"
        grep -q 'kelm: a group kelm exists already' "$tmp/dpkg.log" || fail "the install says: $(cat "$tmp/dpkg.log")"
        dpkg_waiting --purge kelm >/dev/null 2>&1 || fail "dpkg --purge after the refusal"
        installed_here=no
        getent group kelm >/dev/null || fail "the purge removed a group that was not the package's: $make"
        delgroup --quiet kelm >/dev/null 2>&1 || groupdel kelm
        group_made_here=no
    done
fi

if [ $failures -ne 0 ]; then
    echo "$failures checks of the package failed" >&2
    exit 1
fi
echo "the package passes"
