#!/usr/bin/env bash
# Builds the concurrency tests with ThreadSanitizer and runs them; any report
# fails the run.
#
#   scripts/tsan.sh            build (incrementally) and run every such test
#   TSAN_JOBS=4 scripts/tsan.sh
#
# A test file takes part by naming the library sources it needs on comment
# lines, relative to engine/src (only those are compiled, not the whole engine):
#   // tsan-sources: broker/router/routing.cpp log/log.cpp
# Unused functions of those sources are dropped at link time, so a source may
# refer to code that is not listed as long as the test never reaches it.
set -euo pipefail
cd "$(dirname "$0")/.."

out=build/tsan-tests
jobs=${TSAN_JOBS:-2}
mkdir -p "$out"

mapfile -t tests < <(grep -rl --include='*_test.cpp' '^// tsan-sources:' engine/src | sort)
if [ ${#tests[@]} -eq 0 ]; then echo "tsan: no test names its sources"; exit 1; fi

defines="-DBOOST_ASIO_NO_DEPRECATED -DBOOST_ASIO_HAS_CO_AWAIT -DBOOST_ASIO_DISABLE_BOOST_COROUTINE \
-DFMT_SHARED -DSPDLOG_COMPILED_LIB -DSPDLOG_FMT_EXTERNAL -DSPDLOG_SHARED_LIB"
{
  echo "builddir = $out"
  echo "cxxflags = -std=c++2b -O1 -g -fsanitize=thread -fno-omit-frame-pointer -ffunction-sections -fdata-sections \
-Wall -Wextra -Wno-missing-field-initializers -pthread -Iengine/src $defines"
  echo "libs = -lgtest -lgtest_main -lfmt -lspdlog -pthread"
  echo "rule cxx"
  echo "  command = g++ \$cxxflags -MMD -MF \$out.d -c \$in -o \$out"
  echo "  depfile = \$out.d"
  echo "  deps = gcc"
  echo "rule link"
  echo "  command = g++ -fsanitize=thread -Wl,--gc-sections \$in -o \$out \$libs"
  declare -A seen=()
  for t in "${tests[@]}"; do
    name=$(basename "$t" .cpp)
    objs=()
    for src in "$t" $(sed -n 's#^// tsan-sources:##p' "$t" | sed 's#[^ ][^ ]*#engine/src/&#g'); do
      obj="$out/obj/${src#engine/src/}.o"
      objs+=("$obj")
      if [ -z "${seen[$obj]:-}" ]; then
        echo "build $obj: cxx $src"
        seen[$obj]=1
      fi
    done
    echo "build $out/$name: link ${objs[*]}"
  done
} >"$out/build.ninja"

echo "tsan: building ${#tests[@]} test(s) with $jobs jobs"
ninja -f "$out/build.ninja" -j "$jobs" >"$out/build.log" 2>&1 || { grep -v "^\[" "$out/build.log" | tail -60; exit 1; }

status=0
for t in "${tests[@]}"; do
  name=$(basename "$t" .cpp)
  echo "tsan: running $name"
  if ! TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
      "$out/$name" --gtest_brief=1 >"$out/$name.log" 2>&1; then
    echo "tsan: $name FAILED"; grep -v '^[0-9T:.-]*Z ' "$out/$name.log" | tail -80; status=1
  else
    echo "tsan: $name ok"
  fi
done
exit $status
