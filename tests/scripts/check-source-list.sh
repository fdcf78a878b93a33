#!/usr/bin/env bash
# The source list scripts/fetch-cpprest fetches the HTTP library's sources with is the machine's
# own deb-src entries and the twin of its deb entries: another mirror, its options and keyrings,
# in both forms, read as apt reads them. Each case below is a machine's sources and the list the
# script must write (or the failure it must give); apt itself, where it is installed, reads both,
# and the archives it takes from the list must be those it takes from the machine.
# Usage: check-source-list.sh <source folder> <scratch folder>
set -euo pipefail
source_dir="$1"
scratch="$2"
script="$source_dir/scripts/source-list"
rm -rf "$scratch"
mkdir -p "$scratch/lists/partial"

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Lays out a case in folder $1 from the description on standard input, a series of
#   === file <path>          the lines up to the next === form the file
#   === unended <path>       the same, the last line without its newline
#   === crlf <path>          the same, each line ending in CR LF
#   === link <path> <target> a symbolic link
#   === folder <path>        a folder
#   === list <path>          the machine's main list is <path>, not machine/sources.list
#   === fails <text>         the script must fail, saying <text>
# Paths are relative to the case: machine/ holds the machine's files, twin/ what the script
# writes (an empty sources.list and sources.list.d/ unless the case names them).
lay_out() {
  local root="$1" line kind rest target="" ending=""
  finish() {
    if [[ "$ending" == unended ]]; then truncate -s -1 "$target"; fi
    ending=""
  }
  while IFS= read -r line; do
    if [[ "$line" == "=== "* ]]; then
      finish
      rest="${line#=== }"
      kind="${rest%% *}"
      rest="${rest#"$kind" }"
      case "$kind" in
        file | unended | crlf)
          target="$root/$rest"
          ending="$kind"
          mkdir -p "$(dirname "$target")"
          : >"$target"
          ;;
        link) ln -s "${rest#* }" "$root/${rest%% *}" ;;
        folder) mkdir -p "$root/$rest" ;;
        list | fails) printf '%s' "$rest" >"$root/$kind" ;;
        *)
          echo "unknown line in a case: $line" >&2
          exit 2
          ;;
      esac
    elif [[ "$ending" == crlf ]]; then
      printf '%s\r\n' "$line" >>"$target"
    else
      printf '%s\n' "$line" >>"$target"
    fi
  done
  finish
}

# The archives apt reads from a main list and a parts folder, a line "<type> <URI> <suite>
# <component>" for each. Fails when apt cannot read them: a case is a machine apt accepts.
apt_reads() {
  # shellcheck disable=SC2016 # $(NAME) is apt's placeholder, not the shell's
  apt-get -o Dir::Etc::SourceList="$1" -o Dir::Etc::SourceParts="$2" \
    -o Dir::State::Lists="$scratch/lists" indextargets --no-release-info \
    --format '$(TARGET_OF) $(REPO_URI) $(RELEASE) $(COMPONENT)' | sort -u
}

cases=0
check() {
  local name="$1" dir="$scratch/case-$((++cases))" main parts
  mkdir -p "$dir/machine/sources.list.d" "$dir/twin/sources.list.d"
  : >"$dir/twin/sources.list"
  lay_out "$dir"
  main="$dir/machine/sources.list"
  if [[ -f "$dir/list" ]]; then main="$dir/$(<"$dir/list")"; fi
  parts="$dir/machine/sources.list.d"

  if [[ -f "$dir/fails" ]]; then
    if "$script" "$dir/out" "$main" "$parts" 2>"$dir/stderr"; then
      fail "$name: the script wrote a list"
    elif ! grep -qF -- "$(<"$dir/fails")" "$dir/stderr"; then
      fail "$name: the script failed without saying \"$(<"$dir/fails")\": $(<"$dir/stderr")"
    fi
  elif ! "$script" "$dir/out" "$main" "$parts" 2>"$dir/stderr"; then
    fail "$name: the script failed: $(<"$dir/stderr")"
  elif ! diff -ru "$dir/twin" "$dir/out" >&2; then
    fail "$name: the twin differs from the one expected"
  fi

  agrees_with_apt "$name" "$main" "$parts" "$dir/out" "$([[ -f "$dir/fails" ]] && echo fails)"
}

# apt's reading of the machine's sources ($2, $3) against its reading of the list in $4 (or,
# when $5 says the script fails, against no list, or apt's refusal of the machine's sources):
# the same archives, as deb-src, save those on a disc.
agrees_with_apt() {
  local name="$1" main="$2" parts="$3" out="$4" fails="$5" machine twin
  ((apt_installed)) || return 0
  if ! machine="$(apt_reads "$main" "$parts" 2>"$out.apt-stderr")"; then
    if [[ -z "$fails" ]]; then fail "$name: apt cannot read the machine's sources: $(<"$out.apt-stderr")"; fi
    return
  fi
  machine="$(sed -nE '/^deb(-src)? cdrom:/d; s/^deb(-src)? /deb-src /p' <<<"$machine" | sort -u)"
  if [[ -n "$fails" ]]; then
    if [[ -n "$machine" ]]; then
      fail "$name: the script fails, yet apt reads archives from the machine: $machine"
    fi
  elif ! twin="$(apt_reads "$out/sources.list" "$out/sources.list.d" 2>"$out.apt-stderr")"; then
    fail "$name: apt cannot read the twin: $(<"$out.apt-stderr")"
  elif [[ "$twin" != "$machine" ]]; then
    fail "$name: apt reads other archives from the twin than from the machine"
    diff -u <(printf '%s\n' "$machine") <(printf '%s\n' "$twin") >&2 || true
  fi
}

apt_installed=0
if command -v apt-get >/dev/null; then
  apt_installed=1
else
  echo "apt-get is not installed: the twins are not compared with apt's own reading" >&2
fi

check "a company mirror and a derivative's archive" <<'CASE'
=== file machine/sources.list
# the company mirror
deb [arch=amd64 signed-by=/usr/share/keyrings/company.gpg] http://mirror.corp.example/debian bookworm main contrib
  deb https://mirror.corp.example/debian-security bookworm-security main
deb-src http://already.example/debian bookworm main
#deb http://commented.example/debian bookworm main
=== file machine/sources.list.d/extra.list
deb	http://extra.example/debian bookworm-updates main
=== file machine/sources.list.d/derivative.sources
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

Types: deb
URIs: http://disabled.example/debian
Suites: bookworm
Components: main
Enabled: no
=== file machine/sources.list.d/sources-only.sources
Types: deb-src
URIs: http://sources-only.example/debian
Suites: bookworm
Components: main
=== file machine/sources.list.d/ignored.list.disabled
deb http://ignored.example/debian bookworm main
=== file twin/sources.list
deb-src [arch=amd64 signed-by=/usr/share/keyrings/company.gpg] http://mirror.corp.example/debian bookworm main contrib
deb-src https://mirror.corp.example/debian-security bookworm-security main
deb-src http://already.example/debian bookworm main
deb-src	http://extra.example/debian bookworm-updates main
=== file twin/sources.list.d/sources-only.sources
Types: deb-src
URIs: http://sources-only.example/debian
Suites: bookworm
Components: main
=== file twin/sources.list.d/derivative.sources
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
URIs: http://sources-only.example/debian
Suites: bookworm
Components: main

Types: deb-src
URIs: http://both.example/debian
Suites: bookworm
Components: main
CASE

# Each file's entries stand on their own, whatever the file before them ends with.
check "files whose last line has no final newline" <<'CASE'
=== unended machine/sources.list
deb http://main.example/debian bookworm main
=== unended machine/sources.list.d/a.list
deb http://a.example/debian bookworm main
=== unended machine/sources.list.d/b.list
# a comment ends this one
=== unended machine/sources.list.d/c.list
deb http://c.example/debian bookworm main
=== unended machine/sources.list.d/d.sources
Types: deb
URIs: http://d.example/debian
Suites: bookworm
Components: main
=== file twin/sources.list
deb-src http://main.example/debian bookworm main
deb-src http://a.example/debian bookworm main
deb-src http://c.example/debian bookworm main
=== file twin/sources.list.d/d.sources
Types: deb-src
URIs: http://d.example/debian
Suites: bookworm
Components: main
CASE

check "entries on a disc" <<'CASE'
=== file machine/sources.list
deb cdrom:[Debian GNU/Linux 12.5.0 _Bookworm_ - Official amd64 DVD Binary-1]/ bookworm contrib main
deb [trusted=yes] cdrom:[Debian-12-netinst]/ bookworm main
deb http://after-the-disc.example/debian bookworm main
=== file machine/sources.list.d/disc.sources
Types: deb
URIs: cdrom:[Debian-12]/ http://beside-the-disc.example/debian
Suites: bookworm
Components: main

Types: deb
URIs: cdrom:[Debian-12-DVD-2]/
Suites: bookworm
Components: main
=== file twin/sources.list
deb-src http://after-the-disc.example/debian bookworm main
=== file twin/sources.list.d/disc.sources
Types: deb-src
URIs: http://beside-the-disc.example/debian
Suites: bookworm
Components: main
CASE

# apt's deb822 reading: field names in any case, no blank needed after the colon, values over
# continuation lines, comments anywhere at a line's start, a field given twice counting the last
# time, a line of blanks continuing the stanza, Enabled as apt's booleans read.
check "deb822 fields as apt reads them" <<'CASE'
=== file machine/sources.list.d/fields.sources
# comment before the first stanza
Types:deb
uris:http://no-space.example/debian
SUITES: bookworm
Components: main
# a comment inside a stanza
 contrib
Architectures: amd64 i386
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
 deb
URIs: http://continued.example/debian
 http://second-uri.example/debian
Suites: bookworm bookworm-updates
Components: main
Enabled: yes

Types: deb-src
URIs: http://only-sources.example/debian
Suites: bookworm
Components: main
 	
Types: deb
URIs: http://stanza-continued-by-blanks.example/debian
Suites: bookworm
Components: main

Types: deb
URIs: http://enabled-twice.example/debian
Suites: bookworm
Components: main
Enabled: no
Enabled: disabled

Types: deb
URIs: http://zero.example/debian
Suites: bookworm
Components: main
Enabled: 0x0

Types: deb
URIs: http://off.example/debian
Suites: bookworm
Components: main
enabled: Off
=== crlf machine/sources.list.d/crlf.sources
Types: deb
URIs: http://crlf.example/debian
Suites: bookworm
Components: main

Types: deb
URIs: http://crlf-second.example/debian
Suites: bookworm
Components: main
=== file twin/sources.list.d/fields.sources
Types: deb-src
URIs: http://no-space.example/debian
SUITES: bookworm
Components: main
 contrib
Architectures: amd64 i386
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://continued.example/debian http://second-uri.example/debian
Suites: bookworm bookworm-updates
Components: main

Types: deb-src
URIs: http://stanza-continued-by-blanks.example/debian
Suites: bookworm
Components: main

Types: deb-src
URIs: http://enabled-twice.example/debian
Suites: bookworm
Components: main
=== file twin/sources.list.d/crlf.sources
Types: deb-src
URIs: http://crlf.example/debian
Suites: bookworm
Components: main

Types: deb-src
URIs: http://crlf-second.example/debian
Suites: bookworm
Components: main
CASE

# A # anywhere in a one-line entry starts a comment; the URI may be quoted.
check "one-line entries as apt reads them" <<'CASE'
=== file machine/sources.list
deb http://hash.example/debian bookworm main#contrib
deb	[ arch=amd64  signed-by=/usr/share/keyrings/debian-archive-keyring.gpg ]  "http://quoted.example/debian" bookworm main # a comment
=== file twin/sources.list
deb-src http://hash.example/debian bookworm main
deb-src	[ arch=amd64  signed-by=/usr/share/keyrings/debian-archive-keyring.gpg ]  "http://quoted.example/debian" bookworm main
CASE

# apt reads <name>.list and <name>.sources, the name of letters, digits, _ - : and ., not hidden,
# regular files or links to them; it ignores every other name.
check "file names apt reads and ignores" <<'CASE'
=== file machine/sources.list.d/plain_name-1.list
deb http://plain.example/debian bookworm main
=== file machine/sources.list.d/dotted.name:colon.list
deb http://dotted.example/debian bookworm main
=== file elsewhere/linked
deb http://linked.example/debian bookworm main
=== link machine/sources.list.d/linked.list ../../elsewhere/linked
=== file machine/sources.list.d/deb822.sources
Types: deb
URIs: http://deb822.example/debian
Suites: bookworm
Components: main
=== file machine/sources.list.d/old.list.disabled
deb http://disabled-name.example/debian bookworm main
=== file machine/sources.list.d/old.list.dpkg-old
deb http://dpkg-old.example/debian bookworm main
=== file machine/sources.list.d/backup.list~
deb http://backup.example/debian bookworm main
=== file machine/sources.list.d/~editor.list
deb http://editor.example/debian bookworm main
=== file machine/sources.list.d/with space.list
deb http://space.example/debian bookworm main
=== file machine/sources.list.d/plus+sign.list
deb http://plus.example/debian bookworm main
=== file machine/sources.list.d/.hidden.list
deb http://hidden.example/debian bookworm main
=== file machine/sources.list.d/UPPER.LIST
deb http://upper.example/debian bookworm main
=== file machine/sources.list.d/list
deb http://no-extension.example/debian bookworm main
=== file machine/sources.list.d/one-line.sources.txt
deb http://txt.example/debian bookworm main
=== folder machine/sources.list.d/folder.list
=== link machine/sources.list.d/dangling.list ../nowhere
=== file twin/sources.list
deb-src http://dotted.example/debian bookworm main
deb-src http://linked.example/debian bookworm main
deb-src http://plain.example/debian bookworm main
=== file twin/sources.list.d/deb822.sources
Types: deb-src
URIs: http://deb822.example/debian
Suites: bookworm
Components: main
CASE

# A main list named *.sources is in deb822 form; its twin sits beside the parts' twins.
check "a main list in deb822 form" <<'CASE'
=== list machine/main.sources
=== file machine/main.sources
Types: deb
URIs: http://main.example/debian
Suites: bookworm
Components: main
=== file machine/sources.list.d/main.sources
Types: deb
URIs: http://part.example/debian
Suites: bookworm
Components: main
=== file twin/sources.list.d/main.sources
Types: deb-src
URIs: http://main.example/debian
Suites: bookworm
Components: main

Types: deb-src
URIs: http://part.example/debian
Suites: bookworm
Components: main
CASE

# A twin names the index targets of source packages, whatever targets its deb entry names; a
# deb-src entry keeps its own.
check "index targets" <<'CASE'
=== file machine/sources.list
deb [target=Packages arch=amd64] http://targets.example/debian bookworm main
deb [ target-=Translations ] http://target-removed.example/debian bookworm main
deb [arch=amd64] http://no-target.example/debian bookworm main
deb-src [target=Sources] http://sources-target.example/debian bookworm main
=== file machine/sources.list.d/targets.sources
Types: deb
URIs: http://targets822.example/debian
Suites: bookworm
Components: main
Targets: Packages
Targets-Add: Translations

Types: deb deb-src
URIs: http://both822.example/debian
Suites: bookworm
Components: main
Targets: Packages Sources
=== file twin/sources.list
deb-src [ arch=amd64 ] http://targets.example/debian bookworm main
deb-src http://target-removed.example/debian bookworm main
deb-src [arch=amd64] http://no-target.example/debian bookworm main
deb-src [target=Sources] http://sources-target.example/debian bookworm main
=== file twin/sources.list.d/targets.sources
Types: deb-src
URIs: http://targets822.example/debian
Suites: bookworm
Components: main

Types: deb-src
URIs: http://both822.example/debian
Suites: bookworm
Components: main
Targets: Packages Sources
CASE

# A machine without a deb entry apt would use is an error, not an empty list apt would accept.
check "no entry at all" <<'CASE'
=== file machine/sources.list
=== fails names no
CASE

check "only disabled entries" <<'CASE'
=== file machine/sources.list
#deb http://commented.example/debian bookworm main
#deb-src http://sources.example/debian bookworm main
=== file machine/sources.list.d/disabled.sources
Types: deb
URIs: http://disabled.example/debian
Suites: bookworm
Components: main
Enabled: no

Types: deb deb-src
URIs: http://false.example/debian
Suites: bookworm
Components: main
Enabled: FALSE
=== file machine/sources.list.d/ignored.list.save
deb http://ignored.example/debian bookworm main
=== fails names no enabled deb or deb-src entry
CASE

check "only entries on a disc" <<'CASE'
=== file machine/sources.list
deb cdrom:[Debian GNU/Linux 12]/ bookworm main
deb-src cdrom:[Debian GNU/Linux 12]/ bookworm main
=== fails names no enabled deb or deb-src entry outside cdrom:
CASE

# A deb822 file apt refuses, beside files it reads, makes apt refuse every source: the script
# fails, naming the file and why, and writes no list without it.
for refused in "Types deb-src|has a line that is neither a field nor a continuation: \"Types deb-src\"" \
  "URIs: http://no-types.example/debian|has no Types field" \
  "Types: deb rpm|names the type \"rpm\", which apt does not know" \
  "Types: deb|has no Components for the suite bookworm"; do
  fields="${refused%%|*}"
  check "a sources file apt refuses (${refused#*|})" <<CASE
=== file machine/sources.list
deb http://good.example/debian bookworm main
=== file machine/sources.list.d/good.list
deb http://good-part.example/debian bookworm main
=== file machine/sources.list.d/refused.sources
Types: deb
URIs: http://first.example/debian
Suites: bookworm
Components: main

$fields
$([[ "$fields" == URIs* ]] || echo "URIs: http://refused.example/debian")
Suites: bookworm
$([[ "$fields" == "Types: deb" ]] || echo "Components: main")
=== fails refused.sources, and with it every package source of the machine: its stanza 2 ${refused#*|}
CASE
done

# The machine this runs on, read from where apt-config says apt reads it.
if ((apt_installed)); then
  host_list="" host_parts=""
  eval "$(apt-config shell host_list Dir::Etc::SourceList/f host_parts Dir::Etc::SourceParts/d)"
  host_fails=""
  "$script" "$scratch/host" 2>"$scratch/host-stderr" || host_fails=yes
  agrees_with_apt "this machine's sources" "$host_list" "$host_parts" "$scratch/host" "$host_fails"
  cases=$((cases + 1))
fi

# The scripts name no archive themselves.
if grep -nE '(https?|ftp)://' "$source_dir/scripts/install-packages" "$source_dir/scripts/source-list"; then
  fail "a script names an archive's host"
fi

if ((failures)); then
  echo "source list: $failures failures in $cases cases" >&2
  exit 1
fi
echo "source list: the machine's entries, as deb-src, as apt reads them ($cases cases)"
