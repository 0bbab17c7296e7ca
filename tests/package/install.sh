#!/usr/bin/env bash
# `cmake --install` into a temporary DESTDIR: the binary in bin/, the compressed manual
# page in share/man/man1/, the completion in share/bash-completion/completions/twinsel and
# the copyright file and changelog in share/doc/twinsel/, and nothing else; each installed
# file works from where it lies.
# Usage: install.sh SOURCE_DIR BUILD_DIR
src="$1"
build="$2"
. "$src/tests/package/lib.sh"

dest="$(make_temp_dir)"
prefix=/opt/twinsel-test
out="$(DESTDIR="$dest" cmake --install "$build" --prefix "$prefix" 2>&1)" ||
  fail "cmake --install failed:"$'\n'"$out"
root="$dest$prefix"

want="bin/twinsel
share/bash-completion/completions/twinsel
share/doc/twinsel/changelog.gz
share/doc/twinsel/copyright
share/man/man1/twinsel.1.gz"
got="$(cd "$dest" && find . -type f -o -type l | sed "s|^\.$prefix/||" | LC_ALL=C sort)"
[[ "$got" == "$want" ]] || fail "installed files:"$'\n'"$got"$'\n'"instead of"$'\n'"$want"

# The binary runs and prints the help text.
status=0
help="$("$root/bin/twinsel" -h)" || status=$?
[[ $status == 0 ]] || fail "the installed twinsel -h ended with status $status"
[[ "$(head -n1 <<<"$help")" == "Twinsel - Duplicate file management - v1.6.0" ]] ||
  fail "the installed twinsel -h printed: $(head -n1 <<<"$help")"
[[ -x "$root/bin/twinsel" ]] || fail "the installed binary is not executable"

# The manual page and the completion are the files of the source tree, and man finds the
# page by name below the installed share/man.
gzip -dc "$root/share/man/man1/twinsel.1.gz" | cmp -s "$src/doc/twinsel.1" - ||
  fail "the installed manual page differs from doc/twinsel.1"
cmp -s "$src/completion/twinsel.bash" "$root/share/bash-completion/completions/twinsel" ||
  fail "the installed completion differs from completion/twinsel.bash"
if command -v man >/dev/null; then
  page="$(MANWIDTH=80 man -M "$root/share/man" twinsel 2>&1 | head -n 8 | tr -s ' ')" || true
  grep -q "twinsel - find duplicate files" <<<"$page" ||
    fail "man -M $root/share/man twinsel does not show the page:"$'\n'"$page"
else
  echo "man is not installed: the look-up by name is not checked"
fi
bound="$(bash -c '. "$1"; complete -p twinsel' _ "$root/share/bash-completion/completions/twinsel")"
[[ "$bound" == "complete -F _twinsel twinsel" ]] || fail "the installed completion binds: $bound"

finish
