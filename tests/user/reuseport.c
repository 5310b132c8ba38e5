/*
 * Port sharing (SO_REUSEPORT) of UDP sockets, inside a network namespace
 * of its own with "lo" up: who may share a port, datagrams of many flows
 * spread over every member while one flow keeps to one, members leaving,
 * a classic and an extended selection program, their refusals, and the
 * same over IPv6; TCP listeners sharing a port, of one family and of
 * both. Prints "reuseport: passed" when every check held.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef SO_REUSEPORT
#define SO_REUSEPORT 15
#endif
#define SO_ATTACH_REUSEPORT_CBPF 51
#define SO_ATTACH_REUSEPORT_EBPF 52
#define MEMBERS 4
#define FLOWS 200

static int failures;

static void fail(const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	printf("reuseport: FAIL ");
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

static int err_of(int ret)
{
	return ret < 0 ? errno : 0;
}

struct addr {
	int family;
	struct sockaddr_storage ss;
	socklen_t len;
};

static struct addr loopback(int family, int port)
{
	struct addr a;

	memset(&a, 0, sizeof(a));
	a.family = family;
	if (family == AF_INET) {
		struct sockaddr_in *in = (struct sockaddr_in *)&a.ss;
		in->sin_family = AF_INET;
		in->sin_port = htons(port);
		in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		a.len = sizeof(*in);
	} else {
		struct sockaddr_in6 *in6 = (struct sockaddr_in6 *)&a.ss;
		in6->sin6_family = AF_INET6;
		in6->sin6_port = htons(port);
		in6->sin6_addr = in6addr_loopback;
		a.len = sizeof(*in6);
	}
	return a;
}

/* A socket bound to the address, sharing its port when asked: the descriptor, or -errno of the bind. */
static int bound_socket(const struct addr *a, int share)
{
	int fd = socket(a->family, SOCK_DGRAM, 0);

	if (fd < 0)
		return -errno;
	if (share && setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &share, sizeof(share)) < 0) {
		int e = errno;
		close(fd);
		return -e;
	}
	if (bind(fd, (struct sockaddr *)&a->ss, a->len) < 0) {
		int e = errno;
		close(fd);
		return -e;
	}
	return fd;
}

/* One datagram from a fresh socket (a new flow), or from the given one. */
static void send_from(int fd, const struct addr *to, int tag)
{
	int own = fd < 0;

	if (own)
		fd = socket(to->family, SOCK_DGRAM, 0);
	if (sendto(fd, &tag, sizeof(tag), 0, (const struct sockaddr *)&to->ss, to->len) != sizeof(tag))
		fail("send: %s", strerror(errno));
	if (own)
		close(fd);
}

/*
 * The datagrams each member received, read off until want have come (they
 * come back in through lo a little after the sends) or a wait passed with
 * none more; the total.
 */
static int drain(const int *fds, int n, int *counts, int want)
{
	int total = 0;

	for (int i = 0; i < n; i++)
		counts[i] = 0;
	for (int idle = 0; idle < (total < want ? 2000 : 20); idle++) {
		int got = 0;

		for (int i = 0; i < n; i++) {
			int tag;

			while (fds[i] >= 0 && recv(fds[i], &tag, sizeof(tag), MSG_DONTWAIT) == sizeof(tag)) {
				counts[i]++;
				got++;
			}
		}
		total += got;
		if (got)
			idle = 0;
		usleep(1000);
	}
	return total;
}

static void check_sharing_rules(void)
{
	struct addr a = loopback(AF_INET, 7001);
	int plain = bound_socket(&a, 0);

	CHECK(plain >= 0, "plain bind: %s", strerror(-plain));
	int second = bound_socket(&a, 1);
	CHECK(second == -EADDRINUSE, "a sharer beside a plain socket: %d", second);
	close(plain);

	int first = bound_socket(&a, 1);
	CHECK(first >= 0, "first sharer: %s", strerror(-first));
	int other = bound_socket(&a, 0);
	CHECK(other == -EADDRINUSE, "a plain socket beside a sharer: %d", other);
	int sharer = bound_socket(&a, 1);
	CHECK(sharer >= 0, "second sharer: %s", strerror(-sharer));

	/* Another owner may not join. */
	pid_t pid = fork();
	if (pid == 0) {
		if (setuid(1234) < 0)
			_exit(2);
		int fd = bound_socket(&a, 1);
		_exit(fd == -EADDRINUSE ? 0 : 1);
	}
	int status;
	waitpid(pid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "another owner's sharer: exit %d", WEXITSTATUS(status));
	close(first);
	close(sharer);
	printf("reuseport: sharing rules\n");
}

/* Many flows reach every member; one flow keeps to one member; a member that leaves gets nothing more. */
static void check_spreading(int family)
{
	const char *name = family == AF_INET ? "ipv4" : "ipv6";
	struct addr a = loopback(family, 7002);
	int fds[MEMBERS], counts[MEMBERS];

	for (int i = 0; i < MEMBERS; i++) {
		fds[i] = bound_socket(&a, 1);
		CHECK(fds[i] >= 0, "%s: member %d: %s", name, i, strerror(-fds[i]));
	}
	for (int f = 0; f < FLOWS; f++)
		send_from(-1, &a, f);
	int total = drain(fds, MEMBERS, counts, FLOWS);
	CHECK(total == FLOWS, "%s: %d of %d datagrams", name, total, FLOWS);
	for (int i = 0; i < MEMBERS; i++)
		CHECK(counts[i] > 0, "%s: member %d got none of %d flows (%d %d %d %d)", name, i, FLOWS, counts[0],
		      counts[1], counts[2], counts[3]);

	int flow = socket(family, SOCK_DGRAM, 0);
	for (int k = 0; k < 20; k++)
		send_from(flow, &a, k);
	CHECK(drain(fds, MEMBERS, counts, 20) == 20, "%s: one flow's datagrams", name);
	int holders = 0;
	for (int i = 0; i < MEMBERS; i++)
		holders += counts[i] > 0;
	CHECK(holders == 1, "%s: one flow reached %d members", name, holders);

	close(fds[1]);
	fds[1] = -1;
	for (int f = 0; f < FLOWS; f++)
		send_from(-1, &a, f);
	total = drain(fds, MEMBERS, counts, FLOWS);
	CHECK(total == FLOWS, "%s: %d of %d datagrams after a member left", name, total, FLOWS);
	for (int i = 0; i < MEMBERS; i++)
		CHECK(i == 1 || counts[i] > 0, "%s: member %d got nothing after another left", name, i);
	close(flow);
	for (int i = 0; i < MEMBERS; i++)
		if (fds[i] >= 0)
			close(fds[i]);
}

struct cbpf_insn {
	unsigned short code;
	unsigned char jt, jf;
	unsigned int k;
};
struct cbpf_prog {
	unsigned short len;
	struct cbpf_insn *filter;
};

/* Programs choose the member: by index, or none when the index is out of range (the hash then spreads). */
static void check_programs(void)
{
	struct addr a = loopback(AF_INET, 7003);
	int fds[MEMBERS], counts[MEMBERS];
	struct cbpf_insn ret2 = { 0x06, 0, 0, 2 }, ret9 = { 0x06, 0, 0, 9 };
	struct cbpf_prog prog = { 1, &ret2 };

	/* A bound socket outside any group cannot take one; a wrong length is refused. */
	int lone = bound_socket(&a, 0);
	CHECK(err_of(setsockopt(lone, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &prog, sizeof(prog))) == EINVAL,
	      "program on a plain bound socket");
	close(lone);
	for (int i = 0; i < MEMBERS; i++) {
		fds[i] = socket(AF_INET, SOCK_DGRAM, 0);
		int one = 1;
		setsockopt(fds[i], SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
	}
	CHECK(err_of(setsockopt(fds[0], SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &prog, 4)) == EINVAL,
	      "short program descriptor");
	/* Given before the bind, the program comes with the group the first member starts. */
	CHECK(err_of(setsockopt(fds[0], SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &prog, sizeof(prog))) == 0,
	      "classic program: %s", strerror(errno));
	for (int i = 0; i < MEMBERS; i++)
		CHECK(err_of(bind(fds[i], (struct sockaddr *)&a.ss, a.len)) == 0, "bind member %d: %s", i,
		      strerror(errno));
	for (int f = 0; f < 50; f++)
		send_from(-1, &a, f);
	drain(fds, MEMBERS, counts, 50);
	CHECK(counts[2] == 50 && counts[0] + counts[1] + counts[3] == 0, "program's member got %d of 50", counts[2]);

	prog.filter = &ret9;
	CHECK(err_of(setsockopt(fds[1], SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &prog, sizeof(prog))) == 0,
	      "replacing the program: %s", strerror(errno));
	for (int f = 0; f < FLOWS; f++)
		send_from(-1, &a, f);
	int total = drain(fds, MEMBERS, counts, FLOWS);
	int reached = 0;
	for (int i = 0; i < MEMBERS; i++)
		reached += counts[i] > 0;
	CHECK(total == FLOWS && reached == MEMBERS, "no member named: %d datagrams over %d members", total, reached);

	/* An extended program loaded by descriptor: "return 3". */
	uint64_t insns[2];
	unsigned char *b = (unsigned char *)insns;
	memset(insns, 0, sizeof(insns));
	b[0] = 0xb7; /* r0 = 3 */
	b[4] = 3;
	b[8] = 0x95; /* exit */
	char license[] = "GPL";
	union {
		struct {
			uint32_t prog_type, insn_cnt;
			uint64_t insns, license;
			uint32_t log_level, log_size;
			uint64_t log_buf;
			uint32_t kern_version;
		} load;
		char raw[128];
	} attr;
	memset(&attr, 0, sizeof(attr));
	attr.load.prog_type = 1; /* socket filter */
	attr.load.insn_cnt = 2;
	attr.load.insns = (uint64_t)(uintptr_t)insns;
	attr.load.license = (uint64_t)(uintptr_t)license;
	int pfd = (int)syscall(SYS_bpf, 5 /* BPF_PROG_LOAD */, &attr, sizeof(attr));
	CHECK(pfd >= 0, "program load: %s", strerror(errno));
	CHECK(err_of(setsockopt(fds[3], SOL_SOCKET, SO_ATTACH_REUSEPORT_EBPF, &pfd, 2)) == EINVAL,
	      "short program descriptor number");
	CHECK(err_of(setsockopt(fds[3], SOL_SOCKET, SO_ATTACH_REUSEPORT_EBPF, &pfd, sizeof(pfd))) == 0,
	      "extended program: %s", strerror(errno));
	close(pfd);
	for (int f = 0; f < 50; f++)
		send_from(-1, &a, f);
	drain(fds, MEMBERS, counts, 50);
	CHECK(counts[3] == 50, "extended program's member got %d of 50", counts[3]);
	for (int i = 0; i < MEMBERS; i++)
		close(fds[i]);
	printf("reuseport: programs\n");
}

/* TCP listeners of one port: connections of many clients reach them all, or the one a program names. */
static void check_listeners(int family)
{
	const char *name = family == AF_INET ? "tcp" : "tcp6";
	struct addr a = loopback(family, 7010);
	int fds[MEMBERS], counts[MEMBERS];
	const int conns = 100;

	for (int i = 0; i < MEMBERS; i++) {
		int one = 1;

		fds[i] = socket(family, SOCK_STREAM | SOCK_NONBLOCK, 0);
		CHECK(setsockopt(fds[i], SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one)) == 0, "%s: option", name);
		CHECK(err_of(bind(fds[i], (struct sockaddr *)&a.ss, a.len)) == 0, "%s: bind %d: %s", name, i,
		      strerror(errno));
		CHECK(err_of(listen(fds[i], conns)) == 0, "%s: listen %d: %s", name, i, strerror(errno));
	}
	int plain = socket(family, SOCK_STREAM, 0);
	CHECK(err_of(bind(plain, (struct sockaddr *)&a.ss, a.len)) == EADDRINUSE, "%s: a plain bind beside sharers",
	      name);
	close(plain);

	for (int round = 0; round < 2; round++) {
		if (round == 1) {
			/* The group's program sends every connection to the second listener. */
			struct cbpf_insn ret1 = { 0x06, 0, 0, 1 };
			struct cbpf_prog prog = { 1, &ret1 };
			CHECK(err_of(setsockopt(fds[0], SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &prog, sizeof(prog))) == 0,
			      "%s: program: %s", name, strerror(errno));
		}
		int clients[100];
		for (int c = 0; c < conns; c++) {
			clients[c] = socket(family, SOCK_STREAM, 0);
			CHECK(err_of(connect(clients[c], (struct sockaddr *)&a.ss, a.len)) == 0, "%s: connect %d: %s",
			      name, c, strerror(errno));
		}
		int total = 0;
		for (int i = 0; i < MEMBERS; i++) {
			counts[i] = 0;
			for (int tries = 0; tries < 200; tries++) {
				int c = accept(fds[i], NULL, NULL);

				if (c >= 0) {
					close(c);
					counts[i]++;
					tries = 0;
					continue;
				}
				if (errno != EAGAIN)
					break;
				if (total + counts[i] == conns)
					break;
				usleep(1000);
			}
			total += counts[i];
		}
		for (int c = 0; c < conns; c++)
			close(clients[c]);
		CHECK(total == conns, "%s: round %d: %d of %d connections accepted", name, round, total, conns);
		for (int i = 0; i < MEMBERS; i++) {
			if (round == 0)
				CHECK(counts[i] > 0, "%s: listener %d got none of %d", name, i, conns);
			else
				CHECK(counts[i] == (i == 1 ? conns : 0), "%s: with the program listener %d got %d", name, i,
				      counts[i]);
		}
	}
	for (int i = 0; i < MEMBERS; i++)
		close(fds[i]);
}

/* A sharing TCP listener on the wildcard address of family at port: the descriptor, or -1. */
static int wildcard_listener(int family, int port)
{
	struct sockaddr_storage ss;
	socklen_t len;
	int one = 1, fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK, 0);

	memset(&ss, 0, sizeof(ss));
	if (family == AF_INET) {
		struct sockaddr_in *in = (struct sockaddr_in *)&ss;
		in->sin_family = AF_INET;
		in->sin_port = htons(port);
		len = sizeof(*in);
	} else {
		struct sockaddr_in6 *in6 = (struct sockaddr_in6 *)&ss;
		in6->sin6_family = AF_INET6;
		in6->sin6_port = htons(port);
		len = sizeof(*in6);
	}
	if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one)) < 0 ||
	    bind(fd, (struct sockaddr *)&ss, len) < 0 || listen(fd, 16) < 0) {
		if (fd >= 0)
			close(fd);
		return -1;
	}
	return fd;
}

/*
 * An IPv4 and a dual-stack IPv6 sharing listener on the wildcard address
 * of one port, the IPv4 one listening first: IPv4 connections belong to
 * the IPv4 listener, which matches them better, and IPv6 ones to the IPv6
 * listener; neither group takes the other's.
 */
static void check_mixed_listeners(void)
{
	int l4 = wildcard_listener(AF_INET, 7020), l6 = wildcard_listener(AF_INET6, 7020);

	CHECK(l4 >= 0 && l6 >= 0, "mixed: listeners: %s", strerror(errno));
	if (l4 < 0 || l6 < 0)
		return;
	for (int family = AF_INET; family; family = family == AF_INET ? AF_INET6 : 0) {
		const char *name = family == AF_INET ? "mixed: ipv4" : "mixed: ipv6";
		struct addr to = loopback(family, 7020);
		int want = family == AF_INET ? l4 : l6, other = family == AF_INET ? l6 : l4;

		for (int c = 0; c < 4; c++) {
			int fd = socket(family, SOCK_STREAM, 0);

			CHECK(err_of(connect(fd, (struct sockaddr *)&to.ss, to.len)) == 0, "%s: connect: %s", name,
			      strerror(errno));
			int got = -1;
			for (int tries = 0; tries < 200 && got < 0; tries++) {
				got = accept(want, NULL, NULL);
				if (got < 0)
					usleep(1000);
			}
			CHECK(got >= 0, "%s: connection %d not on its own family's listener", name, c);
			if (got >= 0)
				close(got);
			int stray = accept(other, NULL, NULL);
			CHECK(stray < 0 && errno == EAGAIN, "%s: connection %d on the other listener", name, c);
			if (stray >= 0)
				close(stray);
			close(fd);
		}
	}
	close(l4);
	close(l6);
}

static int set_lo_up(void)
{
	struct ifreq ifr;
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	int err;

	memset(&ifr, 0, sizeof(ifr));
	strcpy(ifr.ifr_name, "lo");
	err = err_of(ioctl(fd, SIOCGIFFLAGS, &ifr));
	if (!err) {
		ifr.ifr_flags |= IFF_UP;
		err = err_of(ioctl(fd, SIOCSIFFLAGS, &ifr));
	}
	close(fd);
	return err;
}

int main(void)
{
	setvbuf(stdout, NULL, _IONBF, 0);
	if (unshare(CLONE_NEWNET) < 0 || set_lo_up()) {
		printf("reuseport: FAIL namespace or lo: %s\n", strerror(errno));
		return 1;
	}
	check_sharing_rules();
	check_spreading(AF_INET);
	check_spreading(AF_INET6);
	printf("reuseport: spreading\n");
	check_programs();
	check_listeners(AF_INET);
	check_listeners(AF_INET6);
	check_mixed_listeners();
	printf("reuseport: listeners\n");
	if (failures) {
		printf("reuseport: %d failures\n", failures);
		return 1;
	}
	printf("reuseport: passed\n");
	return 0;
}
