/*
 * /proc/self/status, stat, statm and the attribute files against what the
 * program knows of itself: its ids and state, thread count, signal masks,
 * resident size growing as pages are touched, a zombie's stat, the
 * children of a thread, comm, the out-of-memory adjustment scales (also
 * across processes sharing the memory, a pid namespace's init among them),
 * limits, personality and the core-dump filter.
 */
#include "proc_common.h"
#include <pthread.h>
#include <sys/personality.h>
#include <sys/prctl.h>

static char buf[65536];
static char buf2[65536];

static volatile int thread_go;
static void *sleeper(void *arg)
{
	(void)arg;
	while (!thread_go)
		usleep(1000);
	return 0;
}

static void handler(int sig) { (void)sig; }

static void ids_and_masks(void)
{
	pthread_t th;
	CHECK(pthread_create(&th, 0, sleeper, 0) == 0);

	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGUSR1);  /* 10 */
	sigaddset(&set, SIGRTMAX); /* 64 */
	CHECK(sigprocmask(SIG_BLOCK, &set, 0) == 0);
	signal(SIGUSR2, SIG_IGN); /* 12 */
	signal(SIGHUP, handler);  /* 1 */
	raise(SIGUSR1);           /* stays pending in this thread */

	CHECK(read_file("/proc/self/status", buf, sizeof(buf)) > 0);
	/* The command name keeps 15 characters. */
	CHECK(strncmp(buf, "Name:\tproc_self_statu\n", 22) == 0);
	CHECK(field(buf, "State:\tR (running)\n"));
	CHECK_EQ(field_num(buf, "Pid:", 0), getpid());
	CHECK_EQ(field_num(buf, "Tgid:", 0), getpid());
	CHECK_EQ(field_num(buf, "PPid:", 0), getppid());
	CHECK_EQ(field_num(buf, "TracerPid:", 0), 0);
	CHECK_EQ(field_num(buf, "Threads:", 0), 2);
	CHECK(field(buf, "Uid:\t0\t0\t0\t0\n"));
	CHECK(field(buf, "Gid:\t0\t0\t0\t0\n"));
	CHECK(field(buf, "Groups:\t \n") || field(buf, "Groups:\t0 \n"));
	/* Signals 1, 10, 12 and 64, four to a digit from 64 down. */
	CHECK(field(buf, "SigPnd:\t0000000000000200\n"));
	CHECK(field(buf, "ShdPnd:\t0000000000000000\n"));
	CHECK(field(buf, "SigBlk:\t8000000000000200\n"));
	CHECK(field(buf, "SigIgn:\t0000000000000800\n"));
	CHECK((field_num(buf, "SigCgt:", 1) & 1) == 1);
	CHECK(field(buf, "CapEff:\t") && strlen(field(buf, "CapEff:\t")) > 17);
	CHECK(field(buf, "Seccomp:\t0\n"));
	CHECK(field(buf, "Cpus_allowed_list:\t"));
	CHECK(field_num(buf, "voluntary_ctxt_switches:", 0) >= 0);
	CHECK(field(buf, "NSpid:\t"));
	const char *vm = field(buf, "VmRSS:\t");
	CHECK(vm && vm[8] == ' ' && vm[9] == 'k' && vm[10] == 'B');

	/* The same from the stat line. */
	CHECK(read_file("/proc/self/stat", buf, sizeof(buf)) > 0);
	CHECK_EQ(stat_field(buf, 1), getpid());
	CHECK(strncmp(strchr(buf, '('), "(proc_self_statu) ", 18) == 0);
	CHECK_EQ(stat_field(buf, 3), 'R');
	CHECK_EQ(stat_field(buf, 4), getppid());
	CHECK_EQ(stat_field(buf, 5), getpgrp());
	CHECK_EQ(stat_field(buf, 6), getsid(0));
	CHECK_EQ(stat_field(buf, 19), 0);  /* nice */
	CHECK_EQ(stat_field(buf, 20), 2);  /* threads */
	CHECK_EQ(stat_field(buf, 31), 1L << 9);        /* pending, first word */
	CHECK_EQ(stat_field(buf, 32), 1L << 9);        /* blocked, bit 63 masked off */
	CHECK_EQ(stat_field(buf, 33), 1L << 11);       /* ignored */
	CHECK_EQ(stat_field(buf, 38), SIGCHLD);        /* exit signal */
	CHECK(stat_field(buf, 23) > 0);                /* vsize */
	CHECK(buf[strlen(buf) - 1] == '\n');

	/* The thread's own stat and status. */
	char path[64];
	sprintf(path, "/proc/self/task/%ld/stat", (long)syscall(SYS_gettid));
	CHECK(read_file(path, buf, sizeof(buf)) > 0);
	CHECK_EQ(stat_field(buf, 1), syscall(SYS_gettid));
	thread_go = 1;
	pthread_join(th, 0);

	int sig;
	sigwait(&set, &sig);
	CHECK(sigprocmask(SIG_UNBLOCK, &set, 0) == 0);
	put("proc_self_status: ids, state, threads and signal masks\n");
}

static void resident_size(void)
{
	CHECK(read_file("/proc/self/status", buf, sizeof(buf)) > 0);
	long before = field_num(buf, "VmRSS:", 0);
	long size_before = field_num(buf, "VmSize:", 0);
	CHECK(read_file("/proc/self/statm", buf2, sizeof(buf2)) > 0);
	long statm_size = strtol(buf2, 0, 10);
	CHECK_EQ(statm_size * 4, size_before);

	const size_t len = 4 << 20;
	char *p = mmap(0, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(p != MAP_FAILED);
	CHECK(read_file("/proc/self/status", buf, sizeof(buf)) > 0);
	CHECK_EQ(field_num(buf, "VmSize:", 0), size_before + 4096);
	CHECK(field_num(buf, "VmRSS:", 0) < before + 1024);
	for (size_t i = 0; i < len; i += 4096)
		p[i] = 1;
	CHECK(read_file("/proc/self/status", buf, sizeof(buf)) > 0);
	long after = field_num(buf, "VmRSS:", 0);
	/* This thread's faults reach the totals in batches: up to 65 pages may still be its own. */
	const long unfolded = 65 * 4;
	CHECK(after >= before + 4096 - unfolded);
	CHECK(field_num(buf, "RssAnon:", 0) >= 4096 - unfolded);
	CHECK(field_num(buf, "VmHWM:", 0) >= after);

	/* statm: size, resident, shared, text, 0, data, 0. */
	CHECK(read_file("/proc/self/statm", buf2, sizeof(buf2)) > 0);
	char *q = buf2;
	long f[7];
	for (int i = 0; i < 7; i++)
		f[i] = strtol(q, &q, 10);
	CHECK(*q == '\n');
	CHECK(f[1] * 4 >= after - 64 && f[1] * 4 <= after + 64);
	CHECK_EQ(f[4], 0);
	CHECK_EQ(f[6], 0);
	CHECK(f[5] >= 1024);

	munmap(p, len);
	/* clear_refs 5 brings the peak down to the current size. */
	CHECK_EQ(write_file("/proc/self/clear_refs", "5"), 1);
	CHECK(read_file("/proc/self/status", buf, sizeof(buf)) > 0);
	CHECK(field_num(buf, "VmHWM:", 0) < after);
	CHECK(field_num(buf, "VmHWM:", 0) >= field_num(buf, "VmRSS:", 0));
	put("proc_self_status: resident size and statm\n");
}

static void zombie_and_children(void)
{
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0)
		_exit(3);
	/* Wait until it is a zombie without reaping it. */
	char path[64];
	sprintf(path, "/proc/%d/stat", child);
	for (int i = 0; i < 2000; i++) {
		CHECK(read_file(path, buf, sizeof(buf)) > 0);
		if (stat_field(buf, 3) == 'Z')
			break;
		usleep(1000);
	}
	CHECK_EQ(stat_field(buf, 3), 'Z');
	CHECK_EQ(stat_field(buf, 23), 0); /* vsize */
	CHECK_EQ(stat_field(buf, 24), 0); /* rss */
	CHECK_EQ(stat_field(buf, 26), 0); /* start of code */
	CHECK_EQ(stat_field(buf, 27), 0);
	CHECK(strstr(buf, " 0 0 0 0 0 0 0 "));
	sprintf(path, "/proc/%d/statm", child);
	CHECK(read_file(path, buf, sizeof(buf)) > 0);
	CHECK(strcmp(buf, "0 0 0 0 0 0 0\n") == 0);
	sprintf(path, "/proc/%d/cmdline", child);
	CHECK_EQ(read_file(path, buf, sizeof(buf)), 0);
	sprintf(path, "/proc/%d/status", child);
	CHECK(read_file(path, buf, sizeof(buf)) > 0);
	CHECK(field(buf, "State:\tZ (zombie)\n"));
	CHECK(!field(buf, "VmSize:"));

	/* The children of this thread: the zombie, then one more. */
	pid_t second = fork();
	CHECK(second >= 0);
	if (second == 0) {
		pause();
		_exit(0);
	}
	sprintf(path, "/proc/self/task/%d/children", getpid());
	CHECK(read_file(path, buf, sizeof(buf)) > 0);
	char want[64];
	sprintf(want, "%d %d ", child, second);
	CHECK(strcmp(buf, want) == 0);
	kill(second, SIGKILL);
	CHECK_EQ(wait_status(second), SIGKILL);
	CHECK_EQ(wait_status(child) >> 8, 3);
	CHECK_EQ(read_file(path, buf, sizeof(buf)), 0);
	put("proc_self_status: zombie stat and children\n");
}

static void attributes(void)
{
	/* comm: 15 characters kept, the whole write reported. */
	CHECK_EQ(write_file("/proc/self/comm", "abcdefghijklmnopqrst"), 20);
	CHECK(read_file("/proc/self/comm", buf, sizeof(buf)) > 0);
	CHECK(strcmp(buf, "abcdefghijklmno\n") == 0);
	CHECK(read_file("/proc/self/status", buf, sizeof(buf)) > 0);
	CHECK(strncmp(buf, "Name:\tabcdefghijklmno\n", 22) == 0);
	CHECK_EQ(write_file("/proc/1/comm", "x"), -EINVAL);
	CHECK_EQ(write_file("/proc/self/comm", "proc_self_statu"), 15);

	/* The two out-of-memory scales. */
	static const struct {
		const char *file, *value;
		long result;
		const char *adj, *score_adj;
	} adj_cases[] = {
		{ "oom_adj", "10", 2, "9\n", "588\n" },
		{ "oom_adj", "15", 2, "15\n", "1000\n" },
		{ "oom_adj", " -17\n", 5, "-17\n", "-1000\n" },
		{ "oom_adj", "16", -EINVAL, "-17\n", "-1000\n" },
		{ "oom_adj", "-18", -EINVAL, "-17\n", "-1000\n" },
		{ "oom_score_adj", "1001", -EINVAL, "-17\n", "-1000\n" },
		{ "oom_score_adj", "0x10", 4, "0\n", "16\n" },
		{ "oom_score_adj", "abc", -EINVAL, "0\n", "16\n" },
		{ "oom_score_adj", "0", 1, "0\n", "0\n" },
	};
	for (unsigned int i = 0; i < sizeof(adj_cases) / sizeof(adj_cases[0]); i++) {
		char path[64];
		sprintf(path, "/proc/self/%s", adj_cases[i].file);
		long r = write_file(path, adj_cases[i].value);
		if (r != adj_cases[i].result)
			say("  oom case ", i, "");
		CHECK_EQ(r, adj_cases[i].result);
		CHECK(read_file("/proc/self/oom_adj", buf, sizeof(buf)) > 0);
		CHECK(strcmp(buf, adj_cases[i].adj) == 0);
		CHECK(read_file("/proc/self/oom_score_adj", buf, sizeof(buf)) > 0);
		CHECK(strcmp(buf, adj_cases[i].score_adj) == 0);
	}
	CHECK(read_file("/proc/self/oom_score", buf, sizeof(buf)) > 0);
	CHECK(buf[0] >= '0' && buf[0] <= '9' && buf[strlen(buf) - 1] == '\n');

	/* An unprivileged writer may not go below the minimum. */
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		CHECK_EQ(write_file("/proc/self/oom_score_adj", "-5"), 2); /* privileged: the new minimum */
		CHECK(setuid(65534) == 0);
		/* Dumpable again, so that its files are its own and only the minimum decides. */
		CHECK(prctl(PR_SET_DUMPABLE, 1) == 0);
		CHECK_EQ(write_file("/proc/self/oom_score_adj", "-6"), -EACCES);
		CHECK_EQ(write_file("/proc/self/oom_score_adj", "7"), 1);
		CHECK_EQ(write_file("/proc/self/oom_score_adj", "-5"), 2);
		_exit(0);
	}
	CHECK_EQ(wait_status(child), 0);

	/* limits: unlimited in both columns; the priority rows have no unit. */
	struct rlimit rl = { RLIM_INFINITY, RLIM_INFINITY };
	CHECK(setrlimit(RLIMIT_CORE, &rl) == 0);
	rl.rlim_cur = 100;
	rl.rlim_max = 200;
	CHECK(setrlimit(RLIMIT_NOFILE, &rl) == 0);
	CHECK(read_file("/proc/self/limits", buf, sizeof(buf)) > 0);
	CHECK(strncmp(buf, "Limit                     Soft Limit           Hard Limit           Units     \n", 79) == 0);
	CHECK(field(buf, "Max core file size        unlimited            unlimited            bytes     \n"));
	CHECK(field(buf, "Max open files            100                  200                  files     \n"));
	/* No unit column: name, soft and hard limit, each with its blank, then the line feed. */
	const char *nice = field(buf, "Max nice priority         ");
	CHECK(nice);
	CHECK_EQ(strchr(nice, '\n') - nice, 42);

	/* personality, coredump_filter. */
	CHECK(read_file("/proc/self/personality", buf, sizeof(buf)) > 0);
	CHECK(strcmp(buf, "00000000\n") == 0);
	CHECK_EQ(write_file("/proc/self/coredump_filter", "0x1ff"), 5);
	CHECK(read_file("/proc/self/coredump_filter", buf, sizeof(buf)) > 0);
	CHECK(strcmp(buf, "000001ff\n") == 0);
	CHECK_EQ(write_file("/proc/self/coredump_filter", "0x633"), 5);
	CHECK(read_file("/proc/self/coredump_filter", buf, sizeof(buf)) > 0);
	CHECK(strcmp(buf, "00000033\n") == 0);
	CHECK_EQ(write_file("/proc/self/coredump_filter", "x"), -EINVAL);

	/* wchan of a sleeping child names a function; of a running task, "0". */
	CHECK(read_file("/proc/self/wchan", buf, sizeof(buf)) > 0);
	CHECK(strcmp(buf, "0") == 0);
	/* The reader's own call: read (0), six arguments, stack and instruction pointers. */
	CHECK(read_file("/proc/self/syscall", buf, sizeof(buf)) > 0);
	CHECK(strncmp(buf, "0 0x", 4) == 0);
	int blanks = 0;
	for (const char *c = buf; *c; c++)
		blanks += *c == ' ';
	CHECK_EQ(blanks, 8);
	child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		pause();
		_exit(0);
	}
	char path[64];
	/*
	 * The child shows 'S' from the moment it marks itself asleep, while it
	 * may still be on its processor on the way to the scheduler (wchan "0"
	 * then): wait until it is off it as well.
	 */
	char wchan[64];
	sprintf(path, "/proc/%d/stat", child);
	sprintf(wchan, "/proc/%d/wchan", child);
	for (int i = 0; i < 2000; i++) {
		CHECK(read_file(path, buf, sizeof(buf)) > 0);
		if (stat_field(buf, 3) == 'S') {
			CHECK(read_file(wchan, buf, sizeof(buf)) > 0);
			if (strcmp(buf, "0") != 0)
				break;
		}
		usleep(1000);
	}
	CHECK(read_file(wchan, buf, sizeof(buf)) > 0);
	CHECK(strcmp(buf, "0") != 0 && !strchr(buf, '\n'));
	sprintf(path, "/proc/%d/syscall", child);
	CHECK(read_file(path, buf, sizeof(buf)) > 0);
	CHECK_EQ(strtol(buf, 0, 10), SYS_pause);
	sprintf(path, "/proc/%d/stack", child);
	CHECK(read_file(path, buf, sizeof(buf)) > 0);
	CHECK(strncmp(buf, "[<", 2) == 0 && strstr(buf, ">] "));
	sprintf(path, "/proc/%d/io", child);
	CHECK(read_file(path, buf, sizeof(buf)) > 0);
	CHECK(strncmp(buf, "rchar: ", 7) == 0 && field(buf, "cancelled_write_bytes: "));
	CHECK(read_file("/proc/self/schedstat", buf, sizeof(buf)) > 0);
	CHECK(strtoul(buf, 0, 10) > 0);

	/* Another user's process: its private files are refused, its stat hides the addresses. */
	pid_t other = fork();
	CHECK(other >= 0);
	if (other == 0) {
		CHECK(setuid(65534) == 0);
		sprintf(path, "/proc/%d/stack", child);
		CHECK_EQ(read_file(path, buf, sizeof(buf)), -EACCES);
		sprintf(path, "/proc/%d/syscall", child);
		CHECK_EQ(read_file(path, buf, sizeof(buf)), -EACCES);
		sprintf(path, "/proc/%d/stat", child);
		CHECK(read_file(path, buf, sizeof(buf)) > 0);
		CHECK_EQ(stat_field(buf, 26), 1); /* start of code hidden */
		CHECK_EQ(stat_field(buf, 28), 0);
		_exit(0);
	}
	CHECK_EQ(wait_status(other), 0);
	kill(child, SIGKILL);
	CHECK_EQ(wait_status(child), SIGKILL);
	put("proc_self_status: comm, oom adjustments, limits and the other attribute files\n");
}

/* The text of the file at path with its first line feed cut: 0, or -errno. */
static long read_line(const char *path, char *out, size_t size)
{
	long n = read_file(path, out, size);
	if (n < 0)
		return n;
	char *nl = strchr(out, '\n');
	if (nl)
		*nl = 0;
	return 0;
}

static volatile int sharer_go;
static int sharer(void *arg)
{
	(void)arg;
	while (!sharer_go)
		usleep(1000);
	return 0;
}

static volatile pid_t named_tid;
static void *named_thread(void *arg)
{
	(void)arg;
	named_tid = (pid_t)syscall(SYS_gettid);
	while (!thread_go)
		usleep(1000);
	return 0;
}

/*
 * The edges of the attribute writes: numbers with signs, bases, overflow
 * and trailing text; the out-of-memory adjustment of a process that shares
 * this one's memory without being a thread of it; a thread's own comm.
 */
static void attribute_edges(void)
{
	static const struct {
		const char *file, *value;
		long result;
		const char *shown; /* NULL: the slack this process started with */
	} cases[] = {
		{ "oom_score_adj", "+5", 2, "5" },
		{ "oom_score_adj", "-0", 2, "0" },
		{ "oom_score_adj", "5x", -EINVAL, "0" },
		{ "oom_score_adj", "--1", -EINVAL, "0" },
		{ "oom_score_adj", "0x", -EINVAL, "0" },
		{ "oom_score_adj", "", -EINVAL, "0" },
		{ "oom_score_adj", "4294967297", -ERANGE, "0" },
		{ "oom_score_adj", "-0x3e8", 6, "-1000" },
		/* Only 12 bytes are taken (and reported written): the rest is never seen. */
		{ "oom_score_adj", "  12        garbage", 12, "12" },
		{ "oom_score_adj", "100000000000000", -ERANGE, "12" },
		{ "oom_adj", "0x10", -EINVAL, "0" },
		{ "oom_adj", "-0", 2, "0" },
		{ "coredump_filter", "-1", -EINVAL, "00000033" },
		{ "coredump_filter", "0x100000000", -ERANGE, "00000033" },
		{ "coredump_filter", "0777", 4, "000001ff" },
		{ "coredump_filter", "0x233", 5, "00000033" },
		{ "timerslack_ns", "-1", -EINVAL, 0 },
		{ "timerslack_ns", "18446744073709551616", -ERANGE, 0 },
		{ "timerslack_ns", "0x10", -EINVAL, 0 },
		{ "timerslack_ns", "70000", 5, "70000" },
		/* 0: back to the slack inherited at creation. */
		{ "timerslack_ns", "0", 1, 0 },
	};
	char path[64], line[64], slack[64];
	CHECK_EQ(read_line("/proc/self/timerslack_ns", slack, sizeof(slack)), 0);
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		const char *shown = cases[i].shown ? cases[i].shown : slack;
		sprintf(path, "/proc/self/%s", cases[i].file);
		long r = write_file(path, cases[i].value);
		CHECK_EQ(read_line(path, line, sizeof(line)), 0);
		if (r != cases[i].result || strcmp(line, shown) != 0) {
			say("  edge case ", i, "");
			put(line);
			put("\n");
		}
		CHECK_EQ(r, cases[i].result);
		CHECK(strcmp(line, shown) == 0);
	}

	/* A process sharing this one's memory gets the same adjustment (a thread of another process does not exist here). */
	static char stack[64 * 1024];
	pid_t other = clone(sharer, stack + sizeof(stack), CLONE_VM | SIGCHLD, 0);
	CHECK(other > 0);
	CHECK_EQ(write_file("/proc/self/oom_score_adj", "123"), 3);
	sprintf(path, "/proc/%d/oom_score_adj", other);
	CHECK_EQ(read_line(path, line, sizeof(line)), 0);
	CHECK(strcmp(line, "123") == 0);
	sprintf(path, "/proc/%d/oom_adj", other);
	CHECK_EQ(write_file(path, "-17"), 3);
	CHECK_EQ(read_line("/proc/self/oom_score_adj", line, sizeof(line)), 0);
	CHECK(strcmp(line, "-1000") == 0);
	CHECK_EQ(write_file("/proc/self/oom_score_adj", "0"), 1);
	sprintf(path, "/proc/%d/oom_score_adj", other);
	CHECK_EQ(read_line(path, line, sizeof(line)), 0);
	CHECK(strcmp(line, "0") == 0);
	sharer_go = 1;
	CHECK_EQ(wait_status(other), 0);

	/* A vfork child shares the memory but keeps its own value, and leaves its parent's alone. */
	pid_t vchild = vfork();
	CHECK(vchild >= 0);
	if (vchild == 0) {
		if (write_file("/proc/self/oom_score_adj", "77") != 2)
			_exit(1);
		_exit(0);
	}
	CHECK_EQ(wait_status(vchild), 0);
	CHECK_EQ(read_line("/proc/self/oom_score_adj", line, sizeof(line)), 0);
	CHECK(strcmp(line, "0") == 0);

	/* A thread's comm is set through its task entry, by a thread of the same process only. */
	pthread_t th;
	thread_go = 0;
	CHECK(pthread_create(&th, 0, named_thread, 0) == 0);
	while (!named_tid)
		usleep(1000);
	char comm[32];
	CHECK_EQ(read_line("/proc/self/comm", comm, sizeof(comm)), 0);
	sprintf(path, "/proc/self/task/%d/comm", named_tid);
	CHECK_EQ(write_file(path, "threadnamethatislong"), 20);
	CHECK_EQ(read_line(path, line, sizeof(line)), 0);
	CHECK(strcmp(line, "threadnamethati") == 0);
	CHECK_EQ(read_line("/proc/self/comm", line, sizeof(line)), 0);
	CHECK(strcmp(line, comm) == 0);
	pid_t parent = getpid();
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		sprintf(path, "/proc/%d/task/%d/comm", parent, named_tid);
		CHECK_EQ(write_file(path, "x"), -EINVAL);
		/* The login user is set by the very task only. */
		sprintf(path, "/proc/%d/loginuid", parent);
		CHECK_EQ(write_file(path, "0"), -EPERM);
		_exit(0);
	}
	CHECK_EQ(wait_status(child), 0);
	thread_go = 1;
	CHECK(pthread_join(th, 0) == 0);
	put("proc_self_status: attribute writes at their edges\n");
}

static volatile int ns_sharer_go;
static int ns_sharer(void *arg)
{
	(void)arg;
	while (!ns_sharer_go)
		usleep(1000);
	return 0;
}

/*
 * The init of a new pid namespace shares its memory with a process it made
 * with CLONE_VM: an adjustment that init writes for that process reaches
 * init too. Only the system's first process is left out, not the first
 * process of the writer's namespace.
 */
static void adjustment_reaches_a_namespace_init(void)
{
	pid_t outer = fork();
	CHECK(outer >= 0);
	if (outer == 0) {
		CHECK_EQ(unshare(CLONE_NEWPID), 0);
		pid_t init = fork();
		CHECK(init >= 0);
		if (init == 0) {
			CHECK_EQ(getpid(), 1);
			mkdir("/tmp", 01777);
			mkdir("/tmp/ns_proc", 0555);
			CHECK_EQ(mount("proc", "/tmp/ns_proc", "proc", 0, 0), 0);
			static char stack[64 * 1024];
			pid_t sharer = clone(ns_sharer, stack + sizeof(stack), CLONE_VM | SIGCHLD, 0);
			CHECK_EQ(sharer, 2);
			char line[64];
			CHECK_EQ(write_file("/tmp/ns_proc/2/oom_score_adj", "321"), 3);
			CHECK_EQ(read_line("/tmp/ns_proc/2/oom_score_adj", line, sizeof(line)), 0);
			CHECK(strcmp(line, "321") == 0);
			CHECK_EQ(read_line("/tmp/ns_proc/1/oom_score_adj", line, sizeof(line)), 0);
			if (strcmp(line, "321") != 0)
				put("  the namespace's init kept its adjustment\n");
			CHECK(strcmp(line, "321") == 0);
			ns_sharer_go = 1;
			CHECK_EQ(wait_status(sharer), 0);
			CHECK_EQ(umount2("/tmp/ns_proc", MNT_DETACH), 0);
			_exit(0);
		}
		CHECK_EQ(wait_status(init), 0);
		_exit(0);
	}
	CHECK_EQ(wait_status(outer), 0);
	put("proc_self_status: adjustments reach a namespace's init that shares the memory\n");
}

static volatile int churn_done;
static int brief_sharer(void *arg)
{
	(void)arg;
	return 0;
}

/* Makes and reaps short-lived processes that share the memory, until told to stop. */
static int churner(void *arg)
{
	static char stack[16 * 1024];
	(void)arg;
	/* Alive until told, so that every write finds it (bounded in case the writer never tells). */
	for (long i = 0; i < 10000000 && !churn_done; i++) {
		pid_t c = clone(brief_sharer, stack + sizeof(stack), CLONE_VM | SIGCHLD, 0);
		if (c < 0)
			return 1;
		if (wait_status(c) != 0)
			return 2;
	}
	return 0;
}

/* Adjustments written while processes sharing the memory come and go: each write reaches the living ones. */
static void adjustments_racing_sharers(void)
{
	static char stack[64 * 1024];
	char path[64], line[64];
	churn_done = 0;
	pid_t churn = clone(churner, stack + sizeof(stack), CLONE_VM | SIGCHLD, 0);
	CHECK(churn > 0);
	sprintf(path, "/proc/%d/oom_score_adj", churn);
	for (int i = 0; i < 100; i++) {
		char value[16];
		sprintf(value, "%d", i % 2 ? 300 : 200);
		CHECK_EQ(write_file("/proc/self/oom_score_adj", value), 3);
		CHECK_EQ(read_line(path, line, sizeof(line)), 0);
		CHECK(strcmp(line, value) == 0);
	}
	churn_done = 1;
	CHECK_EQ(wait_status(churn), 0);
	CHECK_EQ(write_file("/proc/self/oom_score_adj", "0"), 1);
	put("proc_self_status: adjustments racing processes that share the memory\n");
}

/*
 * Run as "proc_self_status --slack" with the test's security module: it
 * refuses the scheduling checks for tasks named "lsm-sched-no", so another
 * such task's timer slack can be neither read nor set even with the
 * capability, while this process's own and other tasks' slack can.
 */
static int slack_and_the_module(void)
{
	char path[64], line[64];
	int go[2];
	CHECK(pipe(go) == 0);
	static const struct {
		const char *name;
		long result;
	} cases[] = { { "lsm-sched-no", -EACCES }, { "lsm-sched-ok", 5 } };
	for (unsigned int i = 0; i < 2; i++) {
		int ready[2];
		CHECK(pipe(ready) == 0);
		pid_t child = fork();
		CHECK(child >= 0);
		if (child == 0) {
			CHECK(prctl(PR_SET_NAME, cases[i].name) == 0);
			CHECK(write(ready[1], "r", 1) == 1);
			char c;
			CHECK(read(go[0], &c, 1) >= 0);
			_exit(0);
		}
		char c;
		CHECK(read(ready[0], &c, 1) == 1);
		sprintf(path, "/proc/%d/timerslack_ns", child);
		long r = read_line(path, line, sizeof(line));
		CHECK_EQ(r, cases[i].result < 0 ? cases[i].result : 0);
		CHECK_EQ(write_file(path, "12345"), cases[i].result);
		if (cases[i].result > 0) {
			CHECK_EQ(read_line(path, line, sizeof(line)), 0);
			CHECK(strcmp(line, "12345") == 0);
		}
		kill(child, SIGKILL);
		CHECK_EQ(wait_status(child), SIGKILL);
		close(ready[0]);
		close(ready[1]);
	}
	/* A task's own slack is not the module's to refuse. */
	CHECK(prctl(PR_SET_NAME, "lsm-sched-no") == 0);
	CHECK_EQ(write_file("/proc/self/timerslack_ns", "23456"), 5);
	CHECK_EQ(read_line("/proc/self/timerslack_ns", line, sizeof(line)), 0);
	CHECK(strcmp(line, "23456") == 0);
	CHECK(prctl(PR_SET_NAME, "proc_self_statu") == 0);
	close(go[0]);
	close(go[1]);
	proc_unmount();
	put("proc_self_status: timer slack asks the security module\n");
	return 0;
}

int main(int argc, char **argv)
{
	proc_mount();
	if (argc > 1 && strcmp(argv[1], "--slack") == 0)
		return slack_and_the_module();
	ids_and_masks();
	resident_size();
	zombie_and_children();
	attributes();
	attribute_edges();
	adjustments_racing_sharers();
	adjustment_reaches_a_namespace_init();
	proc_unmount();
	put("proc_self_status: passed\n");
	return 0;
}
