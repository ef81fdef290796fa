#!/usr/bin/env bash
# Install benchmark: a silent install of the demo platform padded to about 300 MiB
# (three components), the APIs from tavrins-services and the archives from nginx on
# loopback, split into download, MD5, extraction and setup from the installer's log,
# against the peers "wget2 fetching the same archives + 7zz x of them" and "curl + 7zz x"
# (and plain drask + 7zz x as a reference). All run RUNS times (default 3), interleaved;
# medians and the ratios installer / peer are printed.
#   RUNS=3 bench/install/run.sh
# BIN=/path/to/build/bin skips the build (default: builds into build-bench/).
# THREADS (default: nproc, what the installer picks on this machine) is drask's -n.
# Every installer run is bounded by RUN_TIMEOUT seconds (default 600). KEEP_LOGS=DIR keeps
# each run's installer log there (install-N.log). Needs nginx, wget2, curl, 7zz and /usr/bin/time.
set -euo pipefail
cd "$(dirname "$0")/../.."
RUNS=${RUNS:-3}
THREADS=${THREADS:-$(nproc)}
RUN_TIMEOUT=${RUN_TIMEOUT:-600}
GOAL=1.1
if [ -z "${BIN:-}" ]; then
  ./scripts/build --dir build-bench -- -j2 TavrinsInstaller tavrins-services tavrins-stamp tavrins-reg tavrins-path \
    drask fake_store >/dev/null
  BIN=$PWD/build-bench/bin
fi
for tool in 7zz md5sum timeout wget2 curl /usr/sbin/nginx /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/tavrins-install-bench-XXXXXX)
state=$work/services
mkdir -p "$state"
services_pid=
nginx_pid=
prefix=
# Processes whose program lies below DIR (the store the installer launched at its end).
stray_pids() {
  local exe pid
  for exe in /proc/[0-9]*/exe; do
    pid=${exe#/proc/}; pid=${pid%/exe}
    case "$(readlink "$exe" 2>/dev/null)" in "$1"/*) echo "$pid" ;; esac
  done
}
cleanup() {
  if [ -n "$prefix" ] && [ -d "$prefix" ]; then
    for pid in $(stray_pids "$prefix"); do kill "$pid" 2>/dev/null || true; done
  fi
  if [ -n "$services_pid" ]; then
    kill "$services_pid" 2>/dev/null || true
    wait "$services_pid" 2>/dev/null || true
  fi
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

now() { date +%s.%N; }
sub() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a - b }'; }
median() { sort -g | awk '{ a[NR] = $1 } END { printf "%.2f", a[int((NR + 1) / 2)] }'; }

echo "building the ~300 MiB demo catalog..." >&2
"$BIN/demo-platform/make-catalog" "$state" big
archives=(Tavrins TavrinsBox Image)
total_bytes=0
for name in "${archives[@]}"; do
  total_bytes=$((total_bytes + $(stat -c %s "$state/catalog/files/$name.7z")))
done

# nginx serves the catalog folder; the component list points the installer at it.
# Its workers may run as another user: the folders must be readable.
chmod 755 "$work"
mkdir -p "$work/nginx/logs" "$work/nginx/tmp"
for _ in 1 2 3 4 5 6 7 8 9 10; do
  port=$((20000 + RANDOM % 30000))
  cat >"$work/nginx/nginx.conf" <<EOF
worker_processes 2;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 256; }
http {
  sendfile on;
  access_log off;
  client_body_temp_path $work/nginx/tmp; proxy_temp_path $work/nginx/tmp; fastcgi_temp_path $work/nginx/tmp;
  uwsgi_temp_path $work/nginx/tmp; scgi_temp_path $work/nginx/tmp;
  server { listen 127.0.0.1:$port; root $state/catalog; }
}
EOF
  /usr/sbin/nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
  nginx_pid=$!
  sleep 0.5
  if kill -0 "$nginx_pid" 2>/dev/null && curl -sfI "http://127.0.0.1:$port/files/Image.7z" >/dev/null; then break; fi
  nginx_pid=
done
[ -n "$nginx_pid" ] || { echo "nginx did not start" >&2; exit 1; }
archive_base=http://127.0.0.1:$port

"$BIN/tavrins-services" --state "$state" --archive-base-url "$archive_base" >"$state/services.log" 2>&1 &
services_pid=$!
for _ in $(seq 1 100); do [ -f "$state/env" ] && break; sleep 0.1; done
[ -f "$state/env" ] || { echo "tavrins-services did not start:" >&2; cat "$state/services.log" >&2; exit 1; }
# shellcheck disable=SC1091
. "$state/env"
case "$TAVRINS_API_URL" in
  https://127.0.0.1:* | https://localhost:* | https://\[::1\]:*) ;;
  *) echo "services not on loopback: $TAVRINS_API_URL" >&2; exit 1 ;;
esac

# The stand-in server hashes the archives on its first component-list answer (a real one
# has the MD5s in its catalog): ask once so no run pays for it.
command -v curl >/dev/null && curl -sf --cacert "$TAVRINS_CA_BUNDLE" -X POST -H 'Content-Type: application/json' \
  -d '{}' "$TAVRINS_API_URL/v3/pckwz_client_update" >"$work/warmup.json" || true
grep -q '"md5"' "$work/warmup.json" 2>/dev/null || echo "warning: the server's MD5 cache was not warmed up" >&2
grep -q "\"$archive_base/files/" "$work/warmup.json" 2>/dev/null || { echo "component URLs do not point at nginx" >&2; exit 1; }

cat >"$state/bench-config.json" <<'JSON'
{"channel_id": 2001, "install_mode": 2, "pullup_type": 1, "app_id": "com.orvenic.demo", "app_type": 1}
JSON
"$BIN/tavrins-stamp" --config "$state/bench-config.json" --in "$BIN/TavrinsInstaller" \
  --out "$work/TavrinsInstaller" >/dev/null
export PATH=$BIN:$PATH

# The split of one install from its log, in seconds. Fields:
#   span download md5 extract setup   (as before: first to last line; the engine's transfers,
#                                      the MD5 after them, extraction, setup programs, summed)
#   first startup list fetch prep between reg store last
#     first    time of day of the first line ("log start"),
#     startup  first line -> "set channel id" (the start-up's last line before the task),
#     list     -> "request compinfo success" (OpenGL probe, the environment and the request),
#     fetch    -> "download success" (the download stage: transfers, MD5s, their bookkeeping),
#     prep     -> the first "start install" (the list again, registry values, the archive plugin),
#     between  the install stage's time outside extraction and setup (between components),
#     reg      last "execute setup success" -> "set post registery success",
#     store    -> the last line before "log end" (platform registration, links, the store launch),
#     last     time of day of that line (the shutdown follows).
split_log() {
  awk '
    function t(line,   s, p) {
      s = substr(line, 8, 12)                       # HH:MM:SS.mmm after "[MM-DD "
      split(s, p, ":")
      v = p[1] * 3600 + p[2] * 60 + p[3]
      if (v < last) v += 86400
      last = v
      return v
    }
    !/^\[[0-9][0-9]-[0-9][0-9] / { next }
    {
      now = t($0)
      if (first == "") first = now
      final = now
      msg = $0; sub(/^[^]]*\] \[[^]]*\]\[[^]]*\]: /, "", msg)
      if (msg !~ /log end/) before_end = now
    }
    msg ~ /^set channel id/ && init_end == "" { init_end = now }
    msg ~ /^request compinfo success/ && list_end == "" { list_end = now }
    msg == "download success" { fetch_end = now }
    msg ~ /^start download / { dl_start = now; dl_end = "" }
    msg ~ /^download [0-9]+ times, result 0/ { dl_end = now }
    msg ~ /^download success [^ ]/ {
      if (dl_end == "") dl_end = now
      dl += dl_end - dl_start; md5 += now - dl_end; ++downloaded
    }
    msg ~ /^start install / { ex_start = now; if (inst_start == "") inst_start = now }
    msg ~ /^extract file success/ { ex += now - ex_start; ex_end = now }
    msg ~ /^execute setup success/ { su += now - ex_end; ++installed; inst_end = now }
    msg ~ /^set post registery success/ { reg_end = now }
    END {
      if (downloaded != 3 || installed != 3) exit 1
      if (init_end == "" || list_end == "" || fetch_end == "" || reg_end == "") exit 1
      printf "%.3f %.3f %.3f %.3f %.3f ", final - first, dl, md5, ex, su
      printf "%.3f %.3f %.3f %.3f %.3f %.3f %.3f %.3f %.3f\n", first, init_end - first, list_end - init_end,
             fetch_end - list_end, inst_start - fetch_end, (inst_end - inst_start) - ex - su, reg_end - inst_end,
             before_end - reg_end, before_end
    }' "$1"
}

# Seconds since midnight, local time, as the log writes its times.
day_seconds() { date +%H:%M:%S.%N | awk -F: '{ printf "%.3f", $1 * 3600 + $2 * 60 + $3 }'; }

run_installer() {  # run_installer N -> "wall span download md5 extract setup exec_to_first startup list fetch
                   #                      prep between reg last_to_exit"
  prefix=$work/prefix-$1
  rm -rf "$prefix"; mkdir -p "$prefix"
  local start end code=0
  # Every side starts with the disk idle: the pages earlier runs left dirty are written
  # first, outside the timing (nobody syncs what it writes, so they would land on the next run).
  sync
  local start_day end_day
  start_day=$(day_seconds)
  start=$(now)
  TAVRINS_PREFIX=$prefix timeout "$RUN_TIMEOUT" /usr/bin/time -f "%U %S" -o "$work/cpu-$1" \
    "$work/TavrinsInstaller" --engine-type 1 \
    --disable-self-update 1 >"$work/installer-$1.out" 2>&1 || code=$?
  end=$(now)
  end_day=$(day_seconds)
  local log
  log=$(find "$prefix/drive_c" -name tavrins_install.log | head -1)
  local image="$prefix/drive_c/Program Files/Orvenic/Tavrins/Image/system-data.img"
  if [ "$code" != 0 ] || [ -z "$log" ] || [ "$(stat -c %s "$image" 2>/dev/null)" != $((80 * 1048576)) ]; then
    echo "installer run $1 failed (exit $code):" >&2
    tail -n 30 "$work/installer-$1.out" ${log:+"$log"} >&2
    return 1
  fi
  [ -z "${KEEP_LOGS:-}" ] || { mkdir -p "$KEEP_LOGS" && cp "$log" "$KEEP_LOGS/install-$1.log"; }
  local split
  split=$(split_log "$log") || { echo "run $1: log lacks the expected lines" >&2; tail -n 40 "$log" >&2; return 1; }
  for pid in $(stray_pids "$prefix"); do kill "$pid" 2>/dev/null || true; done
  rm -rf "$prefix"; prefix=
  # The log's first and last times against the process's own start and end.
  # CPU time: the installer's and the setup programs' it waited for (user + system).
  local cpu
  cpu=$(awk 'END { printf "%.2f", $1 + $2 }' "$work/cpu-$1")
  echo "$(sub "$end" "$start") $split $cpu" | awk -v s="$start_day" -v e="$end_day" '{
    if (e < s) e += 86400
    first = $7; if (first < s - 1) first += 86400
    last = $15; if (last < first) last += 86400
    printf "%s %s %s %s %s %s %.3f %s %s %s %s %s %s %.3f %s\n", $1, $2, $3, $4, $5, $6, first - s, $8, $9, $10, $11,
      $12, $13, $14 + e - last, $16
  }'
}

# The fetch command of a peer: wget2 and drask with THREADS connections, curl with one;
# drask leaves the pages to the kernel like the others (and like the installer).
fetch_cmd() {  # fetch_cmd TOOL FILE URL -> CMD
  case $1 in
    wget2) CMD=(wget2 -q --max-threads="$THREADS" --chunk-size=10M -O "$2" "$3") ;;
    curl) CMD=(curl -sSf -o "$2" "$3") ;;
    drask) CMD=("$BIN/drask" "$3" -o "$2" -n "$THREADS" --no-sync -q) ;;
  esac
}

run_peer() {  # run_peer N TOOL -> "total download extract md5sum"
  local out=$work/peer-$1 dl=0 ex=0 t0 t1 t2 name
  rm -rf "$out"; mkdir -p "$out"
  sync
  for name in "${archives[@]}"; do
    fetch_cmd "$2" "$out/$name.7z" "$archive_base/files/$name.7z"
    t0=$(now)
    timeout "$RUN_TIMEOUT" /usr/bin/time -f "%U %S" -a -o "$out/cpu" "${CMD[@]}" >/dev/null 2>&1 ||
      { echo "$2 $name failed" >&2; return 1; }
    t1=$(now)
    timeout "$RUN_TIMEOUT" /usr/bin/time -f "%U %S" -a -o "$out/cpu" 7zz x -y -o"$out/$name" "$out/$name.7z" \
      >/dev/null || { echo "7zz x $name failed" >&2; return 1; }
    t2=$(now)
    dl=$(sub "$dl" "$(sub "$t0" "$t1")"); ex=$(sub "$ex" "$(sub "$t1" "$t2")")
  done
  # MD5 of the same archives as a reference (not part of the peer's total).
  t0=$(now)
  (cd "$out" && md5sum "${archives[@]/%/.7z}") >/dev/null
  t1=$(now)
  for name in "${archives[@]}"; do
    cmp -s "$out/$name.7z" "$state/catalog/files/$name.7z" || { echo "$2 fetched a wrong $name.7z" >&2; return 1; }
  done
  local cpu
  cpu=$(awk '{ c += $1 + $2 } END { printf "%.2f", c }' "$out/cpu")
  rm -rf "$out"
  echo "$(sub "$dl" "-$ex") $dl $ex $(sub "$t1" "$t0") $cpu"
}

PEERS=(wget2 curl drask)
declare -a I_WALL I_SPAN I_DL I_MD5 I_EX I_SU P_MD5 I_EXEC I_INIT I_LIST I_FETCH I_PREP I_BETWEEN I_REG I_TAIL I_CPU
declare -A P_TOT P_DL P_EX P_CPU
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for run in $(seq "$RUNS"); do
  echo "run $run/$RUNS: installer..." >&2
  run_installer "$run" >"$work/result" || exit 1
  read -r w s d m e u x0 x1 x2 x3 x4 x5 x6 x7 c <"$work/result"
  I_WALL+=("$w"); I_SPAN+=("$s"); I_DL+=("$d"); I_MD5+=("$m"); I_EX+=("$e"); I_SU+=("$u")
  I_EXEC+=("$x0"); I_INIT+=("$x1"); I_LIST+=("$x2"); I_FETCH+=("$x3"); I_PREP+=("$x4"); I_BETWEEN+=("$x5")
  I_REG+=("$x6"); I_TAIL+=("$x7"); I_CPU+=("$c")
  echo "  installer ${w}s (download ${d}s, md5 ${m}s, extract ${e}s, setup ${u}s)" >&2
  for peer in "${PEERS[@]}"; do
    echo "run $run/$RUNS: $peer + 7zz x..." >&2
    run_peer "$run" "$peer" >"$work/result" || exit 1
    read -r t d e m c <"$work/result"
    P_TOT[$peer]+="$t "; P_DL[$peer]+="$d "; P_EX[$peer]+="$e "; P_MD5+=("$m"); P_CPU[$peer]+="$c "
    echo "  $peer ${t}s (fetch ${d}s, 7zz x ${e}s)" >&2
  done
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

med() { printf '%s\n' "$@" | median; }
iw=$(med "${I_WALL[@]}"); is=$(med "${I_SPAN[@]}")
idl=$(med "${I_DL[@]}"); imd=$(med "${I_MD5[@]}"); iex=$(med "${I_EX[@]}"); isu=$(med "${I_SU[@]}")
other=$(awk -v w="$iw" -v a="$idl" -v b="$imd" -v c="$iex" -v d="$isu" 'BEGIN { printf "%.2f", w - a - b - c - d }')

echo
echo "archives: ${#archives[@]}, $((total_bytes / 1048576)) MiB in all, served by nginx; runs: $RUNS (medians);" \
  "$THREADS connections for wget2 and drask; load average $load_before before, $load_after after"
echo
echo "| side | step | median s |"
echo "|---|---|---|"
echo "| installer | download | $idl |"
echo "| installer | MD5 | $imd |"
echo "| installer | extraction | $iex |"
echo "| installer | setup programs | $isu |"
echo "| installer | everything else (start-up, requests, registry, shutdown) | $other |"
echo "| installer | process wall time | $iw |"
echo "| installer | first to last log line | $is |"
echo "| installer | CPU time (user + system, with the setup programs) | $(med "${I_CPU[@]}") |"
for peer in "${PEERS[@]}"; do
  # shellcheck disable=SC2086
  echo "| $peer | fetch, 3 archives | $(med ${P_DL[$peer]}) |"
  # shellcheck disable=SC2086
  echo "| $peer | 7zz x, 3 archives | $(med ${P_EX[$peer]}) |"
  # shellcheck disable=SC2086
  echo "| $peer | total | $(med ${P_TOT[$peer]}) |"
  # shellcheck disable=SC2086
  echo "| $peer | CPU time, fetch + 7zz x | $(med ${P_CPU[$peer]}) |"
done
echo "| reference | md5sum of the 3 archives | $(med "${P_MD5[@]}") |"
echo
echo "The installer's run in order (medians, s; the steps add up to the wall time give or take the timing commands):"
echo
echo "| step | from → to | median s |"
echo "|---|---|---|"
echo "| start-up, loading | exec → first log line | $(med "${I_EXEC[@]}") |"
echo "| start-up, initialisation | first log line → \"set channel id\" | $(med "${I_INIT[@]}") |"
echo "| component list | → \"request compinfo success\" (OpenGL probe, environment, request) | $(med "${I_LIST[@]}") |"
echo "| download | → \"download success\" (transfers and MD5s) | $(med "${I_FETCH[@]}") |"
echo "| install preparation | → first \"start install\" (list again, registry, archive plugin) | $(med "${I_PREP[@]}") |"
echo "| unpack | \"start install\" → \"extract file success\", summed | $iex |"
echo "| setups | → \"execute setup success\", summed | $isu |"
echo "| between components | the rest of the install stage | $(med "${I_BETWEEN[@]}") |"
echo "| registration | last setup → \"set post registery success\" | $(med "${I_REG[@]}") |"
echo "| store and shutdown | → the last log line (registration, links, store launch) → process end | $(med "${I_TAIL[@]}") |"
echo
for peer in "${PEERS[@]}"; do
  # shellcheck disable=SC2086
  pt=$(med ${P_TOT[$peer]})
  ratio=$(awk -v a="$iw" -v b="$pt" 'BEGIN { printf "%.2f", a / b }')
  # The goal counts the components' own work on both sides: the peers' fetch and unpack plus
  # the same setup programs, taken at the time they ran for in the installer's runs.
  with_setups=$(awk -v a="$iw" -v b="$pt" -v c="$isu" 'BEGIN { printf "%.2f", a / (b + c) }')
  if [ "$peer" = drask ]; then
    echo "ratio installer wall / (drask + 7zz x): $ratio, with the setups: $with_setups (a reference, no goal)"
  elif awk -v r="$with_setups" -v g="$GOAL" 'BEGIN { exit !(r <= g) }'; then
    echo "ratio installer wall / ($peer + 7zz x + setups): $with_setups (goal <= $GOAL: met); without the setups $ratio"
  else
    echo "ratio installer wall / ($peer + 7zz x + setups): $with_setups (goal <= $GOAL: missed); without the setups $ratio"
  fi
done
