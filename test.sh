#!/bin/sh
# Builds everything with warnings as errors and runs every test: host unit
# tests, in-kernel suites and QEMU boot tests. Logs: build/test-logs/.
set -eu
cd "$(dirname "$0")"
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNO_WERROR=ON >/dev/null
cmake --build build
ctest --test-dir build --output-on-failure -j "$(nproc)"
