/*
 * Successful execs, each in a child that the parent waits for: the new
 * program (exec_target) gets the argument and environment strings intact,
 * is named after its file, finds close-on-exec descriptors closed and
 * caught signals back to default, runs with set-user-ID and set-group-ID
 * identities as the file's mode says and with the capabilities the file
 * grants, until a write, truncation or chown of the file ends them, and
 * none that a user's own namespace wrote for its copy of a program;
 * interpreter scripts, nested ones, execveat by descriptor, the 32-bit
 * entry, the process limit a set-user-ID call left exceeded, and exec from
 * a non-leader thread.
 */
#include "uprog.h"
#include "compat32.h"
#include "exec_args.h"
#include "proc_common.h"
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>

#define DIR "/exec_run"
#define TARGET "/uprog/exec_target"

/* Runs fn in a child and returns its wait status. */
static int in_child(void (*fn)(void *), void *arg)
{
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		fn(arg);
		_exit(120);
	}
	return wait_status(pid);
}

struct run {
	const char *path;
	char *const *argv;
	char *const *envp;
};

static void do_exec(void *p)
{
	struct run *r = p;
	syscall(SYS_execve, r->path, r->argv, r->envp);
	say("exec_run: execve failed: ", -errno, "");
	_exit(121);
}

/* The child's status after exec of path; 0 when the target found all it checks. */
static int run(const char *path, char *const *argv, char *const *envp)
{
	struct run r = { path, argv, envp };
	return in_child(do_exec, &r);
}

static void expect_ok(const char *what, int status)
{
	if (status != 0) {
		put("FAIL ");
		put(what);
		say_hex(": wait status ", (unsigned long)status);
		_exit(1);
	}
}

static void write_text(const char *path, const char *text, mode_t mode)
{
	int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
	CHECK(fd >= 0);
	CHECK_EQ(write(fd, text, strlen(text)), (long)strlen(text));
	CHECK_EQ(close(fd), 0);
	CHECK_EQ(chmod(path, mode), 0);
}

static void copy_file(const char *from, const char *to, mode_t mode)
{
	static char buf[65536];
	int in = open(from, O_RDONLY), out = open(to, O_WRONLY | O_CREAT | O_TRUNC, 0700);
	CHECK(in >= 0 && out >= 0);
	for (;;) {
		ssize_t n = read(in, buf, sizeof(buf));
		CHECK(n >= 0);
		if (!n)
			break;
		CHECK_EQ(write(out, buf, (size_t)n), n);
	}
	CHECK_EQ(close(in), 0);
	CHECK_EQ(close(out), 0);
	CHECK_EQ(chmod(to, mode), 0);
}

static void check_args(void)
{
	char *argv[EXEC_ARGC + 1], *envp[EXEC_ENVC + 1];
	for (int i = 0; i < EXEC_ARGC; i++)
		argv[i] = (char *)exec_argv(i);
	argv[EXEC_ARGC] = 0;
	for (int i = 0; i < EXEC_ENVC; i++)
		envp[i] = (char *)exec_envp(i);
	envp[EXEC_ENVC] = 0;
	expect_ok("args", run(TARGET, argv, envp));
	put("exec_run: arguments and environment\n");
}

static void check_comm(void)
{
	char *const argv[] = { "other name", "comm", "exec_target", 0 };
	expect_ok("comm", run(TARGET, argv, 0));
	/* Through a link: the name is the link's last component, cut to 15 bytes. */
	CHECK_EQ(symlink(TARGET, DIR "/a-rather-long-program-name"), 0);
	char *const argv2[] = { "x", "comm", "a-rather-long-p", 0 };
	expect_ok("comm via link", run(DIR "/a-rather-long-program-name", argv2, 0));
	put("exec_run: task name\n");
}

static void fds_child(void *unused __attribute__((unused)))
{
	int c = open(TARGET, O_RDONLY | O_CLOEXEC), k = open(TARGET, O_RDONLY);
	CHECK(c >= 0 && k >= 0);
	char cs[16], ks[16];
	fmt_num(cs, (unsigned long)c, 0);
	fmt_num(ks, (unsigned long)k, 0);
	char *const argv[] = { "t", "fds", cs, ks, 0 };
	syscall(SYS_execve, TARGET, argv, 0);
	_exit(121);
}

static void noop(int sig)
{
	(void)sig;
}

static void signals_child(void *unused __attribute__((unused)))
{
	static char alt[16384];
	stack_t ss = { .ss_sp = alt, .ss_size = sizeof(alt), .ss_flags = 0 };
	CHECK_EQ(sigaltstack(&ss, 0), 0);
	signal(SIGUSR1, noop);
	signal(SIGUSR2, SIG_IGN);
	sigset_t s;
	sigemptyset(&s);
	sigaddset(&s, SIGHUP);
	sigprocmask(SIG_BLOCK, &s, 0);
	char *const argv[] = { "t", "signals", 0 };
	syscall(SYS_execve, TARGET, argv, 0);
	_exit(121);
}

static void check_fds_signals(void)
{
	expect_ok("close-on-exec", in_child(fds_child, 0));
	expect_ok("signals", in_child(signals_child, 0));
	put("exec_run: close-on-exec descriptors and signal handlers\n");
}

/* A set-user-ID exec that may not raise privilege: after no_new_privs, under a tracer, with a shared fs context. */
enum unsafe_exec { UNSAFE_NO_NEW_PRIVS, UNSAFE_TRACED, UNSAFE_SHARED_FS };

static void unsafe_setid_exec(void *how)
{
	char *const same[] = { "t", "ids", "1000", "1000", "1000", "1000", 0 };
	switch ((enum unsafe_exec)(long)how) {
	case UNSAFE_NO_NEW_PRIVS:
		CHECK_EQ(prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0);
		break;
	case UNSAFE_TRACED:
		CHECK_EQ(ptrace(PTRACE_TRACEME, 0, 0, 0), 0);
		break;
	case UNSAFE_SHARED_FS: {
		/* Another process on this fs context, alive until this one ends. */
		pid_t other = (pid_t)syscall(SYS_clone, CLONE_FS | SIGCHLD, 0L, 0L, 0L, 0L);
		CHECK(other >= 0);
		if (other == 0) {
			prctl(PR_SET_PDEATHSIG, SIGKILL);
			for (;;)
				pause();
		}
		break;
	}
	}
	syscall(SYS_execve, DIR "/suid", same, 0);
	_exit(121);
}

/* The status of unsafe_setid_exec in a child; a traced child is let go at each stop (its exec's SIGTRAP). */
static int unsafe_setid_status(enum unsafe_exec how)
{
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0)
		unsafe_setid_exec((void *)(long)how);
	for (;;) {
		int status;
		CHECK_EQ(waitpid(pid, &status, 0), pid);
		if (!WIFSTOPPED(status))
			return status;
		CHECK_EQ(ptrace(PTRACE_CONT, pid, 0, 0), 0);
	}
}

/* As uid 1000/gid 1000, run copies of the target with set-ID bits. */
static void setid_child(void *unused __attribute__((unused)))
{
	CHECK_EQ(setresgid(1000, 1000, 1000), 0);
	CHECK_EQ(setresuid(1000, 1000, 1000), 0);
	char *const suid[] = { "t", "ids", "1000", "2000", "1000", "1000", 0 };
	expect_ok("set-user-ID", run(DIR "/suid", suid, 0));
	char *const sgid[] = { "t", "ids", "1000", "1000", "1000", "3000", 0 };
	expect_ok("set-group-ID", run(DIR "/sgid", sgid, 0));
	/* Set-group-ID without group execute changes nothing. */
	char *const nogx[] = { "t", "ids", "1000", "1000", "1000", "1000", 0 };
	expect_ok("set-group-ID without group execute", run(DIR "/sgid_nogx", nogx, 0));
	/* A set-user-ID script does not lend its owner to the interpreter. */
	char *const script[] = { "t", "1000", "1000", "1000", "1000", 0 };
	expect_ok("set-user-ID script", run(DIR "/suid_script", script, 0));
	/* Without the capability to change ids, an unsafe exec keeps the caller's. */
	expect_ok("set-user-ID after no_new_privs", unsafe_setid_status(UNSAFE_NO_NEW_PRIVS));
	expect_ok("set-user-ID under a tracer", unsafe_setid_status(UNSAFE_TRACED));
	expect_ok("set-user-ID with a shared fs context", unsafe_setid_status(UNSAFE_SHARED_FS));
	_exit(0);
}

static void check_setid(void)
{
	copy_file(TARGET, DIR "/suid", 0755);
	CHECK_EQ(chown(DIR "/suid", 2000, 2000), 0);
	CHECK_EQ(chmod(DIR "/suid", 04755), 0);
	copy_file(TARGET, DIR "/sgid", 0755);
	CHECK_EQ(chown(DIR "/sgid", 2000, 3000), 0);
	CHECK_EQ(chmod(DIR "/sgid", 02755), 0);
	copy_file(TARGET, DIR "/sgid_nogx", 0755);
	CHECK_EQ(chown(DIR "/sgid_nogx", 2000, 3000), 0);
	CHECK_EQ(chmod(DIR "/sgid_nogx", 02745), 0);
	write_text(DIR "/suid_script", "#!" TARGET " ids\n", 0755);
	CHECK_EQ(chown(DIR "/suid_script", 2000, 2000), 0);
	CHECK_EQ(chmod(DIR "/suid_script", 04755), 0);
	/* The script's argv: "ids", the script path, then the caller's argv[1..]: the ids. */
	expect_ok("set-ID", in_child(setid_child, 0));
	put("exec_run: set-user-ID and set-group-ID\n");
}

/* A "security.capability" attribute: revision, effective flag, then permitted and inheritable words. */
static void set_file_caps(const char *path, unsigned int magic, unsigned int permitted, size_t size)
{
	unsigned int v[5] = { magic, permitted, 0, 0, 0 };
	CHECK_EQ(setxattr(path, "security.capability", v, size, 0), 0);
}

#define CAP_NET_BIND_SERVICE_BIT (1U << 10)

/* The kernel was booted with "no_file_caps": exec ignores the attribute. */
static int no_file_caps;

/* As uid 1000 without capabilities, run programs that carry file capabilities. */
static void file_caps_child(void *unused __attribute__((unused)))
{
	CHECK_EQ(setresgid(1000, 1000, 1000), 0);
	CHECK_EQ(setresuid(1000, 1000, 1000), 0);
	if (no_file_caps) {
		/* Neither the sets nor a malformed attribute matter: every program runs without capabilities. */
		static const char *const paths[] = { DIR "/fcap_eff", DIR "/fcap_perm", DIR "/fcap_v1",
						     DIR "/fcap_short", DIR "/fcap_rev3" };
		char *const none[] = { "t", "caps", "0", "0", 0 };
		for (unsigned i = 0; i < sizeof(paths) / sizeof(paths[0]); i++)
			expect_ok(paths[i], run(paths[i], none, 0));
		_exit(0);
	}
	char bit[16];
	fmt_num(bit, CAP_NET_BIND_SERVICE_BIT, 0);
	char *const eff[] = { "t", "caps", bit, bit, 0 };
	expect_ok("effective file capability", run(DIR "/fcap_eff", eff, 0));
	char *const perm[] = { "t", "caps", "0", bit, 0 };
	expect_ok("permitted-only file capability", run(DIR "/fcap_perm", perm, 0));
	expect_ok("revision-1 attribute without the effective flag", run(DIR "/fcap_v1", perm, 0));
	/* A malformed attribute fails the exec. */
	CHECK_EQ(syscall(SYS_execve, DIR "/fcap_short", eff, 0), -1);
	CHECK_EQ(errno, EINVAL);
	CHECK_EQ(syscall(SYS_execve, DIR "/fcap_rev3", eff, 0), -1);
	CHECK_EQ(errno, EINVAL);
	_exit(0);
}

static void check_file_caps(void)
{
	static const struct {
		const char *path;
		unsigned int magic;
		size_t size;
	} files[] = {
		{ DIR "/fcap_eff", 0x02000001, 20 },
		{ DIR "/fcap_perm", 0x02000000, 20 },
		{ DIR "/fcap_v1", 0x01000000, 12 },
		{ DIR "/fcap_short", 0x02000001, 16 },
		{ DIR "/fcap_rev3", 0x03000001, 20 },
	};
	for (unsigned i = 0; i < sizeof(files) / sizeof(files[0]); i++) {
		copy_file(TARGET, files[i].path, 0755);
		set_file_caps(files[i].path, files[i].magic, CAP_NET_BIND_SERVICE_BIT, files[i].size);
	}
	expect_ok("file capabilities", in_child(file_caps_child, 0));
	put("exec_run: file capabilities\n");
}

/*
 * Changes that leave a program exactly as it was still end the
 * capabilities its file grants: they were granted to the file as it was.
 */
static void rewrite_first_byte(const char *path)
{
	int fd = open(path, O_RDWR);
	char c;
	CHECK(fd >= 0);
	CHECK_EQ(pread(fd, &c, 1, 0), 1);
	CHECK_EQ(pwrite(fd, &c, 1, 0), 1);
	CHECK_EQ(close(fd), 0);
}

static void truncate_to_size(const char *path)
{
	struct stat st;
	CHECK_EQ(stat(path, &st), 0);
	CHECK_EQ(truncate(path, st.st_size), 0);
}

static void chown_to_owner(const char *path)
{
	CHECK_EQ(chown(path, 0, 0), 0);
}

static const struct {
	const char *path;
	void (*change)(const char *path);
} changed_programs[] = {
	{ DIR "/fcap_written", rewrite_first_byte },
	{ DIR "/fcap_truncated", truncate_to_size },
	{ DIR "/fcap_chowned", chown_to_owner },
};

static void changed_caps_child(void *unused __attribute__((unused)))
{
	char *const none[] = { "t", "caps", "0", "0", 0 };
	CHECK_EQ(setresgid(1000, 1000, 1000), 0);
	CHECK_EQ(setresuid(1000, 1000, 1000), 0);
	for (unsigned i = 0; i < sizeof(changed_programs) / sizeof(changed_programs[0]); i++)
		expect_ok(changed_programs[i].path, run(changed_programs[i].path, none, 0));
	_exit(0);
}

static void check_changed_file_caps(void)
{
	char v[20];
	for (unsigned i = 0; i < sizeof(changed_programs) / sizeof(changed_programs[0]); i++) {
		const char *path = changed_programs[i].path;
		copy_file(TARGET, path, 0755);
		set_file_caps(path, 0x02000001, CAP_NET_BIND_SERVICE_BIT, 20);
		CHECK_EQ(getxattr(path, "security.capability", v, sizeof(v)), 20);
		changed_programs[i].change(path);
		if (getxattr(path, "security.capability", v, sizeof(v)) != -1 || errno != ENODATA) {
			char line[128] = "FAIL ";
			strcat(line, path);
			strcat(line, ": the change left the file capabilities\n");
			put(line);
			_exit(1);
		}
	}
	expect_ok("changed programs", in_child(changed_caps_child, 0));
	put("exec_run: a change of a program ends its file capabilities\n");
}

/*
 * Uid 1000 maps itself to root in a user namespace of its own and holds
 * every capability there, CAP_SETFCAP included; that is no authority over
 * the initial namespace, whose programs the attribute's revisions 1 and 2
 * speak for. Neither is stored, and the copy runs without capabilities.
 */
#define USERNS_DIR DIR "/userns"
#define USERNS_PROG USERNS_DIR "/prog"

static void userns_root(void *unused __attribute__((unused)))
{
	static const struct {
		unsigned int magic;
		size_t size;
	} attrs[] = {
		{ 0x02000001, 20 },
		{ 0x01000001, 12 },
	};
	struct { unsigned int version; int pid; } hdr = { 0x20080522, 0 };
	struct { unsigned int effective, permitted, inheritable; } caps[2];
	unsigned int v[5] = { 0, 0xffffffff, 0, 0x3f, 0 };
	char got[24];

	CHECK_EQ(unshare(CLONE_NEWUSER), 0);
	CHECK_EQ(write_file("/proc/self/uid_map", "0 1000 1"), 8);
	CHECK_EQ(write_file("/proc/self/setgroups", "deny"), 4);
	CHECK_EQ(write_file("/proc/self/gid_map", "0 1000 1"), 8);
	CHECK_EQ(geteuid(), 0);
	CHECK_EQ(syscall(SYS_capget, &hdr, caps), 0);
	CHECK(caps[0].effective & (1U << 31));
	for (unsigned i = 0; i < sizeof(attrs) / sizeof(attrs[0]); i++) {
		v[0] = attrs[i].magic;
		errno = 0;
		CHECK_EQ(setxattr(USERNS_PROG, "security.capability", v, attrs[i].size, 0), -1);
		CHECK_EQ(errno, EPERM);
		CHECK_EQ(getxattr(USERNS_PROG, "security.capability", got, sizeof(got)), -1);
		CHECK_EQ(errno, ENODATA);
	}
	_exit(0);
}

static void userns_owner(void *unused __attribute__((unused)))
{
	char *const none[] = { "t", "caps", "0", "0", 0 };
	CHECK_EQ(setresgid(1000, 1000, 1000), 0);
	CHECK_EQ(setresuid(1000, 1000, 1000), 0);
	/* As a login would have it: the uid change alone leaves /proc/self to root. */
	CHECK_EQ(prctl(PR_SET_DUMPABLE, 1, 0, 0, 0), 0);
	copy_file(TARGET, USERNS_PROG, 0755);
	expect_ok("file capabilities from a user namespace", in_child(userns_root, 0));
	expect_ok("its program outside the namespace", run(USERNS_PROG, none, 0));
	_exit(0);
}

static void check_userns_file_caps(void)
{
	char old[16];
	proc_mount();
	CHECK(read_file("/proc/sys/kernel/unprivileged_userns_clone", old, sizeof(old)) > 0);
	CHECK_EQ(write_file("/proc/sys/kernel/unprivileged_userns_clone", "1"), 1);
	CHECK_EQ(mkdir(USERNS_DIR, 0755), 0);
	CHECK_EQ(chown(USERNS_DIR, 1000, 1000), 0);
	int status = in_child(userns_owner, 0);
	CHECK(write_file("/proc/sys/kernel/unprivileged_userns_clone", old) > 0);
	proc_unmount();
	expect_ok("a user namespace's file capabilities", status);
	put("exec_run: file capabilities written in a user namespace\n");
}

#define X10 "xxxxxxxxxx"
#define X100 X10 X10 X10 X10 X10 X10 X10 X10 X10 X10

/* Scripts: the argument line, blanks, its length, nesting. */
static void check_scripts(void)
{
	static const struct {
		const char *line;  /* the first line */
		const char *arg1;  /* the interpreter's argv[1] */
	} cases[] = {
		{ "#!" TARGET " script -e -x\n", "script -e -x" },
		{ "#! \t" TARGET "   script-blanks  \t \n", "script-blanks" },
		{ "#!" TARGET " script\tinner  blanks kept  \n", "script\tinner  blanks kept" },
		/* A file of one line without a newline: its trailing blanks go as well. */
		{ "#!" TARGET " script-no-newline \t ", "script-no-newline" },
		/* Only the first 127 bytes of the file count: the argument is cut there. */
		{ "#!" TARGET " script" X100 X10 "\n", "script" X100 },
	};
	char *const argv[] = { "ignored", "one", "two", 0 };
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		write_text(DIR "/script", cases[i].line, 0755);
		char want1[160] = "WANT_ARG1=";
		strcat(want1, cases[i].arg1);
		char *const envp[] = { want1, "WANT_ARGS=" DIR "/script|one|two", 0 };
		expect_ok(cases[i].line, run(DIR "/script", argv, envp));
	}
	/* Five nested scripts reach the program: n1 names the target, nK names n(K-1). */
	write_text(DIR "/n1", "#!" TARGET " script-nested\n", 0755);
	write_text(DIR "/n2", "#!" DIR "/n1\n", 0755);
	write_text(DIR "/n3", "#!" DIR "/n2\n", 0755);
	write_text(DIR "/n4", "#!" DIR "/n3\n", 0755);
	write_text(DIR "/n5", "#!" DIR "/n4\n", 0755);
	write_text(DIR "/n6", "#!" DIR "/n5\n", 0755);
	char *const envp[] = { "WANT_ARG1=script-nested",
			       "WANT_ARGS=" DIR "/n1|" DIR "/n2|" DIR "/n3|" DIR "/n4|" DIR "/n5|one|two", 0 };
	expect_ok("five nested scripts", run(DIR "/n5", argv, envp));
	CHECK_EQ(syscall(SYS_execve, DIR "/n6", argv, envp), -1);
	CHECK_EQ(errno, ELOOP);
	put("exec_run: scripts and nested scripts\n");
}

static void fd_exec_child(void *unused __attribute__((unused)))
{
	int fd = open(TARGET, O_RDONLY);
	CHECK(fd >= 0);
	char name[16];
	fmt_num(name, (unsigned long)fd, 0);
	/* The program run through /dev/fd/<n> is named <n>. */
	char *const argv[] = { "t", "comm", name, 0 };
	syscall(SYS_execveat, fd, "", argv, 0, AT_EMPTY_PATH);
	_exit(121);
}

static void dir_exec_child(void *unused __attribute__((unused)))
{
	int dfd = open("/uprog", O_RDONLY | O_DIRECTORY);
	CHECK(dfd >= 0);
	char *const argv[] = { "t", "comm", "exec_target", 0 };
	syscall(SYS_execveat, dfd, "exec_target", argv, 0, 0);
	_exit(121);
}

static void compat_child(void *unused __attribute__((unused)))
{
	char *mem = low32_alloc(8192);
	unsigned int *argv = (unsigned int *)(mem + 4096);
	strcpy(mem, TARGET);
	strcpy(mem + 256, "t32");
	strcpy(mem + 512, "comm");
	strcpy(mem + 768, "exec_target");
	argv[0] = (unsigned int)(uintptr_t)(mem + 256);
	argv[1] = (unsigned int)(uintptr_t)(mem + 512);
	argv[2] = (unsigned int)(uintptr_t)(mem + 768);
	argv[3] = 0;
	SYS32_3(11, mem, argv, 0);
	_exit(121);
}

static void check_execveat_compat(void)
{
	expect_ok("execveat by descriptor", in_child(fd_exec_child, 0));
	expect_ok("execveat relative to a directory", in_child(dir_exec_child, 0));
	expect_ok("32-bit execve", in_child(compat_child, 0));
	put("exec_run: execveat and the 32-bit entry\n");
}

/*
 * A set-user-ID call that leaves the user over its process limit marks the
 * process; its next exec fails while the user is still over the soft limit
 * and goes through once the limit allows the user's processes again, an
 * unlimited soft limit among them.
 */
static void nproc_child(void *unused __attribute__((unused)))
{
	char *const argv[] = { "t", "comm", "exec_target", 0 };
	struct rlimit rl = { 0, RLIM_INFINITY };
	CHECK_EQ(setrlimit(RLIMIT_NPROC, &rl), 0);
	CHECK_EQ(setresuid(1000, 1000, 1000), 0);
	CHECK_EQ(syscall(SYS_execve, TARGET, argv, 0), -1);
	CHECK_EQ(errno, EAGAIN);
	rl.rlim_cur = RLIM_INFINITY;
	CHECK_EQ(setrlimit(RLIMIT_NPROC, &rl), 0);
	syscall(SYS_execve, TARGET, argv, 0);
	say("exec_run: execve under an unlimited process limit: ", -errno, "");
	_exit(121);
}

static void check_nproc(void)
{
	expect_ok("process limit after a set-user-ID call", in_child(nproc_child, 0));
	put("exec_run: the process limit after a set-user-ID call\n");
}

static pid_t leader_pid;
/* Set once every thread exists: an exec started earlier would end the process while it still creates them. */
static volatile int threads_ready;

static void *thread_exec(void *unused __attribute__((unused)))
{
	char *const argv[] = { "t", "comm", "exec_target", 0 };
	while (!threads_ready)
		sched_yield();
	syscall(SYS_execve, TARGET, argv, 0);
	_exit(122);
}

static void threaded_child(void *unused __attribute__((unused)))
{
	pthread_t t[3];
	leader_pid = getpid();
	for (int i = 0; i < 3; i++)
		CHECK_EQ(pthread_create(&t[i], 0, thread_exec, 0), 0);
	threads_ready = 1;
	for (;;)
		pause();
}

static void check_threads(void)
{
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0)
		threaded_child(0);
	/* The process keeps its id: the parent's wait finds it. */
	expect_ok("exec from a thread", wait_status(pid));
	put("exec_run: exec from a non-leader thread\n");
}

static void traceme_child(void *options)
{
	char *const argv[] = { "t", "comm", "exec_target", 0 };
	CHECK_EQ(ptrace(PTRACE_TRACEME, 0, 0, 0), 0);
	raise(SIGSTOP);
	syscall(SYS_execve, TARGET, argv, 0);
	_exit(121);
	(void)options;
}

/* The next stop of pid (waited with __WALL): the stop's status >> 8, or -1 when it ended instead. */
static int next_stop(pid_t pid, int *status)
{
	CHECK_EQ(waitpid(pid, status, __WALL), pid);
	return WIFSTOPPED(*status) ? *status >> 8 : -1;
}

/*
 * A traced exec stops the program before its first instruction: with a
 * plain SIGTRAP, or with the exec event when the tracer asked for it, whose
 * message is the thread id the program had before. An exec from a non-leader
 * thread reports the process's id, with the execing thread's old id as the
 * message.
 */
static void check_ptrace_exec(void)
{
	static const long options[] = { 0, PTRACE_O_TRACEEXEC };
	for (unsigned int i = 0; i < 2; i++) {
		int status;
		pid_t pid = fork();
		CHECK(pid >= 0);
		if (pid == 0)
			traceme_child(0);
		CHECK_EQ(next_stop(pid, &status), SIGSTOP);
		CHECK_EQ(ptrace(PTRACE_SETOPTIONS, pid, 0, options[i]), 0);
		CHECK_EQ(ptrace(PTRACE_CONT, pid, 0, 0), 0);
		if (options[i]) {
			unsigned long msg = 0;
			CHECK_EQ(next_stop(pid, &status), SIGTRAP | (PTRACE_EVENT_EXEC << 8));
			CHECK_EQ(ptrace(PTRACE_GETEVENTMSG, pid, 0, &msg), 0);
			CHECK_EQ(msg, (unsigned long)pid);
		} else {
			CHECK_EQ(next_stop(pid, &status), SIGTRAP);
		}
		CHECK_EQ(ptrace(PTRACE_CONT, pid, 0, 0), 0);
		CHECK_EQ(waitpid(pid, &status, __WALL), pid);
		expect_ok("traced exec", status);
	}

	/* Seized with clone and exec events: every thread is traced; one of them execs. */
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		raise(SIGSTOP);
		threaded_child(0);
	}
	int status;
	CHECK_EQ(waitpid(pid, &status, WUNTRACED), pid);
	CHECK_EQ(ptrace(PTRACE_SEIZE, pid, 0, PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC), 0);
	CHECK_EQ(kill(pid, SIGCONT), 0);
	int exec_events = 0;
	for (;;) {
		pid_t who = waitpid(-1, &status, __WALL);
		CHECK(who > 0);
		if (!WIFSTOPPED(status)) {
			if (who == pid)
				break;
			continue;
		}
		if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXEC << 8))) {
			unsigned long msg = 0;
			CHECK_EQ(who, pid);
			CHECK_EQ(ptrace(PTRACE_GETEVENTMSG, who, 0, &msg), 0);
			CHECK(msg != (unsigned long)pid && msg != 0);
			exec_events++;
		}
		/* Group stops and event stops resume without a signal; a signal stop passes its signal on. */
		const int sig = WSTOPSIG(status);
		const int deliver = (status >> 16) || sig == SIGTRAP || sig == SIGSTOP ? 0 : sig;
		ptrace(PTRACE_CONT, who, 0, deliver);
	}
	CHECK_EQ(exec_events, 1);
	expect_ok("traced exec from a thread", status);
	put("exec_run: exec events of a tracer\n");
}

int main(int argc, char **argv)
{
	no_file_caps = argc > 1 && strcmp(argv[1], "no_file_caps") == 0;
	CHECK_EQ(mkdir(DIR, 0755), 0);
	check_args();
	check_comm();
	check_fds_signals();
	check_setid();
	check_file_caps();
	check_changed_file_caps();
	check_userns_file_caps();
	check_scripts();
	check_execveat_compat();
	check_nproc();
	check_threads();
	check_ptrace_exec();
	put("exec_run: passed\n");
	return 0;
}
