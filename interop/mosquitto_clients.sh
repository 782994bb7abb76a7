#!/usr/bin/env bash
# Interoperability checks with the mosquitto command-line clients against a broker
# on HOST:PORT, in MQTT 3.1.1 and 5.0.
#
#   interop/mosquitto_clients.sh HOST PORT                  QoS 0/1/2, retained, will
#   interop/mosquitto_clients.sh HOST PORT session-open  ID          persistent subscriber, then away
#   interop/mosquitto_clients.sh HOST PORT session-feed  ID [FIRST]  50 QoS 1 messages for it while away
#                                                                    (sFIRST.., default s1..s50)
#   interop/mosquitto_clients.sh HOST PORT session-check ID [COUNT]  it comes back and gets s1..sCOUNT
#                                                                    (default 50) in order
#
# The session steps are separate so that a caller can restart the broker between
# them, and feed both before and after the restart. Exit status 0 when every check
# passed; each failure is printed on its own line.
set -u

host=$1
port=$2
step=${3:-all}
tag="$$-$RANDOM"
failures=0
timeout_s=10
# Messages queued for the persistent subscriber while it is away.
session_messages=50

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

pub() { mosquitto_pub -h "$host" -p "$port" "$@"; }
sub() { mosquitto_sub -h "$host" -p "$port" -W "$timeout_s" "$@"; }

# Subscribers are started in the background and given half a second to have their
# subscription in place before anything is published (-E would exit right after).
check_qos() {
    local v=$1 qos=$2 topic="interop/$tag/$1/q$2"
    local out
    out=$(mktemp)
    sub -V "$v" -q "$qos" -t "$topic" -C 3 -F '%q %p' >"$out" 2>&1 &
    local pid=$!
    sleep 0.5
    for n in 1 2 3; do pub -V "$v" -q "$qos" -t "$topic" -m "m$n" || fail "$v qos $qos: publish $n"; done
    wait "$pid" || fail "$v qos $qos: subscriber ended with $?"
    local want
    want=$(printf '%s m1\n%s m2\n%s m3' "$qos" "$qos" "$qos")
    [ "$(cat "$out")" = "$want" ] || fail "$v qos $qos: got '$(tr '\n' '|' <"$out")'"
    rm -f "$out"
}

check_retained() {
    local v=$1 topic="interop/$tag/$1/retained"
    pub -V "$v" -q 1 -r -t "$topic" -m kept || fail "$v retained: publish"
    local got
    got=$(sub -V "$v" -t "$topic" -C 1 -F '%r %p')
    [ "$got" = "1 kept" ] || fail "$v retained: got '$got'"
    # An empty retained message clears it: a new subscriber gets nothing.
    pub -V "$v" -q 1 -r -t "$topic" -n || fail "$v retained: clear"
    got=$(mosquitto_sub -h "$host" -p "$port" -V "$v" -t "$topic" -C 1 -W 1 -F '%r %p' 2>/dev/null)
    [ -z "$got" ] || fail "$v retained: still there after clearing: '$got'"
}

check_will() {
    local v=$1 topic="interop/$tag/$1/will"
    local out
    out=$(mktemp)
    sub -V "$v" -q 1 -t "$topic" -C 1 -F '%p' >"$out" 2>&1 &
    local watcher=$!
    sleep 0.5
    # A client with a will that vanishes without DISCONNECT.
    mosquitto_sub -h "$host" -p "$port" -V "$v" -t "interop/$tag/idle" -k 5 \
        --will-topic "$topic" --will-payload gone --will-qos 1 >/dev/null 2>&1 &
    local doomed=$!
    sleep 0.5
    kill -9 "$doomed"
    wait "$doomed" 2>/dev/null
    wait "$watcher" || fail "$v will: not received (subscriber ended with $?)"
    [ "$(cat "$out")" = "gone" ] || fail "$v will: got '$(cat "$out")'"
    rm -f "$out"
}

session_args() {
    local v=$1
    if [ "$v" = mqttv5 ]; then echo "-x 3600"; fi
}

session_step() {
    local what=$1 id=$2 arg=${3:-}
    for v in mqttv311 mqttv5; do
        local topic="interop/session/$id/$v" cid="$id-$v"
        case "$what" in
            session-open)
                # shellcheck disable=SC2046
                sub -V "$v" -c -i "$cid" $(session_args "$v") -q 1 -t "$topic" -E || fail "$v session: subscribe"
                ;;
            session-feed)
                # One connection, one line a message; mosquitto_pub leaves once all are acknowledged.
                local first=${arg:-1}
                seq -f 's%g' "$first" $((first + session_messages - 1)) | pub -V "$v" -q 1 -t "$topic" -l ||
                    fail "$v session: publish"
                ;;
            session-check)
                local got want count=${arg:-$session_messages}
                # shellcheck disable=SC2046
                got=$(sub -V "$v" -c -i "$cid" $(session_args "$v") -q 1 -t "$topic" -C "$count" -F '%p' |
                    tr '\n' ' ')
                want=$(seq -f 's%g' 1 "$count" | tr '\n' ' ')
                [ "$got" = "$want" ] || fail "$v session: got '$got'"
                ;;
        esac
    done
}

case "$step" in
    all)
        for v in mqttv311 mqttv5; do
            for qos in 0 1 2; do check_qos "$v" "$qos"; done
            check_retained "$v"
            check_will "$v"
        done
        session_step session-open "live-$tag"
        session_step session-feed "live-$tag"
        session_step session-check "live-$tag"
        ;;
    session-open | session-feed | session-check)
        session_step "$step" "$4" "${5:-}"
        ;;
    *)
        echo "unknown step $step" >&2
        exit 2
        ;;
esac

echo "mosquitto clients: $failures failed"
[ "$failures" -eq 0 ]
