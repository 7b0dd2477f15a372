# The pieces every benchmark script shares. Sourced from the repository root, after
# the script's own knobs:
#   . bench/common.sh
#   need wrk nginx                    (every tool there, or a plain message and exit 1)
#   bench_build zarnet-relay-bench    (configures the build folder first when needed)
#   bin=$build/zarnet-runner/zarnet-relay-bench; start relay relay 2
# It makes the scratch folder $work, and on exit stops every process in $pids and
# removes $work.

build=${ZARNET_BUILD_DIR:-build}
bench_name=$(basename "$0")

need() {
  for tool; do
    command -v "$tool" >/dev/null || { echo "$bench_name: $tool is missing (scripts/setup installs it)" >&2; exit 1; }
  done
}

bench_build() {
  [ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja
  cmake --build "$build" --target "$@" >/dev/null
}

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Starts "$bin" ARGS... as NAME, its standard input held open on a fifo, and waits
# (up to $start_tries times 50 ms, 5 s unless the script sets more) for its first line
# in $work/NAME.out. A script may set the array `run_on` to a command that "$bin" runs
# under (taskset -c 1, for one).
run_on=()
start() {
  local name=$1; shift
  mkfifo "$work/$name.in"
  "${run_on[@]}" "$bin" "$@" <"$work/$name.in" >"$work/$name.out" 2>"$work/$name.err" &
  pids+=($!)
  exec {fd}>"$work/$name.in"
  for _ in $(seq "${start_tries:-100}"); do [ -s "$work/$name.out" ] && return; sleep 0.05; done
  echo "$bench_name: $name did not start: $(cat "$work/$name.err")" >&2
  exit 1
}

# The lines of an nginx http block that keep its temporary files in $work/nginx.
nginx_temp_paths() {
  cat <<CONF
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
CONF
}
