#!/bin/bash
# Start/stop a loopback-only Pebble ACME CA + pebble-challtestsrv (as mock DNS)
# for integration tests.  Debian 12 package "pebble" (2.4.0).
#
#   pebble-env.sh start   # starts both, waits until ready (scripts/setup-deps installs pebble)
#   pebble-env.sh stop    # stops both (by PID, then whatever still holds their ports), waits for exit
#   pebble-env.sh status
#
# All state lives in $PEBBLE_STATE (default ./pebble-state):
#   listener-ca.pem   CA that signed Pebble's own HTTPS certificate (trust this for the ACME API)
#   pebble-root.pem   root that signs issued certificates (fetched from /roots/0 after start)
#   pebble-intermediate.pem
#   pebble.json, pebble.log, challtestsrv.log, *.pid
# PEBBLE_OWNER_PID, when set, is a process whose end stops both (see start).
# The listener certificate and its CA live in $PEBBLE_LISTENER_DIR (default
# $PEBBLE_STATE), so several Pebble runs can share one trust anchor.
# PEBBLE_CERT_VALIDITY (seconds), when set, is the lifetime of issued certificates.
set -euo pipefail

PEBBLE_STATE=${PEBBLE_STATE:-$PWD/pebble-state}
ACME_PORT=${ACME_PORT:-14000}          # ACME directory: https://localhost:$ACME_PORT/dir
MGMT_PORT=${MGMT_PORT:-15000}          # Pebble management API (HTTPS)
DNS_PORT=${DNS_PORT:-8053}             # challtestsrv mock DNS (UDP+TCP), used by Pebble's VA
CTS_MGMT_PORT=${CTS_MGMT_PORT:-8055}   # challtestsrv management API (plain HTTP)
HTTP01_PORT=${HTTP01_PORT:-5002}       # where Pebble connects for http-01 (the client under test listens here)
TLSALPN01_PORT=${TLSALPN01_PORT:-5001} # where Pebble connects for tls-alpn-01
: "${PEBBLE_VA_NOSLEEP:=1}"            # validate immediately (default: random 0-4 s sleep per attempt)
: "${PEBBLE_WFE_NONCEREJECT:=5}"       # % of good nonces rejected as badNonce (Pebble default 5; 0 = never)
: "${PEBBLE_AUTHZREUSE:=50}"           # % chance to reuse a valid authz of the same account (default 50)
PEBBLE_LISTENER_DIR=${PEBBLE_LISTENER_DIR:-$PEBBLE_STATE}
PEBBLE_CERT_VALIDITY=${PEBBLE_CERT_VALIDITY:-}
export PEBBLE_VA_NOSLEEP PEBBLE_WFE_NONCEREJECT PEBBLE_AUTHZREUSE

die() { echo "pebble-env: $*" >&2; exit 1; }
alive() { # running and not a zombie
  [ -r "/proc/$1/stat" ] && ! awk '{exit !($3=="Z")}' "/proc/$1/stat" 2>/dev/null
}

port_busy() { # $1=proto(t|u) $2=port
  ss -Hln"$1" "sport = :$2" 2>/dev/null | grep -q .
}

owns() { # $1=pid $2=tcp port: the port is held by that pid (not by a leftover instance)
  ss -Hltnp "sport = :$2" 2>/dev/null | grep -q "pid=$1,"
}

make_listener_cert() {
  local d=$PEBBLE_LISTENER_DIR
  mkdir -p "$d"
  [ -s "$d/listener-cert.pem" ] && return 0
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3650 \
    -subj "/CN=pebble listener test CA" -keyout "$d/listener-ca.key" -out "$d/listener-ca.pem" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=localhost" \
    -keyout "$d/listener-key.pem" -out "$d/listener.csr" 2>/dev/null
  openssl x509 -req -in "$d/listener.csr" -CA "$d/listener-ca.pem" -CAkey "$d/listener-ca.key" \
    -CAcreateserial -days 3650 -out "$d/listener-cert.pem" -extfile <(printf '%s\n' \
      'subjectAltName=DNS:localhost,DNS:pebble,IP:127.0.0.1,IP:::1' \
      'basicConstraints=critical,CA:FALSE' 'keyUsage=critical,digitalSignature' \
      'extendedKeyUsage=serverAuth') 2>/dev/null
}

start() {
  command -v pebble >/dev/null || die "pebble is not installed (scripts/setup-deps installs it)"
  mkdir -p "$PEBBLE_STATE"
  [ -f "$PEBBLE_STATE/pebble.pid" ] && alive "$(cat "$PEBBLE_STATE/pebble.pid")" && die "already running"
  for p in "$ACME_PORT" "$MGMT_PORT" "$DNS_PORT" "$CTS_MGMT_PORT"; do
    port_busy t "$p" && die "TCP port $p already in use"
  done
  port_busy u "$DNS_PORT" && die "UDP port $DNS_PORT already in use"
  make_listener_cert
  local validity=""
  [ -n "$PEBBLE_CERT_VALIDITY" ] && validity=",
    \"certificateValidityPeriod\": $PEBBLE_CERT_VALIDITY"
  cat > "$PEBBLE_STATE/pebble.json" <<EOF
{
  "pebble": {
    "listenAddress": "127.0.0.1:$ACME_PORT",
    "managementListenAddress": "127.0.0.1:$MGMT_PORT",
    "certificate": "$PEBBLE_LISTENER_DIR/listener-cert.pem",
    "privateKey": "$PEBBLE_LISTENER_DIR/listener-key.pem",
    "httpPort": $HTTP01_PORT,
    "tlsPort": $TLSALPN01_PORT,
    "ocspResponderURL": "",
    "externalAccountBindingRequired": false$validity
  }
}
EOF
  # Mock DNS only: every A query -> 127.0.0.1, no AAAA answers (so Pebble never dials ::1).
  pebble-challtestsrv -management "127.0.0.1:$CTS_MGMT_PORT" -dns01 "127.0.0.1:$DNS_PORT" \
    -http01 "" -https01 "" -tlsalpn01 "" -defaultIPv4 127.0.0.1 -defaultIPv6 "" \
    >"$PEBBLE_STATE/challtestsrv.log" 2>&1 &
  echo $! >"$PEBBLE_STATE/challtestsrv.pid"
  pebble -config "$PEBBLE_STATE/pebble.json" -dnsserver "127.0.0.1:$DNS_PORT" \
    >"$PEBBLE_STATE/pebble.log" 2>&1 &
  echo $! >"$PEBBLE_STATE/pebble.pid"
  # A test passes its own PID: when the test process ends without stopping
  # the two (a crash, a sanitizer's abort, a time-out's kill), the watcher
  # stops them. A stop kills the watcher first.
  if [ -n "${PEBBLE_OWNER_PID:-}" ]; then
    (tail --pid="$PEBBLE_OWNER_PID" -f /dev/null && stop) </dev/null >/dev/null 2>&1 &
    echo $! >"$PEBBLE_STATE/watcher.pid"
  fi

  local ca="$PEBBLE_LISTENER_DIR/listener-ca.pem"
  local deadline=$((SECONDS + ${PEBBLE_START_TIMEOUT:-30}))  # normally < 1.5 s; much longer on a loaded machine
  while [ "$SECONDS" -lt "$deadline" ]; do
    alive "$(cat "$PEBBLE_STATE/pebble.pid")" || { cat "$PEBBLE_STATE/pebble.log" >&2; stop; die "pebble exited"; }
    alive "$(cat "$PEBBLE_STATE/challtestsrv.pid")" || { cat "$PEBBLE_STATE/challtestsrv.log" >&2; stop; die "challtestsrv exited"; }
    if owns "$(cat "$PEBBLE_STATE/pebble.pid")" "$ACME_PORT" &&
       owns "$(cat "$PEBBLE_STATE/pebble.pid")" "$MGMT_PORT" &&
       owns "$(cat "$PEBBLE_STATE/challtestsrv.pid")" "$CTS_MGMT_PORT" &&
       owns "$(cat "$PEBBLE_STATE/challtestsrv.pid")" "$DNS_PORT" &&
       curl -fsS -o /dev/null --cacert "$ca" "https://127.0.0.1:$ACME_PORT/dir" 2>/dev/null &&
       curl -fsS -o "$PEBBLE_STATE/pebble-root.pem" --cacert "$ca" "https://127.0.0.1:$MGMT_PORT/roots/0" 2>/dev/null &&
       curl -fsS -o /dev/null "http://127.0.0.1:$CTS_MGMT_PORT/http-request-history" -d '{"host":"x"}' 2>/dev/null; then
      curl -fsS -o "$PEBBLE_STATE/pebble-intermediate.pem" --cacert "$ca" "https://127.0.0.1:$MGMT_PORT/intermediates/0"
      echo "pebble-env: ready (ACME https://localhost:$ACME_PORT/dir)"
      return 0
    fi
    sleep 0.1
  done
  stop; die "not ready after ${PEBBLE_START_TIMEOUT:-30} s"
}

end() { # $1=pid: SIGTERM, then SIGKILL if it has not gone within 5 s
  local n
  kill "$1" 2>/dev/null || return 0
  for n in $(seq 1 50); do alive "$1" || return 0; sleep 0.1; done
  kill -9 "$1" 2>/dev/null || true
}

port_holders() { # the PIDs listening on this instance's ports
  { for p in "$ACME_PORT" "$MGMT_PORT" "$CTS_MGMT_PORT" "$DNS_PORT"; do
      ss -Hltnp "sport = :$p"
    done
    ss -Hlunp "sport = :$DNS_PORT"
  } 2>/dev/null | grep -o 'pid=[0-9]*' | cut -d= -f2 | sort -u
}

stop() {
  local f pid n
  ls "$PEBBLE_STATE"/*.pid >/dev/null 2>&1 || echo "pebble-env: no pid files in $PEBBLE_STATE (nothing to stop)" >&2
  # The watcher ends with its tail (killed, it does not go on to stop),
  # unless this is the watcher itself, stopping what its owner left.
  if pid=$(cat "$PEBBLE_STATE/watcher.pid" 2>/dev/null); then
    if [ "$pid" != "$BASHPID" ]; then
      pkill -P "$pid" -x tail 2>/dev/null || true
      kill "$pid" 2>/dev/null || true
    fi
    rm -f "$PEBBLE_STATE/watcher.pid"
  fi
  for f in pebble challtestsrv; do
    # Another stop (the watcher's, say) may remove the file meanwhile.
    pid=$(cat "$PEBBLE_STATE/$f.pid" 2>/dev/null) || continue
    end "$pid"
    rm -f "$PEBBLE_STATE/$f.pid"
  done
  # Whatever pebble or challtestsrv still holds one of this instance's ports
  # is one of its two that the pid files lost track of: it goes too.
  for pid in $(port_holders); do
    case "$(cat "/proc/$pid/comm" 2>/dev/null)" in
      pebble | pebble-challtes*) end "$pid" ;;
    esac
  done
  # the kernel may release the listening sockets a little after the process is gone
  for n in $(seq 1 50); do
    port_busy t "$ACME_PORT" || port_busy t "$MGMT_PORT" || port_busy t "$CTS_MGMT_PORT" ||
      port_busy t "$DNS_PORT" || port_busy u "$DNS_PORT" || break
    sleep 0.1
  done
}

status() {
  local f
  for f in pebble challtestsrv; do
    if [ -f "$PEBBLE_STATE/$f.pid" ] && alive "$(cat "$PEBBLE_STATE/$f.pid")"; then
      echo "$f running (pid $(cat "$PEBBLE_STATE/$f.pid"))"
    else
      echo "$f not running"
    fi
  done
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  status) status ;;
  *) echo "usage: $0 start|stop|status" >&2; exit 2 ;;
esac
