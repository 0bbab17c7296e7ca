#!/usr/bin/env bash
# `cpack -G DEB` builds twinsel_<version>_<arch>.deb: its control fields, dependencies
# computed from the binary (the runtime packages of the OpenSSL, RE2, liburing and SQLite
# libraries it links), its file list, the binary extracted from it runs, its copyright file
# carries LICENSE, and lintian finds no error and no warning in it (its whole list is
# printed).
# Only the Release build makes the package: a sanitizer build would ship the sanitizer
# runtimes, and building it is slow, so other builds skip this check (status 77), as does a
# machine without lintian once the other checks have passed.
# Usage: deb.sh SOURCE_DIR BUILD_DIR TWINSEL_BINARY BUILD_TYPE
src="$1"
build="$2"
binary="$3"
build_type="$4"
. "$src/tests/package/lib.sh"
if [[ "$build_type" != Release ]]; then
  echo "skipped: the Debian package is built from the Release build only (this is '$build_type')"
  exit 77
fi
for tool in cpack dpkg-deb dpkg-shlibdeps file; do
  command -v "$tool" >/dev/null || { fail "$tool is not installed (packages dpkg-dev, file)"; finish; }
done

out="$(make_temp_dir)"
version="$(sed -n 's/^project(twinsel VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")"
arch="$(dpkg --print-architecture)"
deb="$out/twinsel_${version}_${arch}.deb"
log="$(cd "$out" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" 2>&1)" ||
  fail "cpack failed:"$'\n'"$log"
[[ -f "$deb" ]] || { fail "no $deb; cpack said:"$'\n'"$log"; finish; }
[[ "$version" == 1.6.0 ]] || fail "the project version is '$version', not 1.6.0"

field() { dpkg-deb -f "$deb" "$1"; }
[[ "$(field Package)" == twinsel ]] || fail "Package: $(field Package)"
[[ "$(field Version)" == "$version" ]] || fail "Version: $(field Version)"
[[ "$(field Architecture)" == "$arch" ]] || fail "Architecture: $(field Architecture)"
maintainer="$(sed -n 's/^TWINSEL_MAINTAINER:STRING=//p' "$build/CMakeCache.txt")"
[[ -n "$maintainer" && "$(field Maintainer)" == "$maintainer" ]] ||
  fail "Maintainer: '$(field Maintainer)', configured: '$maintainer'"
[[ "$(field Recommends)" == bash-completion ]] || fail "Recommends: $(field Recommends)"
[[ -n "$(field Description)" ]] || fail "no Description"

# Depends names, for each of libcrypto, libre2, liburing, libsqlite3 and libc, the Debian
# package that holds the library the binary is linked with, and no development package.
depends="$(field Depends)"
depends_names=" $(sed 's/([^)]*)//g; s/[,|]/ /g' <<<"$depends" | tr -s ' ') "
for lib in libcrypto libre2 liburing libsqlite3 libc; do
  path="$(ldd "$binary" | awk -v l="$lib" 'index($1, l ".so") == 1 {print $3; exit}')"
  if [[ -z "$path" ]]; then
    fail "the binary does not link $lib"
    continue
  fi
  owner="$(dpkg -S "$(realpath "$path")" 2>/dev/null | head -n1 | cut -d: -f1)" ||
    owner="$(dpkg -S "$path" 2>/dev/null | head -n1 | cut -d: -f1)"
  if [[ -z "$owner" ]]; then
    fail "no package owns $path"
  elif [[ "$depends_names" != *" $owner "* ]]; then
    fail "Depends lacks $owner (for $lib): $depends"
  fi
done
[[ "$depends" != *-dev* ]] || fail "Depends names a development package: $depends"

# Exactly these files, at their Debian places.
want="./usr/bin/twinsel
./usr/share/bash-completion/completions/twinsel
./usr/share/doc/twinsel/changelog.gz
./usr/share/doc/twinsel/copyright
./usr/share/man/man1/twinsel.1.gz"
got="$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | LC_ALL=C sort)"
[[ "$got" == "$want" ]] || fail "the package holds"$'\n'"$got"$'\n'"instead of"$'\n'"$want"

# Extracted, the binary runs and the other files are those of the source tree.
root="$out/root"
dpkg-deb -x "$deb" "$root"
status=0
help="$("$root/usr/bin/twinsel" -h)" || status=$?
[[ $status == 0 ]] || fail "the extracted twinsel -h ended with status $status"
[[ "$(head -n1 <<<"$help")" == "Twinsel - Duplicate file management - v$version" ]] ||
  fail "the extracted twinsel -h printed: $(head -n1 <<<"$help")"
gzip -dc "$root/usr/share/man/man1/twinsel.1.gz" | cmp -s "$src/doc/twinsel.1" - ||
  fail "the packaged manual page differs from doc/twinsel.1"
cmp -s "$src/completion/twinsel.bash" "$root/usr/share/bash-completion/completions/twinsel" ||
  fail "the packaged completion differs from completion/twinsel.bash"

# The copyright file is machine-readable, and its licence text is LICENSE: each line
# indented by one space, an empty line written as " .".
copyright="$root/usr/share/doc/twinsel/copyright"
[[ "$(head -n1 "$copyright")" == \
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ]] ||
  fail "the copyright file begins: $(head -n1 "$copyright")"
licence="$(sed -n '/^License: /,$p' "$copyright" | tail -n +2 | sed 's/^ //; s/^\.$//')"
[[ "$licence" == "$(cat "$src/LICENSE")" ]] ||
  fail "the copyright file's licence text differs from LICENSE:"$'\n'"$(diff <(printf '%s\n' "$licence") "$src/LICENSE")"
# The changelog's latest entry is this version's.
head="$(gzip -dc "$root/usr/share/doc/twinsel/changelog.gz" | head -n1)"
[[ "$head" == "twinsel ($version) "* ]] || fail "the changelog begins: $head"

# lintian, with its informational tags: no error (E:) and no warning (W:).
if ! command -v lintian >/dev/null; then
  ((failures == 0)) || finish
  echo "skipped: lintian is not installed (package lintian); every other check passed"
  exit 77
fi
tags="$(lintian --display-info "$deb" 2>&1 | grep -v '^running with root privileges' || true)"
echo "lintian on $(basename "$deb"):"
printf '%s\n' "${tags:-(nothing)}"
bad="$(grep -E '^[EW]: ' <<<"$tags" || true)"
[[ -z "$bad" ]] || fail "lintian reports errors or warnings:"$'\n'"$bad"

finish
