#!/usr/bin/env bash
# The GStreamer elements (shmemsink/shmemsrc) against GStreamer's own shared
# memory elements (shmsink/shmsrc, plugins-bad) on the same pipeline: 1080p30
# H.264 from a file, 1 writer and 4 reader pipelines, each a process.  Writes
# bench/results/gstreamer.md: CPU time per frame of every process, latency
# from the sink's chain to the source's push, and the two ratios; then raw
# video (videotestsrc 1080p I420 at 30 fps, 1 writer and 2 readers
# "source ! videoconvert ! fakesink"), CPU per frame of each kind and the ratio.
#
# Usage: bench/gst_bench.sh [--quick] [--cpus N|A,B] [build-dir]
#   --quick   90 frames instead of 300
#   --cpus    CPUs the processes run on (default: the first 2, like the device)
set -euo pipefail
cd "$(dirname "$0")/.."

frames=300
cpus=2
build=build-bench
while [ $# -gt 0 ]; do
  case $1 in
    --quick) frames=90 ;;
    --cpus) cpus=$2; shift ;;
    -*) echo "usage: bench/gst_bench.sh [--quick] [--cpus N|A,B] [build-dir]" >&2; exit 2 ;;
    *) build=$1 ;;
  esac
  shift
done

scripts/deps
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSHMEM_BUILD_BENCH=ON -DSHMEM_BUILD_TESTS=OFF \
  -DSHMEM_BUILD_EXAMPLES=OFF -DSHMEM_WERROR=ON >/dev/null
if ! cmake --build "$build" -j "$(nproc)" --target shmem-gst-bench; then
  echo "bench/gst_bench.sh: shmem-gst-bench was not built (is GStreamer installed? see scripts/deps)" >&2
  exit 1
fi

cpu_list=$(scripts/cpu_list "$cpus")
mkdir -p bench/results
GST_PLUGIN_PATH="$PWD/$build/gstreamer" GST_REGISTRY="$PWD/$build/gstreamer/registry.bin" \
  "$build/bench/shmem-gst-bench" run --frames "$frames" --readers 4 --cpus "$cpu_list" --out bench/results
echo "bench/gst_bench.sh: results in bench/results/gstreamer.md"
