#!/usr/bin/env bash
# The install tree and the Debian package of a build: what they contain, and
# that the installed program starts headless from them in a fresh home with
# its help and texts. Usage: install_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap '[ "$pid" -gt 0 ] && kill $pid 2>/dev/null; rm -rf "$work"' EXIT
pid=0
fail() { echo "FAIL: $*"; exit 1; }

# Starts an installed program in a new home, waits for its texts, stops it.
run_installed() {
  local bin=$1 home=$2
  mkdir -p "$home"
  chmod 0755 "$home"
  printf 'boxaddress QB0TST.#LOCAL.EU\r\nsysopcall QB0TST\r\ndisable 0\r\n' > "$home/init.qxf"
  # A data path that does not exist: the installed data must be found by itself.
  QB_DATA_DIR=/nonexistent "$bin" --home "$home" --headless </dev/null >"$home.out" 2>&1 &
  pid=$!
  for _ in $(seq 100); do
    [ -s "$home/msg/help.gb" ] && grep -q "Start" "$home/trace/syslog.qxf" 2>/dev/null && break
    sleep 0.1
  done
  kill -TERM $pid
  wait $pid || fail "the installed program did not stop in order: $(tail -5 "$home.out")"
  pid=0
  [ -s "$home/msg/help.gb" ] || fail "no help installed in the new home: $(tail -5 "$home.out")"
  cmp -s "$home/msg/messages.gb" "$3/msg/messages.gb" || fail "language texts differ from the installed ones"
  [ $(( $(stat -c %a "$home") % 10 )) = 0 ] || fail "home is open to other accounts: $(stat -c %a "$home")"
  ! grep -q "No help file" "$home.out" || fail "the program found no help"
}

# 1. cmake --install into a scratch prefix.
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/quarbox share/quarbox/msg/messages.gb share/quarbox/msg/help.gb share/quarbox/init.default \
         share/man/man8/quarbox.8 share/doc/quarbox/LICENSE share/doc/quarbox/examples/init.qxf \
         share/doc/quarbox/examples/fwd.qxf share/doc/quarbox/examples/tcppart.qxf \
         lib/systemd/system/quarbox.service; do
  [ -e "$prefix/$f" ] || fail "missing in the install tree: $f"
done
grep -q '^User=quarbox' "$prefix/lib/systemd/system/quarbox.service" || fail "service has no User="
grep -q 'GPL-3.0-or-later' "$prefix/share/doc/quarbox/LICENSE" || fail "licence"
"$prefix/bin/quarbox" --version | grep 'GPL-3.0-or-later' >/dev/null || fail "--version names no licence"
run_installed "$prefix/bin/quarbox" "$work/home1" "$prefix/share/quarbox"

# 2. The Debian package, unpacked into a scratch root.
if command -v dpkg-deb >/dev/null && command -v cpack >/dev/null; then
  (cd "$build" && cpack -G DEB -B "$work/deb" >/dev/null) || fail "cpack"
  deb=$(ls "$work"/deb/quarbox_*.deb | head -1)
  [ -n "$deb" ] || fail "no package built"
  dpkg-deb -I "$deb" | grep 'Package: quarbox' >/dev/null || fail "package control"
  dpkg-deb -e "$deb" "$work/control"
  grep -q 'adduser --system' "$work/control/postinst" || fail "postinst creates no system user"
  root="$work/root"
  dpkg-deb -x "$deb" "$root"
  [ -x "$root/usr/bin/quarbox" ] || fail "package has no /usr/bin/quarbox"
  [ -e "$root/usr/lib/systemd/system/quarbox.service" ] || fail "package has no service unit"
  run_installed "$root/usr/bin/quarbox" "$work/home2" "$root/usr/share/quarbox"
else
  echo "SKIP: the package part needs dpkg-deb and cpack"
fi
echo "install test passed"
