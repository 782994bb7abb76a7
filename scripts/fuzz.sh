#!/usr/bin/env bash
# Builds and runs the libFuzzer targets (*_fuzz.cpp) with clang, each for a bounded time.
#
#   scripts/fuzz.sh [SECONDS] [NAME...]     default: 30 s each, every target
#
# A target names the library sources it needs on a comment line, relative to engine/src:
#   // fuzz-sources: json/reader.cpp error/mqtt_error.cpp
# Only standard-library code goes into a fuzz target, so no Asio is compiled here.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
shift || true
cxx=${FUZZ_CXX:-clang++-16}
out=build/fuzz
mkdir -p "$out"

# libstdc++ 12 gates std::expected on the C++20 concepts macro, which clang 16 still
# reports as 201907 although it implements what <expected> needs.
flags=(-std=c++2b -U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined
       -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -Iengine/src)

mapfile -t targets < <(find engine/src src -name '*_fuzz.cpp' 2>/dev/null | sort)
status=0
for t in "${targets[@]}"; do
  name=$(basename "$t" _fuzz.cpp)
  if [ $# -gt 0 ] && [[ ! " $* " == *" $name "* ]]; then continue; fi
  srcs=$(sed -n 's#^// fuzz-sources:##p' "$t" | tr ' ' '\n' | sed '/^$/d' | sed 's#^#engine/src/#')
  echo "fuzz: building $name"
  # shellcheck disable=SC2086
  "$cxx" "${flags[@]}" "$t" $srcs -o "$out/$name" $(pkg-config --libs fmt 2>/dev/null || echo -lfmt)
  mkdir -p "$out/$name.corpus"
  echo "fuzz: running $name for ${seconds}s"
  if ! "$out/$name" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 \
        -print_final_stats=0 "$out/$name.corpus" >"$out/$name.log" 2>&1; then
    echo "fuzz: $name FAILED"; tail -60 "$out/$name.log"; status=1
  else
    echo "fuzz: $name ok ($(grep -c '' "$out/$name.log") log lines)"
  fi
done
exit $status
