/*
 * Packet sockets from a program, inside a network namespace of its own with
 * "lo" brought up: who may create them and of which types, binding errors
 * and names, frames sent through lo seen going out and coming back in (the
 * program's own and those of a UDP datagram the stack sends), the
 * link header stripped for datagram sockets and built for their sends,
 * protocol binding, a classic filter cutting and dropping frames, drop
 * statistics of a full receiver, the options, memberships, ioctls,
 * /proc/net/packet, send errors, the old SOCK_PACKET interface and fanout
 * groups. Prints
 * "packet_sock: passed" when every check held.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <sched.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include "proc_mount.h"

/* Kept in host byte order, like the two test protocols below; uses that reach the kernel go
   through htons, whether in open_pkt, in bind_ll or at the call itself. */
#define ETH_P_ALL 0x0003
#define P_TEST 0x88b5
#define P_OTHER 0x88b6
#define ARPHRD_LOOPBACK 772
/* A 14-byte Ethernet header and 46 bytes behind it. The sizes elsewhere depend on this split:
   datagram sockets are expected to return FRAME_LEN - 14 bytes, and check_loopback_frames sends a
   payload array of exactly 46. */
#define FRAME_LEN 60
#ifndef SO_LOCK_FILTER
#define SO_LOCK_FILTER 44
#endif

/* Passed straight to the kernel, so the layout is fixed at 8 bytes: a 2-byte code, two 1-byte jump
   offsets and a 4-byte operand. */
struct sock_filter_insn {
	unsigned short code;
	unsigned char jt, jf;
	unsigned int k;
};
/* len counts instructions, not bytes. The kernel copies the program during setsockopt, which is
   why the callers can point filter at a local variable. */
struct sock_fprog_user {
	unsigned short len;
	struct sock_filter_insn *filter;
};
/* Receives PACKET_STATISTICS. packets includes the dropped frames, so the number that reached the
   queue is packets - drops. */
struct pkt_stats {
	unsigned int packets, drops;
};
/* The payload of the PACKET_AUXDATA control message: three 4-byte and four 2-byte fields, 20 bytes
   with no padding. The received cmsg_len is compared with this size, so a changed field breaks the
   check. */
struct pkt_auxdata {
	unsigned int status, len, snaplen;
	unsigned short mac, net, vlan_tci, vlan_tpid;
};
/* Address form of SOCK_PACKET sockets, 2 + 14 + 2 = 18 bytes, naming the device by string instead
   of by index. protocol is in network byte order. */
struct sockaddr_pkt_user {
	unsigned short family;
	unsigned char device[14];
	unsigned short protocol;
};

/* A failed check is counted and the run goes on; main turns the total into the exit status. Forked
   children count in their own copy of this variable, so they have to report through their exit
   codes. */
static int failures;
/* Set by main before the first check runs. The test tables are static and cannot hold a run-time
   value, so they write 1 for lo and the loops put this index in its place. */
static int lo_index;

/* Returns to the caller after printing, so code following a failed check still runs with whatever
   state the failure left behind. */
static void fail(const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	printf("packet_sock: FAIL ");
	vprintf(fmt, ap);
	printf("\n");
	va_end(ap);
	failures++;
}

/* The condition is evaluated once and the message arguments only when it is false, so
   strerror(errno) in a message is read after the failing call. The do/while form makes it one
   statement, which the unbraced if/else and for bodies further down need. */
#define CHECK(cond, ...)                                                                           \
	do {                                                                                       \
		if (!(cond))                                                                       \
			fail(__VA_ARGS__);                                                         \
	} while (0)

/* An errno-returning call: 0 on success, else errno. */
static int err_of(int ret)
{
	/* Positive results such as descriptors and byte counts also become 0, so a short send is not
	   told apart from a full one here. errno has to be read before another call can change it,
	   hence wrapping the call directly. */
	return ret < 0 ? errno : 0;
}

/* proto is in host order. With protocol 0 the socket receives nothing until a bind names one,
   which makes it suitable as a plain sender. On failure the result is -1 and already counted;
   later calls on it then fail with EBADF. */
static int open_pkt(int type, int proto)
{
	int fd = socket(AF_PACKET, type, htons(proto));

	if (fd < 0)
		fail("socket(type %d, proto %#x): %s", type, proto, strerror(errno));
	return fd;
}

/* Returns 0 or an errno value, so callers can compare it with the error they expect. An ifindex of
   0 binds to all devices, and a proto of 0 leaves the socket's protocol as it was. */
static int bind_ll(int fd, int ifindex, int proto)
{
	struct sockaddr_ll a = { .sll_family = AF_PACKET, .sll_protocol = htons(proto), .sll_ifindex = ifindex };

	return err_of(bind(fd, (struct sockaddr *)&a, sizeof(a)));
}

/* A frame to lo's own (all-zero) address: type, then a tag byte and a counting payload. */
static void make_frame(unsigned char *f, int proto, unsigned char tag, int len)
{
	/* Destination and source address, six bytes each; all zero is lo's own address for both. */
	memset(f, 0, 12);
	/* The type field is big-endian on the wire: 0x88b5 is stored as 0x88 and then 0xb5. */
	f[12] = proto >> 8;
	f[13] = proto & 0xff;
	f[14] = tag;
	/* From here a byte's value equals its offset, so in a 60-byte frame the payload runs from 0x0f
	   to 0x3b. A frame that was shifted or cut wrongly therefore no longer matches the reference
	   copy in classes_of. len must be at least 15, since the header and tag are written
	   regardless. */
	for (int i = 15; i < len; i++)
		f[i] = (unsigned char)i;
}

/* For raw sockets, since the buffer already holds the link header. The address names the device,
   so fd need not be bound; the result is 0 or errno. */
static int send_frame(int fd, int proto, unsigned char tag)
{
	unsigned char f[FRAME_LEN];
	struct sockaddr_ll a = { .sll_family = AF_PACKET, .sll_protocol = htons(proto), .sll_ifindex = lo_index,
				 .sll_halen = 6 };

	make_frame(f, proto, tag, sizeof(f));
	return err_of((int)sendto(fd, f, sizeof(f), 0, (struct sockaddr *)&a, sizeof(a)));
}

/* The next frame within ms milliseconds: its length (recvmsg's result), or -1. */
static int recv_frame(int fd, void *buf, size_t len, struct sockaddr_ll *from, int ms, int flags)
{
	struct pollfd p = { .fd = fd, .events = POLLIN };
	socklen_t alen = sizeof(*from);

	/* With ms of 0 this just looks at what is queued now. A pending socket error also makes poll
	   return 1; the receive then fails and the caller still gets -1. */
	if (poll(&p, 1, ms) != 1)
		return -1;
	return (int)recvfrom(fd, buf, len, flags | MSG_DONTWAIT, (struct sockaddr *)from, &alen);
}

static int nothing_queued(int fd)
{
	char b[8];

	/* Takes the frame off the queue if there is one, since it does not peek, so it belongs after
	   the reads that matter. An error other than EAGAIN counts as not empty. */
	return recv(fd, b, sizeof(b), MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

/* Returns 0 or errno. Any socket will do for these ioctls; the packet socket just carries them to
   the network namespace it was made in. */
static int set_lo_flags(int up)
{
	struct ifreq ifr;
	int fd = open_pkt(SOCK_RAW, 0);
	int err;

	memset(&ifr, 0, sizeof(ifr));
	strcpy(ifr.ifr_name, "lo");
	/* The current flags are read first because SIOCSIFFLAGS hands over the whole set: writing
	   IFF_UP alone would ask for the other settable flags to be cleared. */
	err = err_of(ioctl(fd, SIOCGIFFLAGS, &ifr));
	if (!err) {
		if (up)
			ifr.ifr_flags |= IFF_UP;
		else
			ifr.ifr_flags &= ~IFF_UP;
		err = err_of(ioctl(fd, SIOCSIFFLAGS, &ifr));
	}
	close(fd);
	return err;
}

/* lo's own flags as sysfs shows them (SIOCGIFFLAGS hides promiscuity that programs did not ask for). */
static int lo_flags(void)
{
	/* main mounts sysfs at this path after entering the new network namespace, so the file
	   describes this namespace's lo. A read error is counted and gives 0, which has no flag set. */
	char buf[32];
	int fd = open("/packet_sock_sys/class/net/lo/flags", O_RDONLY);
	ssize_t n = fd >= 0 ? read(fd, buf, sizeof(buf) - 1) : -1;

	if (fd >= 0)
		close(fd);
	if (n <= 0) {
		fail("lo flags: %s", strerror(errno));
		return 0;
	}
	buf[n] = 0;
	/* Base 0 accepts the 0x prefix sysfs prints. For example 0x9 is up and loopback, and 0x109 has
	   IFF_PROMISC (0x100) added. */
	return (int)strtol(buf, NULL, 0);
}

static void check_creation(void)
{
	/* The order matters: the unprivileged child below walks just the first three rows, the types
	   that succeed here. A new permitted type has to go among them and the child's bound has to
	   grow with it. */
	static const struct {
		int type, err;
	} cases[] = {
		{ SOCK_RAW, 0 }, { SOCK_DGRAM, 0 }, { SOCK_PACKET, 0 },
		{ SOCK_STREAM, ESOCKTNOSUPPORT }, { SOCK_SEQPACKET, ESOCKTNOSUPPORT },
	};

	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int fd = socket(AF_PACKET, cases[i].type, 0);
		int err = err_of(fd);

		CHECK(err == cases[i].err, "type %d: errno %d, want %d", cases[i].type, err, cases[i].err);
		if (fd >= 0)
			close(fd);
	}

	/* Without the raw-network capability every type is refused. */
	pid_t pid = fork();
	if (pid == 0) {
		int bad = 0;

		/* The group goes first, because after setuid to an ordinary user the process may no longer
		   change its group. */
		if (setgid(65534) || setuid(65534))
			_exit(2);
		for (size_t i = 0; i < 3; i++) {
			/* A descriptor means the type was wrongly allowed, and an errno other than EPERM means
			   it was refused for another reason; both count. The number of bad types becomes the
			   exit code. */
			if (socket(AF_PACKET, cases[i].type, htons(ETH_P_ALL)) >= 0 || errno != EPERM)
				bad++;
		}
		_exit(bad);
	}
	int status = 0;
	waitpid(pid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "unprivileged creation: status %#x", status);

	/*
	 * The capability counts in the user namespace that owns the network
	 * namespace: root moved into a new user namespace has every capability
	 * there and none over this network namespace, but may make packet sockets
	 * in a network namespace its user namespace owns.
	 */
	pid = fork();
	if (pid == 0) {
		if (unshare(CLONE_NEWUSER))
			_exit(10);
		int fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
		if (fd >= 0 || errno != EPERM)
			_exit(11);
		/* The network namespace made here belongs to the child's new user namespace, where it
		   holds all capabilities, so the same socket call that was just refused must now succeed. */
		if (unshare(CLONE_NEWNET))
			_exit(12);
		fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
		_exit(fd >= 0 ? 0 : 13);
	}
	status = 0;
	waitpid(pid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0,
	      "creation from a new user namespace (10: set-up, 11: allowed over the outer network, 12: unshare, "
	      "13: refused in its own): status %#x",
	      status);
	printf("packet_sock: creation rules\n");
}

static void check_bind_and_names(void)
{
	int fd = open_pkt(SOCK_RAW, 0);
	struct sockaddr_ll a = { .sll_family = AF_PACKET, .sll_protocol = htons(P_TEST), .sll_ifindex = lo_index };
	/* The rows run in order on one socket, and successful binds replace one another. The last row
	   must leave it on lo with P_TEST, since the getsockname check below reads that state. A full
	   sockaddr_ll is 20 bytes, so 19 is one short. */
	static const struct {
		const char *what;
		int len, family, ifindex, err;
	} cases[] = {
		{ "short address", 19, AF_PACKET, 1, EINVAL },
		{ "wrong family", 20, AF_INET, 1, EINVAL },
		{ "unknown index", 20, AF_PACKET, 999, ENODEV },
		{ "lo", 20, AF_PACKET, 1, 0 },
		{ "all devices", 20, AF_PACKET, 0, 0 },
		{ "lo again", 20, AF_PACKET, 1, 0 },
	};

	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		a.sll_family = cases[i].family;
		a.sll_ifindex = cases[i].ifindex == 1 ? lo_index : cases[i].ifindex;
		int err = err_of(bind(fd, (struct sockaddr *)&a, cases[i].len));

		CHECK(err == cases[i].err, "bind %s: errno %d, want %d", cases[i].what, err, cases[i].err);
	}

	/* Protocol 0 keeps the one bound before. */
	CHECK(bind_ll(fd, lo_index, 0) == 0, "bind with protocol 0");
	struct sockaddr_ll n;
	socklen_t nl = sizeof(n);
	/* Filled with ones so that a field the kernel leaves unwritten cannot pass for an expected
	   zero, such as sll_pkttype. */
	memset(&n, 0xff, sizeof(n));
	CHECK(getsockname(fd, (struct sockaddr *)&n, &nl) == 0, "getsockname: %s", strerror(errno));
	/* The length is that of the used part of the address: 12 bytes before sll_addr plus a 6-byte
	   hardware address make 18, not the 20 of the whole structure. The protocol must still be
	   P_TEST although the last bind passed 0. */
	CHECK(nl == 18 && n.sll_family == AF_PACKET && n.sll_ifindex == lo_index && ntohs(n.sll_protocol) == P_TEST &&
		      n.sll_hatype == ARPHRD_LOOPBACK && n.sll_halen == 6 && n.sll_pkttype == 0,
	      "getsockname: len %u family %u index %d proto %#x hatype %u halen %u", nl, n.sll_family,
	      n.sll_ifindex, ntohs(n.sll_protocol), n.sll_hatype, n.sll_halen);
	nl = sizeof(n);
	CHECK(err_of(getpeername(fd, (struct sockaddr *)&n, &nl)) == EOPNOTSUPP, "getpeername: %s", strerror(errno));
	close(fd);

	/* The old interface names the device and takes exactly a 16-byte generic address. */
	int sp = open_pkt(SOCK_PACKET, ETH_P_ALL);
	struct sockaddr g;
	memset(&g, 0, sizeof(g));
	/* The generic address is a 2-byte family and 14 bytes of data, which here hold the device name
	   as a string. */
	g.sa_family = AF_PACKET;
	strcpy(g.sa_data, "lo");
	CHECK(err_of(bind(sp, &g, 20)) == EINVAL, "SOCK_PACKET bind of 20 bytes");
	CHECK(err_of(bind(sp, &g, sizeof(g))) == 0, "SOCK_PACKET bind to lo: %s", strerror(errno));
	strcpy(g.sa_data, "nosuch0");
	CHECK(err_of(bind(sp, &g, sizeof(g))) == ENODEV, "SOCK_PACKET bind to a missing device");
	close(sp);
	printf("packet_sock: binding and names\n");
}

/* Collect frames tagged tag from fd: the packet classes seen, as a bit mask. */
static unsigned int classes_of(int fd, unsigned char tag, int want, int expect_len, int ms)
{
	/* One bit per packet class. PACKET_HOST is 0 and PACKET_OUTGOING is 4, so a frame seen both
	   ways gives 1 | 0x10 = 0x11. A second copy of the same class leaves the mask unchanged. */
	unsigned int seen = 0;
	unsigned char buf[2048], ref[FRAME_LEN];
	struct sockaddr_ll from;

	/* Rebuilds the frame as it was sent, so a match proves the contents as well as the tag. */
	make_frame(ref, P_TEST, tag, FRAME_LEN);
	/* Ends after want matching frames or once ms pass with nothing new. Frames that do not match
	   are consumed too, so a later call cannot find them. */
	for (int got = 0; got < want;) {
		int n = recv_frame(fd, buf, sizeof(buf), &from, ms, 0);

		if (n < 0)
			break;
		const unsigned char *data = expect_len == FRAME_LEN ? ref : ref + 14;
		/* The length is compared first, which keeps memcmp inside the reference: n is then
		   FRAME_LEN, or FRAME_LEN - 14 when starting past the header. */
		if (n != expect_len || memcmp(buf, data, (size_t)n) != 0)
			continue; /* not ours */
		got++;
		seen |= 1u << from.sll_pkttype;
		CHECK(from.sll_ifindex == lo_index && from.sll_hatype == ARPHRD_LOOPBACK && from.sll_halen == 6 &&
			      ntohs(from.sll_protocol) == P_TEST && from.sll_family == AF_PACKET,
		      "frame %#x: index %d hatype %u halen %u proto %#x", tag, from.sll_ifindex, from.sll_hatype,
		      from.sll_halen, ntohs(from.sll_protocol));
	}
	return seen;
}

static void check_loopback_frames(void)
{
	/* The sockets are opened and bound before the first send, because a packet socket gets no
	   frames from before it was attached. */
	int tap = open_pkt(SOCK_RAW, ETH_P_ALL);
	int tx = open_pkt(SOCK_RAW, ETH_P_ALL);
	int dg = open_pkt(SOCK_DGRAM, ETH_P_ALL);

	CHECK(bind_ll(tap, lo_index, ETH_P_ALL) == 0, "bind tap");
	CHECK(bind_ll(dg, lo_index, ETH_P_ALL) == 0, "bind datagram tap");
	CHECK(bind_ll(tx, lo_index, ETH_P_ALL) == 0, "bind sender");
	CHECK(send_frame(tx, P_TEST, 0x11) == 0, "send: %s", strerror(errno));

	unsigned int want = 1u << PACKET_OUTGOING | 1u << PACKET_HOST;
	unsigned int seen = classes_of(tap, 0x11, 2, FRAME_LEN, 2000);
	CHECK(seen == want, "raw tap saw classes %#x, want outgoing and host %#x", seen, want);
	seen = classes_of(dg, 0x11, 2, FRAME_LEN - 14, 2000);
	CHECK(seen == want, "datagram tap saw classes %#x (without link header), want %#x", seen, want);
	/* The sender does not see its own frame going out, only coming back. */
	seen = classes_of(tx, 0x11, 2, FRAME_LEN, 500);
	/* Two frames were asked for although one is expected: an outgoing copy would then set its bit
	   as well. The second wait runs into its timeout on a correct run, which is why it is 500 ms
	   and not 2000. */
	CHECK(seen == 1u << PACKET_HOST, "sender saw classes %#x, want host only", seen);

	/* A datagram send: lo builds the header from the protocol and the address. */
	unsigned char payload[46], buf[128];
	struct sockaddr_ll to = { .sll_family = AF_PACKET, .sll_protocol = htons(P_TEST), .sll_ifindex = lo_index,
				  .sll_halen = 6 };
	struct sockaddr_ll from;
	/* The payload is cut out of a complete reference frame. The address bytes in to are zero and
	   so is lo's own address, so the header lo builds must equal the one in the reference, and the
	   raw tap can compare all 60 bytes. */
	make_frame(buf, P_TEST, 0x12, FRAME_LEN);
	memcpy(payload, buf + 14, sizeof(payload));
	CHECK(sendto(dg, payload, sizeof(payload), 0, (struct sockaddr *)&to, sizeof(to)) == sizeof(payload),
	      "datagram send: %s", strerror(errno));
	seen = classes_of(tap, 0x12, 2, FRAME_LEN, 2000);
	CHECK(seen == want, "raw tap saw the datagram send as classes %#x", seen);
	/* Truncation: a 10-byte buffer with MSG_TRUNC reports the full length. */
	int t = open_pkt(SOCK_RAW, P_TEST);
	/* This socket is opened after the earlier sends and has its own protocol, not ETH_P_ALL, so
	   the frame tagged 0x13 is the one it holds, and it holds it once. */
	CHECK(bind_ll(t, lo_index, P_TEST) == 0, "bind");
	CHECK(send_frame(tx, P_TEST, 0x13) == 0, "send");
	/* Room for 10 of the 60 bytes. With MSG_TRUNC as an input flag recvmsg returns 60, and
	   MSG_TRUNC in msg_flags says that the copy was cut; the peek leaves the frame queued for the
	   next read. */
	struct iovec iov = { .iov_base = buf, .iov_len = 10 };
	struct msghdr m = { .msg_iov = &iov, .msg_iovlen = 1 };
	struct pollfd p = { .fd = t, .events = POLLIN };
	int n = poll(&p, 1, 2000) == 1 ? (int)recvmsg(t, &m, MSG_TRUNC | MSG_PEEK) : -1;
	CHECK(n == FRAME_LEN && (m.msg_flags & MSG_TRUNC), "truncated peek: %d flags %#x", n, m.msg_flags);
	/* Without MSG_TRUNC the bytes copied; the peeked frame is still there. */
	n = (int)recvfrom(t, buf, 10, MSG_DONTWAIT, (struct sockaddr *)&from, &(socklen_t){ sizeof(from) });
	CHECK(n == 10, "truncated read: %d", n);
	/* Reading 10 bytes uses up the whole frame. The other 50 are discarded, not kept for another
	   read as on a stream. */
	CHECK(nothing_queued(t), "frame left after the read");
	/* The queue is empty, so an ignored flag would show as EAGAIN; EINVAL proves the flag itself
	   was refused. */
	CHECK(err_of((int)recv(t, buf, sizeof(buf), MSG_OOB | MSG_DONTWAIT)) == EINVAL, "MSG_OOB not refused");
	close(t);
	close(tap);
	close(tx);
	close(dg);
	printf("packet_sock: frames through lo\n");
}

/*
 * What the stack itself sends through lo: a UDP datagram to 127.0.0.1 shows
 * on a tap twice, going out and coming back in, as an Ethernet frame of type
 * IPv4 carrying the datagram, each with lo's link-layer name (an 18-byte
 * sockaddr_ll: index, protocol 0x0800, type 772, class, the 6-byte all-zero
 * address of lo).
 */
static void check_stack_frames(void)
{
	static const char payload[] = "frames the stack sends";
	int tap = open_pkt(SOCK_RAW, ETH_P_ALL);
	int rx = socket(AF_INET, SOCK_DGRAM, 0);
	int tx = socket(AF_INET, SOCK_DGRAM, 0);
	/* The port is left 0, so the kernel picks a free one at bind. getsockname then writes it into
	   to, which serves as the destination of the send and as the port looked for in the captured
	   frame. */
	struct sockaddr_in to = { .sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK) };
	socklen_t tolen = sizeof(to);

	CHECK(rx >= 0 && tx >= 0, "UDP sockets: %s", strerror(errno));
	CHECK(bind_ll(tap, lo_index, ETH_P_ALL) == 0, "bind tap");
	CHECK(bind(rx, (struct sockaddr *)&to, sizeof(to)) == 0 && getsockname(rx, (struct sockaddr *)&to, &tolen) == 0,
	      "bind the UDP receiver: %s", strerror(errno));
	CHECK(sendto(tx, payload, sizeof(payload), 0, (struct sockaddr *)&to, sizeof(to)) == (ssize_t)sizeof(payload),
	      "UDP send: %s", strerror(errno));

	unsigned int seen = 0;
	unsigned char buf[2048];
	/* Ethernet, IPv4 and UDP headers plus the 23 payload bytes, the terminating zero included,
	   make 65. The offsets tested below follow: type at 12, IP protocol at 14 + 9 = 23,
	   destination port at 14 + 20 + 2 = 36, payload at 42. */
	const int want_len = 14 + 20 + 8 + (int)sizeof(payload);
	for (int got = 0; got < 2;) {
		struct sockaddr_ll from;
		struct pollfd pf = { .fd = tap, .events = POLLIN };
		struct iovec iov = { .iov_base = buf, .iov_len = sizeof(buf) };
		struct msghdr m = { .msg_name = &from, .msg_namelen = sizeof(from), .msg_iov = &iov, .msg_iovlen = 1 };

		/* A non-zero pattern, so that the zero address bytes and the other fields checked below
		   must have been written by recvmsg. */
		memset(&from, 0xa5, sizeof(from));
		if (poll(&pf, 1, 2000) != 1)
			break;
		int n = (int)recvmsg(tap, &m, MSG_DONTWAIT);
		/* Ours: IPv4 (version 4, 20-byte header) carrying UDP to the receiver's port, with the payload. */
		if (n != want_len || buf[12] != 0x08 || buf[13] != 0x00 || buf[14] != 0x45 || buf[23] != 17 ||
		    memcmp(buf + 36, &to.sin_port, 2) || memcmp(buf + 42, payload, sizeof(payload)))
			continue;
		got++;
		seen |= 1u << from.sll_pkttype;
		static const unsigned char zero[8];
		CHECK(m.msg_namelen == 18 && from.sll_family == AF_PACKET && ntohs(from.sll_protocol) == 0x0800 &&
			      from.sll_ifindex == lo_index && from.sll_hatype == ARPHRD_LOOPBACK && from.sll_halen == 6 &&
			      !memcmp(from.sll_addr, zero, 6),
		      "stack frame's name: len %u family %u proto %#x index %d hatype %u halen %u addr %02x..%02x",
		      m.msg_namelen, from.sll_family, ntohs(from.sll_protocol), from.sll_ifindex, from.sll_hatype,
		      from.sll_halen, from.sll_addr[0], from.sll_addr[5]);
		CHECK(!memcmp(buf, zero, 6) && !memcmp(buf + 6, zero, 6), "stack frame's link addresses are not lo's");
	}
	/* If the loop gave up early, the class that never came is missing from the mask, so a lost
	   frame is reported here too. */
	CHECK(seen == (1u << PACKET_OUTGOING | 1u << PACKET_HOST), "the datagram's frames had classes %#x, want %#x",
	      seen, 1u << PACKET_OUTGOING | 1u << PACKET_HOST);
	char back[64];
	CHECK(recv(rx, back, sizeof(back), MSG_DONTWAIT) == (ssize_t)sizeof(payload), "the datagram did not arrive");
	close(tap);
	close(rx);
	close(tx);
	printf("packet_sock: frames the stack sends\n");
}

/* Wait until obs holds the frame tagged tag, then give the other hooks a moment. */
static void settle(int obs, unsigned char tag)
{
	(void)classes_of(obs, tag, 1, FRAME_LEN, 2000);
	usleep(50000);
}

static void check_protocol_binding(void)
{
	int obs = open_pkt(SOCK_RAW, 0);
	int other = open_pkt(SOCK_RAW, P_OTHER);
	int zero = open_pkt(SOCK_RAW, 0);
	int tx = open_pkt(SOCK_RAW, 0);
	unsigned char buf[128];
	struct sockaddr_ll from;

	/* The observer shares the sender's protocol, so its copy shows that the frame has been through
	   lo before the two silent sockets are examined. */
	CHECK(bind_ll(obs, lo_index, P_TEST) == 0, "bind observer");
	CHECK(send_frame(tx, P_TEST, 0x21) == 0, "send");
	settle(obs, 0x21);
	CHECK(nothing_queued(other), "a socket of another protocol got the frame");
	CHECK(nothing_queued(zero), "a socket of protocol 0 got the frame");

	/* Once bound to the protocol the same socket receives. */
	CHECK(bind_ll(zero, 0, P_TEST) == 0, "bind protocol");
	CHECK(send_frame(tx, P_TEST, 0x22) == 0, "send");
	int n = recv_frame(zero, buf, sizeof(buf), &from, 2000, 0);
	CHECK(n == FRAME_LEN && buf[14] == 0x22, "bound socket: got %d bytes tag %#x", n, n > 14 ? buf[14] : 0);
	/* No wait is needed: the socket above already has the frame. Both frames sent so far had
	   P_TEST. */
	n = recv_frame(other, buf, sizeof(buf), &from, 0, 0);
	CHECK(n < 0, "socket of another protocol: got %d bytes", n);
	/* The counterpart of the silence checks: the socket that stayed empty does receive once a
	   frame carries its protocol, so it was not simply deaf. */
	CHECK(send_frame(tx, P_OTHER, 0x23) == 0, "send");
	n = recv_frame(other, buf, sizeof(buf), &from, 2000, 0);
	CHECK(n == FRAME_LEN && buf[14] == 0x23, "its own protocol: got %d", n);
	close(obs);
	close(other);
	close(zero);
	close(tx);
	printf("packet_sock: protocol binding\n");
}

/* The filter's return value is the number of bytes to keep: 0 drops the frame and 20 cuts it to 20
   bytes. Attaching again replaces the earlier filter. Returns 0 or errno. */
static int attach_ret(int fd, unsigned int k)
{
	struct sock_filter_insn insn = { 0x06, 0, 0, k }; /* return k */
	struct sock_fprog_user prog = { 1, &insn };

	return err_of(setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof(prog)));
}

static struct pkt_stats read_stats(int fd)
{
	/* Starts at the largest value so that a failed read cannot match an expected count. A
	   successful read also resets the kernel's counters, which is why callers read once and ignore
	   the result to start from zero. */
	struct pkt_stats st = { ~0u, ~0u };
	socklen_t l = sizeof(st);

	if (getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, &st, &l) < 0 || l != sizeof(st))
		fail("PACKET_STATISTICS: %s len %u", strerror(errno), l);
	return st;
}

static void check_filter_and_statistics(void)
{
	int f = open_pkt(SOCK_RAW, P_TEST);
	int tx = open_pkt(SOCK_RAW, 0);
	int one = 1;
	unsigned char buf[256], ctl[256];
	struct pkt_stats st;

	CHECK(bind_ll(f, lo_index, P_TEST) == 0, "bind");
	CHECK(attach_ret(f, 0) == 0, "attach drop-all filter");
	(void)read_stats(f);
	/* This frame has to meet the drop-all filter. The pause that follows gives it time to pass
	   before the filter is replaced; otherwise the 20-byte filter could let it through and 0x31
	   would be read first. */
	CHECK(send_frame(tx, P_TEST, 0x31) == 0, "send");
	/* The filter cuts the next frame to 20 bytes; the dropped one never shows. */
	usleep(50000);
	CHECK(attach_ret(f, 20) == 0, "attach 20-byte filter");
	/* From now on a receive with a control buffer also returns a pkt_auxdata record. */
	CHECK(setsockopt(f, SOL_PACKET, PACKET_AUXDATA, &one, sizeof(one)) == 0, "PACKET_AUXDATA");
	CHECK(send_frame(tx, P_TEST, 0x32) == 0, "send");
	struct pollfd p = { .fd = f, .events = POLLIN };
	CHECK(poll(&p, 1, 2000) == 1, "filtered frame never came");
	/* A peek and then the read: both name the sender and report the frame's length before the cut. */
	static const int rflags[] = { MSG_PEEK, 0 };
	for (size_t r = 0; r < 2; r++) {
		struct sockaddr_ll from;
		struct iovec iov = { .iov_base = buf, .iov_len = sizeof(buf) };
		struct msghdr m = { .msg_name = &from, .msg_namelen = sizeof(from), .msg_iov = &iov, .msg_iovlen = 1,
				    .msg_control = ctl, .msg_controllen = sizeof(ctl) };
		memset(&from, 0, sizeof(from));
		int n = (int)recvmsg(f, &m, rflags[r] | MSG_DONTWAIT);

		/* The 20 bytes kept are the 14-byte header, the tag at offset 14 and five counting bytes.
		   The message reads the tag only if enough bytes arrived. */
		CHECK(n == 20 && buf[14] == 0x32, "filtered frame (flags %#x): %d bytes tag %#x (want 20, 0x32)",
		      rflags[r], n, n > 14 ? buf[14] : 0);
		CHECK(m.msg_namelen == 18 && from.sll_family == AF_PACKET && ntohs(from.sll_protocol) == P_TEST &&
			      from.sll_ifindex == lo_index,
		      "name (flags %#x): len %u family %u proto %#x", rflags[r], m.msg_namelen, from.sll_family,
		      ntohs(from.sll_protocol));
		struct cmsghdr *c = CMSG_FIRSTHDR(&m);
		CHECK(c && c->cmsg_level == SOL_PACKET && c->cmsg_type == PACKET_AUXDATA &&
			      c->cmsg_len == CMSG_LEN(sizeof(struct pkt_auxdata)),
		      "auxiliary record missing");
		if (c) {
			struct pkt_auxdata aux;

			memcpy(&aux, CMSG_DATA(c), sizeof(aux));
			/* len is the size before the filter and snaplen the size after it. mac and net are
			   offsets into the data returned: the link header starts at 0 and the network part
			   behind it at 14. */
			CHECK(aux.len == FRAME_LEN && aux.snaplen == 20 && (aux.status & 1) && aux.net == 14 &&
				      aux.mac == 0,
			      "auxdata (flags %#x): status %#x len %u snaplen %u net %u", rflags[r], aux.status, aux.len,
			      aux.snaplen, aux.net);
		}
	}
	st = read_stats(f);
	/* Two frames were sent but one is counted: a frame the filter rejects is neither a packet nor
	   a drop. drops stands for frames that passed the filter and found no room. */
	CHECK(st.packets == 1 && st.drops == 0, "after a filtered drop: packets %u drops %u", st.packets, st.drops);
	st = read_stats(f);
	CHECK(st.packets == 0 && st.drops == 0, "second read not cleared: packets %u drops %u", st.packets, st.drops);

	/* A full receive buffer counts drops; tp_packets counts them as well. */
	int r = open_pkt(SOCK_RAW, P_TEST);
	int small = 1;
	CHECK(bind_ll(r, lo_index, P_TEST) == 0, "bind");
	/* The kernel raises so small a request to its own minimum instead of refusing it. That still
	   has to be too little for the 40 frames sent below, or drops would stay 0 and the check would
	   fail. */
	CHECK(setsockopt(r, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)) == 0, "SO_RCVBUF");
	(void)read_stats(r);
	const int sent = 40;
	for (int i = 0; i < sent; i++)
		CHECK(send_frame(tx, P_TEST, 0x33) == 0, "send %d", i);
	int queued = 0;
	usleep(200000);
	/* ctl serves as spare room for the sender's address, which is not looked at. The loop drains
	   the queue and ends after 200 ms without a frame. */
	while (recv_frame(r, buf, sizeof(buf), (struct sockaddr_ll *)ctl, 200, 0) > 0)
		queued++;
	st = read_stats(r);
	/* For instance, if 3 frames fit, packets is 40 and drops 37, and 40 - 37 = 3 must equal the
	   number read. */
	CHECK(st.drops > 0 && st.packets == (unsigned int)sent && st.packets - st.drops == (unsigned int)queued,
	      "full receiver: packets %u drops %u, read %d of %d", st.packets, st.drops, queued, sent);
	close(r);
	close(f);
	close(tx);
	printf("packet_sock: filters and statistics\n");
}

static void check_options(void)
{
	int raw = open_pkt(SOCK_RAW, 0), dg = open_pkt(SOCK_DGRAM, 0);
	/* Besides testing errors, the accepted rows set up the values the gets table expects on the
	   raw socket, so the two must change together. Refused rows must leave no trace: version 3 is
	   refused and the later read still gives 1. The version needs exactly 4 bytes, while auxdata
	   accepts more. */
	static const struct {
		const char *what;
		int opt, val, len, err;
		int dgram;
	} sets[] = {
		{ "version 3 (above V3)", PACKET_VERSION, 3, 4, EINVAL, 0 },
		{ "version with 8 bytes", PACKET_VERSION, 1, 8, EINVAL, 0 },
		{ "version V2", PACKET_VERSION, 1, 4, 0, 0 },
		{ "reserve above 2^31-1", PACKET_RESERVE, (int)0x80000000u, 4, EINVAL, 0 },
		{ "reserve 64", PACKET_RESERVE, 64, 4, 0, 0 },
		{ "auxdata with 2 bytes", PACKET_AUXDATA, 1, 2, EINVAL, 0 },
		{ "auxdata with 8 bytes", PACKET_AUXDATA, 1, 8, 0, 0 },
		{ "vnet header on a datagram socket", PACKET_VNET_HDR, 1, 4, EINVAL, 1 },
		{ "qdisc bypass", PACKET_QDISC_BYPASS, 5, 4, 0, 0 },
		{ "loss", PACKET_LOSS, 1, 4, 0, 0 },
		{ "unknown option 3", 3, 1, 4, ENOPROTOOPT, 0 },
		{ "unknown option 40", 40, 1, 4, ENOPROTOOPT, 0 },
	};
	static const struct {
		const char *what;
		int opt, want;
	} gets[] = {
		{ "version", PACKET_VERSION, 1 }, { "reserve", PACKET_RESERVE, 64 }, { "auxdata", PACKET_AUXDATA, 1 },
		{ "qdisc bypass", PACKET_QDISC_BYPASS, 1 }, { "loss", PACKET_LOSS, 1 }, { "fanout", PACKET_FANOUT, 0 },
		{ "origdev", PACKET_ORIGDEV, 0 },
	};
	/* Sixteen zeroed bytes, so the rows that pass a length of 8 have real memory behind the 4-byte
	   value. */
	long long big[2] = { 0, 0 };

	for (size_t i = 0; i < sizeof(sets) / sizeof(sets[0]); i++) {
		memcpy(big, &sets[i].val, sizeof(int));
		int err = err_of(setsockopt(sets[i].dgram ? dg : raw, SOL_PACKET, sets[i].opt, big, sets[i].len));

		CHECK(err == sets[i].err, "set %s: errno %d, want %d", sets[i].what, err, sets[i].err);
	}
	for (size_t i = 0; i < sizeof(gets) / sizeof(gets[0]); i++) {
		int v = -1;
		socklen_t l = sizeof(v);

		CHECK(getsockopt(raw, SOL_PACKET, gets[i].opt, &v, &l) == 0 && l == 4 && v == gets[i].want,
		      "get %s: %d (len %u), want %d", gets[i].what, v, l, gets[i].want);
	}
	static const struct {
		int version, want, err;
	} hdrlens[] = { { 0, 32, 0 }, { 1, 32, 0 }, { 2, 48, 0 }, { 3, 0, EINVAL } };
	for (size_t i = 0; i < sizeof(hdrlens) / sizeof(hdrlens[0]); i++) {
		/* PACKET_HDRLEN uses the buffer both ways: it reads a version number from it and writes
		   that version's header length back. */
		int v = hdrlens[i].version;
		socklen_t l = sizeof(v);
		int err = err_of(getsockopt(raw, SOL_PACKET, PACKET_HDRLEN, &v, &l));

		/* On an expected error the value is not compared, so the want of 0 in the last row has no
		   effect. */
		CHECK(err == hdrlens[i].err && (err || v == hdrlens[i].want), "header length of version %d: %d errno %d",
		      hdrlens[i].version, v, err);
	}
	int v;
	socklen_t l = sizeof(v);
	CHECK(err_of(getsockopt(raw, SOL_PACKET, PACKET_ROLLOVER_STATS, big, &l)) == EINVAL,
	      "rollover statistics without a group");
	/* A buffer shorter than the value is no error when reading: two bytes are copied and the
	   length reports 2. */
	l = 2;
	v = 0;
	CHECK(getsockopt(raw, SOL_PACKET, PACKET_VERSION, &v, &l) == 0 && l == 2, "short get: len %u", l);
	l = sizeof(v);
	CHECK(err_of(getsockopt(raw, SOL_SOCKET + 100, PACKET_VERSION, &v, &l)) == ENOPROTOOPT, "wrong level");
	/* The old interface has no options. */
	int sp = open_pkt(SOCK_PACKET, 0);
	v = 1;
	CHECK(err_of(setsockopt(sp, SOL_PACKET, PACKET_AUXDATA, &v, sizeof(v))) == EOPNOTSUPP,
	      "SOCK_PACKET option: %s", strerror(errno));
	close(sp);
	close(raw);
	close(dg);
	printf("packet_sock: options\n");
}

/* Adds or drops a membership, depending on opt; returns 0 or errno. alen is the address length
   claimed inside the request and len the size of the request itself, kept apart so that the two
   can contradict each other. */
static int mreq(int fd, int opt, int ifindex, int type, int alen, int len)
{
	struct {
		int ifindex;
		unsigned short type, alen;
		/* Larger than the usual 8 address bytes, so the structure is 4 + 2 + 2 + 32 = 40 bytes and
		   covers the long form in the table. The ordinary request is 16 bytes. */
		unsigned char addr[32];
	} r;

	memset(&r, 0, sizeof(r));
	r.ifindex = ifindex;
	r.type = (unsigned short)type;
	r.alen = (unsigned short)alen;
	r.addr[0] = 0x01; /* a multicast address */
	r.addr[5] = 0x42;
	return err_of(setsockopt(fd, SOL_PACKET, opt, &r, (socklen_t)len));
}

static void check_memberships(void)
{
	int fd = open_pkt(SOCK_RAW, 0);
	/* lo's addresses have 6 bytes, so 7 is too long for the device. A 16-byte request has room for
	   8 address bytes, so an alen of 9 points past its end, and 12 bytes are less than the
	   smallest request. */
	static const struct {
		const char *what;
		int ifindex, type, alen, len, err;
	} cases[] = {
		{ "unknown device", 999, PACKET_MR_MULTICAST, 6, 16, ENODEV },
		{ "address longer than the device's", 1, PACKET_MR_MULTICAST, 7, 16, EINVAL },
		{ "address beyond the request", 1, PACKET_MR_MULTICAST, 9, 16, EINVAL },
		{ "request too short", 1, PACKET_MR_MULTICAST, 6, 12, EINVAL },
		{ "multicast address", 1, PACKET_MR_MULTICAST, 6, 16, 0 },
		{ "multicast address, long form", 1, PACKET_MR_MULTICAST, 6, 40, 0 },
	};

	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int idx = cases[i].ifindex == 1 ? lo_index : cases[i].ifindex;
		int err = mreq(fd, PACKET_ADD_MEMBERSHIP, idx, cases[i].type, cases[i].alen, cases[i].len);

		CHECK(err == cases[i].err, "membership %s: errno %d, want %d", cases[i].what, err, cases[i].err);
	}

	/* Promiscuous mode is counted: added twice, it stays after one drop. */
	CHECK(!(lo_flags() & IFF_PROMISC), "lo promiscuous before");
	CHECK(mreq(fd, PACKET_ADD_MEMBERSHIP, lo_index, PACKET_MR_PROMISC, 0, 16) == 0, "add promisc");
	CHECK(mreq(fd, PACKET_ADD_MEMBERSHIP, lo_index, PACKET_MR_PROMISC, 0, 16) == 0, "add promisc again");
	CHECK(lo_flags() & IFF_PROMISC, "lo not promiscuous after add");
	CHECK(mreq(fd, PACKET_DROP_MEMBERSHIP, lo_index, PACKET_MR_PROMISC, 0, 16) == 0, "drop promisc");
	CHECK(lo_flags() & IFF_PROMISC, "lo not promiscuous after one of two drops");
	CHECK(mreq(fd, PACKET_DROP_MEMBERSHIP, lo_index, PACKET_MR_PROMISC, 0, 16) == 0, "drop promisc again");
	CHECK(!(lo_flags() & IFF_PROMISC), "lo promiscuous after both drops");
	/* Dropping a membership the socket does not hold is accepted and returns 0, so a successful
	   drop does not prove there was one. */
	CHECK(mreq(fd, PACKET_DROP_MEMBERSHIP, lo_index, PACKET_MR_PROMISC, 0, 16) == 0, "drop of nothing");

	/* Closing the socket gives back what it holds. */
	CHECK(mreq(fd, PACKET_ADD_MEMBERSHIP, lo_index, PACKET_MR_PROMISC, 0, 16) == 0, "add promisc");
	close(fd);
	CHECK(!(lo_flags() & IFF_PROMISC), "lo promiscuous after close");
	printf("packet_sock: memberships\n");
}

/* The "sockets" column of the PACKET line of /proc/net/protocols (-1 without one). */
static int packet_sockets_in_use(void)
{
	FILE *f = fopen("/proc/net/protocols", "r");
	char line[512], name[32];
	int size, inuse = -1;

	if (!f)
		return -1;
	/* A line for another protocol also parses and stores its own count in inuse. The else branch
	   resets it, so that a table without a PACKET line ends in -1 and not in the last protocol's
	   number. */
	while (fgets(line, sizeof(line), f))
		if (sscanf(line, "%31s %d %d", name, &size, &inuse) == 3 && strcmp(name, "PACKET") == 0)
			break;
		else
			inuse = -1;
	fclose(f);
	return inuse;
}

static void check_ioctls_and_proc(void)
{
	int fd = open_pkt(SOCK_RAW, P_TEST), tx = open_pkt(SOCK_RAW, 0);
	/* Starts at -1 so that the 0 expected from the empty queue must have been written by the
	   ioctl. */
	int v = -1;
	struct stat stt;

	CHECK(bind_ll(fd, lo_index, P_TEST) == 0, "bind");
	CHECK(ioctl(fd, FIONREAD, &v) == 0 && v == 0, "FIONREAD on an empty queue: %d", v);
	CHECK(send_frame(tx, P_TEST, 0x41) == 0, "send");
	struct pollfd p = { .fd = fd, .events = POLLIN };
	CHECK(poll(&p, 1, 2000) == 1 && (p.revents & POLLIN), "poll: revents %#x", p.revents);
	/* The frame was polled for but not read. FIONREAD gives the size of the next frame, and the
	   frame has to stay queued for the rmem check below. */
	CHECK(ioctl(fd, FIONREAD, &v) == 0 && v == FRAME_LEN, "FIONREAD: %d", v);
	CHECK(ioctl(fd, TIOCOUTQ, &v) == 0 && v >= 0, "TIOCOUTQ: %d", v);

	/* /proc/net/packet: the header and a line for this socket. */
	CHECK(fstat(fd, &stt) == 0, "fstat");
	FILE *f = fopen("/proc/net/packet", "r");
	char line[256];
	int found = 0;
	if (!f) {
		fail("/proc/net/packet: %s", strerror(errno));
	} else {
		if (!fgets(line, sizeof(line), f) ||
		    strcmp(line, "sk       RefCnt Type Proto  Iface R Rmem   User   Inode\n") != 0)
			fail("/proc/net/packet header: %s", line);
		while (fgets(line, sizeof(line), f)) {
			char sk[32];
			int ref, type, iface, running;
			unsigned int proto, rmem, user;
			unsigned long ino;

			/* A line counts only if all nine columns parse. The protocol is printed in
			   hexadecimal, hence %x, and compares directly with P_TEST. */
			if (sscanf(line, "%31s %d %d %x %d %d %u %u %lu", sk, &ref, &type, &proto, &iface, &running,
				   &rmem, &user, &ino) != 9) {
				fail("/proc/net/packet line: %s", line);
				continue;
			}
			if (ino != stt.st_ino)
				continue;
			found = 1;
			/* rmem is above 0 because the frame sent earlier is still queued, running is 1 because
			   the socket is bound, and user is 0 because root made it. */
			CHECK(type == SOCK_RAW && proto == P_TEST && iface == lo_index && running == 1 && rmem > 0 &&
				      user == 0,
			      "/proc/net/packet: %s", line);
		}
		fclose(f);
	}
	CHECK(found, "/proc/net/packet has no line for inode %lu", (unsigned long)stt.st_ino);

	/* /proc/net/protocols counts the namespace's packet sockets: these two, then one more, then none. */
	int inuse = packet_sockets_in_use();
	/* The count covers the whole network namespace, so it also depends on the earlier checks
	   having closed their packet sockets. One left open there shows up here as a number above 2. */
	CHECK(inuse == 2, "/proc/net/protocols: %d packet sockets in use, 2 open", inuse);
	int extra = open_pkt(SOCK_DGRAM, 0);
	inuse = packet_sockets_in_use();
	CHECK(inuse == 3, "/proc/net/protocols: %d packet sockets in use after one more", inuse);
	close(extra);
	close(fd);
	close(tx);
	inuse = packet_sockets_in_use();
	CHECK(inuse == 0, "/proc/net/protocols: %d packet sockets in use after closing all", inuse);
	printf("packet_sock: ioctls and /proc/net/packet\n");
}

static void check_send_errors(void)
{
	int fd = open_pkt(SOCK_RAW, 0);
	unsigned char f[FRAME_LEN];
	struct sockaddr_ll a = { .sll_family = AF_PACKET, .sll_protocol = htons(P_TEST), .sll_ifindex = lo_index };
	/* A hardware address of 9 bytes would need 12 + 9 = 21 bytes of address, one more than the 20
	   passed. Ten bytes of data are less than the 14-byte link header. An unknown index gives
	   ENXIO on a send, where bind gives ENODEV. */
	static const struct {
		const char *what;
		int namelen, ifindex, halen, len, err;
	} cases[] = {
		{ "short address", 19, 1, 6, FRAME_LEN, EINVAL },
		{ "address shorter than its halen", 20, 1, 9, FRAME_LEN, EINVAL },
		{ "unknown index", 20, 999, 6, FRAME_LEN, ENXIO },
		{ "shorter than the link header", 20, 1, 6, 10, EINVAL },
		{ "well formed", 20, 1, 6, FRAME_LEN, 0 },
	};

	make_frame(f, P_TEST, 0x51, FRAME_LEN);
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		a.sll_ifindex = cases[i].ifindex == 1 ? lo_index : cases[i].ifindex;
		a.sll_halen = (unsigned char)cases[i].halen;
		int err = err_of((int)sendto(fd, f, (size_t)cases[i].len, 0, (struct sockaddr *)&a,
					     (socklen_t)cases[i].namelen));

		CHECK(err == cases[i].err, "send %s: errno %d, want %d", cases[i].what, err, cases[i].err);
	}
	/* Unbound, without an address: no device. */
	CHECK(err_of((int)send(fd, f, sizeof(f), 0)) == ENXIO, "send without a device: %s", strerror(errno));

	/* Larger than the MTU allows. */
	size_t big = 65536 + 14 + 5;
	unsigned char *b = calloc(1, big);
	/* The table loop has been rewriting these two fields; setting them again keeps the sends below
	   independent of which row comes last. */
	a.sll_ifindex = lo_index;
	a.sll_halen = 6;
	CHECK(err_of((int)sendto(fd, b, big, 0, (struct sockaddr *)&a, sizeof(a))) == EMSGSIZE, "oversized send: %s",
	      strerror(errno));
	free(b);

	/* lo down: sends fail, a bind succeeds but reports the network down. */
	CHECK(set_lo_flags(0) == 0, "lo down");
	/* The address and frame are those of a send that works while lo is up, so the state of the
	   device is what makes it fail. */
	CHECK(err_of((int)sendto(fd, f, sizeof(f), 0, (struct sockaddr *)&a, sizeof(a))) == ENETDOWN,
	      "send on a down device: %s", strerror(errno));
	int b2 = open_pkt(SOCK_RAW, 0);
	int soerr = -1;
	socklen_t l = sizeof(soerr);
	CHECK(bind_ll(b2, lo_index, P_TEST) == 0, "bind to a down device");
	/* The bind itself returned 0 and left the error pending on the socket. Reading SO_ERROR also
	   clears it; otherwise the receive below would return ENETDOWN instead of the frame. */
	CHECK(getsockopt(b2, SOL_SOCKET, SO_ERROR, &soerr, &l) == 0 && soerr == ENETDOWN, "SO_ERROR after bind: %d",
	      soerr);
	/* Also needed by the checks that follow, which send through lo again. */
	CHECK(set_lo_flags(1) == 0, "lo up");
	/* Up again: the bound socket starts receiving. */
	CHECK(send_frame(fd, P_TEST, 0x52) == 0, "send after up");
	unsigned char buf[128];
	struct sockaddr_ll from;
	int n = recv_frame(b2, buf, sizeof(buf), &from, 2000, 0);
	CHECK(n == FRAME_LEN && buf[14] == 0x52, "socket bound while down receives after up: %d", n);
	close(b2);
	close(fd);
	printf("packet_sock: send errors\n");
}

static void check_sock_packet(void)
{
	int sp = open_pkt(SOCK_PACKET, P_TEST);
	unsigned char f[FRAME_LEN], buf[128];
	struct sockaddr_pkt_user to, from;
	socklen_t fl = sizeof(from);

	memset(&to, 0, sizeof(to));
	to.family = AF_PACKET;
	strcpy((char *)to.device, "lo");
	to.protocol = htons(P_TEST);
	make_frame(f, P_TEST, 0x61, FRAME_LEN);
	/* This kind of socket takes the outgoing device from the address, so a send without one has
	   nowhere to go. */
	CHECK(err_of((int)send(sp, f, sizeof(f), 0)) == ENOTCONN, "send without an address");
	CHECK(sendto(sp, f, sizeof(f), 0, (struct sockaddr *)&to, sizeof(to)) == FRAME_LEN, "send: %s", strerror(errno));
	int n = -1;
	/* Allows for up to three other frames ahead of the one sent. A timeout ends the wait at once. */
	for (int tries = 0; tries < 4; tries++) {
		struct pollfd p = { .fd = sp, .events = POLLIN };

		if (poll(&p, 1, 2000) != 1)
			break;
		/* recvfrom overwrites the length with the size it returned, so it is set again before
		   another try. */
		fl = sizeof(from);
		n = (int)recvfrom(sp, buf, sizeof(buf), MSG_DONTWAIT, (struct sockaddr *)&from, &fl);
		if (n == FRAME_LEN && buf[14] == 0x61)
			break;
	}
	/* In a received address the family field holds the device's hardware type, 772 for lo, and not
	   AF_PACKET as in the address that was sent. */
	CHECK(n == FRAME_LEN && fl == sizeof(from) && from.family == ARPHRD_LOOPBACK &&
		      strcmp((char *)from.device, "lo") == 0 && ntohs(from.protocol) == P_TEST,
	      "SOCK_PACKET receive: %d bytes, len %u family %u device %.14s", n, fl, from.family, from.device);
	strcpy((char *)to.device, "nosuch0");
	CHECK(err_of((int)sendto(sp, f, sizeof(f), 0, (struct sockaddr *)&to, sizeof(to))) == ENODEV,
	      "send to a missing device");
	close(sp);
	printf("packet_sock: the SOCK_PACKET interface\n");
}

static int join(int fd, int id, int type, int flags)
{
	/* The group number takes the low 16 bits, the type the next 8 and the flags the top 8. Group 7
	   of type 1 is 0x10007; with flag 0x10 it becomes 0x10010007. */
	int v = id | type << 16 | flags << 24;

	return err_of(setsockopt(fd, SOL_PACKET, PACKET_FANOUT, &v, sizeof(v)));
}

/* Which of the members got each of n frames sent with tags base..base+n-1: a letter per frame. */
static void deliveries(int *fds, int nfds, unsigned char base, int n, char *out)
{
	int tx = open_pkt(SOCK_RAW, 0);
	unsigned char buf[128];
	struct sockaddr_ll from;

	for (int i = 0; i < n; i++) {
		/* Stays in place if no member receives the frame, so a loss shows at its position in the
		   string. */
		out[i] = '-';
		CHECK(send_frame(tx, P_TEST, (unsigned char)(base + i)) == 0, "send");
	}
	out[n] = 0;
	for (int got = 0; got < n;) {
		struct pollfd p[8];
		for (int i = 0; i < nfds; i++)
			p[i] = (struct pollfd){ .fd = fds[i], .events = POLLIN };
		/* Two seconds without a frame end the collection, leaving dashes for what never came. */
		if (poll(p, (nfds_t)nfds, 2000) <= 0)
			break;
		for (int i = 0; i < nfds; i++) {
			if (!(p[i].revents & POLLIN))
				continue;
			int len = recv_frame(fds[i], buf, sizeof(buf), &from, 0, 0);
			if (len == FRAME_LEN && buf[14] >= base && buf[14] < base + n) {
				/* For example, tag 0x71 with base 0x70 received by the second member sets out[1]
				   to B. */
				out[buf[14] - base] = (char)('A' + i);
				got++;
			}
		}
	}
	close(tx);
}

/* A socket has to be running before it can join a fanout group, so it is bound to lo and P_TEST
   here; check_fanout also tries an unbound one and expects EINVAL. The caller closes the
   descriptor. */
static int member(void)
{
	int fd = open_pkt(SOCK_RAW, 0);

	if (bind_ll(fd, lo_index, P_TEST))
		fail("bind member: %s", strerror(errno));
	return fd;
}

/* A socket-filter program "return 1" loaded with bpf(): its descriptor, or -1. */
static int load_return_one(void)
{
	struct {
		uint8_t code, regs;
		int16_t off;
		int32_t imm;
	} insns[2] = { { 0xb7, 0, 0, 1 }, { 0x95, 0, 0, 0 } }; /* r0 = 1; exit */
	/* The leading fields of the attribute block that bpf() takes for loading a program. Their
	   order and widths are fixed by the kernel, and pointers are carried as 64-bit integers
	   whatever the machine's pointer size. */
	struct {
		uint32_t prog_type, insn_cnt;
		uint64_t insns, license;
		uint32_t log_level, log_size;
		uint64_t log_buf;
		uint32_t kern_version;
	} attr;
	static const char license[] = "GPL";

	/* Clears the padding after kern_version too. It lies within the size passed to the kernel, so
	   stray bytes there would be read as further attributes. */
	memset(&attr, 0, sizeof(attr));
	attr.prog_type = 1; /* socket filter */
	attr.insn_cnt = 2;
	attr.insns = (uint64_t)(uintptr_t)insns;
	attr.license = (uint64_t)(uintptr_t)license;
	return (int)syscall(SYS_bpf, 5 /* BPF_PROG_LOAD */, &attr, sizeof(attr));
}

static void check_fanout(void)
{
	int m[2] = { member(), member() };
	char got[16];
	int v;
	socklen_t l;

	CHECK(join(m[0], 7, 1, 0) == 0, "join load-balancing group 7: %s", strerror(errno));
	CHECK(join(m[1], 7, 1, 0) == 0, "second member: %s", strerror(errno));
	/* Rotation starts with the second member. */
	deliveries(m, 2, 0x70, 4, got);
	CHECK(strcmp(got, "BABA") == 0, "load balancing delivered %s, want BABA", got);

	/* Both members of group 7 stay open during this loop, since the first two rows need an
	   existing group to disagree with: the first member fixed its type and flags. The other rows
	   are wrong by themselves and must leave no group behind, as number 9 is used again below. */
	static const struct {
		const char *what;
		int id, type, flags, running, err;
	} cases[] = {
		{ "another type for group 7", 7, 0, 0, 1, EINVAL },
		{ "other flags for group 7", 7, 1, 0x10, 1, EINVAL },
		{ "a socket not running", 8, 0, 0, 0, EINVAL },
		{ "type 8", 9, 8, 0, 1, EINVAL },
		{ "rollover type with the rollover flag", 9, 3, 0x10, 1, EINVAL },
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int fd = cases[i].running ? member() : open_pkt(SOCK_RAW, 0);
		int err = join(fd, cases[i].id, cases[i].type, cases[i].flags);

		CHECK(err == cases[i].err, "join %s: errno %d, want %d", cases[i].what, err, cases[i].err);
		close(fd);
	}
	/* The arguments are the same as in the first join, so it is the existing membership that is
	   refused, not a mismatch. */
	CHECK(join(m[0], 7, 1, 0) == EALREADY, "second join of a member");
	CHECK(bind_ll(m[0], lo_index, P_OTHER) == EINVAL, "a member rebinding");
	v = -1;
	l = sizeof(v);
	CHECK(getsockopt(m[0], SOL_PACKET, PACKET_FANOUT, &v, &l) == 0 && v == (7 | 1 << 16), "fanout value %#x", v);
	/* v still holds the fanout value read above. What it contains is not the point: a group of
	   this type takes no program at all. */
	CHECK(err_of(setsockopt(m[0], SOL_PACKET, PACKET_FANOUT_DATA, &v, sizeof(v))) == EINVAL,
	      "program for a load-balancing group");
	/* A group without programs refuses one as such, whether or not the member's filter is locked. */
	int one = 1;
	CHECK(setsockopt(m[0], SOL_SOCKET, SO_LOCK_FILTER, &one, sizeof(one)) == 0, "lock filter: %s",
	      strerror(errno));
	/* The same EINVAL as before the lock. The locked member of a program group below gets EPERM,
	   so the group's type is examined before the lock. */
	CHECK(err_of(setsockopt(m[0], SOL_PACKET, PACKET_FANOUT_DATA, &v, sizeof(v))) == EINVAL,
	      "program for a load-balancing group from a locked member");
	close(m[0]);
	close(m[1]);

	/* A program group without a program sends everything to the first member; with one, where it says. */
	int c[2] = { member(), member() };
	CHECK(join(c[0], 9, 6, 0) == 0 && join(c[1], 9, 6, 0) == 0, "join program group 9");
	deliveries(c, 2, 0x80, 3, got);
	CHECK(strcmp(got, "AAA") == 0, "program group without a program delivered %s", got);
	/* The program's return value picks the member by position, counting from 0, so returning 1
	   sends frames to the second. */
	struct sock_filter_insn insn = { 0x06, 0, 0, 1 };
	struct sock_fprog_user prog = { 1, &insn };
	/* Set through one member but valid for the group, as the deliveries to both sockets show. */
	CHECK(setsockopt(c[0], SOL_PACKET, PACKET_FANOUT_DATA, &prog, sizeof(prog)) == 0, "program: %s",
	      strerror(errno));
	/* A member whose filter is locked cannot put back the program that sends all to the first. */
	struct sock_filter_insn insn0 = { 0x06, 0, 0, 0 };
	struct sock_fprog_user prog0 = { 1, &insn0 };
	CHECK(setsockopt(c[1], SOL_SOCKET, SO_LOCK_FILTER, &one, sizeof(one)) == 0, "lock filter: %s",
	      strerror(errno));
	CHECK(err_of(setsockopt(c[1], SOL_PACKET, PACKET_FANOUT_DATA, &prog0, sizeof(prog0))) == EPERM,
	      "program from a locked member");
	/* BBB covers two things: the program returning 1 is in use, and the refused attempt to install
	   the one returning 0 changed nothing, or this would read AAA. */
	deliveries(c, 2, 0x90, 3, got);
	CHECK(strcmp(got, "BBB") == 0, "program returning 1 delivered %s", got);
	close(c[0]);
	close(c[1]);

	/* An extended program loaded by bpf() decides the same way, named by its descriptor. */
	int e[2] = { member(), member() };
	CHECK(join(e[0], 12, 7, 0) == 0 && join(e[1], 12, 7, 0) == 0, "join extended-program group 12");
	int pfd = load_return_one();
	CHECK(pfd >= 0, "load a socket-filter program: %s", strerror(errno));
	int bad = -1;
	/* An extended program is passed as a 4-byte descriptor and not as an instruction array, so the
	   errors to expect are EBADF for a number that is not open and EINVAL for a wrong size. */
	CHECK(err_of(setsockopt(e[0], SOL_PACKET, PACKET_FANOUT_DATA, &bad, sizeof(bad))) == EBADF,
	      "a bad program descriptor");
	CHECK(err_of(setsockopt(e[0], SOL_PACKET, PACKET_FANOUT_DATA, &pfd, 2)) == EINVAL, "a short descriptor");
	CHECK(setsockopt(e[0], SOL_PACKET, PACKET_FANOUT_DATA, &pfd, sizeof(pfd)) == 0, "extended program: %s",
	      strerror(errno));
	/* The group keeps its reference: the descriptor may go. */
	close(pfd);
	deliveries(e, 2, 0xa0, 3, got);
	CHECK(strcmp(got, "BBB") == 0, "extended program returning 1 delivered %s", got);
	close(e[0]);
	close(e[1]);

	/* Rollover statistics exist for members of a rollover group only. */
	int r = member();
	struct {
		unsigned long long all, huge, failed;
	} rs;
	/* Filled with ones, so the zeros expected in all and failed must come from the kernel. */
	memset(&rs, 0xff, sizeof(rs));
	l = sizeof(rs);
	/* Hash type with the rollover flag 0x10. On a socket that is in no group the same option fails
	   with EINVAL, which check_options tests. */
	CHECK(join(r, 10, 0, 0x10) == 0, "join with rollover");
	CHECK(getsockopt(r, SOL_PACKET, PACKET_ROLLOVER_STATS, &rs, &l) == 0 && l == sizeof(rs) && rs.all == 0 &&
		      rs.failed == 0,
	      "rollover statistics: len %u all %llu failed %llu", l, rs.all, rs.failed);
	close(r);

	/* A group holds 256 members. */
	int fds[257], n = 0;
	/* n counts the sockets opened, the refused one included, so the loop below closes all 257.
	   Indexes 0 to 255 fill the group and index 256 is one too many. */
	for (; n < 257; n++) {
		fds[n] = member();
		int err = join(fds[n], 11, 2, 0);
		if (n < 256)
			CHECK(err == 0, "member %d: errno %d", n, err);
		else
			CHECK(err == ENOSPC, "member 257: errno %d, want ENOSPC", err);
	}
	for (int i = 0; i < n; i++)
		close(fds[i]);
	printf("packet_sock: fanout groups\n");
}

int main(void)
{
	/* Output is written at once, so if a check hangs or crashes the lines already printed show how
	   far the run got. */
	setvbuf(stdout, NULL, _IONBF, 0);
	/*
	 * Locked memory is counted per user: maps and programs other root
	 * programs closed just before are given back from RCU callbacks and
	 * work items, and under the default 64 KiB they could make this
	 * program's load fail with EPERM.
	 */
	struct rlimit memlock = { 8 << 20, 8 << 20 };
	/* Raises the soft and the hard limit to 8 MiB, well before load_return_one needs it. Without
	   it the later failure would look like a fault of the fanout code, so the run stops here. */
	if (setrlimit(RLIMIT_MEMLOCK, &memlock) < 0) {
		printf("packet_sock: FAIL raising RLIMIT_MEMLOCK: %s\n", strerror(errno));
		return 1;
	}
	/* Has to precede the sysfs mount, because a sysfs mount shows the network devices of the
	   namespace its mounter was in. In the new namespace lo starts out down and no packet sockets
	   exist yet, which the counts in check_ioctls_and_proc depend on. */
	if (unshare(CLONE_NEWNET | CLONE_NEWNS) < 0) {
		printf("packet_sock: FAIL unshare: %s\n", strerror(errno));
		return 1;
	}
	/* The result is ignored, since the directory may be left from an earlier run; if it is really
	   missing, the mount below fails and says so. */
	mkdir("/packet_sock_sys", 0755);
	if (mount("sysfs", "/packet_sock_sys", "sysfs", 0, 0) < 0) {
		printf("packet_sock: FAIL mount sysfs: %s\n", strerror(errno));
		return 1;
	}
	proc_mount(); /* for /proc/net/packet */
	lo_index = (int)if_nametoindex("lo");
	/* if_nametoindex returns 0 when there is no such device. Bringing lo up is required here
	   because the checks send frames through it almost from the start. */
	if (lo_index <= 0 || set_lo_flags(1)) {
		printf("packet_sock: FAIL lo: index %d\n", lo_index);
		return 1;
	}
	check_creation();
	check_bind_and_names();
	check_loopback_frames();
	check_stack_frames();
	check_protocol_binding();
	check_filter_and_statistics();
	check_options();
	check_memberships();
	check_ioctls_and_proc();
	check_send_errors();
	check_sock_packet();
	check_fanout();
	proc_unmount();
	/* Individual failures were printed as they happened, so just the total is given here, and the
	   non-zero status tells the caller. */
	if (failures) {
		printf("packet_sock: %d failures\n", failures);
		return 1;
	}
	printf("packet_sock: passed\n");
	return 0;
}
