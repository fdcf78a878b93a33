#!/usr/bin/env bash
# Installs the build into a fresh prefix and builds the C program beside this script against
# that installation twice, through pkg-config and through the CMake package, and runs each.
# Usage: check-install.sh <build folder> <work folder> <cmake> <generator> <C compiler> <pkg-config>
#                         <version> <library folder> <include folder>
# (the last two relative to the prefix, as GNUInstallDirs names them).
set -euo pipefail

build=$1 work=$2 cmake=$3 generator=$4 cc=$5 pkg_config=$6 version=$7 libdir=$8 includedir=$9
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
prefix="$work/prefix"
major="${version%%.*}"

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

rm -rf "$work"
"$cmake" --install "$build" --prefix "$prefix" >/dev/null

# The header, the library with its soname links and the two packages, nothing else.
expected="$(sort <<LIST
$includedir/velanor.h
$libdir/cmake/velanor/velanorConfig.cmake
$libdir/cmake/velanor/velanorConfigVersion.cmake
$libdir/cmake/velanor/velanorTargets-*.cmake
$libdir/cmake/velanor/velanorTargets.cmake
$libdir/libvelanor.so
$libdir/libvelanor.so.$major
$libdir/libvelanor.so.$version
$libdir/pkgconfig/velanor.pc
LIST
)"
# The per-configuration target file takes the build type's name (or "noconfig").
installed="$(cd "$prefix" && find . -type f -o -type l | sed -e 's|^\./||' \
  -e 's|velanorTargets-[a-z]*\.cmake$|velanorTargets-*.cmake|' | sort)"
[[ "$installed" == "$expected" ]] || fail "installed files differ:"$'\n'"$(diff <(echo "$expected") <(echo "$installed"))"

library="$prefix/$libdir/libvelanor.so.$version"
[[ "$(readelf -d "$library")" == *"Library soname: [libvelanor.so.$major]"* ]] || fail "soname of $library"
# dlclose must leave the installed library in the process too (README, "Loading at run time and
# unloading").
readelf -d "$library" | grep -E '\(FLAGS_1\).*NODELETE' >/dev/null || fail "$library can be unloaded: no NODELETE flag"
# An installed library that still searched the build tree would run only where it was built.
if readelf -d "$library" | grep -E -q '\((RPATH|RUNPATH)\)'; then
  fail "$library keeps a library search path"
fi

# What each program must print: the release, then the version text of that release.
check_output() {
  local output=$1
  [[ "$output" == "$version $version-"* ]] || fail "the program printed '$output', expected '$version $version-<build>'"
}

export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
[[ "$("$pkg_config" --modversion velanor)" == "$version" ]] || fail "pkg-config version"
# shellcheck disable=SC2046 # the flags are words
"$cc" -std=c99 -Wall -Wextra -Werror -o "$work/version-pkg-config" "$here/version.c" \
  $("$pkg_config" --cflags --libs velanor)
check_output "$(LD_LIBRARY_PATH="$prefix/$libdir" "$work/version-pkg-config")"

"$cmake" -S "$here" -B "$work/consumer" -G "$generator" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_PREFIX_PATH="$prefix" -DVLN_EXPECTED_VERSION="$version" >/dev/null
"$cmake" --build "$work/consumer" >/dev/null
# The imported target gives the program the installed library's folder as its search path.
check_output "$("$work/consumer/version")"

echo "installed and used: $version"
