#!/usr/bin/env bash
# Starts the release programs the way `scripts/run` does and checks that a
# user would get an app: the version, the address line and the trade of
# its code for the secret (once), the fresh address after it, the page, one
# command, a stop on SIGTERM, and the control plane's help. Run from the
# repository root by scripts/test after the release build; the argument is
# another build folder to check (build/release by default).
set -uo pipefail
build=${1:-build/release}
app=$build/quenza
controlplane=$build/controlplane/quenza-controlplane
fail() { echo "release smoke test: $*" >&2; exit 1; }

[ -x "$app" ] || fail "no $app"
version=$("$app" --version) || fail "quenza --version failed"
[[ "$version" == "quenza "* ]] || fail "quenza --version printed: $version"
"$controlplane" --help >/dev/null || fail "quenza-controlplane --help failed"

home=$(mktemp -d)
out="$home/stdout"
cleanup() {
  if [ -n "${pid:-}" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null; fi
  rm -rf "$home"
}
trap cleanup EXIT
mkfifo "$home/lines"
# A fresh user: empty home and data directory, no display.
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
  XDG_RUNTIME_DIR="$home" "$app" --headless --port 0 >"$home/lines" 2>"$home/stderr" &
pid=$!
exec 3<"$home/lines"
line=""
address='^Quenza is running at (http://127\.0\.0\.1:([0-9]+)/)\?code=([0-9a-f]{32})$'
IFS= read -r -t 10 line <&3 || fail "no address line within 10 s; stderr: $(cat "$home/stderr")"
[[ "$line" =~ $address ]] || fail "unexpected first line: $line"
base=${BASH_REMATCH[1]}
code=${BASH_REMATCH[3]}
# The page trades the address's single-use code for the window secret.
exchange() {
  curl -sS --max-time 10 -o "$home/exchange" -w '%{http_code}' -H 'Content-Type: application/json' \
    -d "{\"code\":\"$1\"}" "${base}page-code"
}
status=$(exchange "$code") || fail "POST /page-code failed"
[[ "$status" == 200 && "$(cat "$home/exchange")" =~ ^\{\"secret\":\"([0-9a-f]{64})\"\}$ ]] \
  || fail "the code was traded for: $status $(cat "$home/exchange")"
token=${BASH_REMATCH[1]}
status=$(exchange "$code")
[ "$status" = 401 ] || fail "a used code answered $status: $(cat "$home/exchange")"
# Its use is followed by a fresh address for the next tab.
IFS= read -r -t 10 line <&3 || fail "no fresh address line after the exchange"
[[ "$line" =~ $address && "${BASH_REMATCH[3]}" != "$code" ]] || fail "unexpected line after the exchange: $line"
fresh=${BASH_REMATCH[3]}
[[ "$line" != *"$token"* ]] || fail "the printed address carries the secret"
# Keep reading what the app prints so it never blocks on a full pipe.
cat <&3 >"$out" &

page=$(curl -fsS --max-time 10 "${base}?code=$fresh") || fail "GET / failed"
[[ "$page" == *"<div id=\"root\""* ]] || fail "GET / did not serve the page"
answer=$(curl -fsS --max-time 10 -H "X-Quenza-Token: $token" -H 'Content-Type: application/json' \
  -d '{"cmd":"get_settings","args":{}}' "${base}ipc") || fail "POST /ipc failed"
[[ "$answer" == '{"ok":'* ]] || fail "get_settings answered: ${answer:0:200}"
denied=$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 -d '{"cmd":"get_settings","args":{}}' "${base}ipc")
[ "$denied" = 401 ] || fail "a command without the secret answered $denied"

kill -TERM "$pid"
for _ in $(seq 50); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$pid" 2>/dev/null && fail "still running 5 s after SIGTERM"
pid=""
echo "release smoke test: $version served its page and a command, and stopped"
