/*
 * What the programs that test sysfs and other attribute files share: reading
 * a file whole (a failure to open or read fails the check), comparing a
 * file's text with the expected text (printing both sides when they differ),
 * and writing one text (0, or minus the error of the open or the write).
 * The _in forms take the file's name in a directory.
 */
#ifndef UPROG_FILES_H
#define UPROG_FILES_H

#include "uprog.h"
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>

static inline void read_file(const char *path, char *buf, size_t size)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		say("cannot open ", 0, path);
	CHECK(fd >= 0);
	ssize_t n = read(fd, buf, size - 1);
	CHECK(n >= 0);
	buf[n] = 0;
	close(fd);
}

static inline void expect(const char *path, const char *want)
{
	char got[1024];
	read_file(path, got, sizeof(got));
	if (strcmp(got, want) != 0) {
		say("unexpected content of ", 0, path);
		put(got);
	}
	CHECK(strcmp(got, want) == 0);
}

static inline long write_file(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -errno;
	long r = write(fd, text, strlen(text)) < 0 ? -errno : 0;
	close(fd);
	return r;
}

static inline unsigned long read_number(const char *path)
{
	char buf[64];
	read_file(path, buf, sizeof(buf));
	return strtoul(buf, 0, 10);
}

static inline void expect_in(const char *dir, const char *file, const char *want)
{
	char path[256];
	snprintf(path, sizeof(path), "%s/%s", dir, file);
	expect(path, want);
}

static inline long write_in(const char *dir, const char *file, const char *text)
{
	char path[256];
	snprintf(path, sizeof(path), "%s/%s", dir, file);
	return write_file(path, text);
}

/* sysfs at /sys, mounted here unless the image has it already. */
static inline void mount_sysfs(void)
{
	struct stat st;
	if (stat("/sys/kernel", &st) != 0) {
		mkdir("/sys", 0555);
		CHECK_EQ(mount("sysfs", "/sys", "sysfs", 0, 0), 0);
	}
}

#endif
