#!/bin/sh
# Builds and runs every host benchmark in one run. Each benchmark program
# reports the kernel version and the host's standard equivalent side by side
# and prints "ratio <name>: <kernel time / reference time>" lines.
set -eu
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target host_benchmarks
for b in build/benchmarks/host/*/bench_*; do
	[ -x "$b" ] || continue
	echo "== $(basename "$b")"
	"$b" --benchmark_min_time=0.2
done
