# Start-up shared by the desktop benchmarks; sourced, with $bin (the build's bin folder) and $work
# (the run's scratch folder) set.
#
#   gen_gamedir ARGS...      gen-gamedir with ARGS, its output kept in $work/gamedir.out; sets
#                            game, the client folder to pass as -game
#   start_devserver [ARGS...]
#                            the devserver on a free port with ARGS (a devserver started before
#                            is stopped first), its output in $work/devserver.out; sets
#                            devserver_pid and address, origin and key, the values of -server,
#                            -log-origin and -log-key
#   start_tray ARGS...       ostrel-desktop in tray mode with ARGS, headless (no display, no
#                            session bus), with config and runtime folders of its own in $work
#                            and a stand-in xdg-open that does nothing; sets tray_pid
#   med FILE COLUMN          the median of a column of numbers in FILE ("nan" when it has none)

gen_gamedir() {
  "$bin/gen-gamedir" "$@" > "$work/gamedir.out"
  game=$(sed -n 's/^game //p' "$work/gamedir.out")
}

start_devserver() {
  if [ -n "${devserver_pid:-}" ]; then
    kill "$devserver_pid" 2>/dev/null && wait "$devserver_pid" 2>/dev/null || true
  fi
  "$bin/devserver" -port 0 "$@" > "$work/devserver.out" &
  devserver_pid=$!
  for _ in $(seq 100); do
    grep -q '^log-key ' "$work/devserver.out" 2>/dev/null && break
    sleep 0.1
  done
  address=$(awk '$1 == "address" {print $2}' "$work/devserver.out")
  origin=$(awk '$1 == "log-origin" {print $2}' "$work/devserver.out")
  key=$(awk '$1 == "log-key" {print $2}' "$work/devserver.out")
  if [ -z "$address" ] || [ -z "$key" ]; then
    echo "the devserver did not start" >&2
    return 1
  fi
}

start_tray() {
  mkdir -p "$work/bin" "$work/config" "$work/run"
  printf '#!/bin/sh\n' > "$work/bin/xdg-open"
  chmod +x "$work/bin/xdg-open"
  env -u DISPLAY -u WAYLAND_DISPLAY PATH="$work/bin:$PATH" XDG_CONFIG_HOME="$work/config" \
    XDG_RUNTIME_DIR="$work/run" DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" \
    "$bin/ostrel-desktop" "$@" &
  tray_pid=$!
}

med() { awk -v c="$2" '{print $c}' "$1" | sort -g | awk '{v[NR] = $1} END {if (NR) print v[int((NR + 1) / 2)]; else print "nan"}'; }
