#!/usr/bin/env bash
# The Windows installer, read with msitools and then installed, started and
# removed under Wine, as a user without administrator rights would.
# Use: installer_test.sh INSTALLER.msi   (WINEPREFIX set, its wineserver up)
set -uo pipefail
msi=$1
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
failures=0
check() {  # check WHAT COMMAND...
  local what=$1
  shift
  if "$@"; then echo "ok    $what"; else echo "FAIL  $what"; failures=$((failures + 1)); fi
}
absent() { ! "$@"; }
table() { msiinfo export "$msi" "$1" | tr -d '\r'; }
reg_value() {  # reg_value KEY NAME: the value's data, or nothing
  "$wine" reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | sed -n "s/^ *$2 *REG_[A-Z_]* *//p"
}
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
# The entry in the installed programs: per user on Windows, where Wine
# keeps it for the machine.
uninstall_entry() {
  local root
  for root in HKCU HKLM; do
    "$wine" reg query "$root\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall" /s 2>/dev/null | tr -d '\r' |
      grep -q 'DisplayName *REG_SZ *Quorvik Agent$' && return 0
  done
  return 1
}

echo "== what the installer holds"
extracted=$(mktemp -d)
trap 'rm -rf "$extracted"' EXIT
msiextract -C "$extracted" "$msi" >/dev/null
check "the agent under Programs\\Quorvik Agent" test -f "$extracted/Programs/Quorvik Agent/quorvik-agent.exe"
check "its tray twin beside it" test -f "$extracted/Programs/Quorvik Agent/quorvik-agent-tray.exe"
check "under the user's local application data" \
  grep -q $'^UserProgramsFolder\tLocalAppDataFolder\tPrograms$' <(table Directory)
check "a Start-menu shortcut to the tray twin" \
  grep -q $'^AgentShortcut\tProgramMenuFolder\tQuorvik Agent\t[^\t]*\t\\[INSTALLDIR\\]quorvik-agent-tray.exe\t' <(table Shortcut)
check "and one to the console program" \
  grep -q $'^ConsoleShortcut\tProgramMenuFolder\tQuorvik Agent (console)\t[^\t]*\t\\[INSTALLDIR\\]quorvik-agent.exe\t' <(table Shortcut)
check "needs no administrator (per user, no elevation)" \
  bash -c 'msiinfo suminfo "$1" | grep -Eq "^Source: (8|10) " && ! msiinfo export "$1" Property | grep -q "^ALLUSERS"' _ "$msi"
check "the sign-in start only with AUTOSTART=1" \
  grep -q $'^StartAtSignIn\t.*\tAUTOSTART = "1"' <(table Component)

echo "== installed with AUTOSTART=1"
"$wine" msiexec /i "$msi" /qn AUTOSTART=1
check "msiexec /i ends well" test $? -eq 0
profile=$(echo "$WINEPREFIX"/drive_c/users/*/AppData)
installed="$profile/Local/Programs/Quorvik Agent/quorvik-agent.exe"
shortcut="$profile/Roaming/Microsoft/Windows/Start Menu/Programs/Quorvik Agent.lnk"
console_shortcut="$profile/Roaming/Microsoft/Windows/Start Menu/Programs/Quorvik Agent (console).lnk"
check "the agent is installed" test -f "$installed"
check "the tray twin is installed beside it" test -f "$(dirname "$installed")/quorvik-agent-tray.exe"
check "both shortcuts are in the Start menu" test -f "$shortcut" -a -f "$console_shortcut"
check "the Run entry starts the installed tray twin" \
  bash -c '[[ "$1" == "\"C:\\users\\"*"\\AppData\\Local\\Programs\\Quorvik Agent\\quorvik-agent-tray.exe\"" ]]' _ \
  "$(reg_value "$run_key" "Quorvik Agent")"
check "an entry in the installed programs" uninstall_entry

port=$((20000 + RANDOM % 20000))
"$wine" "$installed" -port "$port" -token installer-test >/dev/null 2>&1 &
agent=$!
health=
for _ in $(seq 100); do
  health=$(curl -s --max-time 2 "http://127.0.0.1:$port/api/health") && break
  sleep 0.2
done
check "the installed agent answers health" grep -q '"status":"running"' <<<"$health"
kill "$agent" 2>/dev/null
wait "$agent" 2>/dev/null

echo "== uninstalled"
"$wine" msiexec /x "$msi" /qn
check "msiexec /x ends well" test $? -eq 0
check "the agent and its folder are gone" absent test -e "$(dirname "$installed")"
check "the shortcuts are gone" absent test -e "$shortcut" -o -e "$console_shortcut"
check "the Run entry is gone" test -z "$(reg_value "$run_key" "Quorvik Agent")"
check "the entry in the installed programs is gone" absent uninstall_entry

echo "== installed without AUTOSTART"
"$wine" msiexec /i "$msi" /qn
check "msiexec /i ends well" test $? -eq 0
check "the agent is installed" test -f "$installed"
check "no Run entry" test -z "$(reg_value "$run_key" "Quorvik Agent")"
"$wine" msiexec /x "$msi" /qn
check "msiexec /x ends well, the agent gone" absent test -e "$installed"

[ "$failures" -eq 0 ] && echo "installer: all checks passed" || echo "installer: $failures checks failed"
[ "$failures" -eq 0 ]
