/*
 * Counts the hits of one tracepoint in this process with a performance
 * event of the tracepoint type: "tp_count ID N write FILE TEXT" opens a
 * counter on trace event ID (the number in its "id" file) and writes TEXT
 * to FILE N times (each write is meant to hit the tracepoint in the
 * writer's context); "tp_count ID N getppid" calls getppid N times
 * instead. It prints "tp_count: <count>" as read from the counter, after
 * checking that a disabled counter counts none of the same actions. With
 * TP_FILTER in the environment the counter gets that filter first (and a
 * second filter must then be refused with EEXIST).
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

/* The published interface, written out here as any tool would. */
struct attr {
	uint32_t type, size;
	uint64_t config, sample_period, sample_type, read_format, flags;
	uint32_t wakeup_events, bp_type;
	uint64_t config1, config2;
};

#define PERF_TYPE_TRACEPOINT 2
#define ATTR_DISABLED 1ULL
#define IOC_ENABLE _IO('$', 0)
#define IOC_DISABLE _IO('$', 1)
#define IOC_SET_FILTER _IOW('$', 6, char *)

static int act(char **what, int n)
{
	if (!strcmp(what[0], "getppid")) {
		for (int i = 0; i < n; i++)
			syscall(SYS_getppid);
		return 0;
	}
	const char *file = what[1], *text = what[2];
	for (int i = 0; i < n; i++) {
		int fd = open(file, O_WRONLY);
		if (fd < 0)
			return -1;
		ssize_t w = write(fd, text, strlen(text));
		close(fd);
		if (w != (ssize_t)strlen(text))
			return -1;
	}
	return 0;
}

int main(int argc, char **argv)
{
	if (!((argc == 6 && !strcmp(argv[3], "write")) || (argc == 4 && !strcmp(argv[3], "getppid")))) {
		fprintf(stderr, "usage: tp_count ID N write FILE TEXT | tp_count ID N getppid\n");
		return 2;
	}
	struct attr a;
	memset(&a, 0, sizeof(a));
	a.type = PERF_TYPE_TRACEPOINT;
	a.size = sizeof(a);
	a.config = strtoull(argv[1], NULL, 10);
	a.sample_period = 1;
	a.flags = ATTR_DISABLED;
	int fd = (int)syscall(SYS_perf_event_open, &a, 0, -1, -1, 0);
	if (fd < 0) {
		printf("tp_count: open failed: %s\n", strerror(errno));
		return 1;
	}
	const char *filter = getenv("TP_FILTER");
	if (filter) {
		if (ioctl(fd, IOC_SET_FILTER, filter)) {
			printf("tp_count: filter refused: %s\n", strerror(errno));
			return 1;
		}
		if (ioctl(fd, IOC_SET_FILTER, filter) == 0 || errno != EEXIST) {
			printf("tp_count: second filter: %s\n", strerror(errno));
			return 1;
		}
	}
	int n = atoi(argv[2]);
	uint64_t count = ~0ULL;
	/* Disabled: the same writes count nothing. */
	if (act(argv + 3, n) || read(fd, &count, sizeof(count)) != sizeof(count) || count) {
		printf("tp_count: disabled counter read %llu\n", (unsigned long long)count);
		return 1;
	}
	ioctl(fd, IOC_ENABLE, 0);
	if (act(argv + 3, n)) {
		printf("tp_count: %s failed: %s\n", argv[3], strerror(errno));
		return 1;
	}
	ioctl(fd, IOC_DISABLE, 0);
	if (read(fd, &count, sizeof(count)) != sizeof(count)) {
		printf("tp_count: read failed: %s\n", strerror(errno));
		return 1;
	}
	printf("tp_count: %llu\n", (unsigned long long)count);
	close(fd);
	return 0;
}
