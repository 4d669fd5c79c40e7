#!/usr/bin/env bash
# Runs the local road: the stand-in of the relay and the account server on loopback, over TLS
# with a certificate made on the first run, and the local flavour of the desktop program wired to
# it. Closing the window or Ctrl-C ends all of it: the window's teardown ends the daemon it
# started, and this script the stand-in. Everything it keeps lies in one folder that the next
# run finds again:
#   VELMORA_LOCAL_HOME     the folder (default ~/.velmora-local), also the window's HOME: the
#                          certificate, the stand-in's accounts, the page's storage, and the
#                          daemon's configuration, audit file and workspace
#   VELMORA_LOCAL_PROGRAM  the program to run (default: the local flavour in build/)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
home="${VELMORA_LOCAL_HOME:-$HOME/.velmora-local}"
program="${VELMORA_LOCAL_PROGRAM:-$root/build/apps/desktop/shell/velmora_desktop_local}"
service_host="$(node -p 'require(process.argv[1]).local.serviceHost' "$root/velmora.settings.json")"
host="${service_host%:*}"
port="${service_host##*:}"

mkdir -p "$home/tls" "$home/velmora-workspace"
chmod 700 "$home"
cert="$home/tls/cert.pem"
key="$home/tls/key.pem"
if [ ! -s "$cert" ] || [ ! -s "$key" ]; then
  if [[ "$host" =~ ^[0-9.]+$ ]]; then name="IP:$host"; else name="DNS:$host"; fi
  (umask 077 && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 \
    -subj "/CN=$host" -addext "subjectAltName=$name" -keyout "$key" -out "$cert" 2>/dev/null)
  echo "local road: made the stand-in's certificate $cert"
fi

# A stand-in that an earlier run left behind (that run was killed) holds the port: end it.
pidfile="$home/standin.pid"
if [ -f "$pidfile" ]; then
  old="$(cat "$pidfile")"
  if [[ "$old" =~ ^[0-9]+$ ]] && tr '\0' ' ' <"/proc/$old/cmdline" 2>/dev/null | grep -q "standin/cli.mjs"; then
    kill "$old" 2>/dev/null || true
    for _ in $(seq 50); do [ -d "/proc/$old" ] || break; sleep 0.1; done
  fi
  rm -f "$pidfile"
fi

log="$home/standin.log"
node "$root/apps/desktop/standin/cli.mjs" --host "$host" --port "$port" --tls-cert "$cert" --tls-key "$key" --dist "" \
  --state "$home/standin-state.json" >"$log" 2>&1 &
standin=$!
echo "$standin" >"$pidfile"
stop_standin() {
  kill "$standin" 2>/dev/null || true
  wait "$standin" 2>/dev/null || true
  rm -f "$pidfile"
}
trap stop_standin EXIT
for _ in $(seq 200); do
  grep -q "^stand-in service on" "$log" && break
  if ! kill -0 "$standin" 2>/dev/null; then
    cat "$log" >&2
    echo "local road: the stand-in did not start" >&2
    exit 1
  fi
  sleep 0.1
done
grep -q "^stand-in service on" "$log" || { cat "$log" >&2; echo "local road: the stand-in did not answer" >&2; exit 1; }
echo "local road: stand-in on https://$service_host/ (log: $log)"

# The window's HOME is the road's folder; the display's key stays where it was.
if [ -z "${XAUTHORITY:-}" ] && [ -f "$HOME/.Xauthority" ]; then export XAUTHORITY="$HOME/.Xauthority"; fi
HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" VELMORA_LOCAL_CERT="$cert" \
  "$program" <&0 &
window=$!
trap 'kill -TERM "$window" 2>/dev/null || true' INT TERM HUP
status=0
while :; do
  wait "$window" && status=0 || status=$?
  kill -0 "$window" 2>/dev/null || break
done
exit "$status"
