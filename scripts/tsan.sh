#!/usr/bin/env bash
# Builds the concurrency tests with ThreadSanitizer and runs them; any report
# fails the run.
#
#   scripts/tsan.sh            build (incrementally) and run every such test
#   TSAN_JOBS=4 scripts/tsan.sh
#
# The tests are declared in engine/CMakeLists.txt (quenlo_concurrency_test), each
# with the modules it links; the tree in build/tsan compiles only those modules.
set -euo pipefail
cd "$(dirname "$0")/.."

out=build/tsan
jobs=${TSAN_JOBS:-$(nproc)}
mkdir -p "$out"

cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
  -DVANTREL_TSAN=ON >"$out/configure.log" 2>&1 || { tail -40 "$out/configure.log"; exit 1; }
echo "tsan: building the concurrency tests with $jobs jobs"
cmake --build "$out" -j "$jobs" --target quenlo_concurrency_tests >"$out/build.log" 2>&1 ||
  { grep -v "^\[" "$out/build.log" | tail -60; exit 1; }

mapfile -t tests < <(find "$out/concurrency" -maxdepth 1 -type f -executable | sort)
if [ ${#tests[@]} -eq 0 ]; then echo "tsan: no concurrency test was built"; exit 1; fi

status=0
for t in "${tests[@]}"; do
  name=$(basename "$t")
  echo "tsan: running $name"
  if ! TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
      "$t" --gtest_brief=1 >"$out/$name.log" 2>&1; then
    echo "tsan: $name FAILED"; grep -v '^[0-9T:.-]*Z ' "$out/$name.log" | tail -80; status=1
  else
    echo "tsan: $name ok"
  fi
done
exit $status
