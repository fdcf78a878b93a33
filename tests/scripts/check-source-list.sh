#!/usr/bin/env bash
# The source list scripts/install-packages fetches the HTTP library's sources with is the twin
# of the machine's own deb entries: another mirror, its options and keyrings, in both forms.
# Usage: check-source-list.sh <source folder> <scratch folder>
set -euo pipefail
source_dir="$1"
scratch="$2"
rm -rf "$scratch"
mkdir -p "$scratch/etc/sources.list.d"

cat >"$scratch/etc/sources.list" <<'LIST'
# the company mirror
deb [arch=amd64 signed-by=/usr/share/keyrings/company.gpg] http://mirror.corp.example/debian bookworm main contrib
  deb https://mirror.corp.example/debian-security bookworm-security main
deb-src http://already.example/debian bookworm main
#deb http://commented.example/debian bookworm main
LIST
cat >"$scratch/etc/sources.list.d/extra.list" <<'LIST'
deb	http://extra.example/debian bookworm-updates main
LIST
cat >"$scratch/etc/sources.list.d/derivative.sources" <<'LIST'
# a derivative's archive, its key inline
Types: deb
URIs: https://archive.derivative.example/debian
Suites: bookworm
Components: main
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 mQINBGPL
 -----END PGP PUBLIC KEY BLOCK-----

Types: deb-src
URIs: http://sources-only.example/debian
Suites: bookworm
Components: main

types: deb deb-src
URIs: http://both.example/debian
Suites: bookworm
Components: main
Enabled: no
LIST
cat >"$scratch/etc/sources.list.d/sources-only.sources" <<'LIST'
Types: deb-src
URIs: http://sources-only.example/debian
Suites: bookworm
Components: main
LIST
cat >"$scratch/etc/sources.list.d/ignored.list.disabled" <<'LIST'
deb http://ignored.example/debian bookworm main
LIST

"$source_dir/scripts/source-list" "$scratch/out" "$scratch/etc/sources.list" "$scratch/etc/sources.list.d"

diff -u - "$scratch/out/sources.list" <<'LIST'
deb-src [arch=amd64 signed-by=/usr/share/keyrings/company.gpg] http://mirror.corp.example/debian bookworm main contrib
deb-src https://mirror.corp.example/debian-security bookworm-security main
deb-src	http://extra.example/debian bookworm-updates main
LIST
diff -u - "$scratch/out/sources.list.d/derivative.sources" <<'LIST'
Types: deb-src
URIs: https://archive.derivative.example/debian
Suites: bookworm
Components: main
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 mQINBGPL
 -----END PGP PUBLIC KEY BLOCK-----

Types: deb-src
URIs: http://both.example/debian
Suites: bookworm
Components: main
Enabled: no
LIST
test "$(ls "$scratch/out/sources.list.d")" = derivative.sources

# A machine without any deb entry is an error, not an empty list apt would accept.
mkdir -p "$scratch/empty.d"
: >"$scratch/empty.list"
if "$source_dir/scripts/source-list" "$scratch/empty-out" "$scratch/empty.list" "$scratch/empty.d" 2>/dev/null; then
  echo "no deb entry was taken for a list" >&2
  exit 1
fi

# The scripts name no archive themselves.
if grep -nE '(https?|ftp)://' "$source_dir/scripts/install-packages" "$source_dir/scripts/source-list"; then
  echo "a script names an archive's host" >&2
  exit 1
fi
echo "source list: the machine's entries, as deb-src"
