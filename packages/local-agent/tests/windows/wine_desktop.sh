# A Wine desktop with a notification area, on an X server of its own
# (Xvfb), for the tray twin's test and its screenshots. Sourced, not run;
# needs WINEPREFIX and wine set, and the prefix's wineserver up.
#   qv_desktop_start   sets DISPLAY; every GUI program of the prefix then runs
#                      on one virtual desktop with Wine's taskbar (its "shell")
#   qv_desktop_stop    puts the prefix back and ends the X server

qv_desktop_start() {
  local shown
  # The desktop named "shell" has Wine's taskbar, and with it the
  # notification area. (Before DISPLAY is set: reg.exe would start a
  # desktop of its own.)
  "$wine" reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d shell /f >/dev/null 2>&1
  "$wine" reg add 'HKCU\Software\Wine\Explorer\Desktops' /v shell /d 1024x768 /f >/dev/null 2>&1
  qv_desktop_dir=$(mktemp -d)
  # Xvfb picks a free display and writes its number.
  Xvfb -displayfd 5 -screen 0 1024x768x24 -nolisten tcp 5>"$qv_desktop_dir/display" 2>"$qv_desktop_dir/xvfb.log" &
  qv_desktop_xvfb=$!
  for _ in $(seq 100); do
    shown=$(cat "$qv_desktop_dir/display")
    [ -n "$shown" ] && break
    sleep 0.1
  done
  [ -n "$shown" ] || { echo "Xvfb did not start: $(cat "$qv_desktop_dir/xvfb.log")" >&2; return 1; }
  export DISPLAY=:$shown
  # The desktop's own process, started here so that it is ended here: one
  # left behind by a gone X server holds up every window made after.
  "$wine" "$WINEPREFIX/drive_c/windows/system32/explorer.exe" /desktop=shell,1024x768 >/dev/null 2>&1 &
  qv_desktop_explorer=$!
}

qv_desktop_stop() {
  unset DISPLAY
  if [ -n "${qv_desktop_explorer:-}" ]; then
    kill "$qv_desktop_explorer" 2>/dev/null
    wait "$qv_desktop_explorer" 2>/dev/null
  fi
  "$wine" reg delete 'HKCU\Software\Wine\Explorer' /v Desktop /f >/dev/null 2>&1
  "$wine" reg delete 'HKCU\Software\Wine\Explorer\Desktops' /v shell /f >/dev/null 2>&1
  [ -n "${qv_desktop_xvfb:-}" ] && kill "$qv_desktop_xvfb" 2>/dev/null
  wait "${qv_desktop_xvfb:-}" 2>/dev/null
  rm -rf "${qv_desktop_dir:-}"
}
