#!/usr/bin/env bash
# Photographs the tray under Xvfb: the icon in an XEmbed tray (trayer), its menu opened by a
# click, and the "is out" notification as dunst shows it. Needs xvfb, trayer, xdotool, dunst and
# imagemagick (apt-get install them; the tests need only xvfb, dbus-daemon and dunst).
#
#   internal/tray/picture.sh /work/build-tray /work/build-tray/tray-menu.png
set -euo pipefail
build=${1:?build folder}
out=${2:-$build/tray-menu.png}
bin=$build/tests/ostrel_tray_test
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

Xvfb -displayfd 3 -nolisten tcp -screen 0 640x400x24 3>"$work/display" 2>/dev/null &
for _ in $(seq 50); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=:$(cat "$work/display")
export NO_AT_BRIDGE=1 OUT="$out" BIN="$bin"
# A session bus of its own: no tray host (StatusNotifierWatcher) on it, so the indicator shows
# itself in the XEmbed tray; dunst is started on demand for the notification.
dbus-run-session -- bash -c '
  trayer --edge top --align right --widthtype request --height 28 --tint 0x203040 \
         --transparent true --alpha 0 >/dev/null 2>&1 &
  trayer=$!
  sleep 1
  OSTREL_TRAY_PICTURE_SECONDS=10 "$BIN" --gtest_also_run_disabled_tests \
      --gtest_filter=TrayPicture.DISABLED_Show >/dev/null 2>&1 &
  tray=$!
  sleep 4
  icon=$(xdotool search --name "^Ostrel: Hollowmere" | head -1)
  eval "$(xdotool getwindowgeometry --shell "$icon")"
  xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 1
  sleep 1
  import -window root "$OUT"
  wait $tray
  kill $trayer
'
echo "$out"
