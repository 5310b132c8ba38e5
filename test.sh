#!/bin/sh
# Builds everything with warnings as errors and runs every test: host unit
# tests, in-kernel suites and QEMU boot tests. Logs: build/test-logs/.
set -eu
cd "$(dirname "$0")"
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNO_WERROR=ON >/dev/null
cmake --build build
status=0
ctest --test-dir build --output-on-failure -j "$(nproc)" || status=$?
# Boots the harness ran a second time (passed or not): never silent.
retried=$(ls build/test-logs/*.retried 2>/dev/null || true)
if [ -n "$retried" ]; then
  echo "Boots retried by the harness ($(echo "$retried" | wc -l)):"
  for f in $retried; do
    echo "  $(basename "$f" .log.retried): $(cat "$f")"
  done
fi
exit $status
