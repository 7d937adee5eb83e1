#!/usr/bin/env bash
# The command blocks of README.md and of its guides, docs/*.md (their fenced `sh` blocks), as a user
# meets them: each one is known here and run as it stands, on a clean clone of the tested commit.
#
#   readme_test.sh SOURCE_DIR blocks        every block is one of those below; the copies agree; CI
#                                           runs the test command; the fuzz block names what exists;
#                                           every relative link leads to a file and a heading there
#   readme_test.sh SOURCE_DIR quick-start   the build-and-start block in tmux: the title screen, then
#                                           the dialog ended by its answers
#   readme_test.sh SOURCE_DIR lab-install   the lab install block: the .deb made as written, and as
#                                           root installed with apt-get and purged again
#
# Exit status 77: nothing to test here (no git checkout to clone, or a machine that has kelm).
set -uo pipefail

src=$(cd "$1" && pwd)
what=$2

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# The fenced sh blocks of a README or guide, each as "HEADING<TAB>N" on a line of its own followed by
# the block's lines, then a line "<END>": N counts the blocks under the same heading from 1.
readme_blocks() {
    awk '
        /^#+ / && !inside { heading = $0; sub(/^#+ /, "", heading); n[heading] += 0; next }
        /^```sh$/ && !inside { inside = 1; print heading "\t" ++n[heading]; next }
        /^```$/ && inside { inside = 0; print "<END>"; next }
        inside { print }
        END { if (inside) print "<UNCLOSED>" }
    ' "$1"
}

# The block N under HEADING of a README or guide (its lines), or nothing.
readme_block() {
    readme_blocks "$1" | awk -v key="$2	$3" '
        $0 == key { on = 1; next }
        on && $0 == "<END>" { exit }
        on { print }
    '
}

# The files whose blocks users are told to run (paths from the source folder): the README and every
# guide beside it.
doc_files() {
    echo README.md
    (cd "$1" && compgen -G 'docs/*.md' | LC_ALL=C sort)
}

# The blocks that users are told to run, by where they stand: the file and the heading.
readonly readme_md=README.md
readonly quick_start="Quick start (fresh Debian machine, as root)"
readonly admin_md=docs/administrator.md
readonly lab="On the machines of a computer lab (Debian package)"
readonly admin_ru_md=docs/administrator.ru.md
readonly lab_ru="Установка в компьютерном классе (пакет Debian)"
readonly developer_md=docs/developer.md
readonly fuzzing="Fuzzing"
known_blocks=("$readme_md	$quick_start	1" "$readme_md	$quick_start	2" "$admin_md	$lab	1"
    "$admin_ru_md	$lab_ru	1" "$developer_md	$fuzzing	1")

# The relative links of a Markdown file that lead nowhere (to no file, or to no heading), one a line.
broken_links() {
    perl "$src/tests/readme/broken_links.pl" "$1" "$2"
}

# apt (tools/deps, the install) waits for a dpkg lock that another program holds, as a user would
# try again: the same commands, with this setting beside the machine's own.
apt_waiting() {
    printf 'DPkg::Lock::Timeout "900";\n' >"$1/apt.conf"
    export APT_CONFIG=$1/apt.conf
}

# A clean clone of the tested commit in a new temporary folder; its path.
clean_clone() {
    git -C "$src" rev-parse --verify -q HEAD >/dev/null || {
        echo "$src is not a git checkout: there is no commit to clone" >&2
        exit 77
    }
    local dir
    dir=$(mktemp -d "${TMPDIR:-/tmp}/kelm-readme.XXXXXX") || fail "mktemp"
    git clone -q --no-checkout "$src" "$dir/kelm" && git -C "$dir/kelm" checkout -q "$(git -C "$src" rev-parse HEAD)" ||
        fail "git clone of $src"
    echo "$dir"
}

case $what in
blocks)
    failures=0
    problem() {
        echo "FAIL: $*" >&2
        failures=$((failures + 1))
    }
    mapfile -t files < <(doc_files "$src")
    for file in "${files[@]}"; do
        readme_blocks "$src/$file" | grep -q '^<UNCLOSED>$' && problem "$file: a code block is not closed"
        while IFS= read -r key; do
            found=no
            for k in "${known_blocks[@]}"; do [ "$k" = "$file	$key" ] && found=yes; done
            [ $found = yes ] || problem "$file: the sh block ${key#*	} under '${key%	*}' is run by no test (tests/readme/readme_test.sh)"
        done < <(readme_blocks "$src/$file" | grep -P '\t[0-9]+$')
    done
    for k in "${known_blocks[@]}"; do
        IFS='	' read -r file heading n <<<"$k"
        [ -n "$(readme_block "$src/$file" "$heading" "$n")" ] || problem "$file: no sh block $n under '$heading'"
    done
    # The README leads to every guide, and no link of the README or a guide leads nowhere.
    for file in "${files[@]}"; do
        [ "$file" = README.md ] || grep -qF "]($file)" "$src/README.md" || problem "README.md: no link to the guide $file"
        while IFS= read -r link; do
            problem "$file: the link $link"
        done < <(broken_links "$src" "$file")
    done
    # Commands in an indented block would escape the test: a block of commands is an sh block, unless
    # it is a synopsis, with placeholders in capitals (VARIANT, FILE) that nobody can type as they are.
    for file in "${files[@]}"; do
        while IFS= read -r block; do
            problem "$file: commands in an indented block (make it an sh block that the test runs): $block"
        done < <(awk '
        function flush() {
            if (commands && !placeholder) print first
            commands = placeholder = 0; first = ""
        }
        /^```/ { fenced = !fenced; flush(); next }
        fenced { next }
        /^    [^ ]/ && (blank || inblock) {
            inblock = 1
            line = substr($0, 5)
            if (first == "") first = line
            if (line ~ /^(bash|sh|cmake|ctest|make|apt-get|apt|dpkg|sudo|kelm|cp|mkdir|git|man|\.\/|build)[ \/-]/) commands = 1
            if (line ~ /(^|[^A-Za-z])[A-Z][A-Z]+([^A-Za-z]|$)/) placeholder = 1
            blank = 0
            next
        }
        { flush(); inblock = 0; blank = ($0 ~ /^[[:space:]]*$/) }
        END { flush() }
    ' "$src/$file")
    done
    # The Russian lab install is the English one.
    [ "$(readme_block "$src/$admin_md" "$lab" 1)" = "$(readme_block "$src/$admin_ru_md" "$lab_ru" 1)" ] ||
        problem "$admin_md, $admin_ru_md: the lab install differs between the English and the Russian guide"
    # CI runs the README's test command itself, exactly (it is not run from the tests: it runs them).
    test_command=$(readme_block "$src/$readme_md" "$quick_start" 2)
    [ "$(wc -l <<<"$test_command")" -eq 1 ] || problem "the test command is not one line: $test_command"
    grep -v '^#' "$src/.ci/run" | grep -qxF -- "$test_command" || problem ".ci/run does not run '$test_command'"
    grep -v '^#' "$src/.ci/run" | grep -E 'bash tools/(deps|test)' | grep -vqxF -- "$test_command" &&
        problem ".ci/run runs tools/deps or tools/test other than as the README says"
    # The fuzz block is not run (it needs clang and a third build tree, and fuzzes for five minutes
    # by design); what it names must exist: the preset, the corpus it copies, the target it starts.
    fuzz=$(readme_block "$src/$developer_md" "$fuzzing" 1)
    for preset in $(grep -oP -- '--preset \K\S+' <<<"$fuzz" | sort -u); do
        grep -q "\"name\": \"$preset\"" "$src/CMakePresets.json" || problem "fuzz block: no preset $preset"
    done
    for path in $(grep -oP 'cp \K\S+' <<<"$fuzz"); do
        compgen -G "$src/$path" >/dev/null || problem "fuzz block: nothing at $path"
    done
    for target in $(grep -oP 'build-fuzz/\K\w+' <<<"$fuzz"); do
        [ -f "$src/fuzz/$target.cpp" ] || problem "fuzz block: no target $target (fuzz/$target.cpp)"
    done
    grep -q '"binaryDir": "${sourceDir}/build-fuzz"' "$src/CMakePresets.json" ||
        problem "fuzz block: the fuzz preset does not build into build-fuzz"
    [ $failures -eq 0 ] || exit 1
    echo "the blocks of the README and its guides are the known ones, and their links lead somewhere"
    ;;

quick-start)
    command -v tmux >/dev/null || fail "no tmux"
    dir=$(clean_clone) || exit $?
    sock=kelm-readme-$$
    cleanup() {
        tmux -L "$sock" kill-server 2>/dev/null
        rm -rf "$dir"
    }
    trap cleanup EXIT
    block=$(readme_block "$dir/kelm/$readme_md" "$quick_start" 1)
    [ -n "$block" ] || fail "$readme_md has no build-and-start block"
    printf '%s\n' "$block" >"$dir/block.sh"
    apt_waiting "$dir"
    echo "running in a clean clone: $block"
    # The block in an 80×25 terminal, as typed into a shell; its status when it ends.
    LC_ALL=C.UTF-8 tmux -L "$sock" -f /dev/null new-session -d -x 80 -y 25 \
        "cd '$dir/kelm' && bash '$dir/block.sh'; echo \$? > '$dir/status'; exec sleep 3600"
    tmux -L "$sock" pipe-pane -o "cat >> '$dir/pane.log'"
    screen() { LC_ALL=C.UTF-8 tmux -L "$sock" capture-pane -p 2>/dev/null; }
    shown() {  # shown TEXT SECONDS: waits until the screen shows the text
        local end=$((SECONDS + $2))
        while [ $SECONDS -lt $end ]; do
            screen | grep -qF -- "$1" && return 0
            [ -s "$dir/status" ] && return 1
            sleep 1
        done
        return 1
    }
    ended() {
        tail -c 3000 "$dir/pane.log" >&2
        fail "$*"
    }
    # The build on a loaded two-core machine takes minutes; the title screen comes when it is done.
    shown "ВЫПОЛНИТЬ ДЕМОНСТРАЦИОННУЮ ПРОГРАММУ y/n ?" 2400 || ended "no title screen"
    # No demonstration, no data, no repeat: the dialog's own way to the end.
    for step in "ГОТОВЫ ЛИ ВЫ К ВВОДУ ДАННЫХ" "ПОВТОРИТЬ ПРОГРАММУ" ""; do
        tmux -L "$sock" send-keys n Enter
        [ -z "$step" ] || shown "$step" 60 || ended "no '$step' after n"
    done
    end=$((SECONDS + 60))
    while [ ! -s "$dir/status" ] && [ $SECONDS -lt $end ]; do sleep 0.2; done
    [ -s "$dir/status" ] || ended "kelm did not end after its last answer"
    [ "$(cat "$dir/status")" = 0 ] || ended "the block ended with status $(cat "$dir/status")"
    echo "the build-and-start block built kelm and started it; the dialog ended with status 0"
    ;;

lab-install)
    dir=$(clean_clone) || exit $?
    installed_here=no
    cleanup() {
        if [ $installed_here = yes ]; then
            apt-get purge -y -q kelm >/dev/null 2>&1 || echo "could not purge kelm" >&2
        fi
        rm -rf "$dir"
    }
    trap cleanup EXIT
    block=$(readme_block "$dir/kelm/$admin_md" "$lab" 1)
    [ -n "$block" ] || fail "$admin_md has no lab install block"
    install_line=$(grep '^apt-get install ' <<<"$block")
    [ -n "$install_line" ] || fail "the lab install block installs nothing with apt-get"
    apt_waiting "$dir"
    # Everything up to the install, line by line as a user types it.
    (
        cd "$dir/kelm" || exit 1
        while IFS= read -r line; do
            [ "$line" = "$install_line" ] && break
            echo "+ $line"
            bash -c "$line" >"$dir/step.log" 2>&1
            status=$?
            if [ $status -ne 0 ]; then
                tail -n 60 "$dir/step.log"
                echo "FAIL: '$line' exits $status" >&2
                exit 1
            fi
        done <<<"$block"
    ) || exit 1
    debs=("$dir"/kelm/build-release/kelm_*.deb)
    [ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "the block made no single build-release/kelm_*.deb"
    echo "made ${debs[0]##*/}"
    if [ "$(id -u)" -ne 0 ]; then
        echo "not root: '$install_line' is not run"
        exit 0
    fi
    # One install into the machine at a time, the package test's included.
    exec {lock}>/tmp/kelm-dpkg.lock
    flock "$lock"
    if status=$(dpkg-query -W -f='${Status}' kelm 2>/dev/null) && [ "${status##* }" != not-installed ]; then
        echo "kelm is already installed on this machine: left alone, '$install_line' is not run"
        exit 77
    fi
    installed_here=yes
    echo "+ $install_line"
    (cd "$dir/kelm" && DEBIAN_FRONTEND=noninteractive bash -c "$install_line" </dev/null >"$dir/apt.log" 2>&1) || {
        cat "$dir/apt.log"
        fail "'$install_line'"
    }
    [ "$(dpkg-query -W -f='${Status}' kelm)" = "install ok installed" ] || fail "kelm is not installed"
    version=$(/usr/bin/kelm --version) || fail "the installed kelm --version"
    [ "$version" = "kelm $(dpkg-query -W -f='${Version}' kelm)" ] || fail "kelm --version says $version"
    apt-get purge -y -q kelm </dev/null >"$dir/apt.log" 2>&1 || {
        cat "$dir/apt.log"
        fail "apt-get purge kelm"
    }
    installed_here=no
    dpkg-query -W kelm >/dev/null 2>&1 && fail "dpkg still knows kelm after the purge"
    [ ! -e /usr/bin/kelm ] && [ ! -e /etc/kelm ] || fail "the purge left /usr/bin/kelm or /etc/kelm"
    echo "the lab install block made the package, which apt-get installed and purged"
    ;;

*)
    fail "unknown part: $what"
    ;;
esac
