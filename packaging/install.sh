#!/usr/bin/env bash
# Installs corvane, feedprobe and feedsim, the systemd unit and the example
# configuration (make install). An existing /etc/corvane/config.json is never
# overwritten: the example then goes beside it as config.json.example.
#
#   DESTDIR=/tmp/stage PREFIX=/usr/local packaging/install.sh BUILD_DIR
set -euo pipefail

build="${1:?usage: install.sh BUILD_DIR}"
here="$(cd "$(dirname "$0")" && pwd)"
destdir="${DESTDIR:-}"
prefix="${PREFIX:-/usr/local}"
bindir="${BINDIR:-$prefix/bin}"
sysconfdir="${SYSCONFDIR:-/etc}"
unitdir="${UNITDIR:-$prefix/lib/systemd/system}"
docdir="${DOCDIR:-$prefix/share/doc/corvane}"

for prog in corvane feedprobe feedsim; do
  bin="$build/cmd/$prog/$prog"
  [ -x "$bin" ] || { echo "install.sh: $bin is not built" >&2; exit 1; }
  install -D -m 0755 "$bin" "$destdir$bindir/$prog"
  echo "installed $bindir/$prog"
done

unit="$destdir$unitdir/corvane.service"
mkdir -p "$(dirname "$unit")"
sed -e "s|@BINDIR@|$bindir|g" -e "s|@SYSCONFDIR@|$sysconfdir|g" "$here/corvane.service.in" >"$unit.tmp"
chmod 0644 "$unit.tmp"
mv "$unit.tmp" "$unit"
echo "installed $unitdir/corvane.service"

confdir="$destdir$sysconfdir/corvane"
install -d -m 0755 "$confdir"
install -m 0644 "$here/config.json.md" "$confdir/config.json.md"
install -m 0644 "$here/config.json" "$confdir/config.json.example"
if [ -e "$confdir/config.json" ]; then
  echo "kept $sysconfdir/corvane/config.json (the new example is config.json.example)"
else
  install -m 0644 "$here/config.json" "$confdir/config.json"
  echo "installed $sysconfdir/corvane/config.json"
fi
install -D -m 0644 "$here/config.json.md" "$destdir$docdir/config.json.md"

if [ -z "$destdir" ]; then
  echo "next: edit $sysconfdir/corvane/config.json, then"
  echo "      systemctl daemon-reload && systemctl enable --now corvane"
fi
