/*
 * Task statistics and process events from a program: TASKSTATS queries for
 * itself, its process and a child (the CPU figures move, identity and name
 * are right, I/O counts are rounded), a table of malformed requests and
 * their errors, a cgroup's task counts by state with the cgroup command's
 * refusals, an exit record on a registered processor list; then the
 * process event connector: listen acknowledgement, a child's fork, exec and
 * exit events, an unknown request's error and /proc/net/connector. Prints
 * "taskstats_cn: passed" when every check held.
 */
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include "proc_mount.h"

#define AF_NL 16
#define NL_GENERIC 16
#define NL_CONNECTOR 11
#define SELF "/uprog/taskstats_cn"

struct nl_addr {
	unsigned short nl_family, nl_pad;
	unsigned int nl_pid, nl_groups;
};
struct nl_hdr {
	uint32_t len;
	uint16_t type, flags;
	uint32_t seq, pid;
};
struct nl_attr {
	uint16_t len, type;
};
struct genl_hdr {
	uint8_t cmd, version;
	uint16_t reserved;
};

#define F_REQUEST 0x1
#define F_ACK 0x4
#define T_ERROR 2
#define T_DONE 3
#define GENL_CTRL 16
#define CTRL_GETFAMILY 3
#define CTRL_A_FAMILY_ID 1
#define CTRL_A_FAMILY_NAME 2

#define TS_CMD_GET 1
#define TS_CMD_NEW 2
#define TS_A_PID 1
#define TS_A_TGID 2
#define TS_A_REGISTER 3
#define TS_A_DEREGISTER 4
#define TS_T_PID 1
#define TS_T_TGID 2
#define TS_T_STATS 3
#define TS_T_AGGR_PID 4
#define TS_T_AGGR_TGID 5

/* The record, version 8, by its offsets. */
struct ts_rec {
	uint16_t version;
	uint32_t ac_exitcode;
	uint8_t ac_flag, ac_nice;
	uint64_t cpu_count __attribute__((aligned(8)));
	uint64_t cpu_delay_total, blkio_count, blkio_delay_total, swapin_count, swapin_delay_total;
	uint64_t cpu_run_real_total, cpu_run_virtual_total;
	char ac_comm[32];
	uint8_t ac_sched __attribute__((aligned(8)));
	uint8_t ac_pad[3];
	uint32_t ac_uid __attribute__((aligned(8)));
	uint32_t ac_gid, ac_pid, ac_ppid, ac_btime;
	uint64_t ac_etime __attribute__((aligned(8)));
	uint64_t ac_utime, ac_stime, ac_minflt, ac_majflt, coremem, virtmem, hiwater_rss, hiwater_vm;
	uint64_t read_char, write_char, read_syscalls, write_syscalls, read_bytes, write_bytes;
	uint64_t cancelled_write_bytes, nvcsw, nivcsw, ac_utimescaled, ac_stimescaled;
	uint64_t cpu_scaled_run_real_total, freepages_count, freepages_delay_total;
};
_Static_assert(sizeof(struct ts_rec) == 328, "record size");

static int failures;

static void fail(const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	printf("taskstats_cn: FAIL ");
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

static int nl_open(int proto, unsigned int groups)
{
	int fd = socket(AF_NL, SOCK_RAW, proto);
	if (fd < 0) {
		fail("socket(%d): %s", proto, strerror(errno));
		return -1;
	}
	struct nl_addr a = { AF_NL, 0, 0, groups };
	if (bind(fd, (struct sockaddr *)&a, sizeof(a)) < 0)
		fail("bind(%d): %s", proto, strerror(errno));
	struct timeval tv = { 3, 0 };
	setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
	return fd;
}

static char *put_attr(char *p, int type, const void *data, int len)
{
	struct nl_attr *a = (struct nl_attr *)p;
	a->len = (uint16_t)(sizeof(*a) + len);
	a->type = (uint16_t)type;
	memcpy(a + 1, data, (size_t)len);
	return p + ((a->len + 3) & ~3);
}

static uint32_t seqno = 100;

/* A generic netlink request with one attribute (or none when type is 0). */
static int genl_send(int fd, int family, int cmd, int type, const void *data, int len)
{
	static char buf[4096];
	struct nl_hdr *h = (struct nl_hdr *)buf;
	struct genl_hdr *g = (struct genl_hdr *)(h + 1);
	char *p = (char *)(g + 1);

	memset(buf, 0, sizeof(buf));
	if (type)
		p = put_attr(p, type, data, len);
	h->len = (uint32_t)(p - buf);
	h->type = (uint16_t)family;
	h->flags = F_REQUEST | F_ACK;
	h->seq = ++seqno;
	g->cmd = (uint8_t)cmd;
	g->version = 1;
	struct nl_addr to = { AF_NL, 0, 0, 0 };
	return sendto(fd, buf, h->len, 0, (struct sockaddr *)&to, sizeof(to)) < 0 ? -errno : 0;
}

static char rbuf[16384];

/* The next message on fd: its length, or -1 (timeout or error). */
static int nl_recv(int fd)
{
	int n = (int)recv(fd, rbuf, sizeof(rbuf), 0);
	return n < (int)sizeof(struct nl_hdr) ? -1 : n;
}

static struct nl_attr *find_attr(char *p, int len, int type)
{
	while (len >= (int)sizeof(struct nl_attr)) {
		struct nl_attr *a = (struct nl_attr *)p;
		if (a->len < sizeof(*a) || a->len > len)
			return NULL;
		if ((a->type & 0x3fff) == type) /* without the nested and byte-order flags */
			return a;
		int step = (a->len + 3) & ~3;
		p += step;
		len -= step;
	}
	return NULL;
}

static int family_id(int fd)
{
	const char name[] = "TASKSTATS";
	if (genl_send(fd, GENL_CTRL, CTRL_GETFAMILY, CTRL_A_FAMILY_NAME, name, sizeof(name)) < 0 || nl_recv(fd) < 0)
		return -1;
	struct nl_hdr *h = (struct nl_hdr *)rbuf;
	if (h->type == T_ERROR)
		return -1;
	char *body = (char *)(h + 1) + sizeof(struct genl_hdr);
	struct nl_attr *a = find_attr(body, (int)(h->len - (body - rbuf)), CTRL_A_FAMILY_ID);
	int id = a ? *(uint16_t *)(a + 1) : -1;
	nl_recv(fd); /* the acknowledgement */
	return id;
}

/*
 * The record of nest `aggr` with id `want` in the TASKSTATS message in rbuf:
 * copied to out; 1 when found.
 */
static int take_record(int aggr, uint32_t want, struct ts_rec *out)
{
	struct nl_hdr *h = (struct nl_hdr *)rbuf;
	char *body = (char *)(h + 1) + sizeof(struct genl_hdr);
	struct nl_attr *nest = find_attr(body, (int)(h->len - (body - rbuf)), aggr);
	if (!nest)
		return 0;
	char *in = (char *)(nest + 1);
	int inlen = nest->len - (int)sizeof(*nest);
	struct nl_attr *id = find_attr(in, inlen, aggr == TS_T_AGGR_PID ? TS_T_PID : TS_T_TGID);
	struct nl_attr *st = find_attr(in, inlen, TS_T_STATS);
	if (!id || !st || *(uint32_t *)(id + 1) != want || st->len != sizeof(*st) + sizeof(*out))
		return 0;
	memcpy(out, st + 1, sizeof(*out));
	return 1;
}

/* A query: 0 and the record, or the error the kernel answered. */
static int query(int fd, int fam, int attr, uint32_t id, struct ts_rec *out)
{
	int err = genl_send(fd, fam, TS_CMD_GET, attr, &id, sizeof(id));
	if (err)
		return err;
	for (;;) {
		if (nl_recv(fd) < 0)
			return -ETIMEDOUT;
		struct nl_hdr *h = (struct nl_hdr *)rbuf;
		if (h->seq != seqno)
			continue;
		if (h->type == T_ERROR)
			return *(int *)(h + 1);
		int aggr = attr == TS_A_PID ? TS_T_AGGR_PID : TS_T_AGGR_TGID;
		struct genl_hdr *g = (struct genl_hdr *)(h + 1);
		if (g->cmd != TS_CMD_NEW || !take_record(aggr, id, out))
			return -EBADMSG;
	}
}

static void burn_cpu(int ms)
{
	struct timeval start, now;
	gettimeofday(&start, NULL);
	do {
		for (volatile int i = 0; i < 100000; i++)
			;
		gettimeofday(&now, NULL);
	} while ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_usec - start.tv_usec) / 1000 < ms);
}

static void check_queries(int fd, int fam)
{
	struct ts_rec a, b;
	char c;
	int z = open("/dev/zero", O_RDONLY);
	for (int i = 0; i < 1500 && z >= 0; i++)
		read(z, &c, 1);
	if (z >= 0)
		close(z);

	int err = query(fd, fam, TS_A_PID, (uint32_t)getpid(), &a);
	CHECK(err == 0, "self query: %d", err);
	burn_cpu(60);
	err = query(fd, fam, TS_A_PID, (uint32_t)getpid(), &b);
	CHECK(err == 0, "second self query: %d", err);
	if (!err) {
		CHECK(b.version == 8, "version %u", b.version);
		CHECK(b.ac_pid == (uint32_t)getpid() && b.ac_ppid == (uint32_t)getppid(), "pid %u ppid %u", b.ac_pid,
		      b.ac_ppid);
		CHECK(b.ac_uid == getuid() && b.ac_gid == getgid(), "uid %u gid %u", b.ac_uid, b.ac_gid);
		CHECK(!strcmp(b.ac_comm, "taskstats_cn"), "ac_comm \"%.32s\"", b.ac_comm);
		CHECK(b.cpu_run_virtual_total > a.cpu_run_virtual_total, "run time did not move: %llu -> %llu",
		      (unsigned long long)a.cpu_run_virtual_total, (unsigned long long)b.cpu_run_virtual_total);
		CHECK(b.cpu_run_real_total > 0 && b.cpu_count > 0, "cpu real %llu count %llu",
		      (unsigned long long)b.cpu_run_real_total, (unsigned long long)b.cpu_count);
		CHECK(b.ac_etime > a.ac_etime, "elapsed did not move");
		CHECK(b.read_syscalls % 1024 == 0 && b.read_char % 1024 == 0, "read_syscalls %llu not rounded",
		      (unsigned long long)b.read_syscalls);
		CHECK(!(b.ac_flag & 0x01), "exec'd program flagged as forked without exec");
	}

	int pfd[2];
	pipe(pfd);
	pid_t child = fork();
	if (child == 0) {
		close(pfd[1]);
		burn_cpu(30);
		read(pfd[0], &c, 1);
		_exit(0);
	}
	close(pfd[0]);
	burn_cpu(20);
	struct ts_rec k;
	err = query(fd, fam, TS_A_PID, (uint32_t)child, &k);
	CHECK(err == 0, "child query: %d", err);
	if (!err) {
		CHECK(k.ac_pid == (uint32_t)child && k.ac_ppid == (uint32_t)getpid(), "child pid %u ppid %u",
		      k.ac_pid, k.ac_ppid);
		CHECK(k.ac_flag & 0x01, "child forked without exec lacks the flag: %#x", k.ac_flag);
		CHECK(k.version == 8, "child version %u", k.version);
	}
	write(pfd[1], "x", 1);
	close(pfd[1]);
	waitpid(child, NULL, 0);

	err = query(fd, fam, TS_A_TGID, (uint32_t)getpid(), &k);
	CHECK(err == 0 && k.version == 8 && k.cpu_count > 0, "tgid query: %d version %u count %llu", err, k.version,
	      (unsigned long long)k.cpu_count);
	printf("taskstats_cn: queries\n");
}

static void check_errors(int fd, int fam)
{
	static char longmask[3174];
	memset(longmask, '0', 3173);
	longmask[3173] = '\0';
	uint32_t nopid = 0x3ffffff0;
	const struct {
		const char *what;
		int attr;
		const void *data;
		int len;
		int err;
	} cases[] = {
		{ "no attribute", 0, NULL, 0, -EINVAL },
		{ "no such pid", TS_A_PID, &nopid, 4, -ESRCH },
		{ "no such tgid", TS_A_TGID, &nopid, 4, -ESRCH },
		{ "mask of 3173 bytes", TS_A_REGISTER, longmask, 3173, -E2BIG },
		{ "unparsable mask", TS_A_REGISTER, "x-y", 4, -EINVAL },
		{ "unparsable deregister mask", TS_A_DEREGISTER, "0,,q", 5, -EINVAL },
	};
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int err = genl_send(fd, fam, TS_CMD_GET, cases[i].attr, cases[i].data, cases[i].len);
		int got = err;
		while (!err) {
			if (nl_recv(fd) < 0) {
				got = -ETIMEDOUT;
				break;
			}
			struct nl_hdr *h = (struct nl_hdr *)rbuf;
			if (h->seq == seqno && h->type == T_ERROR) {
				got = *(int *)(h + 1);
				break;
			}
		}
		CHECK(got == cases[i].err, "%s: %d, want %d", cases[i].what, got, cases[i].err);
	}
	printf("taskstats_cn: malformed requests\n");
}

/* ---- cgroup statistics ---- */

#define CG_CMD_GET 4
#define CG_CMD_NEW 5
#define CG_A_FD 1
#define CG_T_STATS 1

struct cg_rec {
	uint64_t sleeping, running, stopped, uninterruptible, io_wait;
};

/* A cgroup query for descriptor fdv: 0 and the record, 1 for an acknowledgement without one, or the error. */
static int cg_query(int fd, int fam, int attr, uint32_t fdv, struct cg_rec *out)
{
	int err = genl_send(fd, fam, CG_CMD_GET, attr, &fdv, sizeof(fdv));
	if (err)
		return err;
	for (;;) {
		if (nl_recv(fd) < 0)
			return -ETIMEDOUT;
		struct nl_hdr *h = (struct nl_hdr *)rbuf;
		if (h->seq != seqno)
			continue;
		if (h->type == T_ERROR) {
			int e = *(int *)(h + 1);
			return e ? e : 1;
		}
		struct genl_hdr *g = (struct genl_hdr *)(h + 1);
		char *body = (char *)(g + 1);
		struct nl_attr *a = find_attr(body, (int)(h->len - (body - rbuf)), CG_T_STATS);
		if (g->cmd != CG_CMD_NEW || !a || a->len != sizeof(*a) + sizeof(*out))
			return -EBADMSG;
		memcpy(out, a + 1, sizeof(*out));
		nl_recv(fd); /* the acknowledgement */
		return 0;
	}
}

static char proc_state(pid_t pid)
{
	char path[64], buf[256];
	snprintf(path, sizeof(path), "/proc/%d/stat", pid);
	int f = open(path, O_RDONLY);
	if (f < 0)
		return 0;
	ssize_t n = read(f, buf, sizeof(buf) - 1);
	close(f);
	if (n <= 0)
		return 0;
	buf[n] = 0;
	char *e = strrchr(buf, ')');
	return e && e[1] == ' ' ? e[2] : 0;
}

/*
 * A version-1 hierarchy of its own holding a sleeping and a stopped child:
 * the counts by state; then the refusals (no descriptor attribute, a
 * descriptor outside cgroup file systems) and a closed descriptor, which
 * is answered with no record.
 */
static void check_cgroupstats(int fd, int fam)
{
	const char *root = "/tmp/taskstats_cg";
	char dir[64], procs[80];
	struct cg_rec r;

	mkdir("/tmp", 01777);
	mkdir(root, 0755);
	if (mount("cgroup", root, "cgroup", 0, "none,name=taskstats_cn") < 0) {
		fail("mount a named hierarchy: %s", strerror(errno));
		return;
	}
	snprintf(dir, sizeof(dir), "%s/g", root);
	snprintf(procs, sizeof(procs), "%s/cgroup.procs", dir);
	CHECK(mkdir(dir, 0755) == 0, "mkdir %s: %s", dir, strerror(errno));
	pid_t kids[2];
	for (int i = 0; i < 2; i++) {
		kids[i] = fork();
		if (kids[i] == 0) {
			for (;;)
				pause();
		}
		int p = open(procs, O_WRONLY);
		char num[16];
		int len = snprintf(num, sizeof(num), "%d", kids[i]);
		CHECK(p >= 0 && write(p, num, (size_t)len) == len, "moving %d into the group", kids[i]);
		if (p >= 0)
			close(p);
	}
	kill(kids[1], SIGSTOP);
	int st;
	CHECK(waitpid(kids[1], &st, WUNTRACED) == kids[1] && WIFSTOPPED(st), "child not stopped");
	for (int i = 0; i < 100000 && proc_state(kids[0]) != 'S'; i++)
		sched_yield();

	int dfd = open(dir, O_RDONLY | O_DIRECTORY);
	CHECK(dfd >= 0, "open %s", dir);
	int got = cg_query(fd, fam, CG_A_FD, (uint32_t)dfd, &r);
	CHECK(got == 0, "cgroup query: %d", got);
	if (got == 0)
		CHECK(r.sleeping == 1 && r.stopped == 1 && r.running == 0 && r.uninterruptible == 0 && r.io_wait == 0,
		      "counts: sleeping %llu running %llu stopped %llu uninterruptible %llu io %llu",
		      (unsigned long long)r.sleeping, (unsigned long long)r.running, (unsigned long long)r.stopped,
		      (unsigned long long)r.uninterruptible, (unsigned long long)r.io_wait);

	int other = open("/proc/self/stat", O_RDONLY);
	const struct {
		const char *what;
		int attr;
		uint32_t fdv;
		int want;
	} cases[] = {
		{ "no descriptor attribute", 0, 0, -EINVAL },
		{ "a descriptor outside cgroup", CG_A_FD, (uint32_t)other, -EINVAL },
		{ "a closed descriptor", CG_A_FD, 999, 1 },
	};
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		got = cg_query(fd, fam, cases[i].attr, cases[i].fdv, &r);
		CHECK(got == cases[i].want, "%s: %d, want %d", cases[i].what, got, cases[i].want);
	}
	close(other);
	close(dfd);
	for (int i = 0; i < 2; i++) {
		kill(kids[i], SIGKILL);
		waitpid(kids[i], &st, 0);
	}
	CHECK(rmdir(dir) == 0, "rmdir %s: %s", dir, strerror(errno));
	umount2(root, MNT_DETACH);
	rmdir(root);
	printf("taskstats_cn: cgroup statistics\n");
}

static void check_exit_record(int fam)
{
	int lis = nl_open(NL_GENERIC, 0);
	if (lis < 0)
		return;
	char mask[32];
	long ncpu = sysconf(_SC_NPROCESSORS_CONF);
	snprintf(mask, sizeof(mask), "0-%ld", ncpu - 1);
	/* Register the listening socket: the request comes from it. */
	int err = genl_send(lis, fam, TS_CMD_GET, TS_A_REGISTER, mask, (int)strlen(mask) + 1);
	CHECK(!err && nl_recv(lis) > 0 && ((struct nl_hdr *)rbuf)->type == T_ERROR && *(int *)(rbuf + 16) == 0,
	      "register %s failed", mask);

	pid_t child = fork();
	if (child == 0)
		_exit(3);
	waitpid(child, NULL, 0);

	int found = 0;
	struct ts_rec r;
	for (int n = 0; n < 64 && !found; n++) {
		if (nl_recv(lis) < 0)
			break;
		struct nl_hdr *h = (struct nl_hdr *)rbuf;
		if (h->type == fam && h->seq != seqno)
			found = take_record(TS_T_AGGR_PID, (uint32_t)child, &r);
	}
	CHECK(found, "no exit record for child %d", child);
	if (found) {
		CHECK(r.ac_pid == (uint32_t)child && r.version == 8, "exit record pid %u version %u", r.ac_pid,
		      r.version);
		CHECK(r.ac_exitcode == 3 << 8, "exit record code %#x", r.ac_exitcode);
		CHECK(!strcmp(r.ac_comm, "taskstats_cn"), "exit record comm \"%.32s\"", r.ac_comm);
	}
	err = genl_send(lis, fam, TS_CMD_GET, TS_A_DEREGISTER, mask, (int)strlen(mask) + 1);
	CHECK(!err, "deregister: %d", err);
	close(lis);
	printf("taskstats_cn: exit records\n");
}

/* ---- the process event connector ---- */

struct cn_hdr {
	uint32_t idx, val, seq, ack;
	uint16_t len, flags;
};
struct proc_ev {
	uint32_t what, cpu;
	uint64_t ts;
	uint32_t d[6];
};
#define EV_NONE 0
#define EV_FORK 1
#define EV_EXEC 2
#define EV_EXIT 0x80000000u

static int cn_send(int fd, uint32_t seq, uint32_t ack, uint32_t op)
{
	struct {
		struct nl_hdr h;
		struct cn_hdr c;
		uint32_t op;
	} m;
	memset(&m, 0, sizeof(m));
	m.h.len = sizeof(m);
	m.h.type = T_DONE;
	m.h.pid = 0;
	m.c.idx = 1;
	m.c.val = 1;
	m.c.seq = seq;
	m.c.ack = ack;
	m.c.len = 4;
	m.op = op;
	struct nl_addr to = { AF_NL, 0, 0, 0 };
	return sendto(fd, &m, sizeof(m), 0, (struct sockaddr *)&to, sizeof(to)) < 0 ? -errno : 0;
}

/* The next process event on fd (with its connector header), or NULL. */
static struct proc_ev *cn_next(int fd, struct cn_hdr **ch)
{
	for (;;) {
		int n = nl_recv(fd);
		if (n < 0)
			return NULL;
		struct nl_hdr *h = (struct nl_hdr *)rbuf;
		struct cn_hdr *c = (struct cn_hdr *)(h + 1);
		if (h->len != 76 || c->idx != 1 || c->val != 1 || c->len != sizeof(struct proc_ev))
			continue;
		*ch = c;
		return (struct proc_ev *)(c + 1);
	}
}

/* The acknowledgement of request (seq, ack), skipping events: its err, or -1. */
static int cn_ack(int fd, uint32_t seq, uint32_t ack)
{
	struct cn_hdr *c;
	struct proc_ev *e;
	while ((e = cn_next(fd, &c))) {
		if (e->what != EV_NONE)
			continue;
		CHECK(c->seq == seq && c->ack == ack + 1 && e->cpu == 0xffffffffu, "ack seq %u ack %u cpu %#x", c->seq,
		      c->ack, e->cpu);
		return (int)e->d[0];
	}
	return -1;
}

static void check_proc_events(void)
{
	int fd = nl_open(NL_CONNECTOR, 1);
	if (fd < 0)
		return;
	CHECK(cn_send(fd, 7, 3, 1) == 0, "listen request");
	int err = cn_ack(fd, 7, 3);
	CHECK(err == 0, "listen acknowledged with %d", err);

	pid_t child = fork();
	if (child == 0) {
		execl(SELF, SELF, "exit5", (char *)NULL);
		_exit(99);
	}
	int status;
	waitpid(child, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 5, "child status %#x", status);

	int seen_fork = 0, seen_exec = 0, seen_exit = 0;
	struct cn_hdr *c;
	struct proc_ev *e;
	while (!(seen_fork && seen_exec && seen_exit) && (e = cn_next(fd, &c))) {
		if (e->what == EV_FORK && e->d[3] == (uint32_t)child) {
			CHECK(e->d[1] == (uint32_t)getpid() && e->d[2] == (uint32_t)child, "fork parent %u child %u",
			      e->d[1], e->d[2]);
			seen_fork = 1;
		} else if (e->what == EV_EXEC && e->d[1] == (uint32_t)child) {
			CHECK(seen_fork && e->d[0] == (uint32_t)child, "exec event before fork or pid %u", e->d[0]);
			seen_exec = 1;
		} else if (e->what == EV_EXIT && e->d[1] == (uint32_t)child) {
			CHECK(seen_exec && e->d[0] == (uint32_t)child, "exit event before exec or pid %u", e->d[0]);
			CHECK(e->d[2] == 5 << 8 && e->d[3] == SIGCHLD, "exit code %#x signal %u", e->d[2], e->d[3]);
			seen_exit = 1;
		}
	}
	CHECK(seen_fork && seen_exec && seen_exit, "events seen: fork %d exec %d exit %d", seen_fork, seen_exec,
	      seen_exit);

	CHECK(cn_send(fd, 9, 0, 77) == 0, "unknown request");
	err = cn_ack(fd, 9, 0);
	CHECK(err == EINVAL, "unknown request acknowledged with %d", err);
	CHECK(cn_send(fd, 11, 0, 2) == 0, "ignore request");
	close(fd);
	printf("taskstats_cn: process events\n");
}

static void check_proc_connector(void)
{
	int mounted = mount("proc", "/proc", "proc", 0, NULL) == 0;
	FILE *f = fopen("/proc/net/connector", "r");
	if (!f) {
		fail("open /proc/net/connector: %s", strerror(errno));
		return;
	}
	char line[128];
	int header = 0, cn_proc = 0;
	while (fgets(line, sizeof(line), f)) {
		if (!strcmp(line, "Name            ID\n"))
			header++;
		if (!strcmp(line, "cn_proc         1:1\n"))
			cn_proc++;
	}
	fclose(f);
	CHECK(header == 1 && cn_proc == 1, "/proc/net/connector: header %d cn_proc %d", header, cn_proc);
	if (mounted)
		umount2("/proc", MNT_DETACH);
	printf("taskstats_cn: /proc/net/connector\n");
}

int main(int argc, char **argv)
{
	if (argc > 1 && !strcmp(argv[1], "exit5"))
		return 5;
	setvbuf(stdout, NULL, _IOLBF, 0);
	alarm(60); /* a lost message ends the run instead of stalling it */
	proc_mount(); /* /proc/self/stat is the descriptor outside cgroup file systems */
	int fd = nl_open(NL_GENERIC, 0);
	int fam = fd >= 0 ? family_id(fd) : -1;
	CHECK(fam > 0, "no TASKSTATS family");
	if (fam > 0) {
		check_queries(fd, fam);
		check_errors(fd, fam);
		check_cgroupstats(fd, fam);
		check_exit_record(fam);
	}
	if (fd >= 0)
		close(fd);
	check_proc_events();
	check_proc_connector();
	proc_unmount();
	if (failures) {
		printf("taskstats_cn: %d failures\n", failures);
		return 1;
	}
	printf("taskstats_cn: passed\n");
	return 0;
}
