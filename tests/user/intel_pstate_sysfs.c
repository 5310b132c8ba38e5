/*
 * The P-state driver's files in /sys/devices/system/cpu/intel_pstate, on
 * the suite's simulated processor (P-states 8 to 20, turbo 30; policy limits
 * 26% to 100%): the state counts, the user limits clamped and kept from
 * crossing, and the turbo switch. With the argument "firmware_off" the
 * firmware has turned turbo off: the switch reads 1 and refuses writes.
 * Prints "intel_pstate_sysfs: passed".
 */
#include "uprog_files.h"
#include <fcntl.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>

#define DIR "/sys/devices/system/cpu/intel_pstate/"

int main(int argc, char **argv)
{
	mount_sysfs();
	if (argc > 1 && strcmp(argv[1], "firmware_off") == 0) {
		expect(DIR "no_turbo", "1\n");
		CHECK_EQ(write_file(DIR "no_turbo", "0"), -EPERM);
		expect(DIR "no_turbo", "1\n");
		put("intel_pstate_sysfs: passed\n");
		return 0;
	}
	expect(DIR "num_pstates", "23\n");
	expect(DIR "turbo_pct", "44\n");
	expect(DIR "max_perf_pct", "100\n");
	expect(DIR "min_perf_pct", "26\n");
	struct {
		const char *file, *value;
		long result;
		const char *max, *min;
	} rows[] = {
		{ "max_perf_pct", "150", 0, "100\n", "26\n" },
		/* Below the lower limit: held at it. */
		{ "max_perf_pct", "10", 0, "26\n", "26\n" },
		{ "max_perf_pct", "100", 0, "100\n", "26\n" },
		{ "min_perf_pct", "50", 0, "100\n", "50\n" },
		{ "max_perf_pct", "40", 0, "50\n", "50\n" },
		{ "min_perf_pct", "abc", -EINVAL, "50\n", "50\n" },
		{ "max_perf_pct", "100", 0, "100\n", "50\n" },
		{ "min_perf_pct", "0", 0, "100\n", "26\n" },
	};
	for (unsigned int i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		char path[128];
		snprintf(path, sizeof(path), DIR "%s", rows[i].file);
		long r = write_file(path, rows[i].value);
		if (r != rows[i].result)
			say("limits row ", (long)i, "");
		CHECK_EQ(r, rows[i].result);
		expect(DIR "max_perf_pct", rows[i].max);
		expect(DIR "min_perf_pct", rows[i].min);
	}
	expect(DIR "no_turbo", "0\n");
	CHECK_EQ(write_file(DIR "no_turbo", "5"), 0);
	expect(DIR "no_turbo", "1\n");
	CHECK_EQ(write_file(DIR "no_turbo", "0"), 0);
	expect(DIR "no_turbo", "0\n");
	put("intel_pstate_sysfs: passed\n");
	return 0;
}
