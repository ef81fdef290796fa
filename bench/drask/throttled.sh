#!/usr/bin/env bash
# Throttled connections: one file served by nginx on loopback with a rate limit per
# connection, fetched by drask -n 4 and by aria2c -x4 -s4 -k1M, taking turns run by run.
#   uneven: every other connection (odd nginx connection numbers) at 1 MiB/s, the rest 8 MiB/s
#   even:   every connection at 4 MiB/s
# Prints the median wall time of each tool and the ratio drask / aria2c per case.
#   SIZE_MB=64 RUNS=5 [DRASK=/path/to/drask] [DRASK_BASE=/other/drask] bench/drask/throttled.sh
# Needs nginx, aria2c, /usr/bin/time (scripts/install-deps). Builds drask into build-bench/
# when DRASK is not given.
set -euo pipefail
cd "$(dirname "$0")/../.."
SIZE_MB=${SIZE_MB:-64}
RUNS=${RUNS:-5}
if [ -z "${DRASK:-}" ]; then
  ./scripts/build --dir build-bench -- drask >/dev/null
  DRASK=$PWD/build-bench/bin/drask
fi

work=$(mktemp -d /tmp/drask-throttled-XXXXXX)
chmod 755 "$work"
mkdir -p "$work/www" "$work/logs" "$work/tmp" "$work/out"
nginx_pid=
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

head -c "$((SIZE_MB * 1048576))" /dev/urandom >"$work/www/big.bin"
src_md5=$(md5sum "$work/www/big.bin" | cut -d' ' -f1)

for _ in 1 2 3 4 5 6 7 8 9 10; do
  port=$((20000 + RANDOM % 30000))
  # The rate is chosen by the request's X-Rate header; "uneven" looks at the connection's
  # serial number, so a reused connection keeps its rate and a new one may get either.
  cat >"$work/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 256; }
http {
  sendfile on;
  access_log off;
  client_body_temp_path $work/tmp; proxy_temp_path $work/tmp; fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp; scgi_temp_path $work/tmp;
  map \$connection \$uneven_rate { default 8m; "~[13579]\$" 1m; }
  map \$http_x_rate \$rate { default 0; "even" 4m; "uneven" \$uneven_rate; }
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
out="$work/out/big.bin"

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
printf '%s MiB over loopback, 4 connections, median of %s runs (load average %s)\n' "$SIZE_MB" "$RUNS" \
  "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-8s %-24s %8s %10s\n' case tool "wall s" "/aria2c"
for rate in uneven even; do
  declare -A CMDS=(
    ["drask -n 4"]="$DRASK $url -o $out -n 4 -q --header X-Rate:$rate"
    ["aria2c -x4 -s4 -k1M"]="aria2c -q -x4 -s4 -k1M --allow-overwrite=true --header=X-Rate:$rate -d $work/out -o big.bin $url"
  )
  ORDER=("drask -n 4" "aria2c -x4 -s4 -k1M")
  if [ -n "${DRASK_BASE:-}" ]; then
    CMDS["base drask -n 4"]="$DRASK_BASE $url -o $out -n 4 -q --header X-Rate:$rate"
    ORDER+=("base drask -n 4")
  fi
  declare -A WALLS=()
  for run in $(seq "$RUNS"); do
    count=${#ORDER[@]}
    for i in $(seq 0 $((count - 1))); do
      name=${ORDER[$(((i + run - 1) % count))]}
      rm -f "$out" "$out".*
      /usr/bin/time -f "%e" -o "$work/time.txt" ${CMDS[$name]} >/dev/null 2>&1 || echo "$name failed" >&2
      WALLS[$name]+="$(cat "$work/time.txt") "
      [ "$(md5sum "$out" | cut -d' ' -f1)" = "$src_md5" ] || echo "$name: wrong file" >&2
    done
  done
  ref=$(printf '%s\n' ${WALLS["aria2c -x4 -s4 -k1M"]} | median)
  for name in "${ORDER[@]}"; do
    w=$(printf '%s\n' ${WALLS[$name]} | median)
    awk -v c="$rate" -v n="$name" -v w="$w" -v r="$ref" 'BEGIN { printf "%-8s %-24s %8.2f %10.2f\n", c, n, w, w / r }'
  done
  unset CMDS WALLS
done
