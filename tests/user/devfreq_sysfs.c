/*
 * The test's devfreq instance "kt-devfreq" from user space: the governor
 * and frequency files, the transition table, crossing limits refused, the
 * polling interval, and an immutable governor refused. Prints "devfreq_sysfs: passed".
 */
#include "uprog_files.h"
#include <fcntl.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>

static const char *dir = "/sys/class/devfreq/kt-devfreq";

/* Reads a file under dir with a single read of at most size - 1 bytes, which keeps one byte free
   for the terminator; longer text is cut. It serves trans_stat, where main compares just parts of
   the text. */
static void read_in(const char *file, char *buf, size_t size)
{
	char path[160];
	snprintf(path, sizeof(path), "%s/%s", dir, file);
	int fd = open(path, O_RDONLY);
	/* Name the path first, as the CHECK below sees no more than the descriptor. */
	if (fd < 0)
		say("cannot open ", 0, path);
	CHECK(fd >= 0);
	ssize_t n = read(fd, buf, size - 1);
	CHECK(n >= 0);
	buf[n] = 0;
	close(fd);
}

int main(void)
{
	mount_sysfs();
	expect_in(dir, "governor", "kt_gov\n");
	expect_in(dir, "available_governors", "kt_gov\n");
	expect_in(dir, "cur_freq", "100000000\n");
	expect_in(dir, "target_freq", "100000000\n");
	expect_in(dir, "available_frequencies", "\n");
	expect_in(dir, "polling_interval", "0\n");
	char stat_text[1024];
	read_in("trans_stat", stat_text, sizeof(stat_text));
	static const char head[] = "     From  :   To\n           : 100000000 200000000 300000000 400000000 500000000"
				   "   time(ms)\n* 100000000:";
	/* sizeof(head) - 1 leaves out the string's terminator, so this compares a prefix and leaves
	   the counts and times that follow free. */
	CHECK(strncmp(stat_text, head, sizeof(head) - 1) == 0);
	CHECK(strstr(stat_text, "Total transition : ") != 0);
	put("devfreq_sysfs: files\n");

	CHECK_EQ(write_in(dir, "max_freq", "200000000\n"), 0);
	expect_in(dir, "max_freq", "200000000\n");
	/* The maximum is 200000000 at this point, so a minimum of 300000000 would cross it. */
	CHECK_EQ(write_in(dir, "min_freq", "300000000\n"), -EINVAL);
	CHECK_EQ(write_in(dir, "min_freq", "abc"), -EINVAL);
	/* A maximum of 0 lifts the limit: the minimum refused above is now accepted, and the target
	   rises to it from 100000000. */
	CHECK_EQ(write_in(dir, "max_freq", "0\n"), 0);
	CHECK_EQ(write_in(dir, "min_freq", "300000000\n"), 0);
	expect_in(dir, "target_freq", "300000000\n");
	CHECK_EQ(write_in(dir, "min_freq", "0"), 0);
	CHECK_EQ(write_in(dir, "polling_interval", "20\n"), 0);
	expect_in(dir, "polling_interval", "20\n");
	CHECK_EQ(write_in(dir, "polling_interval", "0\n"), 0);
	/* An unknown name gives -ENODEV, unlike the -EINVAL for a governor that exists but is
	   immutable. */
	CHECK_EQ(write_in(dir, "governor", "kt_none\n"), -ENODEV);
	/* An immutable governor is neither offered nor taken through the file. */
	CHECK_EQ(write_in(dir, "governor", "kt_fixed\n"), -EINVAL);
	CHECK_EQ(write_in(dir, "governor", "kt_gov\n"), 0);
	expect_in(dir, "governor", "kt_gov\n");
	put("devfreq_sysfs: limits and governor\n");
	put("devfreq_sysfs: passed\n");
	return 0;
}
