/*
 * Netlink sockets from a program: port ids and binding, unicast between two
 * user sockets, multicast groups, acknowledgements and error answers of the
 * generic netlink controller to a table of good and malformed requests, a
 * controller dump, peeking and truncation, the options and
 * /proc/net/netlink. Prints "netlink_sock: passed" when every check held.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#define AF_NL 16
#define NL_USERSOCK 2
#define NL_GENERIC 16
#define SOL_NL 270
#define NL_ADD_MEMBERSHIP 1
#define NL_DROP_MEMBERSHIP 2
#define NL_PKTINFO 3
#define NL_NO_ENOBUFS 5
#define NL_LIST_MEMBERSHIPS 9
#define NL_CAP_ACK 10

struct nl_addr {
	unsigned short nl_family, nl_pad;
	unsigned int nl_pid, nl_groups;
};
struct nl_hdr {
	unsigned int len;
	unsigned short type, flags;
	unsigned int seq, pid;
};
struct nl_err {
	int error;
	struct nl_hdr msg;
};
struct nl_attr {
	unsigned short len, type;
};

#define F_REQUEST 0x1
#define F_MULTI 0x2
#define F_ACK 0x4
#define F_DUMP 0x300
#define T_ERROR 2
#define T_DONE 3
#define GENL_CTRL 16
#define CMD_NEWFAMILY 1
#define CMD_GETFAMILY 3
#define A_FAMILY_ID 1
#define A_FAMILY_NAME 2
#define A_VERSION 3
#define A_OPS 6
#define A_MCAST_GROUPS 7

static int failures;

static void fail(const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	printf("netlink_sock: FAIL ");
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

static int nl_socket(int proto)
{
	int fd = socket(AF_NL, SOCK_RAW, proto);

	if (fd < 0)
		fail("socket(%d): %s", proto, strerror(errno));
	return fd;
}

static int bind_to(int fd, unsigned int pid, unsigned int groups)
{
	struct nl_addr a = { AF_NL, 0, pid, groups };

	return bind(fd, (struct sockaddr *)&a, sizeof(a)) < 0 ? -errno : 0;
}

static struct nl_addr name_of(int fd, int peer)
{
	struct nl_addr a = { 0 };
	socklen_t len = sizeof(a);

	if ((peer ? getpeername(fd, (struct sockaddr *)&a, &len) : getsockname(fd, (struct sockaddr *)&a, &len)) < 0)
		fail("getname: %s", strerror(errno));
	CHECK(len == sizeof(a) && a.nl_family == AF_NL, "getname length %u family %u", len, a.nl_family);
	return a;
}

static int send_to(int fd, unsigned int pid, unsigned int groups, const void *buf, size_t len)
{
	struct nl_addr a = { AF_NL, 0, pid, groups };
	ssize_t n = sendto(fd, buf, len, MSG_DONTWAIT, (struct sockaddr *)&a, sizeof(a));

	return n < 0 ? -errno : (int)n;
}

/* ---- creation and binding ---- */

static void check_creation(void)
{
	static const struct {
		int type, proto, err;
	} cases[] = {
		{ SOCK_STREAM, NL_USERSOCK, ESOCKTNOSUPPORT },
		{ SOCK_RAW, 5, EPROTONOSUPPORT },  /* nobody registers protocol 5 */
		{ SOCK_RAW, 32, EPROTONOSUPPORT },
		{ SOCK_RAW, -1, EPROTONOSUPPORT },
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int fd = socket(AF_NL, cases[i].type, cases[i].proto);

		CHECK(fd < 0 && errno == cases[i].err, "socket(type %d, proto %d) gave %d/%d, wanted -%d",
		      cases[i].type, cases[i].proto, fd, errno, cases[i].err);
		if (fd >= 0)
			close(fd);
	}
	int fd = socket(AF_NL, SOCK_DGRAM, NL_GENERIC);
	CHECK(fd >= 0, "datagram generic socket: %s", strerror(errno));
	close(fd);
	printf("netlink_sock: creation errors\n");
}

static void check_binding(void)
{
	int a = nl_socket(NL_USERSOCK), b = nl_socket(NL_USERSOCK), c = nl_socket(NL_USERSOCK);
	int d = nl_socket(NL_USERSOCK), e = nl_socket(NL_GENERIC);

	CHECK(name_of(a, 0).nl_pid == 0, "unbound socket has a port");
	CHECK(bind_to(a, 0, 0) == 0, "autobind a");
	CHECK(name_of(a, 0).nl_pid == (unsigned int)getpid(), "first autobind is not the pid: %u", name_of(a, 0).nl_pid);
	CHECK(bind_to(b, 0, 0) == 0, "autobind b");
	int pb = (int)name_of(b, 0).nl_pid;
	CHECK(pb < -4096, "second autobind %d is not a negative port below -4096", pb);
	/* Implicit bind by connect. */
	struct nl_addr unspec = { 0 };
	CHECK(connect(c, (struct sockaddr *)&unspec, sizeof(unspec)) == 0, "connect AF_UNSPEC");
	struct nl_addr k0 = { AF_NL, 0, 0, 0 };
	CHECK(connect(c, (struct sockaddr *)&k0, sizeof(k0)) == 0, "connect to port 0: %s", strerror(errno));
	int pc = (int)name_of(c, 0).nl_pid;
	CHECK(pc < 0 && pc != pb, "third autobind %d (second %d)", pc, pb);

	static const struct {
		int fd_index;
		unsigned int pid;
		int len;
		unsigned short family;
		int err;
	} cases[] = {
		{ 3, 123457, 12, AF_NL, 0 },	    /* explicit port */
		{ 3, 123457, 12, AF_NL, 0 },	    /* the same again */
		{ 3, 123458, 12, AF_NL, -EINVAL }, /* another port once bound */
		{ 4, 123457, 12, AF_NL, 0 },	    /* same port, other protocol */
		{ 0, 0, 8, AF_NL, -EINVAL },	    /* short address */
		{ 0, 0, 12, 2, -EINVAL },	    /* wrong family */
	};
	int fds[] = { a, b, c, d, e };
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		struct nl_addr ad = { cases[i].family, 0, cases[i].pid, 0 };
		int r = bind(fds[cases[i].fd_index], (struct sockaddr *)&ad, (socklen_t)cases[i].len) < 0 ? -errno : 0;

		CHECK(r == cases[i].err, "bind case %zu gave %d, wanted %d", i, r, cases[i].err);
	}
	int f = nl_socket(NL_USERSOCK);
	CHECK(bind_to(f, 123457, 0) == -EADDRINUSE, "port taken twice");
	close(f);
	CHECK(name_of(d, 0).nl_pid == 123457, "explicit port");

	/* Peer names: groups 0x6 connect to group 2. */
	struct nl_addr grp = { AF_NL, 0, 0, 0x6 };
	CHECK(connect(d, (struct sockaddr *)&grp, sizeof(grp)) == 0, "connect to groups");
	struct nl_addr peer = name_of(d, 1);
	CHECK(peer.nl_pid == 0 && peer.nl_groups == 0x2, "peer after connect: pid %u groups %#x", peer.nl_pid,
	      peer.nl_groups);
	CHECK(connect(d, (struct sockaddr *)&unspec, sizeof(unspec)) == 0, "disconnect");
	peer = name_of(d, 1);
	CHECK(peer.nl_pid == 0 && peer.nl_groups == 0, "peer after disconnect");

	close(a), close(b), close(c), close(d), close(e);
	printf("netlink_sock: ports and binding\n");
}

/* ---- delivery between user sockets ---- */

static void check_unicast_and_groups(void)
{
	int a = nl_socket(NL_USERSOCK), b = nl_socket(NL_USERSOCK), c = nl_socket(NL_USERSOCK);
	char buf[256];
	struct nl_addr from;
	socklen_t flen = sizeof(from);

	bind_to(a, 0, 0);
	bind_to(b, 0, 0);
	unsigned int pa = name_of(a, 0).nl_pid, pb = name_of(b, 0).nl_pid;

	CHECK(send_to(a, pb, 0, "hello", 5) == 5, "unicast a->b");
	ssize_t n = recvfrom(b, buf, sizeof(buf), MSG_DONTWAIT, (struct sockaddr *)&from, &flen);
	CHECK(n == 5 && !memcmp(buf, "hello", 5), "b received %zd", n);
	CHECK(flen == sizeof(from) && from.nl_pid == pa && from.nl_groups == 0, "sender address pid %u (a %u)",
	      from.nl_pid, pa);
	CHECK(send_to(a, 424242, 0, "x", 1) == -ECONNREFUSED, "unicast to an absent port");

	/* A connected receiver refuses other senders. */
	struct nl_addr to_c = { AF_NL, 0, 777, 0 };
	CHECK(connect(b, (struct sockaddr *)&to_c, sizeof(to_c)) == 0, "connect b to 777");
	CHECK(send_to(a, pb, 0, "x", 1) == -ECONNREFUSED, "connected receiver took a stranger's message");

	/* Peeking and truncation. */
	CHECK(send_to(b, pa, 0, "0123456789", 10) == 10, "unicast b->a");
	CHECK(recv(a, buf, sizeof(buf), MSG_PEEK | MSG_DONTWAIT) == 10, "peek");
	struct iovec iov = { buf, 4 };
	struct msghdr mh = { 0 };
	mh.msg_iov = &iov;
	mh.msg_iovlen = 1;
	n = recvmsg(a, &mh, MSG_TRUNC | MSG_DONTWAIT);
	CHECK(n == 10 && (mh.msg_flags & MSG_TRUNC) && !memcmp(buf, "0123", 4), "MSG_TRUNC read gave %zd flags %#x", n,
	      mh.msg_flags);
	CHECK(recv(a, buf, sizeof(buf), MSG_DONTWAIT) < 0 && errno == EAGAIN, "queue not empty after the read");

	/* Groups: membership options and bind masks. */
	int one = 1;
	/* Bound first: a bind's mask (0 here) replaces groups 1 to 32. */
	bind_to(c, 0, 0);
	CHECK(setsockopt(c, SOL_NL, NL_ADD_MEMBERSHIP, &(int){ 3 }, sizeof(int)) == 0, "join group 3");
	CHECK(setsockopt(c, SOL_NL, NL_ADD_MEMBERSHIP, &(int){ 0 }, sizeof(int)) < 0 && errno == EINVAL, "join group 0");
	CHECK(setsockopt(c, SOL_NL, NL_ADD_MEMBERSHIP, &(int){ 33 }, sizeof(int)) < 0 && errno == EINVAL,
	      "join group 33 of 32");
	CHECK(setsockopt(c, SOL_NL, NL_PKTINFO, &one, sizeof(one)) == 0, "pktinfo on");
	CHECK(name_of(c, 0).nl_groups == 0x4, "groups after join: %#x", name_of(c, 0).nl_groups);
	/* A group message on protocol 2 reaches the group; the unicast to port 0 is refused. */
	CHECK(send_to(a, 0, 0x4, "grp", 3) == -ECONNREFUSED, "group send result");
	char cbuf[64];
	iov.iov_base = buf;
	iov.iov_len = sizeof(buf);
	memset(&mh, 0, sizeof(mh));
	mh.msg_iov = &iov;
	mh.msg_iovlen = 1;
	mh.msg_name = &from;
	mh.msg_namelen = sizeof(from);
	mh.msg_control = cbuf;
	mh.msg_controllen = sizeof(cbuf);
	n = recvmsg(c, &mh, MSG_DONTWAIT);
	CHECK(n == 3 && from.nl_pid == pa && from.nl_groups == 0x4, "group message: %zd from %u groups %#x", n,
	      from.nl_pid, from.nl_groups);
	struct cmsghdr *cm = CMSG_FIRSTHDR(&mh);
	CHECK(cm && cm->cmsg_level == SOL_NL && cm->cmsg_type == NL_PKTINFO && *(unsigned int *)CMSG_DATA(cm) == 3,
	      "pktinfo control message");

	/* Bind with a mask replaces groups 1 to 32. */
	CHECK(bind_to(c, name_of(c, 0).nl_pid, 0x1) == 0, "rebind with mask 1");
	unsigned int words[2] = { 0, 0 };
	socklen_t wl = sizeof(words);
	CHECK(getsockopt(c, SOL_NL, NL_LIST_MEMBERSHIPS, words, &wl) == 0 && wl == 4 && words[0] == 0x1,
	      "list memberships: len %u word %#x", wl, words[0]);
	CHECK(setsockopt(c, SOL_NL, NL_DROP_MEMBERSHIP, &(int){ 1 }, sizeof(int)) == 0, "leave group 1");
	CHECK(send_to(a, 0, 0x1, "g", 1) == -ECONNREFUSED, "send to an empty group");
	CHECK(recv(c, buf, sizeof(buf), MSG_DONTWAIT) < 0 && errno == EAGAIN, "left group still delivered");

	close(a), close(b), close(c);
	printf("netlink_sock: unicast, groups, peek and truncation\n");
}

/* Credentials: the sender's own unless it passes others; refused descriptor records. */
static int nl_send_ctl(int fd, unsigned int pid, int type, const void *data, size_t len)
{
	struct nl_addr to = { AF_NL, 0, pid, 0 };
	char ctl[CMSG_SPACE(sizeof(struct ucred))];
	struct iovec iov = { "m", 1 };
	struct msghdr mh = { .msg_name = &to, .msg_namelen = sizeof(to), .msg_iov = &iov, .msg_iovlen = 1,
			     .msg_control = ctl, .msg_controllen = CMSG_SPACE(len) };
	struct cmsghdr *cm = (struct cmsghdr *)ctl;

	memset(ctl, 0, sizeof(ctl));
	cm->cmsg_level = SOL_SOCKET;
	cm->cmsg_type = type;
	cm->cmsg_len = CMSG_LEN(len);
	memcpy(CMSG_DATA(cm), data, len);
	return sendmsg(fd, &mh, 0) < 0 ? -errno : 0;
}

static void check_credentials(void)
{
	int a = nl_socket(NL_USERSOCK), b = nl_socket(NL_USERSOCK), one = 1;
	char buf[16], ctl[CMSG_SPACE(sizeof(struct ucred))];
	struct iovec iov = { buf, sizeof(buf) };
	struct msghdr mh;

	bind_to(a, 0, 0);
	bind_to(b, 0, 0);
	unsigned int pb = name_of(b, 0).nl_pid;
	CHECK(setsockopt(b, SOL_SOCKET, SO_PASSCRED, &one, sizeof(one)) == 0, "SO_PASSCRED on netlink");

	struct ucred own = { getpid(), getuid(), getgid() };
	int fd0 = 0;
	static const struct {
		const char *what;
		int with_ctl, type, want;
	} cases[] = {
		{ "plain send", 0, 0, 0 },
		{ "own credentials passed", 1, SCM_CREDENTIALS, 0 },
		{ "a descriptor record", 1, SCM_RIGHTS, -EINVAL },
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int r = !cases[i].with_ctl ? (send_to(a, pb, 0, "m", 1) == 1 ? 0 : -1)
		      : cases[i].type == SCM_RIGHTS ? nl_send_ctl(a, pb, SCM_RIGHTS, &fd0, sizeof(fd0))
						   : nl_send_ctl(a, pb, SCM_CREDENTIALS, &own, sizeof(own));
		CHECK(r == cases[i].want, "%s: %d", cases[i].what, r);
		if (r)
			continue;
		memset(&mh, 0, sizeof(mh));
		mh.msg_iov = &iov;
		mh.msg_iovlen = 1;
		mh.msg_control = ctl;
		mh.msg_controllen = sizeof(ctl);
		CHECK(recvmsg(b, &mh, MSG_DONTWAIT) == 1, "%s: receive", cases[i].what);
		struct cmsghdr *cm = CMSG_FIRSTHDR(&mh);
		struct ucred got = { 0, 0, 0 };
		if (cm && cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_CREDENTIALS)
			memcpy(&got, CMSG_DATA(cm), sizeof(got));
		CHECK(got.pid == own.pid && got.uid == own.uid && got.gid == own.gid, "%s: credentials %d %u %u",
		      cases[i].what, got.pid, got.uid, got.gid);
	}
	/* Asked for credentials but gave no room: the control data is reported cut. */
	send_to(a, pb, 0, "m", 1);
	memset(&mh, 0, sizeof(mh));
	mh.msg_iov = &iov;
	mh.msg_iovlen = 1;
	CHECK(recvmsg(b, &mh, MSG_DONTWAIT) == 1 && (mh.msg_flags & MSG_CTRUNC), "no control room: flags %#x",
	      mh.msg_flags);
	close(a), close(b);
	printf("netlink_sock: credentials\n");
}

static void check_options(void)
{
	int fd = nl_socket(NL_GENERIC);
	int v = 0;
	socklen_t len;
	static const struct {
		int opt;
		socklen_t len;
		int err;
		socklen_t out_len;
	} gets[] = {
		{ NL_PKTINFO, 2, EINVAL, 0 },
		{ NL_PKTINFO, 8, 0, 4 },
		{ NL_CAP_ACK, 4, 0, 4 },
		{ NL_ADD_MEMBERSHIP, 4, ENOPROTOOPT, 0 },
		{ 6, 4, ENOPROTOOPT, 0 },
		{ 99, 4, ENOPROTOOPT, 0 },
	};
	for (size_t i = 0; i < sizeof(gets) / sizeof(gets[0]); i++) {
		int val[2] = { -1, -1 };
		len = gets[i].len;
		int r = getsockopt(fd, SOL_NL, gets[i].opt, val, &len) < 0 ? errno : 0;

		CHECK(r == gets[i].err, "getsockopt %d len %u gave %d", gets[i].opt, gets[i].len, r);
		if (!r)
			CHECK(len == gets[i].out_len && val[0] == 0, "getsockopt %d length %u value %d", gets[i].opt, len,
			      val[0]);
	}
	/* Generic netlink groups: the controller's own, one nobody owns, one beyond the protocol's count. */
	static const struct {
		int group, err;
	} joins[] = { { 16, 0 }, { 63, ENOENT }, { 900, EINVAL }, { 0, EINVAL } };
	for (size_t i = 0; i < sizeof(joins) / sizeof(joins[0]); i++) {
		int r = setsockopt(fd, SOL_NL, NL_ADD_MEMBERSHIP, &joins[i].group, sizeof(int)) < 0 ? errno : 0;

		CHECK(r == joins[i].err, "join generic group %d gave %d, wanted %d", joins[i].group, r, joins[i].err);
	}
	CHECK(setsockopt(fd, SOL_NL, 7, &v, sizeof(v)) < 0 && errno == ENOPROTOOPT, "set option 7");
	CHECK(setsockopt(fd, 1234, NL_PKTINFO, &v, sizeof(v)) < 0 && errno == ENOPROTOOPT, "set at another level");
	v = 1;
	CHECK(setsockopt(fd, SOL_NL, NL_NO_ENOBUFS, &v, sizeof(v)) == 0, "set no-enobufs");
	len = sizeof(v);
	v = 0;
	CHECK(getsockopt(fd, SOL_NL, NL_NO_ENOBUFS, &v, &len) == 0 && v == 1, "no-enobufs reads back %d", v);
	close(fd);
	printf("netlink_sock: options\n");
}

/* ---- generic netlink requests ---- */

static unsigned char req[512];
static unsigned char ans[16384];

/* A controller request: header, generic header (cmd, version 1), then the attributes given. */
static size_t ctrl_request(unsigned short type, unsigned short flags, unsigned int seq, int cmd, const char *name,
			   int with_id, unsigned short id)
{
	struct nl_hdr *h = (struct nl_hdr *)req;
	size_t len = sizeof(*h) + 4;

	memset(req, 0, sizeof(req));
	req[16] = (unsigned char)cmd;
	req[17] = 1;
	if (name) {
		struct nl_attr *a = (struct nl_attr *)(req + len);
		a->len = (unsigned short)(4 + strlen(name) + 1);
		a->type = A_FAMILY_NAME;
		memcpy(a + 1, name, strlen(name) + 1);
		len += (a->len + 3u) & ~3u;
	}
	if (with_id) {
		struct nl_attr *a = (struct nl_attr *)(req + len);
		a->len = 6;
		a->type = A_FAMILY_ID;
		memcpy(a + 1, &id, 2);
		len += 8;
	}
	h->len = (unsigned int)len;
	h->type = type;
	h->flags = flags;
	h->seq = seq;
	return len;
}

/* One read of answers; -errno when nothing arrived. */
static int read_answers(int fd)
{
	ssize_t n = recv(fd, ans, sizeof(ans), MSG_DONTWAIT);

	return n < 0 ? -errno : (int)n;
}

static const struct nl_attr *find_attr(const unsigned char *p, int len, int type)
{
	while (len >= 4) {
		const struct nl_attr *a = (const struct nl_attr *)p;

		if (a->len < 4 || a->len > len)
			return NULL;
		if ((a->type & 0x3fff) == type)
			return a;
		p += (a->len + 3) & ~3;
		len -= (a->len + 3) & ~3;
	}
	return NULL;
}

static void check_nlctrl_by_name(int fd)
{
	size_t len = ctrl_request(GENL_CTRL, F_REQUEST | F_ACK, 41, CMD_GETFAMILY, "nlctrl", 1, 999);

	CHECK(send(fd, req, len, 0) == (ssize_t)len, "send getfamily");
	int n = read_answers(fd);
	const struct nl_hdr *h = (const struct nl_hdr *)ans;
	CHECK(n > 20 && h->type == GENL_CTRL && h->seq == 41 && ans[16] == CMD_NEWFAMILY && ans[17] == 2,
	      "newfamily answer: %d bytes type %u seq %u", n, h->type, h->seq);
	if (n <= 20)
		return;
	const unsigned char *attrs = ans + 20;
	int alen = (int)h->len - 20;
	const struct nl_attr *name = find_attr(attrs, alen, A_FAMILY_NAME);
	const struct nl_attr *id = find_attr(attrs, alen, A_FAMILY_ID);
	const struct nl_attr *ver = find_attr(attrs, alen, A_VERSION);
	const struct nl_attr *ops = find_attr(attrs, alen, A_OPS);
	const struct nl_attr *grps = find_attr(attrs, alen, A_MCAST_GROUPS);
	CHECK(name && !strcmp((const char *)(name + 1), "nlctrl"), "family name");
	CHECK(id && *(const unsigned short *)(id + 1) == 16, "family id");
	CHECK(ver && *(const unsigned int *)(ver + 1) == 2, "version");
	if (ops) {
		const struct nl_attr *op = find_attr((const unsigned char *)(ops + 1), ops->len - 4, 1);
		const struct nl_attr *op_id = op ? find_attr((const unsigned char *)(op + 1), op->len - 4, 1) : NULL;
		const struct nl_attr *op_fl = op ? find_attr((const unsigned char *)(op + 1), op->len - 4, 2) : NULL;
		CHECK(op_id && op_fl && *(const unsigned int *)(op_id + 1) == 3 &&
			      *(const unsigned int *)(op_fl + 1) == 0x0e,
		      "command 3 with flags 0x0e");
	} else {
		fail("no ops attribute");
	}
	if (grps) {
		const struct nl_attr *g = find_attr((const unsigned char *)(grps + 1), grps->len - 4, 1);
		const struct nl_attr *gid = g ? find_attr((const unsigned char *)(g + 1), g->len - 4, 2) : NULL;
		const struct nl_attr *gname = g ? find_attr((const unsigned char *)(g + 1), g->len - 4, 1) : NULL;
		CHECK(gid && gname && *(const unsigned int *)(gid + 1) == 16 && !strcmp((const char *)(gname + 1), "notify"),
		      "group notify 16");
	} else {
		fail("no groups attribute");
	}
	/* The acknowledgement follows, with the request's header. */
	int off = (int)((h->len + 3) & ~3u);
	if (off >= n)
		n = read_answers(fd), off = 0;
	const struct nl_hdr *ack = (const struct nl_hdr *)(ans + off);
	const struct nl_err *e = (const struct nl_err *)(ack + 1);
	CHECK(off < n && ack->type == T_ERROR && ack->len == 36 && e->error == 0 && e->msg.seq == 41 &&
		      e->msg.len == len && e->msg.type == GENL_CTRL,
	      "acknowledgement: type %u len %u error %d", ack->type, ack->len, e->error);
	printf("netlink_sock: nlctrl by name\n");
}

/* A table of requests and the answer each must get: an error of the type-2 answer, or silence. */
static void check_error_answers(int fd)
{
	static const struct {
		const char *what;
		unsigned short type, flags;
		int cmd;
		const char *name;
		int with_id;
		unsigned short id;
		int cut;      /* >0: nlmsg_len forced to this; <0: sent bytes shortened by this */
		int expect;   /* the error answered, 1 for no answer at all */
	} cases[] = {
		{ "no such family", 0x7ffe, F_REQUEST, CMD_GETFAMILY, "nlctrl", 0, 0, 0, -ENOENT },
		{ "unknown command", GENL_CTRL, F_REQUEST, 99, "nlctrl", 0, 0, 0, -EOPNOTSUPP },
		{ "no name and no id", GENL_CTRL, F_REQUEST, CMD_GETFAMILY, NULL, 0, 0, 0, -EINVAL },
		{ "unknown name", GENL_CTRL, F_REQUEST, CMD_GETFAMILY, "nosuchfamily", 0, 0, 0, -ENOENT },
		{ "unknown id", GENL_CTRL, F_REQUEST, CMD_GETFAMILY, NULL, 1, 999, 0, -ENOENT },
		{ "over-long name", GENL_CTRL, F_REQUEST, CMD_GETFAMILY, "a-name-of-twenty-chr", 0, 0, 0, -EINVAL },
		{ "no generic header", GENL_CTRL, F_REQUEST, CMD_GETFAMILY, NULL, 0, 0, 16, -EINVAL },
		{ "dump of a command without dump", GENL_CTRL, F_REQUEST | F_DUMP, 99, NULL, 0, 0, 0, -EOPNOTSUPP },
		{ "truncated attribute", GENL_CTRL, F_REQUEST, CMD_GETFAMILY, "nlctrl", 0, 0, 22, -EINVAL },
		{ "length below a header", GENL_CTRL, F_REQUEST | F_ACK, CMD_GETFAMILY, "nlctrl", 0, 0, 8, 1 },
		{ "length beyond the buffer", GENL_CTRL, F_REQUEST | F_ACK, CMD_GETFAMILY, "nlctrl", 0, 0, 400, 1 },
		{ "not a request", GENL_CTRL, 0, CMD_GETFAMILY, "nlctrl", 0, 0, 0, 1 },
		{ "control type with ack", T_DONE, F_REQUEST | F_ACK, 0, NULL, 0, 0, 0, 0 },
		{ "short buffer", GENL_CTRL, F_REQUEST | F_ACK, CMD_GETFAMILY, "nlctrl", 0, 0, -14, 1 },
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		unsigned int seq = 100 + (unsigned int)i;
		size_t len = ctrl_request(cases[i].type, cases[i].flags, seq, cases[i].cmd, cases[i].name,
					  cases[i].with_id, cases[i].id);
		struct nl_hdr *h = (struct nl_hdr *)req;

		if (cases[i].cut > 0)
			h->len = (unsigned int)cases[i].cut;
		if (cases[i].cut > 0 && (size_t)cases[i].cut < len && cases[i].cut >= 16)
			len = (size_t)cases[i].cut;
		if (cases[i].cut < 0)
			len = (size_t)((int)len + cases[i].cut);
		CHECK(send(fd, req, len, 0) == (ssize_t)len, "%s: send", cases[i].what);
		int n = read_answers(fd);
		if (cases[i].expect == 1) {
			CHECK(n == -EAGAIN, "%s: answered (%d bytes)", cases[i].what, n);
			continue;
		}
		const struct nl_hdr *a = (const struct nl_hdr *)ans;
		const struct nl_err *e = (const struct nl_err *)(a + 1);
		CHECK(n >= 36 && a->type == T_ERROR && a->seq == seq && e->error == cases[i].expect &&
			      e->msg.seq == seq && e->msg.type == cases[i].type,
		      "%s: answer %d bytes type %u error %d, wanted %d", cases[i].what, n, n > 0 ? a->type : 0,
		      n >= 20 ? e->error : 0, cases[i].expect);
		/* Errors carry the whole request; an acknowledgement only its header. */
		unsigned int want = 16 + 4 + (cases[i].expect ? h->len : 16);
		CHECK(n >= 20 && a->len == want, "%s: answer length %u, wanted %u", cases[i].what, a->len, want);
	}
	/* With NLSO_CAP_ACK an error carries the header only. */
	int one = 1;
	setsockopt(fd, SOL_NL, NL_CAP_ACK, &one, sizeof(one));
	size_t len = ctrl_request(0x7ffe, F_REQUEST, 7, CMD_GETFAMILY, "nlctrl", 0, 0);
	send(fd, req, len, 0);
	int n = read_answers(fd);
	CHECK(n == 36 && ((struct nl_hdr *)ans)->len == 36, "capped error answer: %d bytes", n);
	one = 0;
	setsockopt(fd, SOL_NL, NL_CAP_ACK, &one, sizeof(one));

	/* Three requests in one buffer and a 10-byte tail: three answers in order. */
	unsigned char three[200];
	size_t off = 0;
	for (unsigned int s = 0; s < 3; s++) {
		len = ctrl_request(0x7ffe, F_REQUEST, 500 + s, CMD_GETFAMILY, NULL, 0, 0);
		memcpy(three + off, req, len);
		off += len;
	}
	memset(three + off, 0xab, 10);
	send(fd, three, off + 10, 0);
	for (unsigned int s = 0; s < 3; s++) {
		n = read_answers(fd);
		CHECK(n >= 36 && ((struct nl_hdr *)ans)->seq == 500 + s, "batched answer %u: %d bytes", s, n);
	}
	CHECK(read_answers(fd) == -EAGAIN, "answer to the tail");
	printf("netlink_sock: error answers\n");
}

static void check_dump(int fd)
{
	size_t len = ctrl_request(GENL_CTRL, F_REQUEST | F_DUMP | F_ACK, 77, CMD_GETFAMILY, NULL, 0, 0);
	int families = 0, done = 0, reads = 0, nlctrl = 0;

	CHECK(send(fd, req, len, 0) == (ssize_t)len, "send dump request");
	while (!done && reads < 100) {
		/* Learn each message's size first, as a careful reader does. */
		ssize_t want = recv(fd, ans, 1, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
		if (want <= 0) {
			fail("dump ended without NLMSG_DONE after %d reads", reads);
			break;
		}
		int n = (int)recv(fd, ans, (size_t)want, 0);
		reads++;
		CHECK(n == want, "dump read %d of %zd", n, want);
		for (int off = 0; off + 16 <= n;) {
			const struct nl_hdr *h = (const struct nl_hdr *)(ans + off);

			if (h->len < 16 || off + (int)h->len > n)
				break;
			CHECK(h->seq == 77 && (h->flags & F_MULTI), "dump message seq %u flags %#x", h->seq, h->flags);
			if (h->type == T_DONE) {
				CHECK(h->len == 20 && *(const int *)(h + 1) == 0, "done message");
				done = 1;
			} else if (h->type == GENL_CTRL) {
				const struct nl_attr *name = find_attr((const unsigned char *)h + 20, (int)h->len - 20,
								       A_FAMILY_NAME);
				families++;
				if (name && !strcmp((const char *)(name + 1), "nlctrl"))
					nlctrl++;
			} else {
				fail("dump message of type %u", h->type);
			}
			off += (int)((h->len + 3) & ~3u);
		}
	}
	CHECK(done && nlctrl == 1 && families >= 1, "dump: %d families, nlctrl %d times, done %d", families, nlctrl,
	      done);
	/* A dump is answered by its messages, never acknowledged. */
	CHECK(read_answers(fd) == -EAGAIN, "acknowledgement after a dump");
	printf("netlink_sock: nlctrl dump of %d families in %d reads\n", families, reads);
}

static void check_proc(void)
{
	int a = nl_socket(NL_USERSOCK);
	char line[256], want[64];
	int header = 0, found = 0, kernel_generic = 0;

	int mounted = 0;
	struct stat st;
	if (stat("/proc/self/stat", &st) != 0) {
		mkdir("/proc", 0555);
		mounted = mount("proc", "/proc", "proc", 0, 0) == 0;
	}
	bind_to(a, 0, 0);
	setsockopt(a, SOL_NL, NL_ADD_MEMBERSHIP, &(int){ 5 }, sizeof(int));
	snprintf(want, sizeof(want), " 2   %-6u 00000010 ", name_of(a, 0).nl_pid);
	FILE *f = fopen("/proc/net/netlink", "r");
	if (!f) {
		fail("open /proc/net/netlink: %s", strerror(errno));
		close(a);
		if (mounted)
			umount2("/proc", MNT_DETACH);
		return;
	}
	while (fgets(line, sizeof(line), f)) {
		if (!strncmp(line, "sk       Eth Pid    Groups   Rmem     Wmem     Dump     Locks     Drops     Inode", 80))
			header++;
		if (strstr(line, want))
			found++;
		if (strstr(line, " 16  0      00000000 "))
			kernel_generic++;
	}
	fclose(f);
	/*
	 * A table resized while the file is read (a shrink after the sockets
	 * closed above, on another processor) starts its walk again, so a
	 * socket may be listed twice: present is what counts.
	 */
	CHECK(header == 1 && found >= 1 && kernel_generic >= 1, "/proc/net/netlink: header %d own line %d generic %d",
	      header, found, kernel_generic);
	close(a);
	if (mounted)
		umount2("/proc", MNT_DETACH);
	printf("netlink_sock: /proc/net/netlink\n");
}

int main(void)
{
	check_creation();
	check_binding();
	check_unicast_and_groups();
	check_credentials();
	check_options();
	int g = nl_socket(NL_GENERIC);
	if (g >= 0) {
		check_nlctrl_by_name(g);
		check_error_answers(g);
		check_dump(g);
		close(g);
	}
	check_proc();
	if (failures) {
		printf("netlink_sock: %d failures\n", failures);
		return 1;
	}
	printf("netlink_sock: passed\n");
	return 0;
}
