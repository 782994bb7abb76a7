#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing and benchmarking need.
# Idempotent and non-interactive: it touches apt only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config lld clang-16 libclang-rt-16-dev
  libboost1.81-dev libboost-url1.81-dev libssl-dev nlohmann-json3-dev libargon2-dev libre2-dev
  libspdlog-dev libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev
  libutf8proc-dev tmux
  openssl argon2 mosquitto mosquitto-clients python3 python3-paho-mqtt
  nodejs
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# npm for MQTT.js, the interoperability tests' node peer. A node build that
# brings its own npm (and conflicts with Debian's) is left as it is.
if ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then
    sudo_cmd=(sudo)
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
  # The mosquitto package starts a system broker on 1883; tests use free ports,
  # and the benchmarks start their own instance, so the service is not needed.
  if command -v systemctl >/dev/null 2>&1; then
    "${sudo_cmd[@]}" systemctl disable --now mosquitto >/dev/null 2>&1 || true
  fi
fi

# MQTT.js for the interoperability tests; they skip it where it is missing, except
# under CI, where its absence fails them.
root=$(cd "$(dirname "$0")/.." && pwd)
if command -v npm >/dev/null 2>&1 && [ ! -d "$root/interop/mqttjs/node_modules/mqtt" ]; then
  echo "install-deps: installing MQTT.js for the interoperability tests"
  (cd "$root/interop/mqttjs" && npm ci --no-audit --no-fund --loglevel=error) ||
    echo "install-deps: MQTT.js did not install; its interoperability check will be skipped"
fi
