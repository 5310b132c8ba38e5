/*
 * The getrandom call and /proc/sys/kernel/random from user space: flags,
 * sizes, that output differs between calls, the UUID files and the
 * threshold limits. Prints "random_calls: passed" when all hold.
 */
#include "proc_common.h"

#define GRND_NONBLOCK 1
#define GRND_RANDOM 2

/* Gives the byte count or a negative errno, so one comparison covers both outcomes. */
static long grnd(void *buf, size_t count, unsigned int flags)
{
	long r = syscall(SYS_getrandom, buf, count, flags);
	return r < 0 ? -errno : r;
}

/* 8-4-4-4-12 lower-case hex, version 4, variant 10xx. */
static int is_v4_uuid(const char *s)
{
	/* A string that is too short fails at its terminating zero, which is neither a dash nor a hex
	   digit, so nothing beyond it is read. */
	for (int i = 0; i < 36; i++) {
		char c = s[i];
		if (i == 8 || i == 13 || i == 18 || i == 23) {
			if (c != '-')
				return 0;
		} else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
			return 0;
		}
	}
	/* Character 14 opens the third group and holds the version. Character 19 opens the fourth,
	   where the bits 10xx give 8, 9, a or b. */
	return s[14] == '4' && strchr("89ab", s[19]) && s[36] == '\n';
}

static void getrandom_calls(void)
{
	static unsigned char big[1 << 20];
	unsigned char a[64], b[64];
	/* Each value has a bit other than 1 and 2; the last shows that a valid flag beside it does not
	   help. */
	static const unsigned int bad_flags[] = { 4, 8, 0x10, 0x80000000u, 4 | GRND_NONBLOCK };

	for (unsigned i = 0; i < sizeof(bad_flags) / sizeof(bad_flags[0]); i++)
		CHECK_EQ(grnd(a, sizeof(a), bad_flags[i]), -EINVAL);
	CHECK_EQ(grnd(a, 0, GRND_RANDOM), 0);
	CHECK_EQ(grnd(a, 0, 0), 0);

	/* Waits (if at all) only until the generator's fast initialisation. */
	CHECK_EQ(grnd(a, sizeof(a), 0), 64);
	/* Must follow the waiting call above: the generator is ready by then, so this one has no
	   reason to fail with EAGAIN. */
	CHECK_EQ(grnd(b, sizeof(b), GRND_NONBLOCK), 64);
	CHECK(memcmp(a, b, sizeof(a)) != 0);
	CHECK_EQ(grnd(a, 7, 0), 7);

	/* A large request is served whole; a bad buffer is a fault. */
	CHECK_EQ(grnd(big, sizeof(big), 0), (long)sizeof(big));
	/* Looks at the first 8 bytes of each 4096, 256 samples in all. The static array starts as
	   zeros, so parts left unfilled show up here. */
	int zero_words = 0;
	for (size_t i = 0; i < sizeof(big); i += 4096)
		zero_words += !memcmp(big + i, "\0\0\0\0\0\0\0\0", 8);
	CHECK(zero_words < 2);
	CHECK_EQ(grnd((void *)8, 16, 0), -EFAULT);
	put("random_calls: getrandom flags, sizes and faults\n");
}

static void sysctl_files(void)
{
	const char *dir = "/proc/sys/kernel/random/";
	char path[128], buf[128], again[128];

	strcpy(path, dir);
	strcat(path, "poolsize");
	CHECK_EQ(read_file(path, buf, sizeof(buf)), 5);
	CHECK(!strcmp(buf, "4096\n"));

	strcpy(path, dir);
	strcat(path, "entropy_avail");
	CHECK(read_file(path, buf, sizeof(buf)) > 0);
	long bits = strtol(buf, 0, 10);
	CHECK(bits >= 0 && bits <= 4096);
	CHECK_EQ(write_file(path, "100\n"), -EACCES);

	strcpy(path, dir);
	strcat(path, "boot_id");
	/* 36 characters and the newline. boot_id must read the same twice, while uuid must differ on
	   each read. */
	CHECK_EQ(read_file(path, buf, sizeof(buf)), 37);
	CHECK(is_v4_uuid(buf));
	CHECK_EQ(read_file(path, again, sizeof(again)), 37);
	CHECK(!strcmp(buf, again));

	strcpy(path, dir);
	strcat(path, "uuid");
	CHECK_EQ(read_file(path, buf, sizeof(buf)), 37);
	CHECK(is_v4_uuid(buf));
	CHECK_EQ(read_file(path, again, sizeof(again)), 37);
	CHECK(strcmp(buf, again) != 0);
	put("random_calls: poolsize, entropy_avail, boot_id and uuid\n");

	/* result is what the write returns, the bytes taken or a negative errno, and after is what the
	   file then reads. Rows depend on their order: a refused value must leave the earlier one, and
	   later rows put changed settings back, as 128 is followed by 64. */
	static const struct {
		const char *name, *value;
		int result;
		const char *after;
	} writes[] = {
		{ "read_wakeup_threshold", "4\n", -EINVAL, "64\n" },
		{ "read_wakeup_threshold", "1025\n", -EINVAL, "64\n" },
		{ "read_wakeup_threshold", "128\n", 4, "128\n" },
		{ "read_wakeup_threshold", "64\n", 3, "64\n" },
		{ "write_wakeup_threshold", "4097\n", -EINVAL, "896\n" },
		{ "write_wakeup_threshold", "-1\n", -EINVAL, "896\n" },
		{ "write_wakeup_threshold", "0\n", 2, "0\n" },
		{ "write_wakeup_threshold", "896\n", 4, "896\n" },
		{ "urandom_min_reseed_secs", "30\n", 3, "30\n" },
		{ "urandom_min_reseed_secs", "60\n", 3, "60\n" },
	};
	for (unsigned i = 0; i < sizeof(writes) / sizeof(writes[0]); i++) {
		strcpy(path, dir);
		strcat(path, writes[i].name);
		CHECK_EQ(write_file(path, writes[i].value), writes[i].result);
		CHECK(read_file(path, buf, sizeof(buf)) > 0);
		if (strcmp(buf, writes[i].after)) {
			say("FAIL: row ", i, writes[i].name);
			_exit(1);
		}
	}
	put("random_calls: thresholds keep their ranges\n");
}

int main(void)
{
	/* The sysctl files are reached through /proc, so it has to be mounted first. */
	proc_mount();
	getrandom_calls();
	sysctl_files();
	proc_unmount();
	put("random_calls: passed\n");
	return 0;
}
