/*
 * The idle framework's sysfs files while the test's driver "ktest_idle" is
 * registered (cpuidle_sysfs NSTATES GOVERNOR switch|noswitch): the global
 * names, each state's files, the disable switch with its refusals (a writer
 * without the administration capability, text that is no number), and no
 * writable governor file without the switch option; with it, governor
 * switches written as a shell writes them. Prints "cpuidle_sysfs: passed".
 */
#include "uprog_files.h"
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>

/* One write of the whole text: the count it took, or minus the error. */
static long write_len(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -errno;
	long r = write(fd, text, strlen(text));
	if (r < 0)
		r = -errno;
	close(fd);
	return r;
}

int main(int argc, char **argv)
{
	struct stat st;
	CHECK(argc == 4);
	const int nstates = atoi(argv[1]);
	const int switchable = !strcmp(argv[3], "switch");
	mount_sysfs();
	const char *g = "/sys/devices/system/cpu/cpuidle";
	char p[160];

	snprintf(p, sizeof(p), "%s/current_driver", g);
	expect(p, "ktest_idle\n");
	char gov[32];
	snprintf(gov, sizeof(gov), "%s\n", argv[2]);
	if (!switchable) {
		snprintf(p, sizeof(p), "%s/current_governor_ro", g);
		expect(p, gov);
		snprintf(p, sizeof(p), "%s/current_governor", g);
		CHECK(stat(p, &st) != 0 && errno == ENOENT);
		snprintf(p, sizeof(p), "%s/available_governors", g);
		CHECK(stat(p, &st) != 0 && errno == ENOENT);
	} else {
		snprintf(p, sizeof(p), "%s/current_governor_ro", g);
		CHECK(stat(p, &st) != 0 && errno == ENOENT);
		snprintf(p, sizeof(p), "%s/available_governors", g);
		CHECK(stat(p, &st) == 0);
		snprintf(p, sizeof(p), "%s/current_governor", g);
		expect(p, gov);
	}
	put("cpuidle_sysfs: global files\n");

	if (switchable) {
		/* What a shell's echo does: the whole text, newline included, in one write. */
		const char *other = strcmp(argv[2], "menu") ? "menu\n" : "ladder\n";
		static const struct {
			const char *text;
			long want; /* the write's result: its length, or minus the error */
		} rows[] = {
			{ "MENU\n", -EINVAL },
			{ "menu_and_more_than_15\n", -EINVAL },
			{ "\n", -EINVAL },
			{ "nosuchgovernor", -EINVAL },
		};
		for (unsigned int i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
			CHECK_EQ(write_len(p, rows[i].text), rows[i].want);
			expect(p, gov);
		}
		CHECK_EQ(write_len(p, other), (long)strlen(other));
		expect(p, other);
		CHECK_EQ(write_len(p, gov), (long)strlen(gov));
		expect(p, gov);
		put("cpuidle_sysfs: governor switch\n");
	}

	const char *s0 = "/sys/devices/system/cpu/cpu0/cpuidle/state0";
	snprintf(p, sizeof(p), "%s/name", s0);
	expect(p, "POLL\n");
	snprintf(p, sizeof(p), "%s/desc", s0);
	expect(p, "CPUIDLE CORE POLL IDLE\n");
	snprintf(p, sizeof(p), "%s/power", s0);
	expect(p, "4294967295\n");
	snprintf(p, sizeof(p), "%s/latency", s0);
	expect(p, "0\n");
	const char *s2 = "/sys/devices/system/cpu/cpu0/cpuidle/state2";
	snprintf(p, sizeof(p), "%s/name", s2);
	expect(p, "KT2\n");
	snprintf(p, sizeof(p), "%s/desc", s2);
	expect(p, "<null>\n");
	snprintf(p, sizeof(p), "%s/latency", s2);
	expect(p, "10\n");
	snprintf(p, sizeof(p), "%s/residency", s2);
	expect(p, "20\n");
	snprintf(p, sizeof(p), "/sys/devices/system/cpu/cpu0/cpuidle/state%d", nstates);
	CHECK(stat(p, &st) != 0 && errno == ENOENT);
	snprintf(p, sizeof(p), "/sys/devices/system/cpu/cpu0/cpuidle/state%d/usage", nstates - 1);
	char num[32];
	read_file(p, num, sizeof(num));
	CHECK(num[0] >= '0' && num[0] <= '9');
	put("cpuidle_sysfs: state files\n");

	snprintf(p, sizeof(p), "%s/disable", s2);
	expect(p, "0\n");
	CHECK_EQ(write_file(p, "0x10\n"), 0);
	expect(p, "1\n");
	CHECK_EQ(write_file(p, "letters\n"), -EINVAL);
	expect(p, "1\n");
	pid_t pid = fork();
	if (pid == 0) {
		/* Still root, so the file opens, but without the administration capability. */
		struct {
			uint32_t version;
			int pid;
		} hdr = { 0x20080522, 0 };
		struct {
			uint32_t effective, permitted, inheritable;
		} data[2];
		CHECK_EQ(syscall(SYS_capget, &hdr, data), 0);
		data[0].effective &= ~(1u << 21);
		data[0].permitted &= ~(1u << 21);
		CHECK_EQ(syscall(SYS_capset, &hdr, data), 0);
		int fd = open(p, O_WRONLY);
		CHECK(fd >= 0);
		CHECK(write(fd, "0\n", 2) < 0 && errno == EPERM);
		close(fd);
		_exit(0);
	}
	CHECK_EQ(wait_status(pid), 0);
	expect(p, "1\n");
	CHECK_EQ(write_file(p, "0"), 0);
	expect(p, "0\n");
	put("cpuidle_sysfs: disable\n");
	put("cpuidle_sysfs: passed\n");
	return 0;
}
