#!/usr/bin/env bash
# Download benchmark: one file served by nginx on loopback, fetched by drask and by peers.
# Prints median wall time, CPU time and peak RSS per tool, with ratios to wget2 and curl,
# then checks that a killed download resumes without fetching again what its index held.
#   SIZE_MB=1024 RUNS=5 [ALL=1] [DRASK_BASE=/other/drask] [OUT_DIR=/dev/shm] bench/drask/run.sh
# OUT_DIR is where the downloads are written (default: the temp dir). drask syncs its file
# before moving it into place and the peers do not: the --no-sync rows, or a tmpfs there,
# take the disk out of the comparison.
# Needs nginx, curl, aria2c, wget2, /usr/bin/time, python3 (scripts/install-deps). Builds drask into
# build-bench/ when DRASK is not given.
set -euo pipefail
cd "$(dirname "$0")/../.."
SIZE_MB=${SIZE_MB:-1024}
RUNS=${RUNS:-5}
if [ -z "${DRASK:-}" ]; then
  ./scripts/build --dir build-bench -- drask >/dev/null
  DRASK=$PWD/build-bench/bin/drask
fi

work=$(mktemp -d /tmp/drask-bench-XXXXXX)
chmod 755 "$work"
mkdir -p "$work/www" "$work/logs" "$work/tmp" "$work/out"
nginx_pid=
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work" "${out_dir:-}"
}
trap cleanup EXIT

echo "making a ${SIZE_MB} MiB file..." >&2
head -c "$((SIZE_MB * 1048576))" /dev/urandom >"$work/www/big.bin"
src_md5=$(md5sum "$work/www/big.bin" | cut -d' ' -f1)

for _ in 1 2 3 4 5 6 7 8 9 10; do
  port=$((20000 + RANDOM % 30000))
  cat >"$work/nginx.conf" <<EOF
worker_processes 2;
daemon off;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 256; }
http {
  sendfile on;
  log_format sent '\$request_method \$uri \$status \$body_bytes_sent \$http_range';
  access_log $work/logs/access.log sent;
  client_body_temp_path $work/tmp; proxy_temp_path $work/tmp; fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp; scgi_temp_path $work/tmp;
  map \$http_x_slow \$rate { default 0; "1" 8m; }
  server { listen 127.0.0.1:$port; root $work/www; limit_rate \$rate; }
}
EOF
  /usr/sbin/nginx -c "$work/nginx.conf" -p "$work" &
  nginx_pid=$!
  sleep 0.5
  if kill -0 "$nginx_pid" 2>/dev/null && curl -sfI "http://127.0.0.1:$port/big.bin" >/dev/null; then break; fi
  nginx_pid=
done
[ -n "$nginx_pid" ] || { echo "nginx did not start" >&2; exit 1; }
url="http://127.0.0.1:$port/big.bin"
if [ -n "${OUT_DIR:-}" ]; then
  out_dir=$(mktemp -d "$OUT_DIR/drask-bench-out-XXXXXX")
else
  out_dir=$work/out
fi
out="$out_dir/big.bin"

md5_arg="--hash md5:$src_md5"
# wget2 followed by an fsync of its file: the peer of drask's default, which syncs the
# finished file before moving it into place.
printf '#!/bin/sh\nwget2 "$@" && sync "%s"\n' "$out" >"$work/wget2-sync"
chmod +x "$work/wget2-sync"
declare -A CMDS=(
  ["drask -n 4"]="$DRASK $url -o $out -n 4 -q"
  ["drask -n 4 --hash md5"]="$DRASK $url -o $out -n 4 -q $md5_arg"
  ["drask -n 4 --no-sync"]="$DRASK $url -o $out -n 4 -q --no-sync"
  ["drask -n 4 --no-sync --hash md5"]="$DRASK $url -o $out -n 4 -q --no-sync $md5_arg"
  ["drask -n 1 --no-sync"]="$DRASK $url -o $out -n 1 -q --no-sync"
  ["wget2 --max-threads=4 --chunk-size=10M"]="wget2 -q --max-threads=4 --chunk-size=10M -O $out $url"
  ["wget2 --max-threads=4 --chunk-size=10M + sync"]="$work/wget2-sync -q --max-threads=4 --chunk-size=10M -O $out $url"
  ["drask -n 1"]="$DRASK $url -o $out -n 1 -q"
  ["drask -n 1 --hash md5"]="$DRASK $url -o $out -n 1 -q $md5_arg"
  ["curl"]="curl -s -o $out $url"
  ["drask -n 2"]="$DRASK $url -o $out -n 2 -q"
  ["aria2c -x4 -s4 -k1M"]="aria2c -q -x4 -s4 -k1M --allow-overwrite=true -d $out_dir -o big.bin $url"
)
ORDER=("drask -n 4" "drask -n 4 --hash md5" "drask -n 4 --no-sync" "drask -n 4 --no-sync --hash md5"
  "wget2 --max-threads=4 --chunk-size=10M" "wget2 --max-threads=4 --chunk-size=10M + sync" "drask -n 1" "drask -n 1 --hash md5" "drask -n 1 --no-sync" "curl")
[ -n "${ALL:-}" ] && ORDER+=("drask -n 2" "aria2c -x4 -s4 -k1M")
# Another build of drask side by side (before/after a change): DRASK_BASE=/path/to/drask.
if [ -n "${DRASK_BASE:-}" ]; then
  CMDS["base drask -n 4"]="$DRASK_BASE $url -o $out -n 4 -q"
  CMDS["base drask -n 4 --no-sync"]="$DRASK_BASE $url -o $out -n 4 -q --no-sync"
  CMDS["base drask -n 4 --hash md5"]="$DRASK_BASE $url -o $out -n 4 -q $md5_arg"
  CMDS["base drask -n 1"]="$DRASK_BASE $url -o $out -n 1 -q"
  ORDER+=("base drask -n 4" "base drask -n 4 --no-sync" "base drask -n 4 --hash md5" "base drask -n 1")
fi

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
declare -A WALLS CPUS RSS
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
# The tools take turns run by run (the order rotating), so a change in the machine's load
# falls on all of them alike.
for run in $(seq "$RUNS"); do
  count=${#ORDER[@]}
  for i in $(seq 0 $((count - 1))); do
    name=${ORDER[$(((i + run - 1) % count))]}
    tool=${CMDS[$name]%% *}
    [ "$tool" = "$work/wget2-sync" ] && tool=wget2
    if ! command -v "$tool" >/dev/null; then echo "skipping $name: $tool missing" >&2; continue; fi
    rm -f "$out" "$out".*
    # Every run starts with the disk idle: what earlier runs left dirty is written first,
    # outside the timing (the tools that do not sync would otherwise hand it to the next).
    sync
    /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" ${CMDS[$name]} >/dev/null 2>&1 || { echo "$name failed" >&2; }
    read -r e u s m <"$work/time.txt"
    WALLS[$name]+="$e "
    CPUS[$name]+="$(awk -v u="$u" -v s="$s" 'BEGIN { print u + s }') "
    [ "${RSS[$name]:-0}" -ge "$m" ] || RSS[$name]=$m
    if [ "$run" = 1 ] && [ "$(md5sum "$out" | cut -d' ' -f1)" != "$src_md5" ]; then
      echo "$name: wrong file" >&2
    fi
  done
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

declare -A WALL CPU
for name in "${ORDER[@]}"; do
  [ -n "${WALLS[$name]:-}" ] || continue
  WALL[$name]=$(printf '%s\n' ${WALLS[$name]} | median)
  CPU[$name]=$(printf '%s\n' ${CPUS[$name]} | median)
done
wget_ref=${WALL["wget2 --max-threads=4 --chunk-size=10M"]:-0}
curl_ref=${WALL["curl"]:-0}
printf '\n%s MiB over loopback into %s, median of %s runs, load average %s before, %s after\n' \
  "$SIZE_MB" "$(df --output=fstype "$out_dir" | tail -1)" "$RUNS" "$load_before" "$load_after"
printf '%-40s %8s %8s %9s %10s %10s\n' tool "wall s" "cpu s" "RSS MiB" "/wget2" "/curl"
for name in "${ORDER[@]}"; do
  [ -n "${WALL[$name]:-}" ] || continue
  awk -v n="$name" -v w="${WALL[$name]}" -v c="${CPU[$name]}" -v r="${RSS[$name]}" -v a="$wget_ref" -v b="$curl_ref" \
    'BEGIN { printf "%-40s %8.2f %8.2f %9.1f %10.2f %10.2f\n", n, w, c, r / 1024, (a > 0 ? w / a : 0), (b > 0 ? w / b : 0) }'
done

# The goals: the plain download against wget2, the synced one against wget2 + sync.
awk -v a="${WALL["drask -n 4 --no-sync"]:-0}" -v b="$wget_ref" \
  -v c="${WALL["drask -n 4"]:-0}" -v d="${WALL["wget2 --max-threads=4 --chunk-size=10M + sync"]:-0}" \
  'BEGIN { if (b > 0 && d > 0) printf "\ndrask -n 4 --no-sync / wget2: %.2f; drask -n 4 / (wget2 + sync): %.2f\n", a / b, c / d }'

# Resume: a paced download killed after its first index write, then run again at full speed.
rm -f "$out" "$out".*
$DRASK "$url" -o "$out" -n 4 -q --header "X-Slow: 1" --index-interval 2000 &
pid=$!
for _ in $(seq 300); do [ -f "$out.efdindex" ] && break; sleep 0.1; done
kill -9 "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
if [ ! -f "$out.efdindex" ]; then
  echo "resume: the paced download ended before its first index write (2 s); use a larger SIZE_MB"
  exit 0
fi
index_json=$(tail -c +30 "$out.efdindex")
: >"$work/logs/access.log"
$DRASK "$url" -o "$out" -n 4 -q --hash "md5:$src_md5"
total=$((SIZE_MB * 1048576))
# Each GET of the rerun sent the bytes from its range's first byte on (nginx counts what it
# handed to the socket, also after the client closed). Bytes inside what the index held are
# a fault; bytes sent twice come from a split: the old connection asked for its first range
# and the server sent past the new cut before the connection was closed.
grep -o '"begin":[0-9]*,"capacity":[0-9]*' <<<"$index_json" | tr -c '0-9\n' ' ' >"$work/covered"
if ! python3 - "$work/covered" "$work/logs/access.log" "$total" <<'PY'; then
import re, sys

def union(spans):
    merged = []
    for b, e in sorted(s for s in spans if s[1] > s[0]):
        if merged and b <= merged[-1][1]:
            merged[-1][1] = max(merged[-1][1], e)
        else:
            merged.append([b, e])
    return merged

def overlap(span, merged):
    return sum(max(0, min(span[1], e) - max(span[0], b)) for b, e in merged)

covered = union((int(b), int(b) + int(c)) for b, c in (line.split() for line in open(sys.argv[1]) if line.strip()))
total = int(sys.argv[3])
fetched = []
for line in open(sys.argv[2]):
    method, uri, status, sent, rng = (line.split() + ["-"])[:5]
    if method != "GET" or uri != "/big.bin" or status not in ("200", "206"):
        continue
    first = 0
    m = re.fullmatch(r"bytes=(\d+)-(\d*)", rng)
    if m:
        first = int(m.group(1))
    elif rng != "-":
        print(f"resume: cannot read the range {rng!r}")
        sys.exit(1)
    fetched.append((first, first + int(sent)))
held = sum(e - b for b, e in covered)
sent = sum(e - b for b, e in fetched)
inside = sum(overlap(span, covered) for span in fetched)
got = union(fetched)
twice = sent - sum(e - b for b, e in got)
never = total - sum(e - b for b, e in union(covered + got))
print(f"\nresume: index held {held} bytes, {total - held} missing; the rerun fetched {sent} bytes in "
      f"{len(fetched)} requests: {inside} inside what the index held (must be 0), {twice} fetched twice "
      f"(sent past a split's cut before the old connection closed), {never} missing bytes never fetched")
if inside or never:
    print("resume: FAULT: " + ("the rerun fetched bytes the index held" if inside else "missing bytes were not fetched"))
    sys.exit(1)
PY
  exit 1
fi
