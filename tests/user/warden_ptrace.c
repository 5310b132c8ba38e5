/*
 * Warden's ptrace scopes, set through /proc/sys/kernel/warden/ptrace_scope.
 * Every attach is PTRACE_ATTACH of a sleeping process, followed at once by
 * a detach when it worked. Without an argument the program walks scopes 0,
 * 1 and 2 and leaves 0 behind; with "final" it sets scope 3, which cannot
 * be lowered again before a reboot.
 */
#include "uprog.h"
#include "proc_common.h"
#include <fcntl.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <grp.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>

#define SCOPE_PATH "/proc/sys/kernel/warden/ptrace_scope"
#define PR_SET_PTRACER_ 0x59616d61
#define USER 1000
#define CAP_SYS_PTRACE 19

struct cap_header {
	uint32_t version;
	int pid;
};

struct cap_data {
	uint32_t effective, permitted, inheritable;
};

static long raw(long ret)
{
	return ret < 0 ? -errno : 0;
}

/* Writes text to the scope file: 0 or the error of the write. */
static long write_scope(const char *text)
{
	int fd = open(SCOPE_PATH, O_WRONLY);
	if (fd < 0)
		return -errno;
	long r = raw(write(fd, text, strlen(text)));
	close(fd);
	return r;
}

static int read_scope(void)
{
	char buf[16] = { 0 };
	int fd = open(SCOPE_PATH, O_RDONLY);
	CHECK(fd >= 0);
	CHECK(read(fd, buf, sizeof(buf) - 1) > 0);
	close(fd);
	return atoi(buf);
}

static long read_as_user(long unused __attribute__((unused)))
{
	return read_scope() == 0 ? 0 : -1;
}

/* uid 1000, dumpable again (a uid change clears it), so that the ordinary ptrace rules allow. */
static void become_user(void)
{
	CHECK_EQ(setgroups(0, NULL), 0);
	CHECK_EQ(setresgid(USER, USER, USER), 0);
	CHECK_EQ(setresuid(USER, USER, USER), 0);
	CHECK_EQ(prctl(PR_SET_DUMPABLE, 1, 0, 0, 0), 0);
}

/* Root without CAP_SYS_PTRACE in its effective set. */
static void drop_ptrace_cap(void)
{
	struct cap_header hdr = { 0x20080522, 0 };
	struct cap_data data[2];
	CHECK_EQ(syscall(SYS_capget, &hdr, data), 0);
	data[0].effective &= ~(1U << CAP_SYS_PTRACE);
	CHECK_EQ(syscall(SYS_capset, &hdr, data), 0);
}

/* Tries to attach to pid: 0 (and detached again) or the error. */
static long attach(pid_t pid)
{
	if (ptrace(PTRACE_ATTACH, pid, 0, 0) < 0)
		return -errno;
	int status;
	CHECK_EQ(waitpid(pid, &status, __WALL), pid);
	CHECK_EQ(ptrace(PTRACE_DETACH, pid, 0, 0), 0);
	return 0;
}

static pid_t sleeper(void)
{
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		if (getuid() == 0)
			become_user();
		for (;;)
			pause();
	}
	return pid;
}

static void reap(pid_t pid)
{
	kill(pid, SIGKILL);
	waitpid(pid, NULL, 0);
}

/* Runs fn in a child (as uid 1000 when user is set); its exit code. */
static int in_child(long (*fn)(long), long arg, int user)
{
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		if (user)
			become_user();
		long r = fn(arg);
		_exit(r == 0 ? 0 : (int)-r);
	}
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status));
	return WEXITSTATUS(status);
}

/* A child attaching to the process arg (its parent, or a stranger). */
static long attach_arg(long pid) { return attach((pid_t)pid); }

/* The process attaches to a child of its own. */
static long attach_own_child(long unused __attribute__((unused)))
{
	pid_t pid = sleeper();
	long r = attach(pid);
	reap(pid);
	return r;
}

/* ... to a grandchild: a child that forks a sleeper and reports its pid through a pipe. */
static long attach_grandchild(long unused __attribute__((unused)))
{
	int fds[2];
	CHECK_EQ(pipe(fds), 0);
	pid_t mid = fork();
	CHECK(mid >= 0);
	if (mid == 0) {
		pid_t g = sleeper();
		CHECK_EQ(write(fds[1], &g, sizeof(g)), sizeof(g));
		pause();
		_exit(0);
	}
	pid_t g;
	CHECK_EQ(read(fds[0], &g, sizeof(g)), sizeof(g));
	long r = attach(g);
	reap(g);
	reap(mid);
	return r;
}

/* A child attaches to this process, which first declared anyone (arg 1: as -1, 2: as a 32-bit -1). */
static long child_attaches_parent(long declare)
{
	pid_t self = getpid();
	if (declare == 1)
		CHECK_EQ(prctl(PR_SET_PTRACER_, (unsigned long)-1, 0, 0, 0), 0);
	else if (declare == 2)
		CHECK_EQ(prctl(PR_SET_PTRACER_, 0xffffffffUL, 0, 0, 0), 0);
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		long a = attach(self);
		_exit(a == 0 ? 0 : (int)-a);
	}
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	return WIFEXITED(status) ? -WEXITSTATUS(status) : -1000;
}

/*
 * A declared tracer: the parent declares its child by pid, and that child
 * (the declared one) attaches; with revoke the declaration is withdrawn
 * first.
 */
static long declared_child_attaches(long revoke)
{
	pid_t self = getpid();
	int go[2], done[2];
	CHECK_EQ(pipe(go), 0);
	CHECK_EQ(pipe(done), 0);
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		char c;
		CHECK_EQ(read(go[0], &c, 1), 1);
		long a = attach(self);
		CHECK_EQ(write(done[1], &a, sizeof(a)), sizeof(a));
		pause();
		_exit(0);
	}
	CHECK_EQ(prctl(PR_SET_PTRACER_, pid, 0, 0, 0), 0);
	if (revoke)
		CHECK_EQ(prctl(PR_SET_PTRACER_, 0, 0, 0, 0), 0);
	CHECK_EQ(write(go[1], "g", 1), 1);
	long a;
	CHECK_EQ(read(done[0], &a, sizeof(a)), sizeof(a));
	reap(pid);
	return a;
}

/* Makes the next process forked get pid (when nothing else forks first): 0 or the error. */
static long next_pid_is(pid_t pid)
{
	char text[16];
	snprintf(text, sizeof(text), "%d", pid - 1);
	int fd = open("/proc/sys/kernel/ns_last_pid", O_WRONLY);
	if (fd < 0)
		return -errno;
	long r = raw(write(fd, text, strlen(text)));
	close(fd);
	return r;
}

/*
 * A declared tracer that exited: a user process (the tracee) declares its
 * child, the child exits and is reaped, and a process of the same uid that
 * is given the child's pid again then attaches to the tracee. The gone
 * tracer's relation grants it nothing. Run as root (to choose the pid);
 * the attacher's result, or -ESRCH when the pid could not be had again.
 */
static long gone_tracer_pid_reused(long unused __attribute__((unused)))
{
	int info[2];
	CHECK_EQ(pipe(info), 0);
	pid_t tracee = fork();
	CHECK(tracee >= 0);
	if (tracee == 0) {
		become_user();
		int go[2];
		CHECK_EQ(pipe(go), 0);
		pid_t tracer = fork();
		CHECK(tracer >= 0);
		if (tracer == 0) {
			char c;
			close(go[1]);
			(void)!read(go[0], &c, 1);
			_exit(0);
		}
		CHECK_EQ(prctl(PR_SET_PTRACER_, tracer, 0, 0, 0), 0);
		close(go[1]);
		CHECK_EQ(waitpid(tracer, NULL, 0), tracer);
		CHECK_EQ(write(info[1], &tracer, sizeof(tracer)), sizeof(tracer));
		for (;;)
			pause();
	}
	pid_t gone;
	CHECK_EQ(read(info[0], &gone, sizeof(gone)), sizeof(gone));
	long result = -ESRCH;
	/* Another fork (a kernel thread's) may take the pid first: a few tries. */
	for (int tries = 0; tries < 5 && result == -ESRCH; tries++) {
		CHECK_EQ(next_pid_is(gone), 0);
		pid_t pid = fork();
		CHECK(pid >= 0);
		if (pid == 0) {
			if (getpid() != gone)
				_exit(ESRCH);
			become_user();
			long a = attach(tracee);
			_exit(a == 0 ? 0 : (int)-a);
		}
		int status;
		CHECK_EQ(waitpid(pid, &status, 0), pid);
		CHECK(WIFEXITED(status));
		result = -WEXITSTATUS(status);
	}
	reap(tracee);
	return result;
}

/* PTRACE_TRACEME in a child of this process. */
static long traceme_child(long unused __attribute__((unused)))
{
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0)
		_exit(ptrace(PTRACE_TRACEME, 0, 0, 0) == 0 ? 0 : errno);
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status));
	return -WEXITSTATUS(status);
}

struct scope_case {
	const char *what;
	long (*fn)(long);
	long arg;
	int user; /* run as uid 1000 */
	long want[3]; /* at scopes 0, 1 and 2 */
};

static int failures;

static void check(const char *what, int scope, long got, long want)
{
	if (got == want)
		return;
	char line[160];
	snprintf(line, sizeof(line), "FAIL warden_ptrace: %s at scope %d: got %ld, want %ld\n", what, scope, got,
		 want);
	put(line);
	failures++;
}

static void scopes(void)
{
	pid_t stranger = sleeper();
	const struct scope_case cases[] = {
		{ "root attaches to its child", attach_own_child, 0, 0, { 0, 0, 0 } },
		{ "a user attaches to its child", attach_own_child, 0, 1, { 0, 0, -EPERM } },
		{ "a user attaches to its grandchild", attach_grandchild, 0, 1, { 0, 0, -EPERM } },
		{ "a user attaches to a stranger of its uid", attach_arg, stranger, 1, { 0, -EPERM, -EPERM } },
		{ "root attaches to a stranger", attach_arg, stranger, 0, { 0, 0, 0 } },
		{ "a child attaches to its undeclared parent", child_attaches_parent, 0, 1, { 0, -EPERM, -EPERM } },
		{ "a child attaches to a parent declaring anyone", child_attaches_parent, 1, 1, { 0, 0, -EPERM } },
		{ "a 32-bit -1 declares anyone", child_attaches_parent, 2, 1, { 0, 0, -EPERM } },
		{ "the declared child attaches", declared_child_attaches, 0, 1, { 0, 0, -EPERM } },
		{ "a revoked declaration", declared_child_attaches, 1, 1, { 0, -EPERM, -EPERM } },
		{ "the pid of a declared tracer that exited", gone_tracer_pid_reused, 0, 0, { 0, -EPERM, -EPERM } },
		{ "a user's child asks to be traced", traceme_child, 0, 1, { 0, 0, -EPERM } },
		{ "root's child asks to be traced", traceme_child, 0, 0, { 0, 0, 0 } },
	};
	for (int scope = 0; scope <= 2; scope++) {
		char text[2] = { (char)('0' + scope), 0 };
		CHECK_EQ(write_scope(text), 0);
		CHECK_EQ(read_scope(), scope);
		for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
			const struct scope_case *c = &cases[i];
			long got = -(long)in_child(c->fn, c->arg, c->user);
			check(c->what, scope, got, c->want[scope]);
		}
		say("warden_ptrace: scope ", scope, "");
	}
	reap(stranger);

	/* The setting: bounded, and written only with CAP_SYS_PTRACE. */
	struct {
		const char *what;
		const char *text;
		int drop_cap;
		long want;
		int after;
	} writes[] = {
		{ "scope 4", "4", 0, -EINVAL, 2 },
		{ "scope -1", "-1", 0, -EINVAL, 2 },
		{ "without CAP_SYS_PTRACE", "1", 1, -EPERM, 2 },
		{ "back to 0", "0", 0, 0, 0 },
	};
	for (size_t i = 0; i < sizeof(writes) / sizeof(writes[0]); i++) {
		pid_t pid = fork();
		CHECK(pid >= 0);
		if (pid == 0) {
			if (writes[i].drop_cap)
				drop_ptrace_cap();
			long r = write_scope(writes[i].text);
			_exit(r == 0 ? 0 : (int)-r);
		}
		int status;
		CHECK_EQ(waitpid(pid, &status, 0), pid);
		check(writes[i].what, read_scope(), -WEXITSTATUS(status), writes[i].want);
		check(writes[i].what, read_scope(), read_scope(), writes[i].after);
	}
	/* Reading is open to everyone. */
	CHECK_EQ(in_child(read_as_user, 0, 1), 0);
	put("warden_ptrace: the setting\n");
}

struct uffd_msg_w {
	uint8_t event, r1;
	uint16_t r2;
	uint32_t r3;
	uint64_t flags, address, r4;
};
struct uffdio_api_w { uint64_t api, features, ioctls; };
struct uffdio_register_w { uint64_t start, len, mode, ioctls; };
struct uffdio_copy_w { uint64_t dst, src, len, mode; int64_t copy; };
#define UFFDIO_API_W 0xc018aa3fUL
#define UFFDIO_REGISTER_W 0xc020aa00UL
#define UFFDIO_COPY_W 0xc028aa03UL
#define PG 4096UL

struct stalled_write {
	int uffd;
	char *area;
	int faulted[2], go[2];
};

/* Reports the writer's fault on its text, then, when told, lets the text "1" in. */
static void *text_supplier(void *arg)
{
	struct stalled_write *w = arg;
	struct uffd_msg_w msg;
	long r;
	while ((r = read(w->uffd, &msg, sizeof(msg))) < 0 && errno == EINTR)
		;
	CHECK_EQ(r, (long)sizeof(msg));
	char byte = 'f';
	CHECK_EQ(write(w->faulted[1], &byte, 1), 1);
	CHECK_EQ(read(w->go[0], &byte, 1), 1);
	static char page[PG] __attribute__((aligned(4096))) = "1";
	struct uffdio_copy_w copy = { (uintptr_t)w->area, (uintptr_t)page, PG, 0, 0 };
	CHECK_EQ(ioctl(w->uffd, UFFDIO_COPY_W, &copy), 0);
	return 0;
}

/*
 * A write of 1 that has passed the scope's range test but not yet read its
 * text, because the text's page is still missing, and a write of 3 made
 * meanwhile: the writes are serialised, so the 1 lands first and the scope
 * ends at 3, never below it.
 */
static void raise_during_a_write(void)
{
	struct stalled_write w;
	CHECK_EQ(pipe(w.faulted), 0);
	CHECK_EQ(pipe(w.go), 0);
	pid_t lower = fork();
	CHECK(lower >= 0);
	if (lower == 0) {
		w.uffd = (int)syscall(SYS_userfaultfd, 0);
		CHECK(w.uffd >= 0);
		struct uffdio_api_w api = { 0xAA, 0, 0 };
		CHECK_EQ(ioctl(w.uffd, UFFDIO_API_W, &api), 0);
		w.area = mmap(0, PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		CHECK(w.area != MAP_FAILED);
		struct uffdio_register_w reg = { (uintptr_t)w.area, PG, 1, 0 };
		CHECK_EQ(ioctl(w.uffd, UFFDIO_REGISTER_W, &reg), 0);
		pthread_t supplier;
		CHECK_EQ(pthread_create(&supplier, 0, text_supplier, &w), 0);
		int fd = open(SCOPE_PATH, O_WRONLY);
		CHECK(fd >= 0);
		CHECK_EQ(write(fd, w.area, 1), 1);
		close(fd);
		CHECK_EQ(pthread_join(supplier, 0), 0);
		_exit(failures ? 1 : 0);
	}
	char byte;
	CHECK_EQ(read(w.faulted[0], &byte, 1), 1);
	pid_t raise = fork();
	CHECK(raise >= 0);
	if (raise == 0)
		_exit(write_scope("3") == 0 ? 0 : 1);
	/* Time for the raise to finish if nothing holds it back. */
	struct timespec ts = { 0, 200 * 1000000L };
	nanosleep(&ts, 0);
	CHECK_EQ(write(w.go[1], "g", 1), 1);
	CHECK_EQ(wait_status(lower), 0);
	CHECK_EQ(wait_status(raise), 0);
	check("a raise to 3 during a write of 1", 3, read_scope(), 3);
}

/* Scope 3: nothing attaches, nobody asks to be traced, and the scope stays. */
static void final_scope(void)
{
	CHECK_EQ(write_scope("2"), 0);
	raise_during_a_write();
	CHECK_EQ(write_scope("3"), 0);
	pid_t stranger = sleeper();
	check("root attaches to its child", 3, -(long)in_child(attach_own_child, 0, 0), -EPERM);
	check("root attaches to a stranger", 3, -(long)in_child(attach_arg, stranger, 0), -EPERM);
	check("root's child asks to be traced", 3, -(long)in_child(traceme_child, 0, 0), -EPERM);
	reap(stranger);
	check("lowering to 2", 3, write_scope("2"), -EINVAL);
	check("lowering to 0", 3, write_scope("0"), -EINVAL);
	check("writing 3 again", 3, write_scope("3"), 0);
	CHECK_EQ(read_scope(), 3);
	put("warden_ptrace: scope 3\n");
}

int main(int argc, char **argv)
{
	proc_mount();
	if (argc > 1 && !strcmp(argv[1], "final"))
		final_scope();
	else
		scopes();
	proc_unmount();
	if (failures)
		return 1;
	put("warden_ptrace: passed\n");
	return 0;
}
