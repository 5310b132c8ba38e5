/*
 * Privileged operations tried under three identities, each in a child of
 * its own: root; uid 1000 with no capabilities; and uid 1000 holding just
 * one capability (kept across the uid change with PR_SET_KEEPCAPS, then
 * the effective and permitted sets cut to it with capset). An operation
 * must succeed for root and for a holder of its capability, and fail with
 * its error for uid 1000 without it and for uid 1000 holding another
 * capability.
 */
#include "uprog.h"
#include <fcntl.h>
#include <stdio.h>
#include <sys/io.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <grp.h>

#define DIR "/privileges"
#define FILE_PATH DIR "/file"
#define NODE_PATH DIR "/node"
#define USER 1000

#define CAP_CHOWN 0
#define CAP_KILL 5
#define CAP_SETGID 6
#define CAP_SETUID 7
#define CAP_SETPCAP 8
#define CAP_SYS_RAWIO 17
#define CAP_SYS_CHROOT 18
#define CAP_SYS_ADMIN 21
#define CAP_SYS_NICE 23
#define CAP_MKNOD 27

struct cap_header {
	uint32_t version;
	int pid;
};

struct cap_data {
	uint32_t effective, permitted, inheritable;
};

#define CAP_VERSION_3 0x20080522

/* Leaves the calling process with uid USER and, when cap >= 0, that one capability. */
static void become_user(int cap)
{
	CHECK_EQ(prctl(PR_SET_KEEPCAPS, cap >= 0, 0, 0, 0), 0);
	CHECK_EQ(setgroups(0, NULL), 0);
	CHECK_EQ(setresgid(USER, USER, USER), 0);
	CHECK_EQ(setresuid(USER, USER, USER), 0);
	struct cap_header hdr = { CAP_VERSION_3, 0 };
	struct cap_data data[2] = { { 0 } };
	if (cap >= 0) {
		data[cap / 32].effective = data[cap / 32].permitted = 1U << (cap % 32);
		CHECK_EQ(syscall(SYS_capset, &hdr, data), 0);
	}
	/* What is left is exactly what was asked for. */
	struct cap_data now[2];
	CHECK_EQ(syscall(SYS_capget, &hdr, now), 0);
	CHECK_EQ(now[0].effective, data[0].effective);
	CHECK_EQ(now[1].effective, data[1].effective);
}

static long raw(long ret)
{
	return ret < 0 ? -errno : 0;
}

static long op_sethostname(void)
{
	char name[65] = { 0 };
	CHECK_EQ(gethostname(name, sizeof(name) - 1), 0);
	return raw(sethostname(name, strlen(name)));
}

static long op_chown(void) { return raw(chown(FILE_PATH, 2000, -1)); }
static long op_mknod(void) { return raw(mknod(NODE_PATH, S_IFCHR | 0600, makedev(1, 3))); }
static long op_ioperm(void) { return raw(ioperm(0x80, 1, 1)); }
static long op_setuid_root(void) { return raw(setuid(0)); }
static long op_kill_init(void) { return raw(kill(1, 0)); }
static long op_raise_priority(void) { return raw(setpriority(PRIO_PROCESS, 0, -5)); }
static long op_bounding_drop(void) { return raw(prctl(PR_CAPBSET_DROP, CAP_MKNOD, 0, 0, 0)); }
static long op_chroot(void) { return raw(chroot("/")); }
static long op_setgroups(void) { gid_t g = 0; return raw(setgroups(1, &g)); }

static long op_low_mapping(void)
{
	void *p = mmap((void *)0x1000, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
	if (p == MAP_FAILED)
		return -errno;
	munmap(p, 4096);
	return 0;
}

struct op {
	const char *name;
	long (*call)(void);
	int cap;       /* what it needs */
	int other_cap; /* a capability that does not help */
	long refused;  /* the error without it */
};

static const struct op ops[] = {
	{ "sethostname", op_sethostname, CAP_SYS_ADMIN, CAP_KILL, -EPERM },
	{ "chown to another user", op_chown, CAP_CHOWN, CAP_KILL, -EPERM },
	{ "mknod of a device", op_mknod, CAP_MKNOD, CAP_CHOWN, -EPERM },
	{ "ioperm", op_ioperm, CAP_SYS_RAWIO, CAP_SYS_ADMIN, -EPERM },
	{ "mapping below the low-mapping limit", op_low_mapping, CAP_SYS_RAWIO, CAP_SYS_ADMIN, -EPERM },
	{ "setuid to root", op_setuid_root, CAP_SETUID, CAP_SETGID, -EPERM },
	{ "signal to init", op_kill_init, CAP_KILL, CAP_SYS_ADMIN, -EPERM },
	{ "raising the priority", op_raise_priority, CAP_SYS_NICE, CAP_SYS_ADMIN, -EACCES },
	{ "dropping from the bounding set", op_bounding_drop, CAP_SETPCAP, CAP_SYS_ADMIN, -EPERM },
	{ "chroot", op_chroot, CAP_SYS_CHROOT, CAP_SYS_ADMIN, -EPERM },
	{ "setgroups", op_setgroups, CAP_SETGID, CAP_SETUID, -EPERM },
};

enum who { ROOT, PLAIN_USER, HOLDER, OTHER_HOLDER };
static const char *const who_names[] = { "root", "uid 1000", "uid 1000 with the capability",
					 "uid 1000 with another capability" };

/* The operation's result for one identity, from a child. */
static long try_as(const struct op *o, enum who who)
{
	int pipefd[2];
	CHECK_EQ(pipe(pipefd), 0);
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		close(pipefd[0]);
		if (who == PLAIN_USER)
			become_user(-1);
		else if (who == HOLDER)
			become_user(o->cap);
		else if (who == OTHER_HOLDER)
			become_user(o->other_cap);
		long r = o->call();
		if (write(pipefd[1], &r, sizeof(r)) != sizeof(r))
			_exit(2);
		_exit(0);
	}
	close(pipefd[1]);
	long r = 1;
	CHECK_EQ(read(pipefd[0], &r, sizeof(r)), sizeof(r));
	close(pipefd[0]);
	CHECK_EQ(wait_status(pid), 0);
	unlink(NODE_PATH);
	CHECK_EQ(chown(FILE_PATH, 0, 0), 0);
	return r;
}

int main(void)
{
	mkdir(DIR, 0777);
	CHECK_EQ(chmod(DIR, 0777), 0);
	int fd = open(FILE_PATH, O_CREAT | O_WRONLY, 0666);
	CHECK(fd >= 0);
	close(fd);

	int failures = 0;
	for (size_t i = 0; i < sizeof(ops) / sizeof(ops[0]); i++) {
		const struct op *o = &ops[i];
		for (int who = ROOT; who <= OTHER_HOLDER; who++) {
			long want = (who == ROOT || who == HOLDER) ? 0 : o->refused;
			long got = try_as(o, (enum who)who);
			if (got != want) {
				char line[160];
				snprintf(line, sizeof(line), "FAIL privileges: %s as %s\n", o->name, who_names[who]);
				put(line);
				say("  got ", got, "");
				say("  want ", want, "");
				failures++;
			}
		}
		char line[96];
		snprintf(line, sizeof(line), "privileges: %s\n", o->name);
		put(line);
	}
	unlink(FILE_PATH);
	rmdir(DIR);
	if (failures)
		return 1;
	put("privileges: passed\n");
	return 0;
}
