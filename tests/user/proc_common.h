/*
 * What the /proc test programs share: /proc mounted once (proc_mount.h), whole files read
 * with the raw calls, and the value after a label ("VmRSS:", ...).
 */
#ifndef PROC_COMMON_H
#define PROC_COMMON_H

#include "uprog.h"
#include "proc_mount.h"
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>

/* The whole file at path into buf (NUL-terminated): its length, or -errno. */
static inline long read_file(const char *path, char *buf, size_t size)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -errno;
	size_t got = 0;
	for (;;) {
		ssize_t n = read(fd, buf + got, size - 1 - got);
		if (n < 0) {
			int e = errno;
			close(fd);
			return -e;
		}
		if (n == 0)
			break;
		got += (size_t)n;
		if (got == size - 1)
			break;
	}
	close(fd);
	buf[got] = 0;
	return (long)got;
}

/* Writes text to the file at path: the write's result, or -errno. */
static inline long write_file(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -errno;
	ssize_t n = write(fd, text, strlen(text));
	long r = n < 0 ? -errno : (long)n;
	close(fd);
	return r;
}

/* The text after "\n<label>" (or at the start), or NULL. */
static inline const char *field(const char *text, const char *label)
{
	size_t l = strlen(label);
	const char *p = text;
	while (p && *p) {
		if (strncmp(p, label, l) == 0)
			return p + l;
		p = strchr(p, '\n');
		if (p)
			p++;
	}
	return 0;
}

/* The number after label and blanks (base 10, or 16 with hex), or -1 when the label is missing. */
static inline long field_num(const char *text, const char *label, int hex)
{
	const char *p = field(text, label);
	if (!p)
		return -1;
	while (*p == ' ' || *p == '\t')
		p++;
	return strtol(p, 0, hex ? 16 : 10);
}

/* The n-th (1-based) field of a stat line; fields after the command name count from its ')'. */
static inline long stat_field(const char *stat, int n)
{
	if (n == 1)
		return strtol(stat, 0, 10);
	const char *p = strrchr(stat, ')');
	if (!p)
		return -1;
	p += 2; /* field 3 */
	for (int i = 3; i < n; i++) {
		p = strchr(p, ' ');
		if (!p)
			return -1;
		p++;
	}
	if (n == 3)
		return *p;
	return strtol(p, 0, 10);
}

/* The line of maps that starts at address start, into line (NUL-terminated, no line feed): 0 or -1. */
static inline int maps_line(const char *maps, unsigned long start, char *line, size_t size)
{
	for (const char *p = maps; *p;) {
		const char *e = strchr(p, '\n');
		size_t len = e ? (size_t)(e - p) : strlen(p);
		if (strtoul(p, 0, 16) == start) {
			if (len >= size)
				len = size - 1;
			memcpy(line, p, len);
			line[len] = 0;
			return 0;
		}
		if (!e)
			break;
		p = e + 1;
	}
	return -1;
}

#endif
