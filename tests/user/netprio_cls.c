/*
 * The network priority and class-id control groups from a program: a
 * legacy hierarchy with both controllers, the "prioidx", "ifpriomap" and
 * "classid" files (inheritance, the low 32 bits kept, malformed lines
 * refused), then frames sent on "lo" from sockets opened before and after
 * the program moves itself into a group, through a root discipline of
 * kind "ktpeek" that the kernel test which runs this program registers and
 * that records what it sees, and from a socket that a program of the root
 * group opened and passed to it over a local socket. Prints "netprio_cls: passed" when every
 * check here held.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#define AF_NL 16
#define AF_PKT 17
#define ROOT "/cgnet"

static int failures;

/* A failed check is printed and counted and the run goes on. main turns the count into the exit
   status, so one run can report several failures. */
static void fail(const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	printf("netprio_cls: FAIL ");
	vprintf(fmt, ap);
	printf("\n");
	va_end(ap);
	failures++;
}

/* The message arguments are evaluated only when the condition is false. A get_u64 or lo_prio among
   them therefore reads the file a second time, after the comparison. */
#define CHECK(cond, ...)                  \
	do {                              \
		if (!(cond))              \
			fail(__VA_ARGS__); \
	} while (0)

/* Writes text to a file: 0, or -errno. */
static int put(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -errno;
	/* The string goes out in a single write without its terminating NUL, so the file's handler
	   sees one whole line per call. */
	ssize_t n = write(fd, text, strlen(text));
	/* errno is taken before close, which could overwrite it. */
	int err = n < 0 ? -errno : 0;
	close(fd);
	return err;
}

/* Reads once, at most len - 1 bytes, and terminates the result, so len must be at least 1. When
   the open fails buf is left unwritten and must not be used. */
static int get(const char *path, char *buf, size_t len)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -errno;
	ssize_t n = read(fd, buf, len - 1);
	close(fd);
	buf[n > 0 ? n : 0] = 0;
	return n < 0 ? -errno : 0;
}

/* All ones marks an unreadable file; callers compare with ~0ull to tell that from a real value.
   Parsing stops at the first character that is not a digit, such as a newline. */
static unsigned long long get_u64(const char *path)
{
	char buf[64];
	if (get(path, buf, sizeof(buf)) < 0)
		return ~0ull;
	return strtoull(buf, NULL, 10);
}

/* The priority a group's ifpriomap gives lo, or -1. */
static int lo_prio(const char *group)
{
	char path[128], buf[4096];
	snprintf(path, sizeof(path), "%s/net_prio.ifpriomap", group);
	if (get(path, buf, sizeof(buf)) < 0)
		return -1;
	for (char *line = strtok(buf, "\n"); line; line = strtok(NULL, "\n")) {
		unsigned int p;
		char name[32];
		/* The width 31 leaves room for the NUL in name[32], and a result of 2 means that both the
		   name and the number were found. */
		if (sscanf(line, "%31s %u", name, &p) == 2 && !strcmp(name, "lo"))
			return (int)p;
	}
	return -1;
}

/* Sent to the kernel as raw bytes, so field order and sizes matter: 16 bytes here and 20 in
   tc_msg, with no padding in either. */
struct nl_hdr {
	unsigned int len;
	unsigned short type, flags;
	unsigned int seq, pid;
};
struct tc_msg {
	unsigned char family, pad1;
	unsigned short pad2;
	int ifindex;
	unsigned int handle, parent, info;
};

/* A root discipline request on device index: the acknowledgement's error. */
static int root_qdisc(int type, int flags, int index, const char *kind)
{
	/* The attributes must follow the two headers directly, which they do because both sizes are
	   multiples of 4. */
	struct {
		struct nl_hdr h;
		struct tc_msg t;
		char attrs[64];
	} r;
	memset(&r, 0, sizeof(r));
	r.h.len = sizeof(r.h) + sizeof(r.t);
	r.h.type = (unsigned short)type;
	r.h.flags = (unsigned short)(1 | 4 | flags);
	r.h.seq = 1;
	r.t.ifindex = index;
	r.t.handle = 0x10000;
	r.t.parent = 0xFFFFFFFFu;
	/* Without a kind the message ends after the 36 bytes of headers, as in the delete request. A
	   kind has to fit in 60 bytes with its NUL. */
	if (kind) {
		unsigned short *a = (unsigned short *)r.attrs;
		/* The attribute length counts its own 4-byte header and the NUL but no padding, while the
		   message length takes the rounded size. For "ktpeek" a[0] is 4 + 6 + 1 = 11, rounded up
		   to 12, so r.h.len becomes 36 + 12 = 48. */
		a[0] = (unsigned short)(4 + strlen(kind) + 1);
		a[1] = 1;
		strcpy(r.attrs + 4, kind);
		r.h.len += (a[0] + 3) & ~3u;
	}
	int fd = socket(AF_NL, SOCK_RAW, 0);
	if (fd < 0)
		return -errno;
	/* Stays the result when the send is short or fails, or when the reply is too short or of
	   another type. */
	int err = -EIO;
	if (send(fd, &r, r.h.len, 0) == (ssize_t)r.h.len) {
		char buf[1024];
		ssize_t n = recv(fd, buf, sizeof(buf), 0);
		struct nl_hdr *h = (struct nl_hdr *)buf;
		if (n >= (ssize_t)(sizeof(*h) + 4) && h->type == 2)
			err = *(int *)(h + 1);
	}
	close(fd);
	return err;
}

struct ll_addr {
	unsigned short family;
	unsigned short protocol;
	int ifindex;
	unsigned short hatype;
	unsigned char pkttype, halen;
	unsigned char addr[8];
};

static int send_frame(int fd, int index, unsigned short ethertype)
{
	struct ll_addr to;
	memset(&to, 0, sizeof(to));
	to.family = AF_PKT;
	/* Swaps the two bytes, and the cast drops what the shift pushed above 16 bits: 0x88b6 becomes
	   0xb688. */
	to.protocol = (unsigned short)((ethertype >> 8) | (ethertype << 8));
	to.ifindex = index;
	to.halen = 6;
	unsigned char frame[60];
	memset(frame, 0, sizeof(frame));
	/* A raw packet socket takes the link header from the caller: two 6-byte addresses, left zero,
	   then the type with its high byte first. */
	frame[12] = (unsigned char)(ethertype >> 8);
	frame[13] = (unsigned char)ethertype;
	return sendto(fd, frame, sizeof(frame), 0, (struct sockaddr *)&to, sizeof(to)) == (ssize_t)sizeof(frame);
}

static int lo_up_index(void)
{
	struct {
		char name[16];
		/* Flags and index share the bytes after the name, as in the kernel's ifreq, so a request
		   holds one or the other. */
		union {
			short flags;
			int index;
		};
		char pad[20];
	} ifr;
	int fd = socket(AF_NL, SOCK_RAW, 0);
	memset(&ifr, 0, sizeof(ifr));
	strcpy(ifr.name, "lo");
	ioctl(fd, 0x8913 /* SIOCGIFFLAGS */, &ifr);
	/* The flags were read first so that setting this bit keeps the others. */
	ifr.flags |= 1;
	ioctl(fd, 0x8914 /* SIOCSIFFLAGS */, &ifr);
	memset(&ifr, 0, sizeof(ifr));
	strcpy(ifr.name, "lo");
	int ok = ioctl(fd, 0x8933 /* SIOCGIFINDEX */, &ifr);
	close(fd);
	return ok == 0 ? ifr.index : -1;
}

static void files(void)
{
	printf("netprio_cls: files\n");
	CHECK(get_u64(ROOT "/net_cls.classid") == 0, "root classid is not 0");
	CHECK(get_u64(ROOT "/net_prio.prioidx") != ~0ull, "no root prioidx");
	CHECK(mkdir(ROOT "/a", 0755) == 0, "mkdir a: %s", strerror(errno));
	/* 4294967298 is 2^32 + 2, so keeping the low 32 bits leaves 2. */
	CHECK(put(ROOT "/a/net_cls.classid", "4294967298") == 0, "write classid 0x100000002");
	CHECK(get_u64(ROOT "/a/net_cls.classid") == 2, "0x100000002 read back as %llu",
	      get_u64(ROOT "/a/net_cls.classid"));
	/* Has to come before a/b is made, since the child takes its classid from the parent at
	   creation. */
	CHECK(put(ROOT "/a/net_cls.classid", "65537") == 0, "write classid 0x10001");
	CHECK(mkdir(ROOT "/a/b", 0755) == 0, "mkdir a/b: %s", strerror(errno));
	CHECK(get_u64(ROOT "/a/b/net_cls.classid") == 65537, "a/b inherited classid %llu",
	      get_u64(ROOT "/a/b/net_cls.classid"));
	unsigned long long ia = get_u64(ROOT "/a/net_prio.prioidx"), ib = get_u64(ROOT "/a/b/net_prio.prioidx");
	CHECK(ia != ib && ia != ~0ull && ib != ~0ull, "prioidx of a %llu, of a/b %llu", ia, ib);

	static const struct {
		const char *line;
		int expect;
	} writes[] = {
		{ "lo 6", 0 },
		{ "lo", -EINVAL },
		{ "abcdefghijklmnopq 1", -EINVAL },
		{ "nosuchdev0 1", -ENODEV },
	};
	/* Only the first line is accepted. The 6 it sets must survive the three refused writes, which
	   the lo_prio check on a confirms afterwards. */
	for (size_t i = 0; i < sizeof(writes) / sizeof(writes[0]); i++) {
		int err = put(ROOT "/a/net_prio.ifpriomap", writes[i].line);
		CHECK(err == writes[i].expect, "ifpriomap '%s': %d, expected %d", writes[i].line, err, writes[i].expect);
	}
	CHECK(lo_prio(ROOT "/a") == 6, "a: lo priority %d", lo_prio(ROOT "/a"));
	CHECK(lo_prio(ROOT) == 0, "root: lo priority %d", lo_prio(ROOT));
	CHECK(lo_prio(ROOT "/a/b") == 0, "a/b, made before the write: lo priority %d", lo_prio(ROOT "/a/b"));
	CHECK(mkdir(ROOT "/a/c", 0755) == 0, "mkdir a/c");
	CHECK(lo_prio(ROOT "/a/c") == 6, "a/c, made after: lo priority %d", lo_prio(ROOT "/a/c"));
}

/* A packet socket opened by a child back in the root group, passed over a local socket: its descriptor, or -1. */
static int socket_from_root_group(void)
{
	int pair[2];
	if (socketpair(AF_UNIX, SOCK_DGRAM, 0, pair) != 0)
		return -1;
	pid_t child = fork();
	if (child == 0) {
		/* Moving re-tags the sockets of every descriptor held: keep only the pair's end. */
		for (int fd = 3; fd < 64; fd++)
			if (fd != pair[1])
				close(fd);
		char pid[32];
		snprintf(pid, sizeof(pid), "%d", getpid());
		/* The move comes before the socket call, so the socket is created while its opener is in
		   the root group. */
		if (put(ROOT "/cgroup.procs", pid) != 0)
			_exit(2);
		int fd = socket(AF_PKT, SOCK_RAW, 0);
		char byte = 'f';
		char space[CMSG_SPACE(sizeof(int))];
		struct iovec iov = { &byte, 1 };
		struct msghdr m;
		memset(&m, 0, sizeof(m));
		memset(space, 0, sizeof(space));
		m.msg_iov = &iov;
		m.msg_iovlen = 1;
		m.msg_control = space;
		m.msg_controllen = sizeof(space);
		struct cmsghdr *c = CMSG_FIRSTHDR(&m);
		c->cmsg_level = SOL_SOCKET;
		c->cmsg_type = SCM_RIGHTS;
		c->cmsg_len = CMSG_LEN(sizeof(int));
		memcpy(CMSG_DATA(c), &fd, sizeof(int));
		/* Exit code 2 means the move failed, 3 that the socket or the send did. The parent prints
		   the raw wait status, where these show as 512 and 768. */
		_exit(fd >= 0 && sendmsg(pair[1], &m, 0) == 1 ? 0 : 3);
	}
	close(pair[1]);
	int got = -1, status = 0;
	if (child > 0) {
		char byte;
		char space[CMSG_SPACE(sizeof(int))];
		struct iovec iov = { &byte, 1 };
		struct msghdr m;
		memset(&m, 0, sizeof(m));
		m.msg_iov = &iov;
		m.msg_iovlen = 1;
		m.msg_control = space;
		m.msg_controllen = sizeof(space);
		if (recvmsg(pair[0], &m, 0) == 1) {
			struct cmsghdr *c = CMSG_FIRSTHDR(&m);
			/* The descriptor received is a new number in this process, and it stays open after the
			   child exits. */
			if (c && c->cmsg_type == SCM_RIGHTS)
				memcpy(&got, CMSG_DATA(c), sizeof(int));
		}
		waitpid(child, &status, 0);
	}
	close(pair[0]);
	CHECK(child > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0, "child in the root group: status %d", status);
	return got;
}

static void tagged_frames(void)
{
	printf("netprio_cls: frames of a group's sockets\n");
	int lo = lo_up_index();
	CHECK(lo > 0, "no lo");
	int err = root_qdisc(36, 0x400 | 0x200, lo, "ktpeek");
	CHECK(err == 0, "root ktpeek on lo: %d", err);

	int before = socket(AF_PKT, SOCK_RAW, 0);
	int with_prio = socket(AF_PKT, SOCK_RAW, 0);
	int three = 3;
	/* Differs from the 6 that group a gives lo, so the two sources of a priority can be told
	   apart. */
	CHECK(setsockopt(with_prio, SOL_SOCKET, SO_PRIORITY, &three, sizeof(three)) == 0, "SO_PRIORITY");
	char pid[32];
	snprintf(pid, sizeof(pid), "%d", getpid());
	/* Relies on files() having made group a with its classid and lo priority. The sockets above
	   are opened before this move and the next one after it. */
	CHECK(put(ROOT "/a/cgroup.procs", pid) == 0, "move into a");
	int after = socket(AF_PKT, SOCK_RAW, 0);
	CHECK(before >= 0 && after >= 0 && with_prio >= 0, "packet sockets: %s", strerror(errno));
	int passed = socket_from_root_group();
	CHECK(passed >= 0, "no socket passed from the root group");
	/* Each of the four frames has its own ethertype, 0x88b6 to 0x88b9, which identifies the socket
	   it came from. */
	CHECK(send_frame(before, lo, 0x88b6), "send from the socket opened before the move");
	CHECK(send_frame(after, lo, 0x88b7), "send from the socket opened after the move");
	CHECK(send_frame(with_prio, lo, 0x88b8), "send from the socket with a priority");
	/* A missing socket was already counted above, so it is not reported twice. */
	CHECK(passed < 0 || send_frame(passed, lo, 0x88b9), "send from the socket passed from the root group");
	if (passed >= 0)
		close(passed);
	close(before);
	close(after);
	close(with_prio);
	/* A group that still holds a process cannot be removed, so this must precede the rmdir calls
	   in main. */
	CHECK(put(ROOT "/cgroup.procs", pid) == 0, "move back to the root");
	err = root_qdisc(37, 0, lo, NULL);
	CHECK(err == 0, "delete root ktpeek: %d", err);
}

int main(void)
{
	mkdir(ROOT, 0755);
	if (mount("none", ROOT, "cgroup", 0, "net_prio,net_cls") != 0) {
		fail("mount net_prio,net_cls: %s", strerror(errno));
		return 1;
	}
	files();
	tagged_frames();
	/* Children go before their parent, because a group with subgroups cannot be removed. */
	rmdir(ROOT "/a/c");
	rmdir(ROOT "/a/b");
	rmdir(ROOT "/a");
	umount(ROOT);
	if (failures == 0)
		printf("netprio_cls: passed\n");
	return failures ? 1 : 0;
}
