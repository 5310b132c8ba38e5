/*
 * The securelevel, through the "securelevel" file of securityfs: it reads
 * 0, can be raised to 1 and never lowered, and refuses malformed writes.
 * Each guarded operation is tried before and after the raise: a write of
 * nothing to /dev/mem, a read of nothing from /dev/port, ioperm, iopl and
 * the kexec_load that unloads nothing all succeed for root at level 0 and
 * fail with EPERM at level 1. The raise lasts until reboot.
 */
#include "uprog.h"
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/io.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#define FS "/securityfs"
#define LEVEL FS "/securelevel"
#define DEVS "/securelevel_dev"

static int failures;

static void check(const char *what, long got, long want)
{
	if (got == want)
		return;
	char line[160];
	snprintf(line, sizeof(line), "FAIL securelevel: %s: got %ld, want %ld\n", what, got, want);
	put(line);
	failures++;
}

static long raw(long ret)
{
	return ret < 0 ? -errno : ret;
}

static long read_level(void)
{
	char buf[16] = { 0 };
	int fd = open(LEVEL, O_RDONLY);
	CHECK(fd >= 0);
	CHECK(read(fd, buf, sizeof(buf) - 1) > 0);
	close(fd);
	return atol(buf);
}

/* Writes len bytes of text at pos: the count written or the error. */
static long write_level(const char *text, size_t len, off_t pos)
{
	int fd = open(LEVEL, O_WRONLY);
	CHECK(fd >= 0);
	long r = raw(pwrite(fd, text, len, pos));
	close(fd);
	return r;
}

static long dev_io(const char *path, int write_it)
{
	char c = 0;
	int fd = open(path, write_it ? O_WRONLY : O_RDONLY);
	if (fd < 0)
		return -errno;
	long r = raw(write_it ? write(fd, &c, 0) : read(fd, &c, 0));
	close(fd);
	return r;
}

static long op_mem_write(void) { return dev_io(DEVS "/mem", 1); }
static long op_port_read(void) { return dev_io(DEVS "/port", 0); }
static long op_ioperm(void) { return raw(ioperm(0x80, 1, 0) ?: ioperm(0x80, 1, 1)) ?: raw(ioperm(0x80, 1, 0)); }
static long op_iopl(void) { return raw(iopl(3)) ?: raw(iopl(0)); }
static long op_kexec_unload(void) { return raw(syscall(SYS_kexec_load, 0, 0, NULL, 0)); }

static const struct {
	const char *what;
	long (*call)(void);
} guarded[] = {
	{ "writing /dev/mem", op_mem_write },
	{ "reading /dev/port", op_port_read },
	{ "ioperm", op_ioperm },
	{ "iopl", op_iopl },
	{ "kexec_load", op_kexec_unload },
};

static void try_guarded(long want)
{
	for (size_t i = 0; i < sizeof(guarded) / sizeof(guarded[0]); i++)
		check(guarded[i].what, guarded[i].call(), want);
}

int main(void)
{
	mkdir(FS, 0755);
	CHECK_EQ(mount("none", FS, "securityfs", 0, NULL), 0);
	mkdir(DEVS, 0755);
	CHECK_EQ(mknod(DEVS "/mem", S_IFCHR | 0600, makedev(1, 1)), 0);
	CHECK_EQ(mknod(DEVS "/port", S_IFCHR | 0600, makedev(1, 4)), 0);

	check("the level at boot", read_level(), 0);
	try_guarded(0);
	put("securelevel: level 0 allows\n");

	static char big[4096];
	memset(big, '1', sizeof(big));
	const struct {
		const char *what;
		const char *text;
		size_t len;
		off_t pos;
		long want;
		long level;
	} writes[] = {
		{ "raising to 1", "1", 1, 0, 1, 1 },
		{ "lowering to 0", "0", 1, 0, -EINVAL, 1 },
		{ "raising to 2", "2", 1, 0, -EINVAL, 1 },
		{ "1 again", "1\n", 2, 0, 2, 1 },
		{ "no number", "abc", 3, 0, -EINVAL, 1 },
		{ "at position 5", "1", 1, 5, -EINVAL, 1 },
		{ "a page of text", big, sizeof(big), 0, -ENOMEM, 1 },
	};
	for (size_t i = 0; i < sizeof(writes) / sizeof(writes[0]); i++) {
		check(writes[i].what, write_level(writes[i].text, writes[i].len, writes[i].pos), writes[i].want);
		check(writes[i].what, read_level(), writes[i].level);
	}
	put("securelevel: the file\n");

	try_guarded(-EPERM);
	put("securelevel: level 1 refuses\n");

	unlink(DEVS "/mem");
	unlink(DEVS "/port");
	rmdir(DEVS);
	umount(FS);
	if (failures)
		return 1;
	put("securelevel: passed\n");
	return 0;
}
