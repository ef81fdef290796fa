#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer (ASan, UBSan, coverage in the libraries
# they use) and runs each for a while, one after another.
#   tests/fuzz/run.sh [SECONDS_EACH] [BUILD_DIR] [WORK_DIR]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
seconds="${1:-600}"
build="${2:-$root/build-fuzz}"
work="${3:-$(mktemp -d)}"
targets=(fuzz_resume_index fuzz_ipc_packet fuzz_report_answer fuzz_skin_layout)
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_FLAGS_DEBUG="-O1 -g" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
  "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined" \
  "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined" -DTAVRINS_FUZZ=ON >/dev/null
ninja -C "$build" "${targets[@]}"
for t in "${targets[@]}"; do
  mkdir -p "$work/$t"
  "$build/tests/$t" -max_total_time="$seconds" -max_len=8192 -print_final_stats=1 \
    -artifact_prefix="$work/$t-" "$work/$t" "$root/tests/fuzz/corpus/$t" 2>&1 | tail -20
done
