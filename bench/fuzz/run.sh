#!/usr/bin/env bash
# Builds the model-decoder fuzzer with clang (libFuzzer, address and undefined-behaviour
# sanitizers) and runs it for a while: bench/fuzz/run.sh [seconds, default 60].
# VRN_FUZZ_SANITIZERS=undefined runs much faster: under the address sanitizer every capped 1 MiB
# list reservation of a damaged count costs a fresh mapping.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-60}
out=${VRN_FUZZ_DIR:-build-fuzz}
mkdir -p "$out/corpus"

sanitizers=${VRN_FUZZ_SANITIZERS:-address,undefined}
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,$sanitizers -fno-sanitize-recover=undefined \
  -ffp-contract=off -Isrc \
  bench/fuzz/model_decoder_fuzz.cpp src/model_file/decode.cpp src/model_file/encode.cpp \
  src/stage_predictor.cpp src/grid_tensor.cpp src/platform/format.cpp \
  -o "$out/model_decoder_fuzz"

# Seeds: an empty model and a one-stage model with one single-interval tensor.
/usr/bin/python3 - "$out/corpus" <<'PY'
import struct, sys
u64 = lambda v: struct.pack("<Q", v)
f64 = lambda v: struct.pack("<d", v)
lists = lambda ls: u64(len(ls)) + b"".join(u64(len(l)) + b"".join(f64(v) for v in l) for l in ls)
tensor = (lists([[0.5]]) + u64(1) + u64(2) + u64(3) + u64(4) + u64(1) + u64(2) + u64(2) + b"\x00\x01" + f64(0.5)
          + u64(2) + b"\x01" + f64(0.5) + b"\x00" + f64(1.0) + lists([[1.0, 2.0]]) + lists([[0.1, -0.1]])
          + f64(1.0) + f64(0.5))
stage = u64(1) + tensor + tensor + b"\x01" + u64(1) + u64(0) + struct.pack("<I", 2) + b"\x01" + f64(1.0) + b"\x01" + f64(0.5) + b"\x00"
open(sys.argv[1] + "/empty", "wb").write(u64(0))
open(sys.argv[1] + "/one_stage", "wb").write(u64(1) + stage)
open(sys.argv[1] + "/two_stages", "wb").write(u64(2) + stage + stage)
PY

"$out/model_decoder_fuzz" -max_total_time="$seconds" -rss_limit_mb=2048 -max_len=4096 \
  -artifact_prefix="$out/" "$out/corpus"
