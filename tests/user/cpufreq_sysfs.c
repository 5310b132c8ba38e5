/*
 * The test's frequency driver "kt_cpufreq" from user space, through
 * /sys/devices/system/cpu/cpufreq/policy0: the files and their modes, the
 * processor's link, governor switching, limits (crossing ones refused),
 * statistics, the ondemand and schedutil tunables, and the boost switch.
 * Prints "cpufreq_sysfs: passed".
 */
#include "uprog_files.h"
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>

/* The boost switch and the governors' tunable directories sit directly under ROOT, while limits,
   governor choice and statistics belong to the policy. Both macros are string literals, so a file
   name is joined to them at compile time. */
#define ROOT "/sys/devices/system/cpu/cpufreq"
#define POLICY ROOT "/policy0"

/* Expects the state before any successful write: kt_gov governs and boost is off. It therefore has
   to run before the functions that change these settings. */
static void files(void)
{
	expect(POLICY "/scaling_driver", "kt_cpufreq\n");
	expect(POLICY "/cpuinfo_min_freq", "400000\n");
	expect(POLICY "/cpuinfo_max_freq", "2000000\n");
	expect(POLICY "/cpuinfo_transition_latency", "0\n");
	expect(POLICY "/scaling_available_frequencies", "400000 800000 1200000 1600000 2000000 \n");
	expect(POLICY "/scaling_available_governors", "kt_gov2 kt_gov ondemand performance schedutil \n");
	expect(POLICY "/affected_cpus", "0\n");
	expect(POLICY "/related_cpus", "0\n");
	expect(POLICY "/scaling_governor", "kt_gov\n");
	/* Tied to the governor in charge: under kt_gov the file exists but takes no speed, so the read
	   gives this text and the write below gives -EINVAL. */
	expect(POLICY "/scaling_setspeed", "<unsupported>\n");
	CHECK_EQ(write_file(POLICY "/scaling_setspeed", "800000"), -EINVAL);
	expect(ROOT "/boost", "0\n");
	/* The hardware's own reading is the owner's; the believed one is everybody's. */
	struct stat st;
	CHECK_EQ(stat(POLICY "/cpuinfo_cur_freq", &st), 0);
	/* The mask drops the file-type bits of st_mode and leaves only the permissions. */
	CHECK_EQ(st.st_mode & 0777, 0400);
	CHECK_EQ(stat(POLICY "/scaling_cur_freq", &st), 0);
	CHECK_EQ(st.st_mode & 0777, 0444);
	CHECK_EQ(stat(POLICY "/scaling_max_freq", &st), 0);
	CHECK_EQ(st.st_mode & 0777, 0644);
	CHECK(stat(POLICY "/bios_limit", &st) != 0);
	/* The processor's link to its policy. */
	expect("/sys/devices/system/cpu/cpu0/cpufreq/scaling_driver", "kt_cpufreq\n");
	put("cpufreq_sysfs: files\n");
}

/* Leaves the performance governor in charge with the full range 400000 to 2000000, the state from
   which statistics() counts its transitions. */
static void governors_and_limits(void)
{
	CHECK_EQ(write_file(POLICY "/scaling_governor", "performance\n"), 0);
	expect(POLICY "/scaling_governor", "performance\n");
	expect(POLICY "/scaling_cur_freq", "2000000\n");
	expect(POLICY "/cpuinfo_cur_freq", "2000000\n");
	/* Only the first 15 characters of a word count, in any case. */
	CHECK_EQ(write_file(POLICY "/scaling_governor", "performanceXXXXXXXXX"), -EINVAL);
	CHECK_EQ(write_file(POLICY "/scaling_governor", "nonesuch"), -EINVAL);
	/* The name matches in upper case too, and reads back in the governor's own spelling. */
	CHECK_EQ(write_file(POLICY "/scaling_governor", "PERFORMANCE"), 0);
	expect(POLICY "/scaling_governor", "performance\n");

	/* The rows build on each other, so their order matters. Each starts from the limits the
	   previous one left, and a refused write must show the same three values again: a minimum of
	   1600000 is above the maximum of 1200000 set just before, so 400000 and 1200000 stay. */
	struct {
		const char *file, *value;
		long result;
		const char *min, *max, *cur;
	} rows[] = {
		{ "scaling_max_freq", "1200000", 0, "400000\n", "1200000\n", "1200000\n" },
		{ "scaling_min_freq", "1600000", -EINVAL, "400000\n", "1200000\n", "1200000\n" },
		{ "scaling_max_freq", "abc", -EINVAL, "400000\n", "1200000\n", "1200000\n" },
		{ "scaling_min_freq", "800000", 0, "800000\n", "1200000\n", "1200000\n" },
		{ "scaling_max_freq", "700000", -EINVAL, "800000\n", "1200000\n", "1200000\n" },
		/* Between two entries: the governor lands on the one below. */
		{ "scaling_max_freq", "1500000", 0, "800000\n", "1500000\n", "1200000\n" },
		{ "scaling_min_freq", "400000", 0, "400000\n", "1500000\n", "1200000\n" },
		{ "scaling_max_freq", "2000000", 0, "400000\n", "2000000\n", "2000000\n" },
	};
	for (unsigned int i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		char path[128];
		snprintf(path, sizeof(path), POLICY "/%s", rows[i].file);
		long r = write_file(path, rows[i].value);
		/* Names the row first, because the check below is the same source line for all of them. */
		if (r != rows[i].result)
			say("limits row ", (long)i, "");
		CHECK_EQ(r, rows[i].result);
		expect(POLICY "/scaling_min_freq", rows[i].min);
		expect(POLICY "/scaling_max_freq", rows[i].max);
		expect(POLICY "/scaling_cur_freq", rows[i].cur);
	}
	put("cpufreq_sysfs: governors and limits\n");
}

static void statistics(void)
{
	char text[1024];
	/* Earlier governor and limit changes have already moved the frequency, so the count is
	   compared with this starting value and not with a fixed number. */
	unsigned long before = read_number(POLICY "/stats/total_trans");
	CHECK_EQ(write_file(POLICY "/scaling_max_freq", "800000"), 0);
	CHECK_EQ(read_number(POLICY "/stats/total_trans"), before + 1);
	/* Writing the same limit again leaves the frequency at 800000, so no transition is added. */
	CHECK_EQ(write_file(POLICY "/scaling_max_freq", "800000"), 0);
	CHECK_EQ(read_number(POLICY "/stats/total_trans"), before + 1);
	CHECK_EQ(write_file(POLICY "/scaling_max_freq", "2000000"), 0);
	CHECK_EQ(read_number(POLICY "/stats/total_trans"), before + 2);
	read_file(POLICY "/stats/time_in_state", text, sizeof(text));
	static const unsigned long freqs[] = { 400000, 800000, 1200000, 1600000, 2000000 };
	/* Walks lines of the form "frequency time". For "400000 12" the first conversion stops at the
	   space, the second at the newline, and p moves to the next line. The times vary from run to
	   run, so only their form is checked. */
	char *p = text;
	for (unsigned int i = 0; i < 5; i++) {
		char *end;
		CHECK_EQ(strtoul(p, &end, 10), freqs[i]);
		CHECK(*end == ' ');
		strtoull(end + 1, &end, 10);
		CHECK(*end == '\n');
		p = end + 1;
	}
	/* Nothing may follow the fifth line. */
	CHECK(*p == 0);
	put("cpufreq_sysfs: statistics\n");
}

/* A governor's tunable directory is present only while that governor is in use, so each switch
   below comes before the reads and writes of its files. */
static void tunables(void)
{
	struct stat st;
	CHECK_EQ(write_file(POLICY "/scaling_governor", "ondemand"), 0);
	/* A result of 0 does not mean the value was stored as written: 5000 becomes 1000, and 7 and 9
	   become 1. A null "after" skips the read, as the value of up_threshold is not known until 50
	   is written. */
	struct {
		const char *file, *value;
		long result;
		const char *after;
	} rows[] = {
		{ "up_threshold", "10", -EINVAL, 0 },
		{ "up_threshold", "101", -EINVAL, 0 },
		{ "up_threshold", "50", 0, "50\n" },
		{ "powersave_bias", "5000", 0, "1000\n" },
		{ "powersave_bias", "0", 0, "0\n" },
		{ "ignore_nice_load", "7", 0, "1\n" },
		{ "ignore_nice_load", "x", -EINVAL, "1\n" },
		{ "sampling_down_factor", "0", -EINVAL, "1\n" },
		{ "sampling_down_factor", "100001", -EINVAL, "1\n" },
		{ "io_is_busy", "9", 0, "1\n" },
	};
	for (unsigned int i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		char path[128];
		snprintf(path, sizeof(path), ROOT "/ondemand/%s", rows[i].file);
		long r = write_file(path, rows[i].value);
		if (r != rows[i].result)
			say("tunables row ", (long)i, "");
		CHECK_EQ(r, rows[i].result);
		if (rows[i].after)
			expect(path, rows[i].after);
	}
	/* The sampling period never goes below its floor. */
	unsigned long floor = read_number(ROOT "/ondemand/min_sampling_rate");
	CHECK(floor > 0);
	/* A period that is too short is accepted and raised, not refused: 1 returns 0 and reads back
	   as the floor. */
	CHECK_EQ(write_file(ROOT "/ondemand/sampling_rate", "1"), 0);
	CHECK_EQ(read_number(ROOT "/ondemand/sampling_rate"), floor);
	CHECK_EQ(write_file(POLICY "/scaling_governor", "schedutil"), 0);
	CHECK(stat(ROOT "/ondemand", &st) != 0);
	expect(ROOT "/schedutil/rate_limit_us", "1000\n");
	CHECK_EQ(write_file(ROOT "/schedutil/rate_limit_us", "abc"), -EINVAL);
	expect(ROOT "/schedutil/rate_limit_us", "1000\n");
	CHECK_EQ(write_file(ROOT "/schedutil/rate_limit_us", "500"), 0);
	expect(ROOT "/schedutil/rate_limit_us", "500\n");
	/* Returns to the governor that files() found at the start, which also removes the schedutil
	   directory. */
	CHECK_EQ(write_file(POLICY "/scaling_governor", "kt_gov"), 0);
	CHECK(stat(ROOT "/schedutil", &st) != 0);
	put("cpufreq_sysfs: tunables\n");
}

/* Writing the value already set succeeds, and the switch ends at 0, as it began. */
static void boost(void)
{
	CHECK_EQ(write_file(ROOT "/boost", "2"), -EINVAL);
	CHECK_EQ(write_file(ROOT "/boost", "0"), 0);
	CHECK_EQ(write_file(ROOT "/boost", "1"), 0);
	expect(ROOT "/boost", "1\n");
	CHECK_EQ(write_file(ROOT "/boost", "0"), 0);
	expect(ROOT "/boost", "0\n");
	put("cpufreq_sysfs: boost\n");
}

int main(void)
{
	mount_sysfs();
	files();
	governors_and_limits();
	statistics();
	tunables();
	boost();
	put("cpufreq_sysfs: passed\n");
	return 0;
}
