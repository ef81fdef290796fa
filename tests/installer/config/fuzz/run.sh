#!/usr/bin/env bash
# Builds the block/JSON fuzzer with clang (libFuzzer, ASan, UBSan) and runs it.
#   tests/installer/config/fuzz/run.sh [SECONDS] [OUT_DIR]
set -euo pipefail
root="$(cd "$(dirname "$0")/../../../.." && pwd)"
seconds="${1:-120}"
out="${2:-$(mktemp -d)}"
mkdir -p "$out/corpus"
gc="$root/src/installer/config"
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root/src" \
  "$(dirname "$0")/install_block_fuzz.cpp" "$gc/install_block.cpp" "$gc/install_config.cpp" \
  "$root/src/base/hash.cpp" "$root/src/platform/text.cpp" \
  -lcrypto -lz -lfmt -o "$out/install_block_fuzz"
# Seeds: a stamped file and a few documents.
printf '%s' '{"channel_id":2001,"install_mode":2,"carousel_image_url":["a"],"auto_start_market":true}' \
  > "$out/corpus/doc.json"
printf '%s' '{"install_mode":2.5,"channel_id":18446744073709551615}' > "$out/corpus/num.json"
"$out/install_block_fuzz" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 "$out/corpus"
