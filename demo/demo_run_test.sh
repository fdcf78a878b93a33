#!/usr/bin/env bash
# Starts the demonstration client alone (it must find no server and end normally), then runs the
# demonstration pair against the local controller on ports of its own and passes once
# the controller has seen what the demonstration is for: both tiers registered, the "Checkout"
# transactions and the two backends with ids, metric values and snapshots from both tiers. (The
# server begins its transactions with the client's text "hi" as correlation header, which is not
# one, so they originate on the server tier.) Gives up after a bound, showing the logs.
#   demo_run_test.sh CONTROLLER CLIENT SERVER HTTP_PORT HTTPS_PORT ECHO_PORT
set -euo pipefail

controller_bin="$1"; client_bin="$2"; server_bin="$3"
http_port="$4"; https_port="$5"; echo_port="$6"
limit_seconds="${DEMO_TEST_LIMIT_SECONDS:-300}"

source_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
constant() { sed -n "s/^static const char $1\[\] = \"\(.*\)\";$/\1/p" "$2"; }
account="$(constant kAccountName "$source_dir/sdk_demo_client.c")"
client_key="$(constant kAccessKey "$source_dir/sdk_demo_client.c")"
server_key="$(constant kAccessKey "$source_dir/sdk_demo_server.c")"

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

show_logs_and_fail() {
  echo "FAILED: $1"
  for log in controller server client; do
    echo "----- $log.log (last 40 lines)"
    tail -n 40 "$work/$log.log" || true
  done
  exit 1
}

# Wait for a line in a log while its program still runs.
wait_for() {
  local pattern="$1" log="$2" pid="$3"
  until grep -q "$pattern" "$log"; do
    kill -0 "$pid" 2>/dev/null || show_logs_and_fail "the program writing $(basename "$log") ended before \"$pattern\""
    sleep 0.2
  done
}

# The server binds its port without address reuse: a socket of an earlier run still waiting out
# its close holds the port for up to a minute.
echo_port_hex="$(printf ':%04X ' "$echo_port")"
for _ in $(seq 1 90); do
  grep -q "$echo_port_hex" /proc/net/tcp /proc/net/tcp6 2>/dev/null || break
  sleep 1
done

"$controller_bin" --http-port "$http_port" --https-port "$https_port" --account "$account" \
  --access-key "$client_key" --access-key "$server_key" --ca-file "$work/ca.pem" >"$work/controller.log" 2>&1 &
controller_pid=$!
pids+=("$controller_pid")
wait_for "^local controller listening" "$work/controller.log" "$controller_pid"

# The programs print with the C library's buffering; stdbuf makes their lines visible as they go.
# Its preload comes before the sanitizer runtime, which a sanitizer build must be told to accept.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
# Started alone, the client finds no server, says so and ends normally.
alone_status=0
"$client_bin" >"$work/client.log" 2>&1 || alone_status=$?
grep -q "Socket successfully created.." "$work/client.log" && grep -q "connection with the server failed..." "$work/client.log" \
  && ((alone_status == 0)) || show_logs_and_fail "the client started alone ended with status $alone_status"

SSL_CERT_FILE="$work/ca.pem" stdbuf -oL "$server_bin" >"$work/server.log" 2>&1 &
server_pid=$!
pids+=("$server_pid")
wait_for "Server listening" "$work/server.log" "$server_pid"
stdbuf -oL "$client_bin" >"$work/client.log" 2>&1 &
client_pid=$!
pids+=("$client_pid")

log="$work/controller.log"
checks=(
  'tier "ClientTier" of "VelanorDemo" registered with id'
  'tier "ServerTier" of "VelanorDemo" registered with id'
  'ClientTier: transaction "Checkout" (.*) registered with id [1-9]'
  'ServerTier: transaction "Checkout" (.*) registered with id [1-9]'
  'ClientTier: backend ".*" (.*) registered with id [1-9]'
  'ServerTier: backend ".*" (.*) registered with id [1-9]'
  'ClientNode1: metric upload with [1-9][0-9]* values'
  'ServerNode1: metric upload with [1-9][0-9]* values'
  'ClientNode1: snapshot of transaction [1-9]'
  'ServerNode1: snapshot of transaction [1-9]'
)
started=$SECONDS
while :; do
  missing=()
  for check in "${checks[@]}"; do
    grep -q "$check" "$log" || missing+=("$check")
  done
  ((${#missing[@]} == 0)) && break
  kill -0 "$client_pid" 2>/dev/null || show_logs_and_fail "the client ended; the controller never saw: ${missing[*]}"
  kill -0 "$server_pid" 2>/dev/null || show_logs_and_fail "the server ended; the controller never saw: ${missing[*]}"
  ((SECONDS - started < limit_seconds)) || show_logs_and_fail "after ${limit_seconds} s the controller has not seen: ${missing[*]}"
  sleep 2
done

grep -q "From Server" "$work/client.log" || show_logs_and_fail "the client never had an answer from the server"
kill -TERM "$controller_pid"
wait "$controller_pid" || true
sed -n '/^What the local controller saw:/,$p' "$log"
echo "demonstration seen by the controller after $((SECONDS - started)) s"
