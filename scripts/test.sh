#!/usr/bin/env bash
# Builds the suite and runs every test: unit tests, end-to-end and interoperability suites in the
# normal build, the unit tests and those suites again under AddressSanitizer and
# UndefinedBehaviorSanitizer, and each fuzz target for a short fixed number of runs. Installs
# what is missing first.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
jobs=$(nproc)

bash scripts/install-deps.sh

stage() { printf '\n==== %s\n' "$*"; }

stage "normal build"
cmake -S . -B build/normal -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRIV5_WERROR=ON >/dev/null
cmake --build build/normal -j "$jobs"

stage "linkage check"
bash scripts/check-linkage.sh build/normal

stage "exported symbols check"
bash scripts/check-exports.sh build/normal

stage "tests (unit, end-to-end, interoperability)"
ctest --test-dir build/normal --output-on-failure -j "$jobs"

stage "sanitizer build"
cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DRIV5_SANITIZE=ON -DRIV5_WERROR=ON >/dev/null
cmake --build build/asan -j "$jobs"
stage "unit tests under ASan and UBSan"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs" -L unit

stage "end-to-end and interoperability suites under ASan and UBSan"
# Every program the suites start writes its sanitizer reports to a file under the log folder
# (see tests/conftest.py); a daemon can report without failing its test, so any report file
# fails the stage, listed with the program and the test that produced it.
san_logs="$top/build/asan/sanitizer-logs"
rm -rf "$san_logs"
mkdir -p "$san_logs"
chmod 1777 "$san_logs"
san_status=0
RIV5_SANITIZER_LOG_DIR="$san_logs" \
  ctest --test-dir build/asan --output-on-failure -j 4 -L 'e2e|interop' || san_status=1
bash scripts/sanitizer-reports.sh "$san_logs" || san_status=1
[ "$san_status" -eq 0 ]

stage "fuzz build"
CC=clang CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=Debug -DRIV5_FUZZ=ON -DRIV5_WERROR=ON >/dev/null
cmake --build build/fuzz -j "$jobs" --target fuzz_all
stage "fuzz targets, short runs (undefined behaviour stops a run)"
ctest --test-dir build/fuzz --output-on-failure -j "$jobs" -L fuzz
stage "fuzz coverage reached (scripts/fuzz-long.sh runs a longer campaign)"
bash scripts/fuzz-coverage.sh build/fuzz

stage "all stages passed"
