/*
 * Transmit timestamps from the error queue, inside a network namespace of
 * its own with "lo" up: UDP datagrams stamped when they enter the queueing
 * layer (with and without their data), a TCP stream's stamp keyed by its
 * bytes, and who may see stamped data when the namespace-wide setting
 * forbids it. Prints "tx_timestamps: passed" when every check held.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define TS_TX_SCHED (1 << 8)
#define TS_SOFTWARE (1 << 4)
#define TS_OPT_ID (1 << 7)
#define TS_OPT_TSONLY (1 << 11)
#ifndef SO_TIMESTAMPING
#define SO_TIMESTAMPING 37
#endif
#define SCM_TIMESTAMPING SO_TIMESTAMPING
#define ORIGIN_TIMESTAMPING 4
#define TSTAMP_SCHED 1

struct ext_err {
	uint32_t ee_errno;
	uint8_t ee_origin, ee_type, ee_code, ee_pad;
	uint32_t ee_info, ee_data;
};

static int failures;

static void fail(const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	printf("tx_timestamps: FAIL ");
	vprintf(fmt, ap);
	printf("\n");
	va_end(ap);
	failures++;
}

#define CHECK(cond, ...)                                                                           \
	do {                                                                                       \
		if (!(cond))                                                                       \
			fail(__VA_ARGS__);                                                         \
	} while (0)

struct stamp {
	int len;	   /* bytes of the sent packet returned, -1 when no record came */
	struct ext_err ee; /* the record */
	int have_ee;
	struct timespec ts; /* the software stamp */
};

/* The next error-queue record, waiting up to a second for it. */
static struct stamp read_stamp(int fd, int level, int type)
{
	struct stamp st;
	char data[2048], control[512];
	struct iovec iov = { data, sizeof(data) };
	struct msghdr msg = { 0 };

	memset(&st, 0, sizeof(st));
	st.len = -1;
	for (int tries = 0; tries < 1000; tries++) {
		msg.msg_iov = &iov;
		msg.msg_iovlen = 1;
		msg.msg_control = control;
		msg.msg_controllen = sizeof(control);
		int n = (int)recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
		if (n >= 0) {
			st.len = n;
			break;
		}
		if (errno != EAGAIN)
			return st;
		usleep(1000);
	}
	if (st.len < 0)
		return st;
	for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
		if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPING)
			memcpy(&st.ts, CMSG_DATA(c), sizeof(st.ts));
		if (c->cmsg_level == level && c->cmsg_type == type) {
			memcpy(&st.ee, CMSG_DATA(c), sizeof(st.ee));
			st.have_ee = 1;
		}
	}
	return st;
}

static int err_queue_empty(int fd)
{
	char buf[64];

	usleep(20000);
	return recv(fd, buf, sizeof(buf), MSG_ERRQUEUE | MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

static int udp_pair(int *rx, struct sockaddr_in *to)
{
	int tx = socket(AF_INET, SOCK_DGRAM, 0);
	socklen_t l = sizeof(*to);

	*rx = socket(AF_INET, SOCK_DGRAM, 0);
	memset(to, 0, sizeof(*to));
	to->sin_family = AF_INET;
	to->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	bind(*rx, (struct sockaddr *)to, sizeof(*to));
	getsockname(*rx, (struct sockaddr *)to, &l);
	return tx;
}

static void check_udp(void)
{
	static const struct {
		const char *what;
		int flags;
		int data; /* the record carries the sent packet */
	} cases[] = {
		{ "with data", TS_TX_SCHED | TS_SOFTWARE, 1 },
		{ "stamp only", TS_TX_SCHED | TS_SOFTWARE | TS_OPT_TSONLY | TS_OPT_ID, 0 },
	};
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		struct sockaddr_in to;
		int rx, tx = udp_pair(&rx, &to);
		int flags = cases[i].flags;
		struct timespec before;

		CHECK(setsockopt(tx, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof(flags)) == 0, "%s: option",
		      cases[i].what);
		clock_gettime(CLOCK_REALTIME, &before);
		for (int k = 0; k < 3; k++)
			CHECK(sendto(tx, "stamped", 7, 0, (struct sockaddr *)&to, sizeof(to)) == 7, "%s: send",
			      cases[i].what);
		for (int k = 0; k < 3; k++) {
			struct stamp st = read_stamp(tx, SOL_IP, IP_RECVERR);

			CHECK(st.len >= 0, "%s: no record %d", cases[i].what, k);
			/* The copy is the frame as it entered the queueing layer: link, IPv4 and UDP headers, payload. */
			CHECK(cases[i].data ? st.len == 14 + 20 + 8 + 7 : st.len == 0, "%s: record %d of %d bytes",
			      cases[i].what, k, st.len);
			CHECK(st.have_ee && st.ee.ee_errno == ENOMSG && st.ee.ee_origin == ORIGIN_TIMESTAMPING &&
				      st.ee.ee_info == TSTAMP_SCHED,
			      "%s: record %d: errno %u origin %u info %u", cases[i].what, k, st.ee.ee_errno,
			      st.ee.ee_origin, st.ee.ee_info);
			CHECK(st.ts.tv_sec > before.tv_sec - 2 && st.ts.tv_sec < before.tv_sec + 60,
			      "%s: record %d stamped %ld, sent at %ld", cases[i].what, k, (long)st.ts.tv_sec,
			      (long)before.tv_sec);
		}
		CHECK(err_queue_empty(tx), "%s: more records than sends", cases[i].what);
		close(tx);
		close(rx);
	}
	printf("tx_timestamps: udp\n");
}

/* A stream's stamp names its last byte, counted from where the socket asked (before any data here). */
static void check_tcp(void)
{
	int l = socket(AF_INET, SOCK_STREAM, 0), c = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in a = { .sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK) };
	socklen_t al = sizeof(a);
	char buf[1000];

	bind(l, (struct sockaddr *)&a, sizeof(a));
	listen(l, 1);
	getsockname(l, (struct sockaddr *)&a, &al);
	CHECK(connect(c, (struct sockaddr *)&a, sizeof(a)) == 0, "tcp: connect");
	int s = accept(l, NULL, NULL);
	int flags = TS_TX_SCHED | TS_SOFTWARE | TS_OPT_ID | TS_OPT_TSONLY;
	CHECK(setsockopt(c, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof(flags)) == 0, "tcp: option");
	memset(buf, 'x', sizeof(buf));
	CHECK(send(c, buf, 100, 0) == 100, "tcp: stamped send");
	struct stamp st = read_stamp(c, SOL_IP, IP_RECVERR);
	CHECK(st.len == 0 && st.have_ee && st.ee.ee_info == TSTAMP_SCHED, "tcp: record %d, info %u", st.len,
	      st.ee.ee_info);
	CHECK(st.ee.ee_data == 99, "tcp: key %u, wanted the 100th byte after the option (99)", st.ee.ee_data);
	CHECK(recv(s, buf, sizeof(buf), 0) >= 1, "tcp: receive");
	close(s);
	close(c);
	close(l);
	printf("tx_timestamps: tcp\n");
}

static int set_allow_data(const char *v)
{
	int fd = open("/proc/sys/net/core/tstamp_allow_data", O_WRONLY);

	if (fd < 0)
		return -1;
	int ok = write(fd, v, strlen(v)) == (ssize_t)strlen(v);
	close(fd);
	return ok ? 0 : -1;
}

/* Forbidden to carry data, stamps of a socket opened without raw-network rights come empty or not at all. */
static void check_permission(void)
{
	if (set_allow_data("0\n") < 0) {
		fail("tstamp_allow_data: %s", strerror(errno));
		return;
	}
	pid_t pid = fork();
	if (pid == 0) {
		if (setuid(1234) < 0)
			_exit(9);
		int code = 0;
		for (int tsonly = 0; tsonly < 2; tsonly++) {
			struct sockaddr_in to;
			int rx, tx = udp_pair(&rx, &to);
			int flags = TS_TX_SCHED | TS_SOFTWARE | (tsonly ? TS_OPT_TSONLY : 0);

			setsockopt(tx, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof(flags));
			sendto(tx, "x", 1, 0, (struct sockaddr *)&to, sizeof(to));
			if (tsonly) {
				struct stamp st = read_stamp(tx, SOL_IP, IP_RECVERR);
				if (st.len != 0)
					code |= 1;
			} else if (!err_queue_empty(tx)) {
				code |= 2;
			}
			close(tx);
			close(rx);
		}
		_exit(code);
	}
	int status;
	waitpid(pid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "unprivileged stamps: exit %d (1: no empty stamp, 2: data)",
	      WEXITSTATUS(status));
	/* Root's socket still gets the data. */
	struct sockaddr_in to;
	int rx, tx = udp_pair(&rx, &to);
	int flags = TS_TX_SCHED | TS_SOFTWARE;
	setsockopt(tx, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof(flags));
	sendto(tx, "x", 1, 0, (struct sockaddr *)&to, sizeof(to));
	CHECK(read_stamp(tx, SOL_IP, IP_RECVERR).len == 14 + 20 + 8 + 1, "raw-network opener's stamp");
	close(tx);
	close(rx);
	CHECK(set_allow_data("1\n") == 0, "tstamp_allow_data back");
	printf("tx_timestamps: permission\n");
}

/* lo up or down; *was (when given) says whether it was up before. */
static int set_lo(int up, int *was)
{
	struct ifreq ifr;
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	int err = 0;

	memset(&ifr, 0, sizeof(ifr));
	strcpy(ifr.ifr_name, "lo");
	if (ioctl(fd, SIOCGIFFLAGS, &ifr) < 0)
		err = errno;
	if (was)
		*was = !!(ifr.ifr_flags & IFF_UP);
	if (up)
		ifr.ifr_flags |= IFF_UP;
	else
		ifr.ifr_flags &= ~IFF_UP;
	if (!err && ioctl(fd, SIOCSIFFLAGS, &ifr) < 0)
		err = errno;
	close(fd);
	return err;
}

static int set_lo_up(void)
{
	return set_lo(1, NULL);
}

#ifndef SIOCSHWTSTAMP
#define SIOCSHWTSTAMP 0x89B0
#define SIOCGHWTSTAMP 0x89B1
#endif

struct hw_config {
	int flags, tx_type, rx_filter;
};

/*
 * The hardware time-stamping requests of a device: the settings are checked
 * before any driver sees them; "lo" has no driver hook for them at all.
 */
static void check_hwtstamp(void)
{
	static const struct {
		const char *name;
		unsigned long cmd;
		const char *dev;
		struct hw_config cfg;
		int bad_pointer;
		int err;
	} cases[] = {
		{ "flags set", SIOCSHWTSTAMP, "lo", { 1, 0, 0 }, 0, EINVAL },
		{ "transmit type 3", SIOCSHWTSTAMP, "lo", { 0, 3, 0 }, 0, ERANGE },
		{ "transmit type -1", SIOCSHWTSTAMP, "lo", { 0, -1, 0 }, 0, ERANGE },
		{ "receive filter 15", SIOCSHWTSTAMP, "lo", { 0, 1, 15 }, 0, ERANGE },
		{ "unreadable settings", SIOCSHWTSTAMP, "lo", { 0, 0, 0 }, 1, EFAULT },
		{ "valid settings, no driver hook", SIOCSHWTSTAMP, "lo", { 0, 2, 14 }, 0, EOPNOTSUPP },
		{ "read, no driver hook", SIOCGHWTSTAMP, "lo", { 0, 0, 0 }, 0, EOPNOTSUPP },
		{ "no such device", SIOCGHWTSTAMP, "nodev0", { 0, 0, 0 }, 0, ENODEV },
	};
	int fd = socket(AF_INET, SOCK_DGRAM, 0);

	if (fd < 0) {
		fail("hwtstamp socket: %s", strerror(errno));
		return;
	}
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		struct hw_config cfg = cases[i].cfg;
		struct ifreq ifr;

		memset(&ifr, 0, sizeof(ifr));
		snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", cases[i].dev);
		ifr.ifr_data = cases[i].bad_pointer ? (char *)8 : (char *)&cfg;
		int rc = ioctl(fd, cases[i].cmd, &ifr);
		CHECK(rc < 0 && errno == cases[i].err, "hwtstamp, %s: %d errno %d, want %d", cases[i].name, rc,
		      rc < 0 ? errno : 0, cases[i].err);
	}
	close(fd);
	printf("tx_timestamps: hardware settings\n");
}

int main(void)
{
	setvbuf(stdout, NULL, _IONBF, 0);
	/* The setting is the initial namespace's: that check runs there, and puts it back. */
	if (access("/proc/sys/net", F_OK) != 0) {
		mkdir("/proc", 0555);
		mount("proc", "/proc", "proc", 0, NULL);
	}
	int lo_was_up;
	if (set_lo(1, &lo_was_up)) {
		printf("tx_timestamps: FAIL lo: %s\n", strerror(errno));
		return 1;
	}
	check_permission();
	/* The initial namespace's lo as it was. */
	if (!lo_was_up)
		set_lo(0, NULL);
	if (unshare(CLONE_NEWNET) < 0 || set_lo_up()) {
		printf("tx_timestamps: FAIL namespace or lo: %s\n", strerror(errno));
		return 1;
	}
	check_udp();
	check_tcp();
	check_hwtstamp();
	if (failures) {
		printf("tx_timestamps: %d failures\n", failures);
		return 1;
	}
	printf("tx_timestamps: passed\n");
	return 0;
}
