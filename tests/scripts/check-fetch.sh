#!/usr/bin/env bash
# scripts/fetch-cpprest fetches the HTTP library's source package wherever the machine's own apt
# could: each case is a machine's package sources, made of file: repositories in a scratch
# folder, beside an archive that holds a small stand-in of the source package asked. Where no
# archive has it, the script must fail with one message that says why and what to do. The
# machine's apt state is never touched: the machine's sources come from a configuration file of
# the case's own (APT_CONFIG), the installed version from a package database of its own
# (DPKG_ADMINDIR), the copy and its log go to a cache folder of its own (XDG_CACHE_HOME).
# No run may wait past its bound, and a failure names what apt met. It also checks that each
# set-up script answers --help with what it does and needs, refuses other options with its usage
# line, and does nothing else.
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

# A database where the package is installed for two architectures (Multi-Arch: same): the
# native architecture's entry is the installed version, a foreign one of another revision listed
# first.
native="$(dpkg --print-architecture)"
foreign=i386
if [[ "$native" == i386 ]]; then foreign=amd64; fi
mkdir -p "$s/dpkg-two/updates" "$s/dpkg-two/info"
for entry in "$foreign 9.8.7-1" "$native 9.8.7-2"; do
  cat <<EOF
Package: libcpprest-dev
Status: install ok installed
Architecture: ${entry% *}
Multi-Arch: same
Source: cpprest
Version: ${entry#* }
Maintainer: Stand-in <stand-in@localhost>
Description: stand-in

EOF
done >"$s/dpkg-two/status"

# What each run of fetch below is given, set by the case before it: the user who runs the script
# (empty: this one), the package database, the options (size, inodes) of a file system of its
# own as the scratch folder (a tmpfs in a mount namespace of the run's own, which goes with it),
# an apt.conf.d part that only root can read, with a proxy and its password, changes to the
# environment (env's arguments), a file of the machine's sources.list.d in deb822 form
# (machine.sources), and a Ctrl-C while apt works ("apt") or once a file is there (its name).
# A run that is not interrupted is stopped after 300 s: a hang fails the case.
user=""
admindir="$s/dpkg"
scratch_mount=""
root_only_part=""
environment=()
sources_part=""
interrupt=""
# Runs the script for case "$1" with the machine's sources on standard input (one-line form),
# in a cache folder given as $2 (a new one when empty), as the user named by $user if set. Sets
# $case to the case's folder and $status to the script's exit status.
fetch() {
  local name="$1" cache="${2:-}"
  case="$(mktemp -d "$s/case.XXXXXX")"
  chmod 755 "$case"
  mkdir -p "$case/sources.list.d" "$case/tmp"
  cat >"$case/sources.list"
  if [[ -n "$sources_part" ]]; then printf '%s\n' "$sources_part" >"$case/sources.list.d/machine.sources"; fi
  cat >"$case/apt.conf" <<EOF
Dir::Etc::SourceList "$case/sources.list";
Dir::Etc::SourceParts "$case/sources.list.d";
Dir::Etc::netrc "$case/auth.conf";
Dir::Etc::netrcparts "$case/auth.conf.d";
EOF
  if [[ -n "$root_only_part" ]]; then
    mkdir -p "$case/apt.conf.d"
    printf 'Acquire::http::Proxy "http://user:secret@proxy.example:3128/";\n' >"$case/apt.conf.d/95proxy"
    chmod 600 "$case/apt.conf.d/95proxy"
    echo "Dir::Etc::parts \"$case/apt.conf.d\";" >>"$case/apt.conf"
  fi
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
  if [[ -n "$scratch_mount" ]]; then
    as=(unshare -m sh -c 'mount -t tmpfs -o "$0" tmpfs "$1" && shift && exec "$@"' "$scratch_mount" "$case/tmp"
        "${as[@]}")
  fi
  local run=("${as[@]}" env APT_CONFIG="$case/apt.conf" DPKG_ADMINDIR="$admindir" XDG_CACHE_HOME="$cache"
             TMPDIR="$case/tmp" env "${environment[@]}" "$script")
  status=0
  if [[ -n "$interrupt" ]]; then
    # Ctrl-C reaches the run's whole process group once apt works in the scratch folder. A job
    # of this shell starts with SIGINT ignored: the run gets it back, in a group of its own.
    setsid env --default-signal=INT "${run[@]}" >"$case/stdout" 2>"$case/stderr" &
    local pid=$! tries=0 there="$case/tmp/*/lists/lock"
    if [[ "$interrupt" != apt ]]; then there="$interrupt"; fi
    until compgen -G "$there" >/dev/null || ((++tries > 400)); do sleep 0.05; done
    kill -INT -- "-$pid"
    wait "$pid" || status=$?
    kill -KILL -- "-$pid" 2>/dev/null || true
  else
    timeout -k 10 300 "${run[@]}" >"$case/stdout" 2>"$case/stderr" || status=$?
    if ((status == 124)); then fail "$name: the script did not end within 300 s"; fi
  fi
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
# and nothing else, but for what it waited for (an archive slow to answer on a loaded machine).
fetched() {
  local name="$1"
  if ((status)); then
    fail "$name: the fetch failed ($status): $(<"$case/stderr")"
    return
  fi
  if [[ -s "$case/stderr" || $(grep -cv '^Waiting for ' "$case/stdout") -gt 1 ]]; then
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

# What the case wrote to standard output or error ($2) holds text $3.
mentions() {
  if ! grep -qF -- "$3" "$case/$2"; then fail "$1: its $2 does not say \"$3\": $(<"$case/$2")"; fi
}

# The case failed with one message that holds each text after $1, and no error of the shell or
# of a tool reaches the terminal.
says() {
  local name="$1" text
  shift
  if ((status == 0)); then
    fail "$name: the script succeeded"
    return
  fi
  for text in "$@"; do
    if ! grep -qF -- "$text" "$case/stderr"; then
      fail "$name: the failure does not say \"$text\": $(<"$case/stderr")"
      return
    fi
  done
  if grep -qE ': line [0-9]+: |^[a-z-]+: ' "$case/stderr"; then
    fail "$name: a shell or tool error reaches the terminal: $(<"$case/stderr")"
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

# Where no archive has the version, one message says why and what to do: "offline" only where
# no archive answered, and otherwise what apt met, in its words.
{
  fetch "no archive reached" <<EOF
deb [trusted=yes] file:$s/gone ./
deb [trusted=yes] file:$s/gone-too stable main
EOF
  failed "no archive reached" "apt reached no archive of source packages"
} &

{
  fetch "an unsigned archive" <<EOF
deb [trusted=yes] file:$s/gone ./
deb file:$s/unsigned stable main
deb [signed-by=$s/deleted.gpg] file:$s/signed-by-deleted-key stable main
EOF
  failed "an unsigned archive" "apt met: the archive file:$s/unsigned stable is not signed"
  mentions "an unsigned archive" stderr "apt met: the archive file:$s/signed-by-deleted-key stable is not signed"
  if grep -qF "offline" "$case/stderr"; then fail "an unsigned archive: the failure says offline: $(<"$case/stderr")"; fi
} &

# The machine's only sources, a deb822 file whose fields lack their colon: apt refuses it, and
# says why.
{
  sources_part="Types deb-src
URIs: file:$s/archive
Suites ./"
  fetch "only a malformed deb822 file" </dev/null
  failed "only a malformed deb822 file" "apt refuses the machine's package sources: "
  mentions "only a malformed deb822 file" stderr "$case/sources.list.d/machine.sources"
} &

# An archive that never answers (its index a FIFO nobody writes): the update ends at its bound,
# a short one here, having said on one line what it waits for, and the failure names the step
# and the archive.
{
  environment=(VLN_FETCH_STEP_SECONDS=4)
  fetch "an archive that never answers" <<EOF
deb [trusted=yes] file:$s/stall ./
EOF
  failed "an archive that never answers" "apt-get update waited 4 s for file:$s/stall ./, which did not answer"
  mentions "an archive that never answers" stdout "Waiting for file:$s/stall ./ to answer (apt-get update, stopped after 4 s)"
} &

# A run that finds another holding the lock says what it waits for, then finds the copy the
# other leaves, whole.
{
  locked="$s/locked"
  mkdir -p "$locked/velanor"
  waiting="Waiting for another run of scripts/fetch-cpprest, which holds $locked/velanor/fetch-cpprest.lock, to end"
  # The holder, standing for another run, lets go once the run says it waits (or after 20 s),
  # leaving a whole copy.
  flock "$locked/velanor/fetch-cpprest.lock" sh -c ': >"$3"
    tries=0
    until grep -qsF -- "$1" "$2"/case.*/stdout || [ $((tries += 1)) -gt 400 ]; do sleep 0.05; done
    dpkg-source -x "$2/archive/cpprest_9.8.7-2.dsc" "$4" >/dev/null 2>&1' \
    sh "$waiting" "$s" "$s/locked-held" "$locked/velanor/cpprest-9.8.7" &
  holder=$!
  until [[ -e "$s/locked-held" ]] || ! kill -0 "$holder" 2>/dev/null; do sleep 0.05; done
  fetch "a run waiting for another" "$locked" <<EOF
deb [trusted=yes] file:$s/gone ./
EOF
  wait "$holder"
  if ((status)) || ! grep -qF -- "$waiting" "$case/stdout"; then
    fail "a run waiting for another: ended with $status and said: $(cat "$case/stdout" "$case/stderr")"
  fi
  whole_copy "a run waiting for another" "$locked"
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

# A mirror of binary packages alone: the archive is reached and carries no source package.
{
  fetch "a binaries-only mirror alone" <<EOF
deb [trusted=yes] file:$s/binaries stable main
EOF
  failed "a binaries-only mirror alone" "the archives apt reached carry no source packages"
  mentions "a binaries-only mirror alone" stderr '"deb-src <archive> stable main" in a file of /etc/apt/sources.list.d/'
} &

# The package installed for two architectures: the native one's version is fetched.
{
  admindir="$s/dpkg-two"
  fetch "installed for two architectures" <<EOF
deb [trusted=yes] file:$s/old-archive ./
deb [trusted=yes] file:$s/archive ./
EOF
  fetched "installed for two architectures"
} &

# No cache folder, no scratch folder: one sentence with the way out.
{
  environment=(-u HOME XDG_CACHE_HOME=)
  fetch "neither XDG_CACHE_HOME nor HOME" <<EOF
deb [trusted=yes] file:$s/archive ./
EOF
  says "neither XDG_CACHE_HOME nor HOME" "Neither XDG_CACHE_HOME nor HOME is set" "set XDG_CACHE_HOME to a folder" \
    "-DVLN_CPPREST_SOURCE_DIR=<folder>"
} &

{
  environment=(TMPDIR="$s/missing")
  fetch "a missing TMPDIR" <<EOF
deb [trusted=yes] file:$s/archive ./
EOF
  says "a missing TMPDIR" "TMPDIR names $s/missing, which is not a folder you can write" "unset it to use /tmp"
} &

# Ctrl-C while apt waits for an archive's index that never comes, and while dpkg-source waits
# for tar (a stand-in that says it started), each reading a FIFO nobody writes: the script ends
# as interrupted, its scratch folders gone.
{
  mkdir -p "$s/stall" "$s/stalled-tar"
  mkfifo "$s/stall/InRelease" "$s/stalled-tar/fifo"
  printf '#!/bin/sh\n: >"%s/started"\nread -r line <"%s/fifo"\n' "$s/stalled-tar" "$s/stalled-tar" >"$s/stalled-tar/tar"
  chmod 755 "$s/stalled-tar" "$s/stalled-tar/tar"
  for stage in apt dpkg-source; do
    interrupt=apt
    environment=()
    sources="deb [trusted=yes] file:$s/stall ./"
    if [[ "$stage" == dpkg-source ]]; then
      interrupt="$s/stalled-tar/started"
      environment=(PATH="$s/stalled-tar:$PATH")
      sources="deb [trusted=yes] file:$s/archive ./"
    fi
    fetch "Ctrl-C during $stage" <<<"$sources"
    if ((status != 130)); then fail "Ctrl-C during $stage: the script ended with $status, not 130: $(<"$case/stderr")"; fi
  done
} &

# A full scratch folder: a file system of its own, 3 MB, too small for the index of an archive
# that apt copies into its lists (copy:, where file: is read in place). Root mounts it.
if [[ $(id -u) -eq 0 ]] && command -v unshare >/dev/null && mkdir -p "$s/mount-probe" &&
  unshare -m sh -c 'mount -t tmpfs -o size=1m tmpfs "$0"' "$s/mount-probe" 2>/dev/null; then
  {
    cp -r "$s/archive" "$s/large-index"
    # Other packages after cpprest's entry, 5 MB of them.
    awk 'BEGIN {
      for (i = 0; i < 25000; i++)
        printf "Package: padding%d\nBinary: padding%d\nVersion: 1.0-1\nMaintainer: Stand-in <stand-in@localhost>\n" \
          "Architecture: any\nFormat: 3.0 (quilt)\nDirectory: .\nFiles:\n 00000000000000000000000000000000 1 padding%d_1.0-1.dsc\n\n",
          i, i, i
    }' >>"$s/large-index/Sources"
    # The check of the space before apt starts is lowered, so that apt meets the full folder.
    scratch_mount=size=3m
    environment=(VLN_FETCH_SCRATCH_MB=1)
    fetch "a full scratch folder" <<EOF
deb [trusted=yes] copy:$s/large-index ./
EOF
    failed "a full scratch folder" "there is no space left on the file system of $case/tmp (TMPDIR)"
  } &

  # One with no inode left, where the scratch folder itself cannot be made.
  {
    scratch_mount=size=1m,nr_inodes=1
    environment=(VLN_FETCH_SCRATCH_MB=0)
    fetch "a scratch folder that cannot be made" <<EOF
deb [trusted=yes] file:$s/archive ./
EOF
    says "a scratch folder that cannot be made" "Cannot make a scratch folder in $case/tmp (TMPDIR): is its file system full?"
  } &

  # Too little space for apt's lists: the run says so before apt starts (apt here is a
  # tripwire), naming the folder and the space it needs.
  {
    mkdir -p "$s/no-apt"
    for tool in apt-get apt-cache; do
      printf '#!/bin/sh\necho "%s $*" >>"%s/called"\nexit 1\n' "$tool" "$s/no-apt" >"$s/no-apt/$tool"
      chmod 755 "$s/no-apt/$tool"
    done
    scratch_mount=size=3m
    environment=(PATH="$s/no-apt:$PATH")
    fetch "too little space in TMPDIR" <<EOF
deb [trusted=yes] file:$s/archive ./
EOF
    says "too little space in TMPDIR" "The scratch folder $case/tmp (TMPDIR) has 3 MB free" "needs about 64 MB there"
    if [[ -e "$s/no-apt/called" ]]; then fail "too little space in TMPDIR: apt started: $(<"$s/no-apt/called")"; fi
  } &
else
  echo "A full scratch folder is not checked: it needs root and unshare to mount a small file system."
fi

# Every script answers --help with what it does, how long it takes and what it needs, and does
# nothing else: the tools a run would start are tripwires here, the folders it would use empty.
{
  mkdir -p "$s/tripwires"
  for tool in apt-get apt-cache apt-config dpkg dpkg-query dpkg-source sudo cmake ctest ninja clang-format git \
    flock mktemp; do
    printf '#!/bin/sh\necho "%s $*" >>"$TRIPWIRES"\nexit 1\n' "$tool" >"$s/tripwires/$tool"
    chmod +x "$s/tripwires/$tool"
  done
  for name in test install-packages fetch-cpprest source-list demo format; do
    help="$s/help-$name"
    mkdir -p "$help/work" "$help/tmp"
    status=0
    (cd "$help/work" && PATH="$s/tripwires:$PATH" TRIPWIRES="$help/called" HOME="$help/home" XDG_CACHE_HOME="$help/cache" \
      TMPDIR="$help/tmp" VLN_BUILD_DIR="$help/build" VLN_DEMO_BUILD_DIR="$help/build-demo" \
      timeout 60 "$source_dir/scripts/$name" --help >"$help/stdout" 2>"$help/stderr") || status=$?
    if ((status)) || [[ -s "$help/stderr" ]] || ! head -n 1 "$help/stdout" | grep -q "^usage: scripts/$name "; then
      fail "$name --help: ended with $status and said: $(cat "$help/stdout" "$help/stderr")"
      continue
    elif [[ -e "$help/called" || -n "$(find "$help" -mindepth 1 -not -path "$help/std*" -not -path "$help/work" \
      -not -path "$help/tmp")" ]]; then
      fail "$name --help: did more than say what it does: $(cat "$help/called" 2>/dev/null) $(find "$help" -mindepth 1)"
    fi
    for text in root network 'second\|minute'; do
      if ! grep -q "$text" "$help/stdout"; then fail "$name --help: says nothing of its needs ($text): $(<"$help/stdout")"; fi
    done
  done
  # Any other option is refused with the usage line (status 2), and nothing done either.
  for name in test install-packages fetch-cpprest source-list demo format; do
    for option in -h --bogus; do
      help="$s/option-$name$option"
      mkdir -p "$help/work" "$help/tmp"
      status=0
      (cd "$help/work" && PATH="$s/tripwires:$PATH" TRIPWIRES="$help/called" HOME="$help/home" \
        XDG_CACHE_HOME="$help/cache" TMPDIR="$help/tmp" VLN_BUILD_DIR="$help/build" \
        VLN_DEMO_BUILD_DIR="$help/build-demo" timeout 60 "$source_dir/scripts/$name" "$option" >"$help/stdout" \
        2>"$help/stderr") || status=$?
      if ((status != 2)) || [[ -s "$help/stdout" ]] || [[ "$(<"$help/stderr")" != "usage: scripts/$name "* ]]; then
        fail "$name $option: ended with $status and said: $(cat "$help/stdout" "$help/stderr")"
      elif [[ -e "$help/called" || -n "$(find "$help" -mindepth 1 -not -path "$help/std*" -not -path "$help/work" \
        -not -path "$help/tmp")" ]]; then
        fail "$name $option: did more than refuse it: $(cat "$help/called" 2>/dev/null) $(find "$help" -mindepth 1)"
      fi
    done
  done
} &

# The layout check in a tree that is not a git checkout (unpacked from an archive) says what it
# needs, in place of git's own error.
{
  mkdir -p "$s/unpacked/scripts"
  cp "$source_dir/scripts/format" "$s/unpacked/scripts/"
  status=0
  "$s/unpacked/scripts/format" --check >"$s/unpacked/stdout" 2>"$s/unpacked/stderr" || status=$?
  if ((status != 1)) || grep -q '^fatal:' "$s/unpacked/stderr" ||
    ! grep -qF "needs git and a git checkout: $s/unpacked is not one" "$s/unpacked/stderr"; then
    fail "format outside a git checkout: ended with $status and said: $(cat "$s/unpacked/stdout" "$s/unpacked/stderr")"
  fi
} &

# What a user who is not root meets, checked where root can run the scripts as a user who reaches
# the scratch folder. Credentials that only root can read: the user is told to run the script as
# root.
if [[ $(id -u) -eq 0 ]] && command -v setpriv >/dev/null && id nobody >/dev/null 2>&1 &&
  setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups test -r "$s/dpkg/status" -a -x "$script"; then
  # What only root can read: credentials, and a part of apt's configuration, here a proxy with its
  # password, which apt skips with a warning. The user is told to run the script as root, and
  # apt's warning stays in the log.
  for part in "" yes; do
    {
      user=nobody
      root_only_part="$part"
      name="credentials only root can read${part:+, and an apt.conf.d part}"
      fetch "$name" <<EOF
deb [trusted=yes] file:$s/gone ./
EOF
      failed "$name" "apt reached no archive of source packages"
      texts=("$case/auth.conf.d/archive.conf" "fetch as root into this cache folder, where your build looks")
      if [[ -n "$part" ]]; then texts+=("apt could not read $case/apt.conf.d/95proxy"); fi
      for text in "${texts[@]}"; do
        if ! grep -qF -- "$text" "$case/stderr"; then
          fail "$name: the failure does not say \"$text\": $(<"$case/stderr")"
        fi
      done
      # The command given, run as root once an archive is there, puts the copy where the
      # user's build looks: the user's cache folder.
      if [[ -n "$part" ]]; then
        command="$(sed -n 's/.*where your build looks: `\([^`]*\)`.*/\1/p' "$case/stderr")"
        echo "deb [trusted=yes] file:$s/archive ./" >"$case/sources.list"
        status=0
        eval "APT_CONFIG=\"\$case/apt.conf\" DPKG_ADMINDIR=\"\$admindir\" TMPDIR=\"\$case/tmp\" ${command#sudo }" \
          >"$case/root-stdout" 2>"$case/root-stderr" || status=$?
        if ((status)) || [[ -z "$command" ]]; then
          fail "$name: the command given (${command:-none}) failed ($status): $(<"$case/root-stderr")"
        fi
        whole_copy "$name: the command given" "$case/cache"
      fi
    } &
  done

  # Lock files left in the user's cache by a run as root: one the user can read serves (and the
  # log beside it is replaced); one only root can read is named, with the way out.
  {
    user=nobody
    mkdir -p "$s/root-files/velanor"
    chown nobody "$s/root-files" "$s/root-files/velanor"
    : >"$s/root-files/velanor/fetch-cpprest.lock"
    echo "a run as root" >"$s/root-files/velanor/fetch-cpprest.log"
    fetch "a lock file and log of root's in the cache" "$s/root-files" <<EOF
deb [trusted=yes] file:$s/archive ./
EOF
    fetched "a lock file and log of root's in the cache" "$s/root-files"
  } &
  {
    user=nobody
    mkdir -p "$s/root-lock/velanor"
    chown nobody "$s/root-lock" "$s/root-lock/velanor"
    (umask 077 && : >"$s/root-lock/velanor/fetch-cpprest.lock")
    fetch "a lock file only root can read" "$s/root-lock" <<EOF
deb [trusted=yes] file:$s/archive ./
EOF
    says "a lock file only root can read" "Cannot open the lock file $s/root-lock/velanor/fetch-cpprest.lock" \
      "remove it"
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
