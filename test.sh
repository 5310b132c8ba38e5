#!/bin/sh
# Builds everything with warnings as errors and runs every test: host unit
# tests, in-kernel suites and QEMU boot tests. Logs: build/test-logs/.
# Ends with the boots the harness retried, the reasons each failed test
# gave, the slowest tests, the run's wall time and its processor time; the
# exit status is that of the tests.
set -eu
cd "$(dirname "$0")"
start=$(date +%s)
scripts/install-deps.sh
# The kernel with line tables only: what its tests need, and the quickest to
# compile and link (-DVARNO_KERNEL_DEBUG_INFO=full for gdb's variables).
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNO_WERROR=ON \
	-DVARNO_KERNEL_DEBUG_INFO=lines >/dev/null
cmake --build build
built=$(date +%s)
rm -f build/test-logs/*.retried
status=0
# One test more than processors: many boots spend part of their time waiting
# on the guest's timers, and the extra one fills those waits (on two cores
# the tests took 28 minutes instead of 34).
ctest --test-dir build --output-on-failure -j "$(($(nproc) + 1))" \
	--output-junit "$PWD/build/test-results.xml" || status=$?
end=$(date +%s)

# Boots the harness ran a second time (passed or not): never silent.
retried=$(ls build/test-logs/*.retried 2>/dev/null || true)
if [ -n "$retried" ]; then
	echo "Boots retried by the harness ($(echo "$retried" | wc -l)):"
	for f in $retried; do
		echo "  $(basename "$f" .log.retried): $(cat "$f")"
	done
fi
mmss() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }
echo
python3 tools/run_summary.py build/test-results.xml 15 || true
echo "Wall time: $(mmss $((end - start))) (install and build $(mmss $((built - start))), tests $(mmss $((end - built))))"
# The processor time of everything this run started (user and system), for
# comparing runs on machines of other sizes.
cpu=$(mktemp)
times >"$cpu" # not in a pipe: a subshell would count only its own children
tail -n 1 "$cpu" | awk '{
	for (i = 1; i <= 2; i++) { split($i, p, "m"); sub("s", "", p[2]); t[i] = p[1] * 60 + p[2] }
	printf "CPU time: %.1f CPU-minutes (user %.1f, system %.1f)\n", (t[1] + t[2]) / 60, t[1] / 60, t[2] / 60 }'
rm -f "$cpu"

exit $status
