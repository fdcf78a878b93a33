#!/usr/bin/env bash
# scripts/fetch-cpprest fetches the HTTP library's source package wherever the machine's own apt
# could: each case is a machine's package sources, made of file: repositories in a scratch
# folder, beside an archive that holds a small stand-in of the source package asked. Where no
# archive has it, the script must fail with one message that says why and what to do. The
# machine's apt state is never touched: the machine's sources come from a configuration file of
# the case's own (APT_CONFIG), the installed version from a package database of its own
# (DPKG_ADMINDIR), the copy and its log go to a cache folder of its own (XDG_CACHE_HOME).
# Usage: check-fetch.sh <source folder> <scratch folder>
set -euo pipefail
source_dir="$1"
scratch="$2"
script="$source_dir/scripts/fetch-cpprest"
for tool in apt-get dpkg-source dpkg-scansources flock; do
  if ! command -v "$tool" >/dev/null; then
    echo "$tool is not installed (scripts/install-packages installs it): the fetch is not checked"
    exit 77
  fi
done
rm -rf "$scratch"
mkdir -p "$scratch"
# apt downloads as its own unprivileged user when run as root: the repositories are readable.
chmod 755 "$scratch"
s="$scratch"

# The cases run at once, each in a process of its own: each failure is a line in a file.
fail() {
  echo "FAIL: $*" >&2
  echo failure >>"$s/failures"
}

# A source package named $4 (cpprest when not given), version $1-$2, in repository folder $3:
# the files the build names, a line each, in "3.0 (quilt)" form, as Debian's is.
source_package() {
  local upstream="$1" revision="$2" repository="$3" name="${4:-cpprest}" work tree
  work="$(mktemp -d "$s/package.XXXXXX")"
  tree="$work/$name-$upstream"
  mkdir -p "$tree"
  grep '^[^#]' "$source_dir/cmake/cpprest/files.txt" | while IFS= read -r file; do
    mkdir -p "$tree/$(dirname "$file")"
    echo "// $file, a stand-in" >"$tree/$file"
  done
  tar -C "$work" -czf "$work/${name}_$upstream.orig.tar.gz" "$name-$upstream"
  mkdir -p "$tree/debian/source"
  echo "3.0 (quilt)" >"$tree/debian/source/format"
  cat >"$tree/debian/control" <<EOF
Source: $name
Maintainer: Stand-in <stand-in@localhost>

Package: lib$name-dev
Architecture: any
Description: stand-in
EOF
  cat >"$tree/debian/changelog" <<EOF
$name ($upstream-$revision) unstable; urgency=medium

  * Stand-in.

 -- Stand-in <stand-in@localhost>  Thu, 01 Jan 2026 00:00:00 +0000
EOF
  printf '#!/usr/bin/make -f\n' >"$tree/debian/rules"
  (cd "$work" && dpkg-source -b "$name-$upstream" >/dev/null 2>&1)
  mkdir -p "$repository"
  mv "$work/${name}_"* "$repository/"
  rm -rf "$work"
  (cd "$repository" && dpkg-scansources . /dev/null >Sources 2>/dev/null && : >Packages)
}

# The repositories the cases name.
pids=()
source_package 9.8.7 2 "$s/archive" &
pids+=($!)
source_package 9.8.7 1 "$s/old-archive" &
pids+=($!)
source_package 1.0 1 "$s/other-archive" other &
pids+=($!)
for pid in "${pids[@]}"; do wait "$pid"; done
# A local repository of binaries without a Release file.
mkdir -p "$s/no-release" && : >"$s/no-release/Packages"
# A mirror of binaries whose signed index lists no source packages.
mkdir -p "$s/binaries/dists/stable/main/binary-amd64"
: >"$s/binaries/dists/stable/main/binary-amd64/Packages"
cat >"$s/binaries/dists/stable/Release" <<EOF
Date: Thu, 01 Jan 2026 00:00:00 UTC
Suite: stable
Codename: stable
Architectures: amd64
Components: main
SHA256:
 $(sha256sum <"$s/binaries/dists/stable/main/binary-amd64/Packages" | cut -d' ' -f1) 0 main/binary-amd64/Packages
EOF
# An archive whose Release is not signed, which apt refuses without trusted=yes.
mkdir -p "$s/unsigned/dists/stable"
printf 'Suite: stable\nCodename: stable\nComponents: main\n' >"$s/unsigned/dists/stable/Release"
cp -r "$s/unsigned" "$s/signed-by-deleted-key"

# The machine's package database: the installed headers are those of cpprest 9.8.7-2.
mkdir -p "$s/dpkg/updates" "$s/dpkg/info"
cat >"$s/dpkg/status" <<EOF
Package: libcpprest-dev
Status: install ok installed
Architecture: amd64
Source: cpprest
Version: 9.8.7-2
Maintainer: Stand-in <stand-in@localhost>
Description: stand-in
EOF

user=""
# Runs the script for case "$1" with the machine's sources on standard input (one-line form),
# in a cache folder given as $2 (a new one when empty), as the user named by $user if set. Sets
# $case to the case's folder and $status to the script's exit status.
fetch() {
  local name="$1" cache="${2:-}"
  case="$(mktemp -d "$s/case.XXXXXX")"
  chmod 755 "$case"
  mkdir -p "$case/sources.list.d" "$case/tmp"
  cat >"$case/sources.list"
  cat >"$case/apt.conf" <<EOF
Dir::Etc::SourceList "$case/sources.list";
Dir::Etc::SourceParts "$case/sources.list.d";
Dir::Etc::netrc "$case/auth.conf";
Dir::Etc::netrcparts "$case/auth.conf.d";
EOF
  if [[ -z "$cache" ]]; then cache="$case/cache"; fi
  local as=()
  if [[ -n "$user" ]]; then
    # Credentials apt reads, readable by root alone, as apt asks.
    mkdir -p "$case/auth.conf.d"
    printf 'machine archive.example login user password secret\n' >"$case/auth.conf.d/archive.conf"
    chmod 600 "$case/auth.conf.d/archive.conf"
    chown "$user" "$case/tmp"
    # The case's own cache folder is the user's; one given is as it is.
    if [[ "$cache" == "$case/cache" ]]; then mkdir "$cache" && chown "$user" "$cache"; fi
    as=(setpriv --reuid="$user" --regid="$(id -g "$user")" --clear-groups)
  fi
  status=0
  "${as[@]}" env APT_CONFIG="$case/apt.conf" DPKG_ADMINDIR="$s/dpkg" XDG_CACHE_HOME="$cache" \
    TMPDIR="$case/tmp" "$script" >"$case/stdout" 2>"$case/stderr" || status=$?
  if [[ -n "$(ls -A "$case/tmp")" ]]; then fail "$name: the script left $(ls -A "$case/tmp") in its scratch folder"; fi
  if compgen -G "$cache/velanor/.cpprest*" >/dev/null; then
    fail "$name: the script left $(cd "$cache/velanor" && echo .cpprest*) in the cache"
  fi
}

# The copy in cache folder $2 holds the files the build names, at the top of its folder.
whole_copy() {
  local name="$1" copy="$2/velanor/cpprest-9.8.7" missing
  missing="$(cd "$copy" 2>/dev/null && grep '^[^#]' "$source_dir/cmake/cpprest/files.txt" | while IFS= read -r file; do
    [[ -f "$file" ]] || echo "$file"
  done)" || missing="the folder $copy"
  if [[ -n "$missing" ]]; then fail "$name: the copy has no $missing"; fi
  if [[ -e "$copy/cpprest" ]]; then fail "$name: the copy holds another copy"; fi
}

# The case fetched the copy into cache folder $2 (the case's own when not given), said one line
# and nothing else.
fetched() {
  local name="$1"
  if ((status)); then
    fail "$name: the fetch failed ($status): $(<"$case/stderr")"
    return
  fi
  if [[ -s "$case/stderr" || $(wc -l <"$case/stdout") -gt 1 ]]; then
    fail "$name: a successful fetch says more than one line: $(cat "$case/stdout" "$case/stderr")"
  fi
  whole_copy "$name" "${2:-$case/cache}"
}

# The case failed with the message that names the reason $2 and the way out.
failed() {
  local name="$1" reason="$2" text
  if ((status == 0)); then
    fail "$name: the fetch succeeded"
    return
  fi
  for text in "$reason" "-DVLN_CPPREST_SOURCE_DIR=<folder>" "apt-get source cpprest=9.8.7-2" \
    "${3:-$case/cache}/velanor/fetch-cpprest.log"; do
    if ! grep -qF -- "$text" "$case/stderr"; then
      fail "$name: the failure does not say \"$text\": $(<"$case/stderr")"
      return
    fi
  done
  if grep -q '^[WE]:' "$case/stdout" "$case/stderr"; then
    fail "$name: apt's messages are not kept in the log: $(cat "$case/stdout" "$case/stderr")"
  fi
}

# Each block below is a case, or a series of cases on one cache folder, run beside the others.
{
  fetch "a repository without Release beside the archive" <<EOF
deb [trusted=yes] file:$s/no-release ./
deb [trusted=yes] file:$s/archive ./
EOF
  fetched "a repository without Release beside the archive"
} &

{
  fetch "gone and refused repositories beside the archive" <<EOF
deb [trusted=yes] file:$s/gone ./
deb [trusted=yes] file:$s/gone-too stable main
deb file:$s/unsigned stable main
deb [signed-by=$s/deleted.gpg] file:$s/signed-by-deleted-key stable main
deb [trusted=yes] file:$s/archive ./
EOF
  fetched "gone and refused repositories beside the archive"
} &

{
  fetch "a binaries-only mirror with the archive as deb-src" <<EOF
deb [trusted=yes] file:$s/binaries stable main
deb-src [trusted=yes] file:$s/archive ./
EOF
  fetched "a binaries-only mirror with the archive as deb-src"

  # The copy stays while it is whole: a second run fetches nothing, even with no archive left.
  whole="$case/cache"
  fetch "a whole copy in the cache" "$whole" <<EOF
deb [trusted=yes] file:$s/gone ./
EOF
  fetched "a whole copy in the cache" "$whole"
  if [[ -s "$case/stdout" ]]; then fail "a whole copy in the cache: the script fetched again: $(<"$case/stdout")"; fi

  # A copy that lacks a file the build names is fetched again.
  rm -f "$whole/velanor/cpprest-9.8.7/Release/src/json/json.cpp"
  fetch "a copy that lacks a file" "$whole" <<EOF
deb [trusted=yes] file:$s/archive ./
EOF
  fetched "a copy that lacks a file" "$whole"
  if [[ ! -s "$case/stdout" ]]; then fail "a copy that lacks a file: the script did not fetch it again"; fi

  # A copy of the installed upstream version is used, though its Debian revision is gone.
  sed -i -e '1s/9\.8\.7-2/9.8.7-1/' "$whole/velanor/cpprest-9.8.7/debian/changelog"
  fetch "a copy of the upstream version, another revision" "$whole" <<EOF
deb [trusted=yes] file:$s/old-archive ./
EOF
  fetched "a copy of the upstream version, another revision" "$whole"
  if [[ -s "$case/stdout" ]]; then
    fail "a copy of the upstream version, another revision: the script fetched: $(<"$case/stdout")"
  fi
} &

# Two first runs at once leave one copy.
{
  together="$s/together"
  (fetch "the first of two runs at once" "$together" <<EOF
deb [trusted=yes] file:$s/archive ./
EOF
   fetched "the first of two runs at once" "$together") &
  fetch "the second of two runs at once" "$together" <<EOF
deb [trusted=yes] file:$s/archive ./
EOF
  fetched "the second of two runs at once" "$together"
  wait
  whole_copy "two runs at once" "$together"
} &

# Where no archive has the version, one message says why and what to do.
{
  fetch "no archive reached" <<EOF
deb [trusted=yes] file:$s/gone ./
deb file:$s/unsigned stable main
EOF
  failed "no archive reached" "apt reached no archive of source packages"
} &

{
  fetch "no archive carries the package" <<EOF
deb [trusted=yes] file:$s/binaries stable main
deb [trusted=yes] file:$s/other-archive ./
EOF
  failed "no archive carries the package" "no archive the machine names carries the source package cpprest"
} &

{
  fetch "the installed version is gone" <<EOF
deb [trusted=yes] file:$s/old-archive ./
EOF
  failed "the installed version is gone" "the archives carry cpprest 9.8.7-1, not the installed 9.8.7-2"
} &

# What a user who is not root meets, checked where root can run the scripts as a user who reaches
# the scratch folder. Credentials that only root can read: the user is told to run the script as
# root.
if [[ $(id -u) -eq 0 ]] && command -v setpriv >/dev/null && id nobody >/dev/null 2>&1 &&
  setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups test -r "$s/dpkg/status" -a -x "$script"; then
  {
    user=nobody
    fetch "credentials only root can read" <<EOF
deb [trusted=yes] file:$s/gone ./
EOF
    failed "credentials only root can read" "apt reached no archive of source packages"
    for text in "$case/auth.conf.d/archive.conf" "run scripts/install-packages as root"; do
      if ! grep -qF -- "$text" "$case/stderr"; then
        fail "credentials only root can read: the failure does not say \"$text\": $(<"$case/stderr")"
      fi
    done
  } &

  # A cache folder the user cannot write: a message, and no scratch folder left.
  {
    mkdir -p "$s/unwritable/velanor"
    user=nobody
    fetch "a cache folder the user cannot write" "$s/unwritable" <<EOF
deb [trusted=yes] file:$s/archive ./
EOF
    if ((status == 0)) || ! grep -qF "Cannot write the folder $s/unwritable/velanor" "$case/stderr"; then
      fail "a cache folder the user cannot write: the script does not say so: $(<"$case/stderr")"
    fi
  } &

  # A missing package where the user is not root and there is no sudo.
  if ! command -v sudo >/dev/null; then
    {
      status=0
      setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups env DPKG_ADMINDIR="$s/dpkg" \
        "$source_dir/scripts/install-packages" >"$s/install.out" 2>"$s/install.err" || status=$?
      if ((status == 0)) || ! grep -qF "run $source_dir/scripts/install-packages as root" "$s/install.err"; then
        fail "a missing package without root and sudo: install-packages does not say to run it as root:" \
          "$(cat "$s/install.out" "$s/install.err")"
      fi
    } &
  fi
fi
wait

cases="$(find "$s" -maxdepth 1 -name 'case.*' | wc -l)"
if [[ -s "$s/failures" ]]; then
  echo "fetch: $(wc -l <"$s/failures") failures in $cases cases" >&2
  exit 1
fi
echo "fetch: the source package fetched wherever an archive has it, and why not where none has ($cases cases)"
