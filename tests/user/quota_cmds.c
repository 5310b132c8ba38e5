/*
 * Disk quotas from user space: "quota_cmds <device> <mount point> <device
 * name>" on a file system whose user quota is on, with limits for user
 * 1000 of 1 inode soft and 2 hard, 4 KiB soft and 8 KiB hard, a day of
 * grace (tests/kernel/quota_ktest.cpp sets it up). A child of user 1000 on
 * a pseudo terminal of its own creates and writes files until each limit
 * refuses it, and tries the commands it may and may not call; the parent
 * reads the warnings on the terminal's master and from the "events" group
 * of the "VFS_DQUOT" generic-netlink family. Prints "quota_cmds: <check>"
 * per group of checks and "quota_cmds: passed" when every check held.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/quota.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

/* CHECK counts a failure here and carries on. After the fork the child adds to its own copy, so
   its count reaches the parent only as its exit status. */
static int failures;

#define CHECK(cond, ...)                                                  \
	do {                                                              \
		if (!(cond)) {                                            \
			failures++;                                       \
			printf("quota_cmds: FAIL %s:%d: ", __FILE__, __LINE__); \
			printf(__VA_ARGS__);                              \
			printf("\n");                                     \
		}                                                         \
	} while (0)

#define USER 1000
#ifndef Q_GETNEXTQUOTA
#define Q_GETNEXTQUOTA 0x800009
#endif
#define PTS_DIR "/quota_pts"

/* Set from the arguments before the fork, so the child sees them too. dev goes to quotactl, mnt is
   where the files are made, and devname_ is the name expected at the start of each terminal
   warning. */
static const char *dev, *mnt, *devname_;

/* Generic netlink, spelled out: the C library has no headers of it. */
#define NETLINK_GENERIC_ 16
#define SOL_NETLINK_ 270
#define NETLINK_ADD_MEMBERSHIP_ 1
#define GENL_ID_CTRL_ 16
#define CTRL_CMD_GETFAMILY_ 3
#define CTRL_ATTR_FAMILY_ID_ 1
#define CTRL_ATTR_FAMILY_NAME_ 2
#define CTRL_ATTR_MCAST_GROUPS_ 7
#define CTRL_ATTR_MCAST_GRP_NAME_ 1
#define CTRL_ATTR_MCAST_GRP_ID_ 2

struct nlh {
	uint32_t len;
	uint16_t type, flags;
	uint32_t seq, pid;
};
struct genlh {
	uint8_t cmd, version;
	uint16_t reserved;
};
struct nla {
	uint16_t len, type;
};
struct sockaddr_nl_ {
	unsigned short family;
	unsigned short pad;
	uint32_t pid, groups;
};

/* Rounds up to a multiple of 4: an attribute of 14 bytes takes up 16. */
#define NLA_ALIGN_(n) (((n) + 3) & ~3u)

static struct nla *nla_first(void *start)
{
	return (struct nla *)start;
}

/* len counts the 4-byte header but not the padding. Callers must check that len is at least 4
   before stepping, because a length of 0 would return the same attribute for ever. */
static struct nla *nla_next_(struct nla *a)
{
	return (struct nla *)((char *)a + NLA_ALIGN_(a->len));
}

static void *nla_data_(struct nla *a)
{
	return (char *)a + 4;
}

/* The "events" group of the quota family, or -1. */
static int quota_group(int fd, uint16_t *family)
{
	/* Zeroed, so the padding after the name and the fields not set below go out as 0. */
	char req[64] = { 0 }, ans[4096];
	struct nlh *h = (struct nlh *)req;
	struct genlh *g = (struct genlh *)(h + 1);
	struct nla *a = (struct nla *)(g + 1);
	const char *name = "VFS_DQUOT";
	a->type = CTRL_ATTR_FAMILY_NAME_;
	a->len = (uint16_t)(4 + strlen(name) + 1);
	memcpy(a + 1, name, strlen(name) + 1);
	/* Header 16, generic header 4 and the padded name attribute 16 (4 + 9 + 1 = 14, rounded up)
	   make 36 bytes. */
	h->len = (uint32_t)(sizeof(*h) + sizeof(*g) + NLA_ALIGN_(a->len));
	h->type = GENL_ID_CTRL_;
	h->flags = 1; /* request */
	h->seq = 1;
	g->cmd = CTRL_CMD_GETFAMILY_;
	g->version = 1;
	if (send(fd, req, h->len, 0) != (ssize_t)h->len)
		return -1;
	ssize_t n = recv(fd, ans, sizeof(ans), 0);
	if (n < (ssize_t)(sizeof(*h) + sizeof(*g)))
		return -1;
	h = (struct nlh *)ans;
	if (h->type != GENL_ID_CTRL_)
		return -1;
	char *end = ans + h->len;
	for (a = nla_first(ans + sizeof(*h) + sizeof(*g)); (char *)a + 4 <= end && a->len >= 4; a = nla_next_(a)) {
		if (a->type == CTRL_ATTR_FAMILY_ID_)
			*family = *(uint16_t *)nla_data_(a);
		/* The top bit of a type only marks an attribute as nested, so it is masked off before the
		   comparison. */
		if ((a->type & 0x7fff) != CTRL_ATTR_MCAST_GROUPS_)
			continue;
		char *gend = (char *)a + a->len;
		/* Two levels down: the groups attribute holds one attribute per group, and each of those
		   holds an id and a name. */
		for (struct nla *grp = nla_first(nla_data_(a)); (char *)grp + 4 <= gend && grp->len >= 4;
		     grp = nla_next_(grp)) {
			char *fend = (char *)grp + grp->len;
			int id = -1;
			const char *gname = "";
			for (struct nla *f = nla_first(nla_data_(grp)); (char *)f + 4 <= fend && f->len >= 4;
			     f = nla_next_(f)) {
				if (f->type == CTRL_ATTR_MCAST_GRP_ID_)
					id = (int)*(uint32_t *)nla_data_(f);
				if (f->type == CTRL_ATTR_MCAST_GRP_NAME_)
					gname = nla_data_(f);
			}
			/* Tested only after the whole group was walked, as id and name may come in either
			   order. Returning here ends the search, so family is filled only by an id attribute
			   that came before the groups; main starts it at 0 and checks it. */
			if (!strcmp(gname, "events"))
				return id;
		}
	}
	return -1;
}

/* One decoded message. A field whose attribute did not arrive stays 0. */
struct warning {
	uint32_t qtype, warning, major, minor;
	uint64_t excess, causer;
};

/* Returns 1 with w filled in, 0 when nothing is queued (w is then left as it was) and -1 for a
   message of another type or size. It does not wait, so the warnings must have been sent before
   the call. */
static int read_warning(int fd, uint16_t family, struct warning *w)
{
	char buf[512];
	ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
	if (n <= 0)
		return 0;
	struct nlh *h = (struct nlh *)buf;
	memset(w, 0, sizeof(*w));
	/* 76 bytes are the headers (16 + 4), four attributes with 32-bit values (8 each) and two with
	   64-bit values (12 each). */
	if (h->type != family || n != 76)
		return -1;
	char *end = buf + h->len;
	for (struct nla *a = nla_first(buf + sizeof(*h) + sizeof(struct genlh)); (char *)a + 4 <= end && a->len >= 4;
	     a = nla_next_(a)) {
		uint64_t v64 = 0;
		uint32_t v32 = 0;
		/* A length of 12 is the 4-byte header and a 64-bit value. The copy avoids a misaligned
		   load, since attributes are aligned to 4 bytes only. */
		if (a->len == 12)
			memcpy(&v64, nla_data_(a), 8);
		else
			memcpy(&v32, nla_data_(a), 4);
		switch (a->type) {
		case 1: w->qtype = v32; break;
		case 2: w->excess = v64; break;
		case 3: w->warning = v32; break;
		case 4: w->major = v32; break;
		case 5: w->minor = v32; break;
		case 6: w->causer = v64; break;
		}
	}
	return 1;
}

/* Creates the file if needed and appends len zero bytes, at most the 8192 of buf; a len of 0 only
   creates it. Returns 0 or a negative errno. Because it appends, repeated calls make the same file
   grow. */
static int make(const char *name, size_t len)
{
	char path[256], buf[8192] = { 0 };
	snprintf(path, sizeof(path), "%s/%s", mnt, name);
	int fd = open(path, O_CREAT | O_WRONLY | O_APPEND, 0644);
	if (fd < 0)
		return -errno;
	int ret = 0;
	if (len && write(fd, buf, len) != (ssize_t)len)
		ret = -errno;
	close(fd);
	return ret;
}

/* The child: user 1000 on the terminal at slave. */
static int child(const char *slave)
{
	/* Only a session leader without a terminal can take one as its controlling terminal, so this
	   comes before TIOCSCTTY. */
	setsid();
	int s = open(slave, O_RDWR);
	if (s < 0 || ioctl(s, TIOCSCTTY, 0) < 0)
		return 100;
	/* The group goes first: once the user id is dropped, the process may no longer change its
	   group. */
	if (setgid(USER) || setuid(USER))
		return 101;

	/* The order of these six calls fixes the order of the four warnings main looks for: inode
	   soft, inode hard, block soft, block hard. */
	CHECK(make("u1", 0) == 0, "first file");
	CHECK(make("u2", 0) == 0, "second file, past the soft limit");
	CHECK(make("u3", 0) == -EDQUOT, "third file");
	CHECK(make("u1", 3000) == 0, "3000 bytes");
	CHECK(make("u1", 3000) == 0, "6000 bytes, past the soft limit");
	/* 3000 bytes stay below the soft limit of 4096, 6000 pass it, and 9000 would pass the hard
	   limit of 8192. The refused write must leave the usage at 6000, which is checked below. */
	CHECK(make("u1", 3000) == -EDQUOT, "9000 bytes");

	/* What an unprivileged caller may do. */
	static const struct {
		/* want is the errno expected, or 0 for success. */
		const char *what;
		int cmd, type, id, want;
	} cases[] = {
		{ "own record", Q_GETQUOTA, USRQUOTA, USER, 0 },
		{ "another's record", Q_GETQUOTA, USRQUOTA, 0, EPERM },
		{ "info", Q_GETINFO, USRQUOTA, 0, 0 },
		{ "format", Q_GETFMT, USRQUOTA, 0, 0 },
		{ "sync", Q_SYNC, USRQUOTA, 0, 0 },
		{ "set record", Q_SETQUOTA, USRQUOTA, USER, EPERM },
		{ "set info", Q_SETINFO, USRQUOTA, 0, EPERM },
		{ "next record", Q_GETNEXTQUOTA, USRQUOTA, 0, EPERM },
		{ "quota off", Q_QUOTAOFF, USRQUOTA, 0, EPERM },
	};
	char arg[128];
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		memset(arg, 0, sizeof(arg));
		int r = quotactl(QCMD(cases[i].cmd, cases[i].type), dev, cases[i].id, arg);
		int got = r < 0 ? errno : 0;
		CHECK(got == cases[i].want, "%s: %d, wanted %d", cases[i].what, got, cases[i].want);
		if (!got && cases[i].cmd == Q_GETQUOTA) {
			struct dqblk *d = (struct dqblk *)arg;
			/* The limit is counted in KiB, the space in bytes: 8 against the 6000 of the two
			   writes that succeeded. The refused u3 must not count as an inode. */
			CHECK(d->dqb_curinodes == 2 && d->dqb_curspace == 6000 && d->dqb_bhardlimit == 8,
			      "own usage %llu inodes %llu bytes, limit %llu KiB", (unsigned long long)d->dqb_curinodes,
			      (unsigned long long)d->dqb_curspace, (unsigned long long)d->dqb_bhardlimit);
		}
	}
	return failures;
}

int main(int argc, char **argv)
{
	if (argc < 4) {
		printf("usage: quota_cmds <device> <mount point> <device name>\n");
		return 2;
	}
	dev = argv[1];
	mnt = argv[2];
	devname_ = argv[3];

	int nl = socket(AF_NETLINK, SOCK_RAW, NETLINK_GENERIC_);
	CHECK(nl >= 0, "netlink socket: %d", errno);
	struct sockaddr_nl_ a = { AF_NETLINK, 0, 0, 0 };
	CHECK(bind(nl, (struct sockaddr *)&a, sizeof(a)) == 0, "bind: %d", errno);
	uint16_t family = 0;
	int grp = quota_group(nl, &family);
	CHECK(grp > 0 && family == 17, "quota family %u, group %d", family, grp);
	/* Joined before the fork, so that the child's warnings queue up on this socket until they are
	   read further down. */
	CHECK(setsockopt(nl, SOL_NETLINK_, NETLINK_ADD_MEMBERSHIP_, &grp, sizeof(grp)) == 0, "join: %d", errno);

	mkdir(PTS_DIR, 0755);
	/* A new instance has its own terminal numbers and its own ptmx node. */
	CHECK(mount("devpts", PTS_DIR, "devpts", 0, "newinstance,ptmxmode=0666,mode=0666") == 0, "devpts: %d", errno);
	int m = open(PTS_DIR "/ptmx", O_RDWR | O_NOCTTY);
	CHECK(m >= 0, "ptmx: %d", errno);
	unsigned int ptn = 0;
	int unlock = 0;
	/* A new slave is locked; without the unlock the child could not open it. The number gives its
	   path, such as /quota_pts/0. */
	CHECK(ioctl(m, TIOCGPTN, &ptn) == 0 && ioctl(m, TIOCSPTLCK, &unlock) == 0, "pty number");
	char slave[64];
	snprintf(slave, sizeof(slave), PTS_DIR "/%u", ptn);
	/* Stops when any setup step failed. It also means the child starts with a count of 0. */
	if (failures) {
		printf("quota_cmds: %d failures\n", failures);
		return 1;
	}

	/* Text still buffered would otherwise be copied into the child. */
	fflush(stdout);
	pid_t pid = fork();
	if (pid == 0) {
		close(m);
		_exit(child(slave));
	}
	int status = 0;
	/* Once the child has ended, all its warnings have been sent, so both readers below can do
	   without waiting. */
	waitpid(pid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "child status %#x", status);
	printf("quota_cmds: limits refuse user %d\n", USER);
	printf("quota_cmds: permissions\n");

	/* The terminal's text, in order. */
	char text[2048] = { 0 };
	size_t len = 0;
	int fl = fcntl(m, F_GETFL);
	/* With this, the loop below ends when the text is drained instead of hanging. A full buffer
	   ends it too, as the read then asks for 0 bytes; the last byte stays 0 for strstr. */
	fcntl(m, F_SETFL, fl | O_NONBLOCK);
	for (;;) {
		ssize_t n = read(m, text + len, sizeof(text) - 1 - len);
		if (n <= 0)
			break;
		len += (size_t)n;
	}
	static const char *const said[] = {
		": warning, user file quota exceeded.\r\n",
		": write failed, user file limit reached.\r\n",
		": warning, user block quota exceeded.\r\n",
		": write failed, user block limit reached.\r\n",
	};
	/* Moves past each match, so the messages must come in this order, and nothing may follow the
	   last one. */
	const char *at = text;
	for (unsigned int i = 0; i < 4; i++) {
		char want[128];
		snprintf(want, sizeof(want), "%s%s", devname_, said[i]);
		const char *p = strstr(at, want);
		CHECK(p != NULL, "terminal: no \"%s\" in \"%s\"", want, at);
		if (p)
			at = p + strlen(want);
	}
	CHECK(*at == 0, "terminal: more: \"%s\"", at);
	printf("quota_cmds: terminal warnings\n");

	/* The same warnings over netlink, each from user 1000 about user 1000. */
	static const uint32_t types[] = { 3, 1, 6, 4 };
	struct warning w;
	for (unsigned int i = 0; i < 4; i++) {
		int r = read_warning(nl, family, &w);
		CHECK(r == 1 && w.warning == types[i] && w.qtype == 0 && w.excess == USER && w.causer == USER,
		      "netlink warning %u: %d type %u quota %u id %llu by %llu", i, r, w.warning, w.qtype,
		      (unsigned long long)w.excess, (unsigned long long)w.causer);
	}
	CHECK(read_warning(nl, family, &w) == 0, "netlink: one more warning, type %u", w.warning);
	printf("quota_cmds: netlink warnings\n");

	/* The files go; the usage with them. */
	char path[256];
	/* Only u1 and u2 exist, since creating u3 was refused. */
	for (int i = 1; i <= 2; i++) {
		snprintf(path, sizeof(path), "%s/u%d", mnt, i);
		CHECK(unlink(path) == 0, "unlink %s: %d", path, errno);
	}
	struct dqblk d;
	CHECK(quotactl(QCMD(Q_GETQUOTA, USRQUOTA), dev, USER, (char *)&d) == 0 && d.dqb_curinodes == 0 &&
		      d.dqb_curspace == 0,
	      "usage after unlink: %llu inodes %llu bytes", (unsigned long long)d.dqb_curinodes,
	      (unsigned long long)d.dqb_curspace);
	/* Only sync takes no device. */
	CHECK(quotactl(QCMD(Q_SYNC, USRQUOTA), NULL, 0, NULL) == 0, "sync of all: %d", errno);
	CHECK(quotactl(QCMD(Q_GETQUOTA, USRQUOTA), NULL, 0, (char *)&d) < 0 && errno == ENODEV, "no device: %d",
	      errno);

	close(m);
	close(nl);
	/* Must come before the rmdir, which cannot remove a directory that is still a mount point. */
	umount2(PTS_DIR, MNT_DETACH);
	rmdir(PTS_DIR);
	if (failures) {
		printf("quota_cmds: %d failures\n", failures);
		return 1;
	}
	printf("quota_cmds: passed\n");
	return 0;
}
