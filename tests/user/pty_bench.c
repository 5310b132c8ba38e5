/*
 * Pseudo-terminal benchmarks, one per run (argv[1]); prints "result <n>":
 *   roundtrip        ns per round trip of one byte: written on the master,
 *                    read on the slave, written back and read on the master
 *   roundtrip_floor  the same four calls on two pipes instead of the pair
 *   throughput       ns per MiB written on the master while a second process
 *                    reads the slave (16 MiB in 64 KiB writes)
 * Guest instructions instead of ns under icount. The pair comes from a
 * devpts instance mounted over /root for the run; the slave is raw.
 */
#include "uprog.h"
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <termios.h>
#include <time.h>

#define DIR "/root"

static unsigned long long ns(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000000000ULL + ts.tv_nsec;
}

static void result(unsigned long long v) { say("result ", (long)v, ""); }

static void open_pair(int *m, int *s)
{
	if (mount("devpts", DIR, "devpts", 0, "ptmxmode=600") != 0) {
		say("pty_bench: FAIL mount errno ", errno, "");
		_exit(1);
	}
	*m = open(DIR "/ptmx", O_RDWR | O_NOCTTY);
	CHECK(*m >= 0);
	int unlock = 0;
	unsigned int n;
	CHECK_EQ(ioctl(*m, TIOCSPTLCK, &unlock), 0);
	CHECK_EQ(ioctl(*m, TIOCGPTN, &n), 0);
	char name[32];
	snprintf(name, sizeof(name), DIR "/%u", n);
	*s = open(name, O_RDWR | O_NOCTTY);
	CHECK(*s >= 0);
	struct termios t;
	CHECK_EQ(tcgetattr(*s, &t), 0);
	cfmakeraw(&t);
	CHECK_EQ(tcsetattr(*s, TCSANOW, &t), 0);
}

static void close_pair(int m, int s)
{
	close(s);
	close(m);
	/* The last references go with deferred work: retry until the mount is free. */
	for (int i = 0; i < 100 && umount(DIR) != 0; i++)
		usleep(10000);
}

static unsigned long long trips(int a_w, int a_r, int b_w, int b_r, int rounds)
{
	char c = 'x';
	unsigned long long t0 = ns();
	for (int i = 0; i < rounds; i++) {
		CHECK_EQ(write(a_w, &c, 1), 1);
		CHECK_EQ(read(a_r, &c, 1), 1);
		CHECK_EQ(write(b_w, &c, 1), 1);
		CHECK_EQ(read(b_r, &c, 1), 1);
	}
	return (ns() - t0) / (unsigned long long)rounds;
}

static unsigned long long roundtrip(int floor)
{
	enum { ROUNDS = 2000 };
	if (floor) {
		int p[2], q[2];
		CHECK_EQ(pipe(p), 0);
		CHECK_EQ(pipe(q), 0);
		trips(p[1], p[0], q[1], q[0], 100);
		return trips(p[1], p[0], q[1], q[0], ROUNDS);
	}
	int m, s;
	open_pair(&m, &s);
	trips(m, s, s, m, 100);
	unsigned long long v = trips(m, s, s, m, ROUNDS);
	close_pair(m, s);
	return v;
}

static unsigned long long throughput(void)
{
	enum { TOTAL = 16 << 20, BLOCK = 65536 };
	static char buf[BLOCK];
	int m, s;
	open_pair(&m, &s);
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		static char in[1 << 20];
		long got = 0;
		while (got < TOTAL) {
			ssize_t r = read(s, in, sizeof(in));
			if (r <= 0)
				_exit(1);
			got += r;
		}
		_exit(0);
	}
	memset(buf, 'a', sizeof(buf));
	unsigned long long t0 = ns();
	for (long sent = 0; sent < TOTAL;) {
		ssize_t w = write(m, buf, BLOCK);
		CHECK(w > 0);
		sent += w;
	}
	CHECK_EQ(wait_status(pid), 0);
	unsigned long long per_mib = (ns() - t0) / (TOTAL >> 20);
	close_pair(m, s);
	return per_mib;
}

int main(int argc, char **argv)
{
	const char *what = argc > 1 ? argv[1] : "";

	if (!strcmp(what, "roundtrip"))
		result(roundtrip(0));
	else if (!strcmp(what, "roundtrip_floor"))
		result(roundtrip(1));
	else if (!strcmp(what, "throughput"))
		result(throughput());
	else
		return 2;
	return 0;
}
