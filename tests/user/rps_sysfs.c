/*
 * The steering files as a user sees them: queues/rx-0 of "lo" (rps_flow_cnt
 * rounds up to a power of two, rps_cpus keeps only online processors and
 * refuses malformed bitmaps), net.core.rps_sock_flow_entries, the files of
 * queues/tx-0, and writes refused without the capability.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

static int failures;

static void fail(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	printf("rps_sysfs: FAIL ");
	vprintf(fmt, ap);
	printf("\n");
	va_end(ap);
	failures++;
}

#define CHECK(cond, ...)                  \
	do {                              \
		if (!(cond))              \
			fail(__VA_ARGS__); \
	} while (0)

/* 0, or -errno of the write. */
static int write_file(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -errno;
	ssize_t n = write(fd, text, strlen(text));
	int err = n < 0 ? -errno : 0;
	close(fd);
	return err;
}

static int read_file(const char *path, char *buf, size_t size)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -errno;
	ssize_t n = read(fd, buf, size - 1);
	int err = n < 0 ? -errno : 0;
	close(fd);
	buf[n > 0 ? n : 0] = 0;
	return err;
}

struct row {
	const char *file; /* under the sysfs mount, or an absolute path */
	const char *text;
	int err;          /* of the write */
	const char *want; /* read back after it; NULL: not read */
};

static const char *root = "/rps_sysfs_sys";

static void run_rows(const struct row *rows, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		char path[160], buf[256];
		if (rows[i].file[0] == '/')
			snprintf(path, sizeof(path), "%s", rows[i].file);
		else
			snprintf(path, sizeof(path), "%s/%s", root, rows[i].file);
		if (rows[i].text) {
			int err = write_file(path, rows[i].text);
			CHECK(err == rows[i].err, "%s <- \"%s\": %d, want %d", rows[i].file, rows[i].text, err,
			      rows[i].err);
		}
		if (rows[i].want) {
			int err = read_file(path, buf, sizeof(buf));
			CHECK(err == 0 && !strcmp(buf, rows[i].want), "%s after \"%s\": %d \"%s\", want \"%s\"",
			      rows[i].file, rows[i].text ? rows[i].text : "", err, buf, rows[i].want);
		}
	}
}

#define RX "class/net/lo/queues/rx-0/"
#define TX "class/net/lo/queues/tx-0/"
#define BQL TX "byte_queue_limits/"
#define SOCK_FLOW "/proc/sys/net/core/rps_sock_flow_entries"
#define FLOW_LIMIT_MAP "/proc/sys/net/core/flow_limit_cpu_bitmap"
#define FLOW_LIMIT_LEN "/proc/sys/net/core/flow_limit_table_len"

int main(void)
{
	setvbuf(stdout, NULL, _IONBF, 0);
	mkdir(root, 0755);
	if (mount("sysfs", root, "sysfs", 0, 0) < 0) {
		printf("rps_sysfs: FAIL mount sysfs: %s\n", strerror(errno));
		return 1;
	}
	/* The sysctl rows are under /proc, which an earlier program may not have mounted. */
	struct stat pst;
	int proc_mounted = 0;
	if (stat("/proc/self/stat", &pst) != 0) {
		mkdir("/proc", 0555);
		proc_mounted = mount("proc", "/proc", "proc", 0, 0) == 0;
	}
	long ncpu = sysconf(_SC_NPROCESSORS_ONLN);

	static const struct row flow_rows[] = {
		{ RX "rps_flow_cnt", NULL, 0, "0\n" },
		{ RX "rps_flow_cnt", "100", 0, "128\n" },
		{ RX "rps_flow_cnt", "1\n", 0, "1\n" },
		{ RX "rps_flow_cnt", "0", 0, "0\n" },
		{ RX "rps_flow_cnt", "abc", -EINVAL, "0\n" },
		{ RX "rps_flow_cnt", "4294967297", -EINVAL, "0\n" },
	};
	run_rows(flow_rows, sizeof(flow_rows) / sizeof(flow_rows[0]));
	printf("rps_sysfs: rps_flow_cnt\n");

	/* The bitmap is printed over the processors there are: four here, one hexadecimal digit. */
	if (ncpu == 4) {
		static const struct row cpu_rows[] = {
			{ RX "rps_cpus", NULL, 0, "0\n" },
			{ RX "rps_cpus", "2\n", 0, "2\n" },
			{ RX "rps_cpus", "f", 0, "f\n" },
			/* Processors 4 to 7 do not exist: no map at all. */
			{ RX "rps_cpus", "f0", 0, "0\n" },
			{ RX "rps_cpus", "6", 0, "6\n" },
			{ RX "rps_cpus", "xyz", -EINVAL, "6\n" },
			{ RX "rps_cpus", "1,00000000,00000000,00000000,00000000,00000000,00000000,00000000,"
					 "00000000,00000000,00000000,00000000,00000000,00000000,00000000,00000000,00000000",
			  -EOVERFLOW, "6\n" },
			{ RX "rps_cpus", "0", 0, "0\n" },
		};
		run_rows(cpu_rows, sizeof(cpu_rows) / sizeof(cpu_rows[0]));
		static const struct row limit_rows[] = {
			{ FLOW_LIMIT_MAP, NULL, 0, "0\n" },
			{ FLOW_LIMIT_MAP, "3", 0, "3\n" },
			{ FLOW_LIMIT_MAP, "a\n", 0, "a\n" },
			{ FLOW_LIMIT_MAP, "xyz", -EINVAL, "a\n" },
			{ FLOW_LIMIT_MAP, "0", 0, "0\n" },
		};
		run_rows(limit_rows, sizeof(limit_rows) / sizeof(limit_rows[0]));
		printf("rps_sysfs: flow_limit_cpu_bitmap\n");
	} else {
		fail("expected four processors, have %ld", ncpu);
	}
	printf("rps_sysfs: rps_cpus\n");

	static const struct row sock_rows[] = {
		{ SOCK_FLOW, NULL, 0, "0\n" },
		{ SOCK_FLOW, "1000", 0, "1024\n" },
		{ SOCK_FLOW, "536870913", -EINVAL, "1024\n" },
		{ SOCK_FLOW, "0", 0, "0\n" },
	};
	run_rows(sock_rows, sizeof(sock_rows) / sizeof(sock_rows[0]));
	printf("rps_sysfs: rps_sock_flow_entries\n");

	static const struct row limit_len_rows[] = {
		{ FLOW_LIMIT_LEN, NULL, 0, "4096\n" },
		{ FLOW_LIMIT_LEN, "1000", -EINVAL, "4096\n" },
		{ FLOW_LIMIT_LEN, "0", -EINVAL, "4096\n" },
		{ FLOW_LIMIT_LEN, "-8", -EINVAL, "4096\n" },
		{ FLOW_LIMIT_LEN, "1024", 0, "1024\n" },
		/* A history slot names at most 65536 buckets. */
		{ FLOW_LIMIT_LEN, "65536", 0, "65536\n" },
		{ FLOW_LIMIT_LEN, "131072", -EINVAL, "65536\n" },
		{ FLOW_LIMIT_LEN, "4096", 0, "4096\n" },
	};
	run_rows(limit_len_rows, sizeof(limit_len_rows) / sizeof(limit_len_rows[0]));
	printf("rps_sysfs: flow_limit_table_len\n");

	static const struct row tx_rows[] = {
		{ TX "tx_timeout", NULL, 0, "0" },
		{ TX "tx_maxrate", NULL, 0, "0\n" },
		{ TX "tx_maxrate", "100", -EOPNOTSUPP, "0\n" },
		{ BQL "limit_max", "max", 0, "1879048192\n" },
		{ BQL "limit_max", "1879048193", -EINVAL, "1879048192\n" },
		{ BQL "limit_min", "100\n", 0, "100\n" },
		{ BQL "limit_min", "0", 0, "0\n" },
		{ BQL "hold_time", NULL, 0, "1000\n" },
		{ BQL "inflight", NULL, 0, "0\n" },
	};
	run_rows(tx_rows, sizeof(tx_rows) / sizeof(tx_rows[0]));
	/* Transmit steering of the queue, over the four processors there are. */
	static const struct row xps_rows[] = {
		{ TX "xps_cpus", NULL, 0, "0\n" },
		{ TX "xps_cpus", "5\n", 0, "5\n" },
		{ TX "xps_cpus", "2", 0, "2\n" },
		/* Processors that do not exist steer nothing. */
		{ TX "xps_cpus", "f0", 0, "0\n" },
		{ TX "xps_cpus", "f", 0, "f\n" },
		{ TX "xps_cpus", "zz", -EINVAL, "f\n" },
		{ TX "xps_cpus", "0", 0, "0\n" },
	};
	if (ncpu == 4)
		run_rows(xps_rows, sizeof(xps_rows) / sizeof(xps_rows[0]));
	printf("rps_sysfs: transmit queue files\n");

	pid_t pid = fork();
	if (pid == 0) {
		char path[160];
		if (setgid(1000) || setuid(1000))
			_exit(10);
		snprintf(path, sizeof(path), "%s/%s", root, RX "rps_flow_cnt");
		/* The file's mode lets only its owner write: the open is what fails. */
		int err = write_file(path, "16");
		if (err != -EACCES && err != -EPERM)
			_exit(11);
		snprintf(path, sizeof(path), "%s/%s", root, TX "xps_cpus");
		err = write_file(path, "1");
		_exit(err == -EACCES || err == -EPERM ? 0 : 12);
	}
	int st = 0;
	waitpid(pid, &st, 0);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "unprivileged child ended with %#x", st);
	printf("rps_sysfs: unprivileged writes refused\n");

	umount2(root, MNT_DETACH);
	rmdir(root);
	if (proc_mounted)
		umount("/proc");
	if (failures)
		return 1;
	printf("rps_sysfs: passed\n");
	return 0;
}
