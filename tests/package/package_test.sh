#!/bin/bash
# The Debian packages from end to end, on this machine: scripts/package
# builds them, apt-get installs them, the installed files are checked
# (program, unit, man pages, settings file, dependencies), an upgrade in
# place keeps the operator's settings and the cache, lintian finds nothing,
# and purging both packages leaves no file behind.
#
# It installs into the running system, so it needs root and a machine
# without tarvelo installed; otherwise it is skipped (exit 77).
#   TARVELO_SOURCE_DIR   the source tree (default: the one this file is in)
#   TARVELO_PACKAGE_BUILD_DIR  where scripts/package builds (its default
#                        otherwise)
set -euo pipefail

skip() {
  echo "package_test: skipped: $*"
  exit 77
}
fail() {
  echo "package_test: FAIL: $*" >&2
  failures=$((failures + 1))
}
failures=0

root="${TARVELO_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}"
[ "$(id -u)" -eq 0 ] || skip "installs packages into the system; run as root"
if ! command -v dpkg >/dev/null || ! command -v apt-get >/dev/null; then skip "not a Debian system"; fi
for p in tarvelo tarvelo-devtools; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -qv "not-installed"; then
    skip "$p is installed on this machine; the test would remove it"
  fi
done
[ ! -e /etc/tarvelo ] || skip "/etc/tarvelo exists on this machine; the test would remove it"

out="$(mktemp -d /tmp/tarvelo-package-test.XXXXXX)"
installed=0
made_private=0
cleanup() {
  if [ "$installed" -eq 1 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq tarvelo tarvelo-devtools >/dev/null 2>&1 || true
  fi
  if [ "$made_private" -eq 1 ]; then
    rm -rf /var/cache/private/tarvelo
    rmdir /var/cache/private 2>/dev/null || true
  fi
  rm -rf "$out"
}
trap cleanup EXIT

# The names of every file and folder that installing, using and purging may
# touch, apart from the package manager's own bookkeeping, and nothing that
# other programs of the machine change on their own meanwhile.
snapshot() {
  {
    find /etc /lib/systemd /usr/bin /usr/sbin /usr/share/doc /usr/share/man \
      /usr/share/lintian/overrides /var/lib/systemd/deb-systemd-helper-enabled -xdev 2>/dev/null
    find /var/cache -maxdepth 1
    [ ! -d /var/cache/private ] || find /var/cache/private -maxdepth 1
  } | LC_ALL=C sort -u
}

echo "package_test: building the packages" >&2
"$root/scripts/package" --out "$out"
version="$(sed -n 's/^project(tarvelo VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"
arch="$(dpkg --print-architecture)"
server_deb="$out/tarvelo_${version}_${arch}.deb"
tools_deb="$out/tarvelo-devtools_${version}_${arch}.deb"
for f in "$server_deb" "$tools_deb"; do
  [ -f "$f" ] || { echo "package_test: FAIL: $f not built" >&2; exit 1; }
done

# --- lintian --------------------------------------------------------------------
if ! lintian --fail-on error,warning,info --display-info "$server_deb" "$tools_deb"; then
  fail "lintian reported tags (above)"
fi

# --- what each package holds ----------------------------------------------------
server_files="$(dpkg-deb --contents "$server_deb")"
tools_files="$(dpkg-deb --contents "$tools_deb")"
if grep -q tarvelo-devkey <<<"$server_files"; then
  fail "the server package carries tarvelo-devkey"
fi
if ! grep -q ' \./usr/bin/tarvelo-devkey$' <<<"$tools_files"; then
  fail "tarvelo-devtools has no /usr/bin/tarvelo-devkey"
fi
# Depends comes from the libraries the program links.
depends="$(dpkg-deb --field "$server_deb" Depends)"
for lib in libc6 libstdc++6 libssl3 libcurl4; do
  grep -q "\b$lib\b" <<<"$depends" || fail "Depends lacks $lib: $depends"
done

# --- install --------------------------------------------------------------------
before="$(snapshot)"
# The packages' own paths that do not exist yet: none may be left.
new_paths="$(for deb in "$server_deb" "$tools_deb"; do dpkg-deb --contents "$deb"; done |
  sed -n 's#^.* \./\(.*[^/]\)/\{0,1\}$#/\1#p' | while read -r p; do [ -e "$p" ] || echo "$p"; done)"
[ -n "$new_paths" ] || fail "no path of the packages is new to this machine"
installed=1
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$server_deb" "$tools_deb" >/dev/null

got="$(/usr/bin/tarvelo -version)" || fail "tarvelo -version exited with $?"
[ "$got" = "$version" ] || fail "tarvelo -version printed '$got', want '$version'"
/usr/bin/tarvelo-devkey --help >/dev/null || fail "tarvelo-devkey --help exited with $?"

unit=/lib/systemd/system/tarvelo.service
if ! systemd-analyze verify "$unit"; then
  fail "systemd-analyze verify $unit"
fi
grep -q '^ExecStart=/usr/bin/tarvelo\b' "$unit" || fail "the unit does not start /usr/bin/tarvelo"
if grep -q '/usr/local' "$unit"; then
  fail "the unit still names /usr/local: $(grep /usr/local "$unit")"
fi
# Installed, neither enabled nor started: the settings come first.
if compgen -G "/etc/systemd/system/*.wants/tarvelo.service" >/dev/null; then
  fail "installing enabled the unit"
fi

env=/etc/tarvelo/tarvelo.env
dpkg-query -W -f='${Conffiles}\n' tarvelo | grep -q " $env " || fail "$env is not a conffile"
if grep -q '^TARVELO_' "$env"; then
  fail "$env sets a value before the operator does: $(grep '^TARVELO_' "$env")"
fi

# The man pages: found by man, generated from the program's own usage text
# (every option), with the hand-written sections.
[ "$(man -w tarvelo)" = /usr/share/man/man8/tarvelo.8.gz ] || fail "man -w tarvelo: $(man -w tarvelo 2>&1)"
man -w tarvelo-devkey >/dev/null || fail "man -w tarvelo-devkey: no page"
page="$(MANWIDTH=100 man -P cat tarvelo 2>/dev/null)"
options="$(/usr/bin/tarvelo -help 2>&1 | sed -n 's/^  -\([a-z-]*\).*/\1/p')"
[ "$(wc -l <<<"$options")" -ge 20 ] || fail "tarvelo -help lists too few options: $options"
for o in $options; do
  grep -q -- "-$o\b" <<<"$page" || fail "the man page does not list -$o"
done
for section in "EXIT STATUS" "ENVIRONMENT" "FILES" "SEE ALSO"; do
  grep -q "^$section" <<<"$page" || fail "the man page has no $section section"
done

# --- what the running service would leave, then an upgrade in place -----------
# The service keeps its cache where DynamicUser= puts it (systemd makes
# /var/cache/private once for all such services); the operator enables the
# unit and edits the settings.
if [ ! -d /var/cache/private ]; then
  mkdir -m 0700 /var/cache/private
  made_private=1
fi
mkdir -p /var/cache/private/tarvelo
ln -sfn private/tarvelo /var/cache/tarvelo
echo cached >/var/cache/private/tarvelo/keys.json
echo "TARVELO_DOMAIN=node1.example.org" >>"$env"
systemctl enable tarvelo.service 2>/dev/null || fail "systemctl enable tarvelo"
DEBIAN_FRONTEND=noninteractive dpkg -i --force-confdef --force-confold "$server_deb" >/dev/null
grep -q '^TARVELO_DOMAIN=node1.example.org$' "$env" || fail "the upgrade lost the operator's settings"
[ -f /var/cache/tarvelo/keys.json ] || fail "the upgrade lost the cache"

# --- purge ----------------------------------------------------------------------
DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq tarvelo tarvelo-devtools >/dev/null
installed=0
for p in tarvelo tarvelo-devtools; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -qv "not-installed"; then
    fail "$p is still known to dpkg after purge"
  fi
done
while read -r p; do
  if [ -e "$p" ]; then fail "purge left $p"; fi
done <<<"$new_paths"
for p in /etc/tarvelo /var/cache/tarvelo /var/cache/private/tarvelo; do
  if [ -e "$p" ] || [ -L "$p" ]; then fail "purge left $p"; fi
done
if [ "$made_private" -eq 1 ]; then
  rmdir /var/cache/private || fail "purge left files in /var/cache/private"
  made_private=0
fi
after="$(snapshot)"
left="$(LC_ALL=C comm -13 <(echo "$before") <(echo "$after"))"
[ -z "$left" ] || fail "purge left files that were not there before: $left"
gone="$(LC_ALL=C comm -23 <(echo "$before") <(echo "$after"))"
[ -z "$gone" ] || fail "install and purge removed files that were there before: $gone"

if [ "$failures" -gt 0 ]; then
  echo "package_test: $failures failure(s)" >&2
  exit 1
fi
echo "package_test: ok"
