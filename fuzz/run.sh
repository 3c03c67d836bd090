#!/usr/bin/env bash
# Builds the fuzz targets into build/fuzz with clang-14 and runs each for a
# short time on a scratch copy of its seed corpus, so the repository stays
# clean. Exits non-zero on a crash, a leak, undefined behaviour, a broken
# property, a timeout or running out of memory.
#   fuzz/run.sh [seconds per target, default 20] [target...]
# Targets: config manifest base64 signature pe_resources windows_names
# access_log log_gzip pack_names authenticode (all by default). A failing input
# is kept in build/fuzz/artifacts/<target>/; rerun it with
#   build/fuzz/fuzz_<target> build/fuzz/artifacts/<target>/crash-...
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-20}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(config manifest base64 signature pe_resources windows_names
                                     access_log log_gzip pack_names authenticode)

build="$root/build/fuzz"
CC=clang-14 CXX=clang++-14 cmake -S "$root/fuzz" -B "$build" -G Ninja >/dev/null
if ! output=$(cmake --build "$build" -j 6 2>&1); then
  echo "$output"
  exit 1
fi

# Longest input per target: a settings file or a manifest of a few KiB, a
# signature of a large key, a package, key or signature after the role byte,
# the headers and resources of a small program, two names or paths; log lines
# of a few KiB, a log of several lines, plain or gzip; a small signed program
# or its PKCS#7 signature after the role byte.
declare -A max_len=([config]=4096 [manifest]=4096 [base64]=2048 [signature]=4096
                    [pe_resources]=8192 [windows_names]=1024 [access_log]=4096 [log_gzip]=16384
                    [pack_names]=1024 [authenticode]=8192)
declare -A dict=([config]=config [manifest]=manifest [base64]=signature [signature]=signature
                 [pe_resources]=pe_resources [windows_names]=windows_names
                 [access_log]=access_log [log_gzip]=access_log [pack_names]=pack_names
                 [authenticode]=authenticode)

symbolizer=$(command -v llvm-symbolizer-14 || command -v llvm-symbolizer || true)
export ASAN_SYMBOLIZER_PATH="$symbolizer"
export ASAN_OPTIONS=detect_leaks=1:symbolize=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:symbolize=1

scratch=$(mktemp -d "${TMPDIR:-/tmp}/updater-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

status=0
for target in "${targets[@]}"; do
  if [ -z "${max_len[$target]:-}" ]; then
    echo "unknown fuzz target: $target" >&2
    exit 2
  fi
  work="$scratch/$target"
  rm -rf "$build/artifacts/$target"
  mkdir -p "$work/corpus"
  cp "$root/fuzz/corpus/$target/"* "$work/corpus/"
  log="$work/log"
  rc=0
  # Without a terminal or input: nothing under test may wait for someone
  # to type (as OpenSSL's default pass phrase prompt once did).
  TMPDIR="$work" setsid --wait "$build/fuzz_$target" -max_total_time="$seconds" \
    -max_len="${max_len[$target]}" \
    -dict="$root/fuzz/dict/${dict[$target]}.dict" -use_value_profile=1 -timeout=10 \
    -rss_limit_mb=2048 -detect_leaks=1 -print_final_stats=1 -artifact_prefix="$work/" \
    "$work/corpus" </dev/null >"$log" 2>&1 || rc=$?
  findings=$(find "$work" -maxdepth 1 -type f \
               \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \
                  -o -name 'slow-unit-*' \) | wc -l)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  if [ "$rc" -ne 0 ] || [ "$findings" -ne 0 ]; then
    status=1
    kept="$build/artifacts/$target"
    mkdir -p "$kept"
    find "$work" -maxdepth 1 -type f ! -name log -exec cp {} "$kept/" \;
    cp "$log" "$kept/log"
    echo "== fuzz $target: FAILED (exit $rc), inputs and log kept in $kept"
    tail -n 60 "$log"
    # Again with the slow unwinder, so that traces go through libcrypto,
    # which has no frame pointers. A fault in the seed corpus leaves no
    # artifact: the corpus is rerun then.
    shopt -s nullglob
    inputs=("$work"/crash-* "$work"/leak-*)
    [ ${#inputs[@]} -gt 0 ] || inputs=("$work/corpus"/*)
    shopt -u nullglob
    echo "== rerun with full traces"
    ASAN_OPTIONS="$ASAN_OPTIONS:fast_unwind_on_malloc=0" setsid --wait \
      "$build/fuzz_$target" "${inputs[@]}" </dev/null 2>&1 | grep -v "^Running: " | head -n 120 || true
  else
    echo "== fuzz $target: ok, ${execs:-?} inputs in ${seconds} s," \
         "$(ls "$work/corpus" | wc -l) in the corpus"
  fi
done
exit $status
