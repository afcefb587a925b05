#!/usr/bin/env bash
# A private CPython 3.14 from Debian's newest suite (sid), for testing on a machine whose own Debian is older.
#
#   bash scripts/python314.sh          # set it up (cached), then print the interpreter's path
#   "$(bash scripts/python314.sh)" -m venv build/venv314   # a venv on it
#
# Sid's python3.14 needs a newer glibc than an older Debian has, so nothing is installed into the system: apt, with
# a private configuration (its own sources list, lists, cache and an empty dpkg status, so that every dependency,
# sid's libc6 included, is downloaded), fetches the packages and `dpkg -x` unpacks them into a private root.  The
# interpreter runs only through that root's own dynamic loader, started by a small wrapper; LD_LIBRARY_PATH is never
# set, so that a compiler or any other program started from Python keeps the system's libc.  apt checks the suite's
# Release signature against the machine's Debian archive keyring, and each package against its hash there.
#
# The mirror is the one the machine's own apt sources name (KELVARN_DEBIAN_MIRROR overrides it).  The root lives in
# build/python314 (KELVARN_PYTHON314_DIR overrides it); once it is there, a run only checks that it starts.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${KELVARN_PYTHON314_DIR:-$PWD/build/python314}
suite=${KELVARN_DEBIAN_SUITE:-sid}
packages=(python3.14 python3.14-dev python3.14-venv)
wrapper=$dir/root/usr/bin/python3.14
say() { echo "$@" >&2; }

if [[ -x $wrapper ]] && "$wrapper" -c 'import sys; assert sys.version_info[:2] == (3, 14)' 2>/dev/null; then
  echo "$wrapper"
  exit 0
fi

# The Debian archive the machine itself uses, and the keyring that signs it: the first "deb" source of a release
# suite (not -security, -updates or -backports) in the deb822 files or the one-line lists.
find_source() {
  (( $# )) || return 1
  awk '
    function flush() {
      if (types ~ /(^|[ \t])deb([ \t]|$)/ && uri != "" && suites ~ /(^|[ \t])[a-z]+([ \t]|$)/ && !found) {
        print uri, (key == "" ? "-" : key); found = 1
      }
      types = ""; uri = ""; suites = ""; key = ""
    }
    FNR == 1 { flush() }
    /^[ \t]*#/ { next }
    FILENAME ~ /\.sources$/ {
      if ($0 ~ /^[ \t]*$/) { flush(); next }
      field = tolower($1)
      if (field == "types:") { $1 = ""; types = $0 }
      else if (field == "uris:") uri = $2
      else if (field == "suites:") { $1 = ""; suites = $0 }
      else if (field == "signed-by:" && $2 ~ /^\//) key = $2
      next
    }
    $1 == "deb" {
      opts = ""; i = 2
      if ($2 ~ /^\[/) { while (i <= NF && $i !~ /\]$/) { opts = opts " " $i; i++ } opts = opts " " $i; i++ }
      key = ""
      if (match(opts, /signed-by=[^] ]+/)) key = substr(opts, RSTART + 10, RLENGTH - 10)
      if ($(i + 1) ~ /^[a-z]+$/ && !found) { print $i, (key == "" ? "-" : key); found = 1 }
    }
    END { flush() }
  ' "$@"
}

sources=()
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.sources /etc/apt/sources.list.d/*.list; do
  [[ -f $f ]] && sources+=("$f")
done
read -r mirror keyring < <(find_source "${sources[@]}" || true) || true
mirror=${KELVARN_DEBIAN_MIRROR:-${mirror:-}}
[[ -n $mirror ]] || { say "no Debian archive found in the apt sources; set KELVARN_DEBIAN_MIRROR"; exit 1; }
address='^(https?|file)://[A-Za-z0-9._~:/%@+-]+$'  # what goes into the sources line and apt.conf
[[ $mirror =~ $address ]] || { say "not an archive address: $mirror"; exit 1; }
[[ $suite =~ ^[a-z0-9-]+$ ]] || { say "not a suite name: $suite"; exit 1; }
[[ -n ${keyring:-} && $keyring != - ]] || keyring=/usr/share/keyrings/debian-archive-keyring.gpg
if [[ ! -f $keyring ]]; then
  if [[ $(id -u) == 0 ]] && command -v apt-get >/dev/null; then
    say "== installing debian-archive-keyring"
    apt-get update -qq >/dev/null
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debian-archive-keyring >/dev/null
  fi
  [[ -f $keyring ]] || { say "no Debian archive keyring at $keyring (apt-get install debian-archive-keyring)"; exit 1; }
fi
arch=$(dpkg --print-architecture)

say "== CPython 3.14 from Debian $suite into $dir"
apt=$dir/apt
root=$dir/root
rm -rf "$apt" "$root"
mkdir -p "$apt"/etc/{apt.conf.d,sources.list.d,preferences.d,trusted.gpg.d} "$apt"/state/lists/partial \
  "$apt"/cache/archives/partial "$apt"/log
: > "$apt/state/status"
echo "deb [signed-by=$keyring] $mirror $suite main" > "$apt/etc/sources.list"
# Dir::Etc points at the private folder, so none of the system's apt configuration (its hooks included) applies.
cat > "$apt/apt.conf" <<CONF
Dir::Etc "$apt/etc/";
Dir::State "$apt/state/";
Dir::State::status "$apt/state/status";
Dir::Cache "$apt/cache/";
Dir::Log "$apt/log/";
APT::Architecture "$arch";
APT::Architectures { "$arch"; };
APT::Install-Recommends "false";
APT::Install-Suggests "false";
Acquire::Languages "none";
CONF
export APT_CONFIG=$apt/apt.conf
# A mirror that serves a frozen copy of the suite can hand out a Release file that is correctly signed but past
# its Valid-Until date.  The signature is still checked (apt refuses anything unsigned or signed by another key);
# only the freshness check is dropped, and only then, with a warning: a stale interpreter is still a fine one to
# test on.
update() { LC_ALL=C apt-get -q "$@" update >"$apt/log/update.txt" 2>&1 && ! grep -q '^[EW]: ' "$apt/log/update.txt"; }
if ! update; then
  if grep -q 'is expired' "$apt/log/update.txt" && ! grep -v 'is expired' "$apt/log/update.txt" | grep -q '^E: '; then
    say "   warning: the $suite Release file is past its Valid-Until date ($(grep -o 'invalid since [^)]*' \
      "$apt/log/update.txt" | head -1)); its signature is verified, its age is not"
    update -o Acquire::Check-Valid-Until=false || { cat "$apt/log/update.txt" >&2; exit 1; }
  else
    cat "$apt/log/update.txt" >&2
    exit 1
  fi
fi
LC_ALL=C apt-get -q -y install --download-only "${packages[@]}" >"$apt/log/download.txt" 2>&1 ||
  { cat "$apt/log/download.txt" >&2; exit 1; }
debs=("$apt"/cache/archives/*.deb)
say "   $(( ${#debs[@]} )) packages, $(du -sh "$apt/cache/archives" | cut -f1)"

mkdir -p "$root"
for deb in "${debs[@]}"; do
  dpkg -x "$deb" "$root"
done

# Where the packages put the interpreter's pieces: the real executable, the root's own loader and the multiarch
# folder of its libraries.
real=$root/usr/bin/python3.14
loaders=("$root"/usr/lib64/ld-linux*.so.* "$root"/usr/lib/ld-linux*.so.* "$root"/usr/lib/*-linux-gnu*/ld-linux*.so.*)
loader=
for candidate in "${loaders[@]}"; do
  [[ -e $candidate ]] && { loader=$candidate; break; }
done
[[ -n $loader && -x $real ]] || { say "the packages hold no python3.14 or no dynamic loader"; exit 1; }
pyconfig=("$root"/usr/include/*-linux-gnu*/python3.14/pyconfig.h)
[[ -f ${pyconfig[0]} ]] || { say "python3.14-dev holds no per-architecture pyconfig.h"; exit 1; }
multiarch=$(basename "$(dirname "$(dirname "${pyconfig[0]}")")")
libdir=$root/usr/lib/$multiarch

# Debian's pyconfig.h only includes <$multiarch/python3.14/pyconfig.h>, which a build finds on the system's include
# path; the root's include folder is never put on that path (it holds sid's libc headers too), so the real file
# takes the pointer's place.
cp --remove-destination "${pyconfig[0]}" "$root/usr/include/python3.14/pyconfig.h"
# ensurepip takes pip from WHEEL_PKG_DIR, which Debian points at the system's wheel folder: an older pip there
# would break `-m venv`.  The root has its own copy of that folder.
for data in "$root"/usr/lib/python3.14/_sysconfigdata_*.py "$root"/usr/lib/python3.14/_sysconfig_vars_*.json; do
  [[ -L $data ]] || sed -i "s|/usr/share/python-wheels/|$root/usr/share/python-wheels/|g" "$data"
done
ls "$root"/usr/share/python-wheels/pip-*.whl >/dev/null

# The wrapper starts the interpreter through the root's loader.  --argv0 hands Python the path it was started by,
# so a venv's bin/python (a link to this wrapper) finds its pyvenv.cfg; --library-path reaches this process only,
# never the programs it starts.
mv "$real" "$real.bin"
# The path goes over absolute and without "..", as Python takes sys.prefix from it unchanged.
cat > "$wrapper" <<WRAP
#!/bin/sh
root=\$(readlink -f "\$0")
root=\${root%/usr/bin/*}
argv0=\$(CDPATH= cd -- "\$(dirname -- "\$0")" && pwd)/\$(basename "\$0")
exec "\$root/${loader#"$root"/}" --library-path "\$root/${libdir#"$root"/}" --argv0 "\$argv0" "\$root/usr/bin/python3.14.bin" "\$@"
WRAP
chmod +x "$wrapper"
"$wrapper" -c 'import ctypes, ensurepip, sqlite3, ssl, venv, zlib' ||
  { rm -f "$wrapper"; say "the private python3.14 does not start"; exit 1; }
rm -rf "$apt/cache" "$apt/state/lists"
say "   $("$wrapper" --version) in $root"
echo "$wrapper"
