#!/usr/bin/env bash
# The README's first command as a newcomer meets it: in a fresh clone, `make run`
# without a terminal starts the broker on the default settings (only the port and
# the loopback binding chosen through broker.json, so that 1883 is never needed),
# and the mosquitto clients publish and receive through it.
#
#   scripts/check-make-run.sh BUILD_DIR [SOURCE]
#
# BUILD_DIR is a configured build folder with the layout of the release build
# (src/vantrel): the clone's `make run` uses it as RELEASE_DIR and is told that the
# release target is up to date (-o release), so the check costs no second build.
# SOURCE is the repository to clone (default: this script's). Exit status 0 when
# the broker served the clients and stopped cleanly.
set -euo pipefail

build_dir=$(cd "$1" && pwd)
source_dir=$(cd "${2:-$(dirname "$0")/..}" && pwd)
[ -x "$build_dir/src/vantrel" ] || { echo "FAIL: no program at $build_dir/src/vantrel"; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vantrel_make_run_XXXXXX")
make_pid=
finish() {
    if [ -n "$make_pid" ] && kill -0 "$make_pid" 2>/dev/null; then
        kill -KILL -- "-$make_pid" 2>/dev/null || true
        wait "$make_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap finish EXIT

git clone --quiet "$source_dir" "$work/clone"

free_port() {
    /usr/bin/python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); from loopback import free_port; print(free_port())' \
        "$source_dir/interop"
}
port=$(free_port)
printf '{\n  "mqtt_port": %s,\n  "bind_mode": "LocalOnly"\n}' "$port" >"$work/clone/broker.json"

# Everything the program keeps per user goes under the work folder.
mkdir -m 700 "$work/run" "$work/state" "$work/tmp"
export XDG_RUNTIME_DIR=$work/run XDG_STATE_HOME=$work/state TMPDIR=$work/tmp
# Without a terminal the program runs as the daemon: its control channel goes on
# a port of its own, not the fixed one a daemon of the machine's user may hold.
export VANTREL_CTL_PORT=$(free_port)

# A process group of its own, standard input not a terminal.
setsid make -C "$work/clone" -o release run RELEASE_DIR="$build_dir" </dev/null >"$work/make.log" 2>&1 &
make_pid=$!

fail() {
    echo "FAIL: $*"
    echo "--- make run output:"
    cat "$work/make.log"
    exit 1
}

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }
for _ in $(seq 1 300); do
    listening && break
    kill -0 "$make_pid" 2>/dev/null || fail "make run ended before the broker listened on $port"
    sleep 0.1
done
listening || fail "nothing listens on $port after 30 s"

topic="make-run/$$"
mosquitto_sub -h 127.0.0.1 -p "$port" -q 1 -t "$topic" -C 1 -W 10 >"$work/received" 2>&1 &
sub_pid=$!
sleep 0.5
mosquitto_pub -h 127.0.0.1 -p "$port" -q 1 -t "$topic" -m "hello from make run" || fail "mosquitto_pub failed"
wait "$sub_pid" || fail "mosquitto_sub ended with $?: $(cat "$work/received")"
[ "$(cat "$work/received")" = "hello from make run" ] || fail "received '$(cat "$work/received")'"

# The broker is make's child: stopped by SIGTERM it ends in order, and so does make.
broker_pid=$(pgrep -P "$make_pid" | head -n 1)
[ -n "$broker_pid" ] || fail "no broker process under make"
kill -TERM "$broker_pid"
for _ in $(seq 1 150); do
    kill -0 "$make_pid" 2>/dev/null || break
    sleep 0.1
done
kill -0 "$make_pid" 2>/dev/null && fail "the broker did not stop within 15 s of SIGTERM"
status=0
wait "$make_pid" || status=$?
make_pid=
[ "$status" -eq 0 ] || fail "make run ended with status $status"
echo "make run: the broker served mosquitto_pub/sub on port $port and stopped cleanly"
