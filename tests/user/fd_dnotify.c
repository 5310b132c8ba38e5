/*
 * Directory notification from a user program, in a tmpfs directory: the
 * signal a request sends (SIGIO, or the F_SETSIG signal carrying the
 * descriptor) for creations, writes, attribute changes, deletions and
 * renames; single-shot requests that fire once and multishot ones that stay;
 * requests through one open file merging (also through a duplicate, which
 * then names the newer descriptor); a close of any descriptor of the file
 * removing the request; and the refused arguments.
 */
#include "uprog.h"
#include <fcntl.h>
#include <sys/mount.h>
#include <stdio.h>
#include <sys/stat.h>

#define TOP "/fd_dnotify"
#define D TOP "/d"

static long rr(long r) { return r < 0 ? -errno : r; }

static long notify(int fd, unsigned long mask) { return rr(syscall(SYS_fcntl, fd, F_NOTIFY, mask)); }

/* What the handler saw: signals per number, and the descriptors of the queued ones. */
static volatile int sigio_count, rt_count;
static volatile int rt_fds[16];
static volatile int rt_codes[16];

static void on_signal(int sig, siginfo_t *si, void *uc)
{
	(void)uc;
	if (sig == SIGIO) {
		sigio_count++;
	} else {
		int n = rt_count;
		if (n < 16) {
			rt_fds[n] = si->si_fd;
			rt_codes[n] = si->si_code;
		}
		rt_count = n + 1;
	}
}

static void reset(void)
{
	sigio_count = 0;
	rt_count = 0;
}

static int open_dir(void)
{
	int fd = open(D, O_RDONLY | O_DIRECTORY);
	CHECK(fd >= 0);
	return fd;
}

static void make(const char *name)
{
	int fd = open(name, O_CREAT | O_WRONLY, 0600);
	CHECK(fd >= 0);
	CHECK_EQ(close(fd), 0);
}

static void errors(void)
{
	int dir = open_dir();
	make(D "/plain");
	int file = open(D "/plain", O_RDONLY);
	CHECK(file >= 0);
	const struct {
		int fd;
		unsigned long arg;
		long result;
	} cases[] = {
		{ file, DN_CREATE, -ENOTDIR },		/* only directories */
		{ file, DN_MULTISHOT, 0 },		/* withdrawing asks nothing of the file */
		{ file, 0, 0 },
		{ dir, DN_MULTISHOT, 0 },		/* nothing to withdraw */
		{ dir, 0x40, 0 },			/* unknown bits are ignored */
		{ 1000, DN_CREATE, -EBADF },
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
		CHECK_EQ(notify(cases[i].fd, cases[i].arg), cases[i].result);
	/* A signal number beyond the last refuses the owner-signal command. */
	CHECK_EQ(rr(fcntl(dir, F_SETSIG, 65)), -EINVAL);
	CHECK_EQ(close(file), 0);
	CHECK_EQ(unlink(D "/plain"), 0);
	CHECK_EQ(close(dir), 0);
	put("fd_dnotify: errors\n");
}

static void op_create(int round)
{
	char name[32] = D "/c0";
	name[strlen(name) - 1] = (char)('0' + round);
	make(name);
}
static void op_write(int round)
{
	(void)round;
	int fd = open(D "/w", O_WRONLY);
	CHECK(fd >= 0);
	CHECK_EQ(write(fd, "x", 1), 1);
	CHECK_EQ(close(fd), 0);
}
static void op_chmod(int round) { CHECK_EQ(chmod(D "/w", round ? 0640 : 0600), 0); }
static void op_delete(int round)
{
	char name[32] = D "/c0";
	name[strlen(name) - 1] = (char)('0' + round);
	CHECK_EQ(unlink(name), 0);
}
static void op_rename(int round)
{
	if (round)
		CHECK_EQ(rename(D "/r1", D "/r0"), 0);
	else
		CHECK_EQ(rename(D "/r0", D "/r1"), 0);
}

/* One change per row, watched by a single-shot and by a multishot request. */
static void single_and_multishot(void)
{
	const struct {
		const char *what;
		unsigned long mask;
		void (*change)(int round);
	} rows[] = {
		{ "create", DN_CREATE, op_create },
		{ "modify", DN_MODIFY, op_write },
		{ "attrib", DN_ATTRIB, op_chmod },
		{ "delete", DN_DELETE, op_delete },
		{ "rename", DN_RENAME, op_rename },
		{ "rename as create", DN_CREATE, op_rename },
		{ "rename as delete", DN_DELETE, op_rename },
	};
	make(D "/w");
	make(D "/r0");
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		for (int multi = 0; multi < 2; multi++) {
			int dir = open_dir();
			if (rows[i].change == op_delete) {
				op_create(0);
				op_create(1);
			}
			reset();
			CHECK_EQ(notify(dir, rows[i].mask | (multi ? DN_MULTISHOT : 0)), 0);
			rows[i].change(0);
			if (sigio_count != 1) {
				put(rows[i].what);
				put(": first change\n");
			}
			CHECK_EQ(sigio_count, 1);
			rows[i].change(1);
			/* A single-shot request is gone after firing. */
			if (sigio_count != 1 + multi) {
				put(rows[i].what);
				put(": second change\n");
			}
			CHECK_EQ(sigio_count, 1 + multi);
			CHECK_EQ(close(dir), 0);
			if (rows[i].change == op_create) {
				op_delete(0);
				op_delete(1);
			}
		}
	}
	/* Changes nobody asked about send nothing. */
	int dir = open_dir();
	reset();
	CHECK_EQ(notify(dir, DN_DELETE | DN_MULTISHOT), 0);
	op_write(0);
	op_chmod(0);
	op_create(0);
	CHECK_EQ(sigio_count, 0);
	op_delete(0);
	CHECK_EQ(sigio_count, 1);
	CHECK_EQ(close(dir), 0);
	CHECK_EQ(unlink(D "/w"), 0);
	CHECK_EQ(unlink(D "/r0"), 0);
	put("fd_dnotify: create, modify, attrib, delete, rename; single-shot and multishot\n");
}

/* The F_SETSIG signal carries the descriptor; one rename fires three requests. */
static void setsig_and_rename(void)
{
	int fds[3];
	const unsigned long masks[3] = { DN_RENAME, DN_DELETE, DN_CREATE };
	make(D "/r0");
	reset();
	for (int i = 0; i < 3; i++) {
		fds[i] = open_dir();
		CHECK_EQ(rr(fcntl(fds[i], F_SETSIG, SIGRTMIN + 1)), 0);
		CHECK_EQ(notify(fds[i], masks[i]), 0);
	}
	CHECK_EQ(rename(D "/r0", D "/r1"), 0);
	CHECK_EQ(rt_count, 3);
	CHECK_EQ(sigio_count, 0);
	int seen = 0;
	for (int n = 0; n < 3; n++) {
		for (int i = 0; i < 3; i++)
			if (rt_fds[n] == fds[i])
				seen |= 1 << i;
		CHECK_EQ(rt_codes[n], POLL_MSG);
	}
	CHECK_EQ(seen, 7);
	for (int i = 0; i < 3; i++)
		CHECK_EQ(close(fds[i]), 0);
	CHECK_EQ(unlink(D "/r1"), 0);
	put("fd_dnotify: F_SETSIG signal with the descriptor\n");
}

static void merging_and_close(void)
{
	/* Two requests through one open file are one request: firing removes both masks. */
	int dir = open_dir();
	reset();
	CHECK_EQ(notify(dir, DN_CREATE), 0);
	CHECK_EQ(notify(dir, DN_DELETE), 0);
	op_create(0);
	CHECK_EQ(sigio_count, 1);
	op_delete(0);
	CHECK_EQ(sigio_count, 1);

	/* Through a duplicate: merged as well, and the newer descriptor is reported. */
	CHECK_EQ(rr(fcntl(dir, F_SETSIG, SIGRTMIN + 1)), 0);
	int dup_fd = dup(dir);
	CHECK(dup_fd >= 0);
	reset();
	CHECK_EQ(notify(dir, DN_CREATE | DN_MULTISHOT), 0);
	CHECK_EQ(notify(dup_fd, DN_CREATE | DN_MULTISHOT), 0);
	op_create(0);
	CHECK_EQ(rt_count, 1);
	CHECK_EQ(rt_fds[0], dup_fd);

	/* Closing any descriptor of the file ends the request. */
	CHECK_EQ(close(dup_fd), 0);
	op_create(1);
	CHECK_EQ(rt_count, 1);

	/* Withdrawing with only the multishot bit. */
	CHECK_EQ(notify(dir, DN_DELETE | DN_MULTISHOT), 0);
	CHECK_EQ(notify(dir, DN_MULTISHOT), 0);
	op_delete(0);
	op_delete(1);
	CHECK_EQ(rt_count, 1);
	CHECK_EQ(close(dir), 0);

	/* Another process's request on its own descriptor is its own: a child's close leaves ours. */
	dir = open_dir();
	reset();
	CHECK_EQ(notify(dir, DN_CREATE | DN_MULTISHOT), 0);
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		close(dir);
		_exit(0);
	}
	CHECK_EQ(wait_status(pid), 0);
	op_create(0);
	CHECK_EQ(sigio_count, 1);
	op_delete(0);
	CHECK_EQ(close(dir), 0);
	put("fd_dnotify: merged requests, duplicates and close\n");
}

int main(int argc, char **argv)
{
	(void)argc;
	(void)argv;
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_sigaction = on_signal;
	sa.sa_flags = SA_SIGINFO | SA_RESTART;
	CHECK_EQ(sigaction(SIGIO, &sa, NULL), 0);
	CHECK_EQ(sigaction(SIGRTMIN + 1, &sa, NULL), 0);

	CHECK_EQ(mkdir(TOP, 0755), 0);
	CHECK_EQ(rr(mount("none", TOP, "tmpfs", 0, "")), 0);
	CHECK_EQ(mkdir(D, 0755), 0);
	errors();
	single_and_multishot();
	setsig_and_rename();
	merging_and_close();
	CHECK_EQ(rmdir(D), 0);
	CHECK_EQ(rr(umount(TOP)), 0);
	CHECK_EQ(rmdir(TOP), 0);
	put("fd_dnotify: passed\n");
	return 0;
}
