#!/bin/sh
# The fast-path figures beside their goals, in one run:
#   1. a boot of kernimg-test to the end of start-up under -icount at one
#      processor with the instruction-counting plugin (tools/insn_profile.c):
#      guest instructions from start_kernel to the last initcall, without
#      the calibration and delay loops, and the functions that cost most;
#   2. the "kbench" boot under -icount at one processor: the in-kernel
#      benchmarks as guest-instruction path lengths (exact, run after run);
#   3. the "kbench" boot under plain TCG at four processors: the cross-CPU
#      figures (host time, so they vary from run to run);
#   4. kernimg's start-up to /init under plain TCG in host seconds, as
#      ./run.sh boots it, at one and eight processors;
#   5. the host library benchmarks (tools/run_benchmarks.sh) and their
#      instruction counts under callgrind.
# Boots 2 and 3 run side by side. Logs and profiles go to build/fastpath/.
# tools/bench_report.py runs this and prints every figure of these boots
# beside the floors measured in them.
#   tools/fastpath_bench.sh [--no-host]
# One row's profile instead: a boot of kernimg-test with "kbench=NAME" under
# -icount, counted from the first block of FUNCTION (the benchmark's own
# function as nm -C prints it) to its first kbench_report, and the functions
# that ran the most (divide by the benchmark's rounds for one operation):
#   tools/fastpath_bench.sh --row NAME FUNCTION
set -eu
cd "$(dirname "$0")/.."
HOST=1
[ "${1:-}" = --no-host ] && HOST=
[ "${1:-}" = --row ] && HOST=
START_FN=start_kernel
B=build
OUT=$B/fastpath
mkdir -p "$OUT"
cmake -S . -B "$B" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$B" --target kernimg_test kernimg initramfs
[ -n "$HOST" ] && cmake --build "$B" --target host_benchmarks
cc -shared -fPIC -O2 -Wall -o "$OUT/insn_profile.so" tools/insn_profile.c

# Address range [start, end) of a function of an image ($ELF), for the plugin.
range() {
	nm -S -C "$ELF" | python3 -c '
import sys
want = sys.argv[1]
for line in sys.stdin:
    f = line.rstrip("\n").split(" ", 3)
    if len(f) == 4 and f[3] in (want, want + "()"):
        print("0x%s-0x%x" % (f[0], int(f[0], 16) + int(f[1], 16)))
        break
' "$1"
}
# Counts start-up of an image from start_kernel to a stop function, into a profile:
#   profile_boot ELF IMAGE STOP PROFILE APPEND [INITRD]
# The emulated processor is $CPU: by default the counted runs' (the host's
# random numbers hidden), with the fast-strings bit.
CPU=max,-rdrand,-rdseed
profile_boot() {
	ELF=$1
	START=$(range "$START_FN" | cut -d- -f1)
	STOP=$(range "$3" | cut -d- -f1)
	# Code that only waits: the local APIC timer, tick and HPET-device calibrations, delay
	# loops; the preemption calls the delay loop makes are charged with it.
	PLUGIN="$OUT/insn_profile.so,start=$START,stop=$STOP,out=$4"
	for f in setup_boot_APIC_clock timer_irq_works "delay_tsc(unsigned long)" "delay_loop(unsigned long)" \
		"delay_mwaitx(unsigned long)" native_calibrate_cpu native_calibrate_tsc \
		"hpet_char::(anonymous namespace)::hpet_calibrate_once(hpet_char::(anonymous namespace)::hpets*)"; do
		r=$(range "$f")
		[ -n "$r" ] && PLUGIN="$PLUGIN,wait=$r"
	done
	for f in in_lock_functions preempt_schedule; do
		r=$(range "$f")
		[ -n "$r" ] && PLUGIN="$PLUGIN,helper=$r"
	done
	rm -f "$4"
	INITRD=
	[ -n "${6:-}" ] && INITRD="-initrd $6"
	# shellcheck disable=SC2086
	qemu-system-x86_64 -accel tcg -cpu "$CPU" -m 512M -smp 1 -kernel "$2" -append "$5" $INITRD \
		-display none -monitor none -no-reboot -serial "file:$4.log" \
		-device isa-debug-exit,iobase=0xf4,iosize=0x04 \
		-icount shift=0,sleep=off -rtc base=2026-01-01T00:00:00,clock=vm -plugin "$PLUGIN" \
		>"$4.qemu" 2>&1 &
	QEMU=$!
	# The profile is written when the stop is reached; the rest of that boot is not needed.
	for _ in $(seq 1800); do
		[ -s "$4" ] && break
		kill -0 $QEMU 2>/dev/null || break
		sleep 1
	done
	sleep 1
	kill $QEMU 2>/dev/null || true
	wait $QEMU 2>/dev/null || true
}
if [ "${1:-}" = --row ]; then
	START_FN=$3
	profile_boot "$B/kernel-test.elf" "$B/kernimg-test" kbench_report "$OUT/row_$2.txt" "kbench=$2"
	grep 'kbench:' "$OUT/row_$2.txt.log" || true
	python3 tools/insn_profile.py "$B/kernel-test.elf" "$OUT/row_$2.txt" --top 40
	exit 0
fi

# The test image to the start of its suites (its start-up also unpacks the
# built-in archive of test programs), and the production image with the
# shell's initramfs to the start of /init: past the freeing of init memory,
# the write protection of the image and the W+X check.
profile_boot "$B/kernel-test.elf" "$B/kernimg-test" ktest_run "$OUT/boot_profile.txt" kbench
# The production image boots as ./run.sh boots it under TCG, without the
# fast-strings bit (the kernel then clears and copies with quadword string
# instructions), and once more with the bit, where icount counts each byte of
# a byte string store or move as an instruction.
CPU=max,-rdrand,-rdseed,-erms,-fsrm profile_boot "$B/kernel.elf" "$B/kernimg" run_init_process \
	"$OUT/prod_profile.txt" console=ttyS0 "$B/initramfs.img"
profile_boot "$B/kernel.elf" "$B/kernimg" run_init_process "$OUT/prod_profile_fast_strings.txt" console=ttyS0 \
	"$B/initramfs.img"

# The production image's start-up in host seconds under plain TCG, as ./run.sh
# boots it, at one and eight processors: before the parallel boots below, so
# they do not slow it.
python3 tools/startup_wall.py "$B/kernimg" "$B/initramfs.img" --smp 1,8 --rounds 3 >"$OUT/tcg_startup.txt" ||
	echo "start-up under TCG: see $OUT/tcg_startup.txt"

# The icount boot runs twice: the table checks that both give the same figures.
python3 tools/qemu_run.py --kernel "$B/kernimg-test" --icount --append kbench --mem 512M \
	--timeout 5400 --log "$OUT/kbench-icount.log" >"$OUT/kbench-icount.out" 2>&1 &
ICOUNT=$!
python3 tools/qemu_run.py --kernel "$B/kernimg-test" --icount --append kbench --mem 512M \
	--timeout 5400 --log "$OUT/kbench-icount-2.log" >"$OUT/kbench-icount-2.out" 2>&1 &
ICOUNT2=$!
python3 tools/qemu_run.py --kernel "$B/kernimg-test" --accel tcg --smp 4 --append kbench --mem 512M \
	--timeout 5400 --log "$OUT/kbench-smp4.log" >"$OUT/kbench-smp4.out" 2>&1 &
SMP4=$!
# Sevarno's checks need the module chosen at boot, which would change every
# other figure: their own boot under icount, each figure beside its floor.
python3 tools/qemu_run.py --kernel "$B/kernimg-test" --icount \
	--append "security=sevarno kbench=sevarno_open_close,sevarno_avc_hit" --mem 512M \
	--timeout 5400 --log "$OUT/kbench-sevarno-icount.log" >"$OUT/kbench-sevarno-icount.out" 2>&1 &
SEVARNO=$!
wait $ICOUNT || echo "kbench boot under icount: see $OUT/kbench-icount.out"
wait $ICOUNT2 || echo "second kbench boot under icount: see $OUT/kbench-icount-2.out"
wait $SMP4 || echo "kbench boot at 4 CPUs: see $OUT/kbench-smp4.out"
wait $SEVARNO || echo "Sevarno kbench boot under icount: see $OUT/kbench-sevarno-icount.out"

if [ -n "$HOST" ]; then
	tools/run_benchmarks.sh >"$OUT/host.txt" 2>&1 || echo "host benchmarks: see $OUT/host.txt"
	# Instruction counts: each function of the hash benchmark's closing comparison, alone.
	HB=$B/benchmarks/host/hash/bench_hash
	rm -f "$OUT"/callgrind.*
	cg() {
		name=$1
		shift
		valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$OUT/callgrind.$name" "$@" \
			"$HB" --benchmark_filter='^$' >/dev/null 2>"$OUT/callgrind.$name.err"
	}
	# std::sort is its two out-of-line parts (names begin with their return type).
	cg sort --toggle-collect=sort &
	cg std_sort '--toggle-collect=*__introsort_loop*' '--toggle-collect=*__final_insertion_sort*' &
	cg lookup '--toggle-collect=(anonymous namespace)::varno_lookups()' &
	cg lookup_fast '--toggle-collect=(anonymous namespace)::varno_lookups_fast()' &
	cg find '--toggle-collect=(anonymous namespace)::std_lookups()' &
	wait
fi

python3 tools/fastpath_table.py "$OUT"
