#!/usr/bin/env bash
# libvelna-cuda is libvelna with GPU memory: an application links either one with the same headers, so
# both export exactly the same symbols. libvelna-cuda needs the CUDA driver and libvelna does not.
#   same_exports.sh <libvelna.so.1> <libvelna-cuda.so.1>
set -euo pipefail
plain=$1
cuda=$2

exports() { nm -D --defined-only --format=posix "$1" | awk '{print $1, $2}' | sort; }
needs() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }

cuda_exports=$(exports "$cuda")
diff <(exports "$plain") - <<<"$cuda_exports"
grep -qx 'velna_get_version T' <<<"$cuda_exports"
grep -qx '_ZN2vq8internal16GpuAlignedMemoryC1Em T' <<<"$cuda_exports"

grep -qx 'libcuda.so.1' <<<"$(needs "$cuda")"
! grep -q '^libcuda' <<<"$(needs "$plain")"
# The driver's calls are left to the driver, which the stub only stood in for at link time.
grep -q ' cuMemCreate$' <<<"$(nm -D --undefined-only "$cuda")"
