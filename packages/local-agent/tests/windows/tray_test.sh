#!/usr/bin/env bash
# The tray twin under Wine, on a virtual desktop with a notification area
# (Xvfb): tray_probe drives its menu's commands through the window's
# messages, curl makes a pairing through the routes, and the results are
# read back from the clipboard, the registry, the paired sites window, the
# log and the process. Every wait is bounded.
# Use: tray_test.sh TRAY_EXE TRAY_PROBE_EXE   (WINEPREFIX set, its wineserver up)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tray=$(realpath "$1") probe=$(realpath "$2")
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
failures=0
check() {  # check WHAT COMMAND...
  local what=$1
  shift
  if "$@"; then echo "ok    $what"; else echo "FAIL  $what"; failures=$((failures + 1)); fi
}
absent() { ! "$@"; }
same() { [ "$1" = "$2" ] || { echo "      got: $1" >&2; echo "      not: $2" >&2; return 1; }; }
holds() { grep -qF -- "$2" <<<"$1" || { echo "      no \"$2\" in: $1" >&2; return 1; }; }
# One probe command, its carriage returns dropped.
probe() { timeout -k 5 90 "$wine" "$probe" "$@" 2>&1 | tr -d '\r'; }

source "$here/wine_desktop.sh"
work=$(mktemp -d)
twin=
cleanup() {
  [ -n "$twin" ] && kill "$twin" 2>/dev/null
  qv_desktop_stop
  rm -rf "$work"
}
trap cleanup EXIT
qv_desktop_start || exit 1

# The state folder of the tests' own prefix (Wine sets LOCALAPPDATA from
# it whatever the environment says), emptied first.
state=$(echo "$WINEPREFIX"/drive_c/users/*/AppData/Local)/"Quorvik Agent"
rm -rf "$state"
port=$((20000 + RANDOM % 20000))
token=tray-test-$RANDOM$RANDOM
origin=https://quorvik.app
health() { curl -s --max-time 5 "http://127.0.0.1:$port/api/health"; }
log=$state/agent.log
# An earlier run's log a few bytes short of the 1 MiB bound, which the
# twin's first line turns over; and the file before that, which goes.
mkdir -p "$state"
yes "an earlier run's line, of the agent that ran before this one" | head -c $(((1 << 20) - 10)) >"$work/earlier"
cp "$work/earlier" "$log"
echo "the file before the earlier one" >"$log.1"

echo "== the tray twin, started"
check "built for the GUI subsystem, which has no console" \
  grep -q 'Subsystem.*(Windows GUI)' <(x86_64-w64-mingw32-objdump -p "$tray")
"$wine" "$tray" -port "$port" -token "$token" >"$work/out" 2>"$work/err" &
twin=$!
check "its window says it listens" same "$(probe window "$port")" "Quorvik Agent: Listening on 127.0.0.1:$port"
check "it answers health as the console program does" holds "$(health)" '"status":"running"'
check "it has no console" same "$(probe console "$port")" "no console"

echo "== its log file"
log_has() { grep -qF -- "$1" "$log" || { echo "      no \"$1\" in: $(head -c 2000 "$log")" >&2; return 1; }; }
check "turned over at its size: the earlier file is agent.log.1" cmp -s "$work/earlier" "$log.1"
check "and the new one begins with the start line" \
  grep -q "^[0-9/]* [0-9:]* Quorvik agent starting: http://127.0.0.1:$port, Production mode; the security token is in the tray icon's menu" \
  <(head -n1 "$log" | tr -d '\r')
refused=$(curl -s --max-time 5 -o /dev/null -w '%{http_code}' -d '{}' "http://127.0.0.1:$port/api/proxy")
for _ in $(seq 50); do grep -qF 'Refused "/api/proxy"' "$log" && break; sleep 0.1; done
check "a refused request (401) has its line" \
  bash -c '[ "$1" = 401 ] && grep -qF "Refused \"/api/proxy\" from origin \"\": no token" "$2"' _ "$refused" "$log"
check "the token is not in it" absent grep -qF -- "$token" "$log"

echo "== the menu's commands"
check "Copy pairing token puts the token on the clipboard" same "$(probe token "$port")" "$token"
windows_path=$("$wine" winepath -w "$tray" 2>/dev/null | tr -d '\r')
check "Start at sign-in adds the Run entry, the twin's quoted path" same "$(probe sign-in "$port")" "\"$windows_path\""
check "and again removes it" same "$(probe sign-in "$port")" "(none)"

# A pairing through the routes, its code read where the console program
# shows it: Wine hands a GUI program its standard output too.
check "no balloon before the request" same "$(probe balloon 2000)" "no balloon came"
asked=$(curl -s --max-time 5 -H "Origin: $origin" -d '{"name":"tray test"}' "http://127.0.0.1:$port/api/pair")
check "a pairing request shows a balloon by the icon" grep -Eq '^balloon [0-9]+x[0-9]+$' <<<"$(probe balloon)"
id=$(sed -n 's/.*"pairing":"\([^"]*\)".*/\1/p' <<<"$asked")
code=
for _ in $(seq 50); do
  code=$(cat "$work/out" 2>/dev/null | tr -d '\r' |
    sed -n "s|.*Pairing request from $origin (\"tray test\"): code \([0-9]\{3\} [0-9]\{3\}\).*|\1|p" | tail -n1)
  [ -n "$code" ] && break
  sleep 0.1
done
confirmed=$(curl -s --max-time 5 -H "Origin: $origin" -d "{\"pairing\":\"$id\",\"code\":\"$code\"}" \
  "http://127.0.0.1:$port/api/pair/confirm")
check "a pairing made through the routes" holds "$confirmed" '"token":'
rows=$(probe sites "$port")
check "Paired sites lists it: origin, name, last used" \
  grep -Eq "^$origin	tray test	[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}$" <<<"$rows"
check "Forget takes it off the list" same "$(probe forget "$port" "$origin")" ""
check "and the agent no longer keeps it" \
  same "$(curl -s --max-time 5 -H "X-QV-Token: $token" "http://127.0.0.1:$port/api/pairings")" '{"pairings":[]}'
check "and the log says so" log_has "Forgot pairing $id (from the tray)"
check "Open log shows the log file" holds "$(probe open-log "$port")" "agent.log"

echo "== a second start on the same port"
"$wine" "$tray" -port "$port" >"$work/second-out" 2>&1 &
second=$!
check "says in a message box that the agent already runs" \
  holds "$(probe message)" "Quorvik Agent is already running on 127.0.0.1:$port"
ended=no
for _ in $(seq 200); do
  kill -0 "$second" 2>/dev/null || { ended=yes; break; }
  sleep 0.1
done
check "and ends once it is read" same "$ended" yes
wait "$second" 2>/dev/null
check "the first one still serves" holds "$(health)" '"status":"running"'

echo "== Quit"
check "ends the process" same "$(probe quit "$port")" "exit 0"
wait "$twin" 2>/dev/null
twin=
check "and frees the port" absent curl -s --max-time 5 "http://127.0.0.1:$port/api/health"
check "and the log says why it ended" log_has "Quit from the tray"

echo "== options it cannot read"
"$wine" "$tray" -no-such-option >/dev/null 2>&1 &
wrong=$!
check "show the fault and the usage in a message box" \
  bash -c 'grep -qF "flag provided but not defined: -no-such-option" <<<"$1" && grep -qF -- "-port" <<<"$1"' _ \
  "$(probe message)"
ended=
for _ in $(seq 200); do
  kill -0 "$wrong" 2>/dev/null || { wait "$wrong"; ended=$?; break; }
  sleep 0.1
done
check "and end with status 2 once it is read" same "$ended" 2

[ "$failures" -eq 0 ] && echo "tray: all checks passed" || echo "tray: $failures checks failed"
[ "$failures" -eq 0 ]
