#!/usr/bin/env bash
# Builds and runs the libFuzzer targets (*_fuzz.cpp) with clang, each for a bounded time.
#
#   scripts/fuzz.sh [SECONDS] [NAME...]     default: 30 s each, every target
#   FUZZ_JOBS=4 FUZZ_CXX=clang++-16 scripts/fuzz.sh
#
# The targets are declared in engine/CMakeLists.txt (quenlo_fuzz_target), each with
# the modules it links; the tree in build/fuzz compiles only those modules, and no
# network code.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
shift || true
cxx=${FUZZ_CXX:-clang++-16}
jobs=${FUZZ_JOBS:-$(nproc)}
out=build/fuzz
mkdir -p "$out"

cmake -S . -B "$out" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DVANTREL_FUZZ=ON -DVANTREL_TESTS=OFF \
  >"$out/configure.log" 2>&1 || { tail -40 "$out/configure.log"; exit 1; }
echo "fuzz: building the targets with $jobs jobs"
cmake --build "$out" -j "$jobs" --target quenlo_fuzz_targets >"$out/build.log" 2>&1 ||
  { grep -v "^\[" "$out/build.log" | tail -60; exit 1; }

mapfile -t targets < <(find "$out/fuzz" -maxdepth 1 -type f -executable | sort)
# The targets run side by side, each on one core, so the whole run takes about
# SECONDS (times the number of targets over the cores).
declare -A pids=()
for t in "${targets[@]}"; do
  name=$(basename "$t")
  if [ $# -gt 0 ] && [[ ! " $* " == *" $name "* ]]; then continue; fi
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  mkdir -p "$out/$name.corpus"
  echo "fuzz: running $name for ${seconds}s"
  "$t" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 \
    -print_final_stats=0 "$out/$name.corpus" >"$out/$name.log" 2>&1 &
  pids[$name]=$!
done

status=0
for name in $(printf '%s\n' "${!pids[@]}" | sort); do
  if ! wait "${pids[$name]}"; then
    echo "fuzz: $name FAILED"; tail -60 "$out/$name.log"; status=1
  else
    echo "fuzz: $name ok ($(grep -c '' "$out/$name.log") log lines)"
  fi
done
exit $status
