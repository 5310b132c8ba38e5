/*
 * Block I/O tracing through the block device's ioctls and the relay files,
 * as a trace reader would use them:
 *
 *   blktrace_e2e DEV DEBUGFS   DEV a testblk disk node (its name "tb0"),
 *                              DEBUGFS where debugfs is mounted
 *
 * Checks the refusals (sizes of 0, no trace, a second set-up, stops and
 * starts from the wrong state, an unknown request, a message too long),
 * then sets up, starts, writes a message and 4 KiB at sector 8 directly,
 * stops and reads every CPU's relay file: the time-stamp, process and
 * message notes and the queue, get-request, issue and complete records of
 * the write, with their magic, per-CPU sequence numbers, sector, size,
 * category and pid. Prints "blktrace_e2e: ok" when everything held.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

struct setup {
	char name[32];
	uint16_t act_mask;
	uint32_t buf_size;
	uint32_t buf_nr;
	uint64_t start_lba;
	uint64_t end_lba;
	uint32_t pid;
};
_Static_assert(sizeof(struct setup) == 72, "the set-up structure is 72 bytes");

struct rec {
	uint32_t magic, sequence;
	uint64_t time, sector;
	uint32_t bytes, action, pid, device, cpu;
	uint16_t error, pdu_len;
};
_Static_assert(sizeof(struct rec) == 48, "a record is 48 bytes");

#define SETUP 0xC0481273U
#define START 0x1274U
#define STOP 0x1275U
#define TEARDOWN 0x1276U
#define MAGIC 0x65617407U

static int failures;

static void expect(int ok, const char *what)
{
	if (!ok) {
		printf("blktrace_e2e: FAIL %s\n", what);
		failures++;
	}
}

/* The result of an ioctl as 0 or -errno. */
static int req(int fd, unsigned long cmd, void *arg)
{
	return ioctl(fd, cmd, arg) ? -errno : 0;
}

static int write_file(const char *path, const char *text, size_t len)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -errno;
	ssize_t n = write(fd, text, len);
	int ret = n < 0 ? -errno : 0;
	close(fd);
	return ret;
}

int main(int argc, char **argv)
{
	if (argc != 3) {
		fprintf(stderr, "usage: blktrace_e2e DEV DEBUGFS\n");
		return 2;
	}
	int fd = open(argv[1], O_RDWR);
	if (fd < 0) {
		printf("blktrace_e2e: open %s: %s\n", argv[1], strerror(errno));
		return 1;
	}
	struct setup s = { .buf_size = 65536, .buf_nr = 0 };
	expect(req(fd, SETUP, &s) == -EINVAL, "no sub-buffers refused");
	s.buf_nr = 4;
	s.buf_size = 0;
	expect(req(fd, SETUP, &s) == -EINVAL, "sub-buffers of 0 bytes refused");
	expect(req(fd, START, NULL) == -EINVAL, "start without a trace");
	expect(req(fd, STOP, NULL) == -EINVAL, "stop without a trace");
	expect(req(fd, TEARDOWN, NULL) == -EINVAL, "tear-down without a trace");
	expect(req(fd, 0x12ff, NULL) == -ENOTTY, "unknown request");

	s.buf_size = 65536;
	expect(req(fd, SETUP, &s) == 0, "set-up");
	expect(strcmp(s.name, "tb0") == 0, "named after the device");
	struct setup again = { .buf_size = 4096, .buf_nr = 2 };
	expect(req(fd, SETUP, &again) == -EBUSY, "a second set-up refused");
	expect(req(fd, STOP, NULL) == -EINVAL, "stop before start");
	expect(write_file("/sys/block/tb0/trace/enable", "1", 1) == -EBUSY, "sysfs trace refused beside it");

	char dir[256], path[300];
	snprintf(dir, sizeof(dir), "%s/block/%s", argv[2], s.name);
	struct stat st;
	expect(stat(dir, &st) == 0 && S_ISDIR(st.st_mode), "trace directory made");
	expect(req(fd, START, NULL) == 0, "start");
	expect(req(fd, START, NULL) == -EINVAL, "start while running");

	snprintf(path, sizeof(path), "%s/msg", dir);
	expect(write_file(path, "hello-trace", 11) == 0, "message written");
	char longmsg[200];
	memset(longmsg, 'x', sizeof(longmsg));
	expect(write_file(path, longmsg, sizeof(longmsg)) == -EINVAL, "message of 200 bytes refused");

	int dfd = open(argv[1], O_RDWR | O_DIRECT);
	void *buf;
	if (dfd < 0 || posix_memalign(&buf, 4096, 4096)) {
		printf("blktrace_e2e: direct open: %s\n", strerror(errno));
		return 1;
	}
	memset(buf, 0x5a, 4096);
	expect(pwrite(dfd, buf, 4096, 4096) == 4096, "direct write at sector 8");
	close(dfd);
	expect(req(fd, STOP, NULL) == 0, "stop");

	int seen_ts = 0, seen_proc = 0, seen_msg = 0, seen_q = 0, seen_g = 0, seen_d = 0, seen_c = 0, bad = 0;
	pid_t me = getpid();
	for (int cpu = 0; cpu < 64; cpu++) {
		snprintf(path, sizeof(path), "%s/trace%d", dir, cpu);
		int rfd = open(path, O_RDONLY);
		if (rfd < 0)
			break;
		static char data[1 << 20];
		size_t len = 0;
		ssize_t n;
		while (len < sizeof(data) && (n = read(rfd, data + len, sizeof(data) - len)) > 0)
			len += (size_t)n;
		close(rfd);
		uint32_t last_seq = 0;
		for (size_t off = 0; off + sizeof(struct rec) <= len;) {
			struct rec r;
			memcpy(&r, data + off, sizeof(r));
			if (r.magic != MAGIC) {
				bad++;
				break;
			}
			const char *pdu = data + off + sizeof(r);
			unsigned what = r.action & 0xffff;
			if ((r.action >> 16) & 0x400) {
				if (what == 1 && r.pdu_len == 8)
					seen_ts++;
				if (what == 0 && r.pid == (uint32_t)me && !strncmp(pdu, "blktrace_e2e", 12))
					seen_proc++;
				if (what == 2 && r.pdu_len == 11 && !memcmp(pdu, "hello-trace", 11))
					seen_msg++;
			} else {
				if (r.sequence != last_seq + 1)
					bad++;
				last_seq = r.sequence;
				int mine = r.sector == 8 && r.bytes == 4096 && ((r.action >> 16) & 2);
				if (mine && what == 1 && r.pid == (uint32_t)me)
					seen_q++;
				if (mine && what == 4)
					seen_g++;
				if (mine && what == 7)
					seen_d++;
				if (mine && what == 8 && r.error == 0)
					seen_c++;
			}
			off += sizeof(r) + r.pdu_len;
		}
	}
	expect(!bad, "every record's magic and sequence");
	expect(seen_ts == 1, "one time-stamp note");
	expect(seen_proc == 1, "one process note");
	expect(seen_msg == 1, "the message note");
	expect(seen_q == 1, "queue record of the write");
	expect(seen_g == 1, "get-request record");
	expect(seen_d == 1, "issue record");
	expect(seen_c == 1, "completion record");

	snprintf(path, sizeof(path), "%s/dropped", dir);
	char text[16] = "";
	int dropfd = open(path, O_RDONLY);
	if (dropfd >= 0) {
		ssize_t n = read(dropfd, text, sizeof(text) - 1);
		text[n > 0 ? n : 0] = 0;
		close(dropfd);
	}
	expect(strcmp(text, "0\n") == 0, "nothing dropped");

	expect(req(fd, START, NULL) == 0, "start again after a stop");
	expect(req(fd, TEARDOWN, NULL) == 0, "tear-down of a running trace");
	expect(stat(dir, &st) != 0, "trace directory removed");
	expect(req(fd, TEARDOWN, NULL) == -EINVAL, "second tear-down");
	close(fd);
	if (!failures)
		printf("blktrace_e2e: ok\n");
	return failures ? 1 : 0;
}
