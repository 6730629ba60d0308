#!/usr/bin/env bash
# Runs a libFuzzer target for a while on a scratch corpus seeded with a few conversations.
#   run_fuzz.sh <fuzzer> <work dir> [seconds]
# Seconds: the argument, else $WIRELARK_FUZZ_SECONDS, else 20 in CI and 10 elsewhere. The run in
# CI is a smoke run on a machine that may have two cores: a long one is the line below, by hand.
# Ten minutes by hand:  tests/fuzz/run_fuzz.sh build/fuzz/netstack_packet_fuzz /tmp/fuzz 600
set -euo pipefail
fuzzer=$1
work=$2
seconds=${3:-${WIRELARK_FUZZ_SECONDS:-}}
if [ -z "$seconds" ]; then
  if [ "${CI:-}" = "true" ]; then seconds=20; else seconds=10; fi
fi
if [ ! -x "$fuzzer" ]; then
  echo "run_fuzz: $fuzzer was not built (needs clang++ and libclang-rt)" >&2
  exit 1
fi
corpus="$work/corpus"
mkdir -p "$corpus" "$work/artifacts"
python3 "$(dirname "$0")/netstack_seeds.py" "$corpus"
# Sanitizer reports end the run with a non-zero status; crashes land in artifacts/.
exec "$fuzzer" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len=16384 \
  -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$corpus"
