#!/usr/bin/env bash
# `cpack -G DEB` builds twinsel_<version>_<arch>.deb: its control fields, dependencies
# computed from the binary (the runtime packages of the OpenSSL, RE2, liburing and SQLite
# libraries it links), its file list, and the binary extracted from it runs.
# Only the Release build makes the package: a sanitizer build would ship the sanitizer
# runtimes, and building it is slow, so other builds skip this check (status 77).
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
[[ -n "$(field Maintainer)" ]] || fail "no Maintainer"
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

# Exactly the three files, at their Debian places.
want="./usr/bin/twinsel
./usr/share/bash-completion/completions/twinsel
./usr/share/man/man1/twinsel.1"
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
cmp -s "$src/doc/twinsel.1" "$root/usr/share/man/man1/twinsel.1" ||
  fail "the packaged manual page differs from doc/twinsel.1"
cmp -s "$src/completion/twinsel.bash" "$root/usr/share/bash-completion/completions/twinsel" ||
  fail "the packaged completion differs from completion/twinsel.bash"

finish
