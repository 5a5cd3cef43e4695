#!/usr/bin/env bash
# Load test of tidewell-ai-sidecar against a minimal FastAPI reference (uvicorn, one worker, uvloop,
# httptools) doing the same work: GET /health, a POST validating a two-field body with undeclared
# keys forbidden, and POST /v1/text/process against a loopback model endpoint that answers at once
# (bench_sidecar_upstream; the reference calls it through httpx). Prints requests/s, p99 latency
# and resident memory of both, and their ratios.
#
#   bench/sidecar/run.sh            builds a release sidecar in build/bench-sidecar
#   SIDECAR_BIN=path UPSTREAM_BIN=path bench/sidecar/run.sh
# Settings: DURATION (10s), CONNECTIONS (32), THREADS (4).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
here="$root/bench/sidecar"
duration=${DURATION:-10s}
connections=${CONNECTIONS:-32}
threads=${THREADS:-4}

for tool in wrk /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup installs it)" >&2; exit 1; }
done

if [ -z "${SIDECAR_BIN:-}" ] || [ -z "${UPSTREAM_BIN:-}" ]; then
  cmake -S "$root" -B "$root/build/bench-sidecar" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DTIDEWELL_BUILD_BENCH=ON >/dev/null
  cmake --build "$root/build/bench-sidecar" --target tidewell-ai-sidecar bench_sidecar_upstream -j 3 >/dev/null
  SIDECAR_BIN="$root/build/bench-sidecar/binaries/tidewell-ai-sidecar"
  UPSTREAM_BIN="$root/build/bench-sidecar/binaries/bench_sidecar_upstream"
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do
    kill -TERM "$p" 2>/dev/null || true
  done
  for p in "${pids[@]}"; do
    wait "$p" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

wait_health() {
  for _ in $(seq 1 200); do
    if /usr/bin/python3 - "$1" <<'PY' 2>/dev/null; then return 0; fi
import sys, urllib.request
urllib.request.urlopen(f"http://127.0.0.1:{sys.argv[1]}/health", timeout=0.5).read()
PY
    sleep 0.05
  done
  echo "service on port $1 did not answer /health" >&2
  return 1
}

upstream_port=$(free_port)
"$UPSTREAM_BIN" "$upstream_port" &
pids+=("$!")
model_base="http://127.0.0.1:$upstream_port/v1"

# The model route's per-client window and daily quota are lifted so that the load is not refused;
# each request still runs its quota transaction.
sidecar_port=$(free_port)
printf '{"modelCatalog":[{"id":"bench-text","displayName":"bench","capability":"text","enabled":true,"isDefault":true,"provider":"openai-compatible","baseUrl":"%s","modelName":"bench-model","apiKey":"bench-key"}],"privateRpc":null}\n' "$model_base" | \
  env TARVIK_SIDECAR_PORT="$sidecar_port" TARVIK_LOG_FILE="$work/sidecar.log" \
    TARVIK_ACCESS_TOKEN_DATABASE_FILE="$work/tokens.sqlite3" TARVIK_QUOTA_DATABASE_FILE="$work/quota.sqlite3" \
    TARVIK_CLIENT_RATE_LIMIT_PER_MINUTE=1000000000 TARVIK_CLIENT_DAILY_QUOTA=1000000000 \
    "$SIDECAR_BIN" >/dev/null 2>"$work/sidecar.err" &
sidecar_pid=$!
pids+=("$sidecar_pid")

reference_port=$(free_port)
REFERENCE_MODEL_BASE_URL="$model_base" /usr/bin/python3 -m uvicorn --app-dir "$here" reference_app:app --host 127.0.0.1 --port "$reference_port" \
  --workers 1 --loop uvloop --http httptools --no-access-log --log-level warning >/dev/null 2>"$work/ref.err" &
reference_pid=$!
pids+=("$reference_pid")

wait_health "$sidecar_port"
wait_health "$reference_port"

# wrk's summary: requests/s and the 99th percentile in milliseconds.
measure() {  # port path [script]
  local args=(-t"$threads" -c"$connections" -d"$duration" --latency)
  [ $# -ge 3 ] && args+=(-s "$3")
  wrk "${args[@]}" "http://127.0.0.1:$1$2" > "$work/wrk.out"
  local rps p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$work/wrk.out")
  p99=$(awk '$1=="99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v=v*1000}; print v}' "$work/wrk.out")
  echo "$rps $p99"
}

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
peak_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }

# A short warm-up of each, then the measured runs.
wrk -t2 -c8 -d2s "http://127.0.0.1:$sidecar_port/health" >/dev/null
wrk -t2 -c8 -d2s "http://127.0.0.1:$reference_port/health" >/dev/null

read -r s_health_rps s_health_p99 < <(measure "$sidecar_port" /health)
read -r r_health_rps r_health_p99 < <(measure "$reference_port" /health)
read -r s_post_rps s_post_p99 < <(measure "$sidecar_port" /v1/access-tokens/request "$here/post.lua")
read -r r_post_rps r_post_p99 < <(measure "$reference_port" /v1/access-tokens/request "$here/post.lua")
read -r s_text_rps s_text_p99 < <(measure "$sidecar_port" /v1/text/process "$here/text.lua")
read -r r_text_rps r_text_p99 < <(measure "$reference_port" /v1/text/process "$here/text.lua")
# Every text request of the sidecar must have been answered 200 (not refused by a limit).
s_text_status=$(/usr/bin/python3 - "$sidecar_port" <<'PY'
import json, sys, urllib.request
body = json.dumps({"modelId": "bench-text", "mode": "polish", "text": "明天上午10点在三楼会议室开会，讨论第3季度的预算，预计持续90分钟。", "audioDurationMs": 0}).encode()
req = urllib.request.Request(f"http://127.0.0.1:{sys.argv[1]}/v1/text/process", data=body, headers={"Content-Type": "application/json", "Origin": "tidewell://localhost"})
print(urllib.request.urlopen(req, timeout=5).status)
PY
)

s_rss=$(rss_kib "$sidecar_pid"); r_rss=$(rss_kib "$reference_pid")
s_peak=$(peak_kib "$sidecar_pid"); r_peak=$(peak_kib "$reference_pid")

/usr/bin/python3 - "$connections" "$s_health_rps" "$r_health_rps" "$s_health_p99" "$r_health_p99" \
  "$s_post_rps" "$r_post_rps" "$s_post_p99" "$r_post_p99" "$s_rss" "$r_rss" "$s_peak" "$r_peak" \
  "$s_text_rps" "$r_text_rps" "$s_text_p99" "$r_text_p99" "$s_text_status" <<'PY'
import sys
c = sys.argv[1]
v = [float(x) for x in sys.argv[2:]]
shr, rhr, shp, rhp, spr, rpr, spp, rpp, srss, rrss, speak, rpeak, str_, rtr, stp, rtp, sts = v
print(f"sidecar vs reference (FastAPI + uvicorn, one worker), {c} connections")
with open("/proc/loadavg") as f:
    # The machine's load during the run: on a shared host it bounds what any figure can show.
    print(f"load average {f.read().split()[0]} on {__import__('os').cpu_count()} processors")
print(f"{'':28}{'sidecar':>14}{'reference':>14}{'ratio':>10}")
print(f"{'GET /health requests/s':28}{shr:>14.0f}{rhr:>14.0f}{shr / rhr:>9.1f}x")
print(f"{'GET /health p99 ms':28}{shp:>14.3f}{rhp:>14.3f}{shp / rhp:>10.2f}")
print(f"{'POST validate requests/s':28}{spr:>14.0f}{rpr:>14.0f}{spr / rpr:>9.1f}x")
print(f"{'POST validate p99 ms':28}{spp:>14.3f}{rpp:>14.3f}{spp / rpp:>10.2f}")
print(f"{'POST text/process req/s':28}{str_:>14.0f}{rtr:>14.0f}{str_ / rtr:>9.1f}x")
print(f"{'POST text/process p99 ms':28}{stp:>14.3f}{rtp:>14.3f}{stp / rtp:>10.2f}")
print(f"{'text/process status':28}{sts:>14.0f}")
print(f"{'resident memory MiB':28}{srss / 1024:>14.1f}{rrss / 1024:>14.1f}{srss / rrss:>10.2f}")
print(f"{'peak resident memory MiB':28}{speak / 1024:>14.1f}{rpeak / 1024:>14.1f}{speak / rpeak:>10.2f}")
goals = [
    ("requests/s at least 8x on /health", shr >= 8 * rhr),
    ("requests/s at least 8x on POST", spr >= 8 * rpr),
    ("p99 at most 1 ms on both routes", shp <= 1.0 and spp <= 1.0),
    ("at most a quarter of the memory", speak <= rpeak / 4),
]
for name, ok in goals:
    print(f"goal {name}: {'met' if ok else 'NOT met'}")
PY
