#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer, apart from the normal GCC build: the program's
# library with coverage hooks in its own build directory, then each
# tests/fuzz/fuzz_*.cpp linked against it.
# Usage: tests/fuzz/build.sh [build-directory]   (default build-fuzz)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build-fuzz}
clang=${CLANGXX:-clang++}

cmake -S . -B "$build" -DCMAKE_CXX_COMPILER="$clang" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCORVANE_SANITIZE=address,undefined -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target corvane_driver >/dev/null
# The floors in link order, top first.
libraries=("$build/libcorvane_driver.a" "$build/libcorvane_search.a" "$build/libcorvane_primes.a" "$build/libcorvane_base.a")

for source in tests/fuzz/fuzz_*.cpp; do
  name=$(basename "$source" .cpp)
  "$clang" -std=c++20 -g -O1 -Wall -Wextra -I. -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
    "$source" "${libraries[@]}" -lprimesieve -lOpenCL -lpthread -o "$build/$name"
  echo "built $build/$name"
done
