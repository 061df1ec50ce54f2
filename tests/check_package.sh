#!/usr/bin/env bash
# Builds the Debian package of a build tree into a scratch directory and
# checks what it holds: binaries, library, unit, pages, configuration files,
# maintainer scripts and dependencies.
set -euo pipefail
cpack="$1"
build="$2"
work="$(mktemp -d /tmp/kelvox-package-XXXXXX)"
trap 'rm -rf "$work"' EXIT

if ! "$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$work" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  echo "FAIL: cpack did not build the package"
  exit 1
fi
deb="$(ls "$work"/kelvox_*.deb 2>/dev/null | head -1)"
[ -n "$deb" ] || { cat "$work/cpack.log"; echo "FAIL: no kelvox_*.deb"; exit 1; }

fail=0
list="$(dpkg-deb -c "$deb" | awk '{print $6}')"
for f in ./usr/sbin/kelvoxd ./usr/bin/ipslice ./usr/lib/kelvox/libkelvox.so \
         ./lib/systemd/system/kelvox.service ./etc/kelvox/ircd.conf ./etc/kelvox/ircd.motd \
         ./usr/share/man/man8/kelvoxd.8 ./usr/share/man/man5/kelvox.conf.5 \
         ./usr/share/man/man1/ipslice.1; do
  grep -qx -- "$f" <<<"$list" || { echo "FAIL: $f missing from the package"; fail=1; }
done

mkdir "$work/control"
dpkg-deb -e "$deb" "$work/control"
for f in postinst prerm postrm conffiles; do
  [ -f "$work/control/$f" ] || { echo "FAIL: no $f in the package"; fail=1; }
done
grep -qx /etc/kelvox/ircd.conf "$work/control/conffiles" || { echo "FAIL: ircd.conf is not a conffile"; fail=1; }
depends="$(dpkg-deb -f "$deb" Depends)"
for d in libc6 adduser; do
  grep -q "$d" <<<"$depends" || { echo "FAIL: Depends lacks $d: $depends"; fail=1; }
done

mkdir "$work/root"
dpkg-deb -x "$deb" "$work/root"
unit="$work/root/lib/systemd/system/kelvox.service"
for line in "ExecStart=/usr/sbin/kelvoxd -f /etc/kelvox/ircd.conf" "User=kelvox" \
            "StateDirectory=kelvox" "WorkingDirectory=/var/lib/kelvox" "NoNewPrivileges=yes" \
            "ExecReload=/bin/kill -HUP \$MAINPID"; do
  grep -qxF -- "$line" "$unit" || { echo "FAIL: unit lacks '$line'"; fail=1; }
done
if command -v systemd-analyze >/dev/null 2>&1; then
  # Paths in the unit point into the package root, not this machine.
  sed "s#/usr/sbin/kelvoxd#$work/root/usr/sbin/kelvoxd#" "$unit" >"$work/kelvox.service"
  out="$(systemd-analyze verify --man=no "$work/kelvox.service" 2>&1 || true)"
  if grep -qi "kelvox.service:" <<<"$out"; then echo "FAIL: systemd-analyze: $out"; fail=1; fi
fi
[ "$fail" = 0 ] && echo "package ok: $(basename "$deb")"
exit "$fail"
