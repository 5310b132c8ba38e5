/*
 * Helpers for the control-group boots:
 *   cgroup_e2e fork_limit          fork twice, keeping the first child; print
 *                                  "fork1 ok fork2 errno N" (or what happened)
 *   cgroup_e2e spin                burn processor time until killed
 *   cgroup_e2e sysspin             burn processor time mostly inside system
 *                                  calls (copying through a pipe) until killed
 *   cgroup_e2e race D1 D2 ROUNDS   three processes fork and reap children
 *                                  without pause while this one moves them,
 *                                  and the children it finds, between the
 *                                  cgroups D1 and D2; prints "race ok" when
 *                                  every move succeeded or found its task
 *                                  gone, and both cgroups ended empty; with
 *                                  a fifth argument "new-refused", a child
 *                                  refused with EINVAL (not yet run, as the
 *                                  cpu controller wants it) counts as moved
 *   cgroup_e2e setns_cat PID FILE  enter the cgroup namespace of PID and
 *                                  print FILE
 *   cgroup_e2e unshare PROG ARGS   run PROG in a new cgroup namespace
 *   cgroup_e2e unshare_unpriv      as uid 65534, try a new cgroup namespace;
 *                                  print "unshare errno N" or "unshare ok"
 *   cgroup_e2e hog MB [FILE]       touch MB MiB of fresh anonymous memory, a
 *                                  page at a time; with FILE (a memory
 *                                  usage file) print "usage ok" when it
 *                                  counts at least that much, else the
 *                                  value; then print "hog MB survived"
 *   cgroup_e2e swapgrow MB MAX    touch MB MiB, then fresh pages up to MAX
 *                                  MiB, each followed by a write to an earlier
 *                                  page at random (swap-ins while the group
 *                                  fills); print "swapgrow MAX survived"
 *   cgroup_e2e swapback MB DIR     (run inside the memory cgroup DIR) touch
 *                                  MB MiB so that part goes to swap, raise
 *                                  DIR's memory.max to 256M, lower its
 *                                  swap.max to the swap in use (the group's
 *                                  swap is then full), read every page back;
 *                                  print "swapback slots given back" when
 *                                  the swap-ins freed at least half of the
 *                                  slots, else the swap use before and after
 *   cgroup_e2e thresh DIR          (run inside the v1 memory cgroup DIR)
 *                                  register a 2 MiB usage threshold through
 *                                  DIR/cgroup.event_control, touch 4 MiB
 *                                  and free them; print "threshold up N
 *                                  down M" with the signals seen each way
 *   cgroup_e2e oomnotify DIR       register an OOM notification on DIR, run
 *                                  a 64 MiB hog inside DIR; print "oom
 *                                  notified N status S"
 *   cgroup_e2e kmem DIR N FILE     (run inside a v1 memory cgroup) create and
 *                                  hold N files in the directory DIR, then
 *                                  remove them; print "kmem files N rose and
 *                                  fell" when the kernel-memory usage FILE
 *                                  rose by at least 512 bytes a file and
 *                                  gave back at least half of that after the
 *                                  removal, else the numbers; "kmem stopped
 *                                  at I errno E" when a file was refused
 *   cgroup_e2e holdmem MB FILE     touch MB MiB of anonymous memory, create
 *                                  FILE and wait until killed
 *   cgroup_e2e pressure DIR LEVEL  register a memory.pressure_level LEVEL
 *                                  notification on DIR, run a 64 MiB hog
 *                                  inside DIR; print "pressure signalled N"
 *   cgroup_e2e sockmem FILE KEY    over a loopback TCP connection, queue data
 *                                  that nobody reads, read the socket-memory
 *                                  figure (the line KEY of FILE, or FILE's
 *                                  number with KEY "-"), close both ends and
 *                                  wait for the figure to fall back; print
 *                                  "sock charged N returned", "sock charged
 *                                  0", or "sock charged N after M"
 *   cgroup_e2e oncpus DIR          join the cgroup DIR, touch a fresh page on
 *                                  each processor in turn, and go back to
 *                                  DIR's parent; forks nothing inside DIR
 *   cgroup_e2e evctl DIR OTHER     the refusals of DIR/cgroup.event_control
 *                                  (OTHER: another memory cgroup); print
 *                                  "evctl ok" or each case that differs
 *   cgroup_e2e evgone DIR          make the memory cgroup DIR with a usage
 *                                  threshold registered, remove DIR and wait
 *                                  for the eventfd; print "evgone signalled
 *                                  N" (N: what the eventfd counted)
 *   cgroup_e2e uffdcopy MB FILE    (run inside a memory cgroup) fill MB MiB
 *                                  of a range registered with a userfault
 *                                  descriptor by copy requests, a page at a
 *                                  time, then unmap it; print "uffd MB
 *                                  charged and given back" when the usage
 *                                  FILE rose by at least three quarters of
 *                                  it and fell by as much after, else the
 *                                  numbers
 */
#define _GNU_SOURCE
#include <errno.h>
#include <sched.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>

static int fork_limit(void)
{
	pid_t c1 = fork();

	if (c1 == 0) {
		pause();
		_exit(0);
	}
	if (c1 < 0) {
		printf("fork1 errno %d\n", errno);
		return 1;
	}
	pid_t c2 = fork();
	if (c2 == 0)
		_exit(0);
	int err = c2 < 0 ? errno : 0;

	if (c2 > 0) {
		waitpid(c2, NULL, 0);
		printf("fork1 ok fork2 ok\n");
	} else {
		printf("fork1 ok fork2 errno %d\n", err);
	}
	kill(c1, SIGKILL);
	waitpid(c1, NULL, 0);
	return 0;
}

/* Copies 32 KiB into a pipe and back out, over and over: the time goes to the kernel's copies. */
static int sysspin(void)
{
	static char buf[32768];
	int fds[2];

	if (pipe(fds)) {
		perror("pipe");
		return 1;
	}
	for (;;) {
		if (write(fds[1], buf, sizeof(buf)) != (ssize_t)sizeof(buf) ||
		    read(fds[0], buf, sizeof(buf)) != (ssize_t)sizeof(buf)) {
			perror("sysspin");
			return 1;
		}
	}
}

/* Writes the id into dir/cgroup.procs; 0 or the error. */
static int move_to(const char *dir, pid_t pid)
{
	char path[256], buf[32];
	int fd, n, ret = 0;

	snprintf(path, sizeof(path), "%s/cgroup.procs", dir);
	fd = open(path, O_WRONLY);
	if (fd < 0)
		return errno;
	n = snprintf(buf, sizeof(buf), "%d\n", pid);
	if (write(fd, buf, n) != n)
		ret = errno;
	close(fd);
	return ret;
}

/* Reads up to max ids of dir/cgroup.procs. */
static int read_procs(const char *dir, pid_t *ids, int max)
{
	char path[256], buf[4096];
	int fd, n, count = 0;

	snprintf(path, sizeof(path), "%s/cgroup.procs", dir);
	fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	if (n < 0)
		return -1;
	buf[n] = 0;
	for (char *p = strtok(buf, "\n"); p && count < max; p = strtok(NULL, "\n"))
		ids[count++] = atoi(p);
	return count;
}

static int populated(const char *dir)
{
	char path[256], buf[64];
	int fd, n;

	snprintf(path, sizeof(path), "%s/cgroup.events", dir);
	fd = open(path, O_RDONLY);
	if (fd < 0) {
		/* A version-1 cgroup: populated while it lists a task. */
		snprintf(path, sizeof(path), "%s/tasks", dir);
		fd = open(path, O_RDONLY);
		if (fd < 0)
			return -1;
		n = read(fd, buf, sizeof(buf) - 1);
		close(fd);
		return n < 0 ? -1 : n > 0;
	}
	n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	if (n <= 0)
		return -1;
	buf[n] = 0;
	return strstr(buf, "populated 1") != NULL;
}

static int race(const char *d1, const char *d2, int rounds, int new_refused)
{
	enum { FORKERS = 3 };
	pid_t forkers[FORKERS];
	const char *dirs[2] = { d1, d2 };
	int bad = 0;

	for (int i = 0; i < FORKERS; i++) {
		forkers[i] = fork();
		if (forkers[i] == 0) {
			for (;;) {
				pid_t c = fork();

				if (c == 0)
					_exit(0);
				if (c > 0)
					waitpid(c, NULL, 0);
			}
		}
		if (forkers[i] < 0) {
			printf("race: fork errno %d\n", errno);
			return 1;
		}
	}
	for (int r = 0; r < rounds && !bad; r++) {
		for (int i = 0; i < FORKERS; i++) {
			int err = move_to(dirs[(r + i) & 1], forkers[i]);

			if (err && err != ESRCH) {
				printf("race: moving %d errno %d\n", forkers[i], err);
				bad = 1;
			}
		}
		/* Children between fork and exit: move whatever is listed now. */
		pid_t ids[64];
		int n = read_procs(dirs[r & 1], ids, 64);

		for (int k = 0; k < n; k++) {
			int err = move_to(dirs[(r + 1) & 1], ids[k]);

			/* The cpu controller refuses a child that has not run yet. */
			if (err == EINVAL && new_refused)
				continue;
			if (err && err != ESRCH) {
				printf("race: moving child %d errno %d\n", ids[k], err);
				bad = 1;
			}
		}
	}
	for (int i = 0; i < FORKERS; i++) {
		kill(forkers[i], SIGKILL);
		waitpid(forkers[i], NULL, 0);
	}
	/* Reaped children leave at once; give exiting grandchildren a moment. */
	for (int tries = 0; tries < 100 && (populated(d1) || populated(d2)); tries++)
		usleep(50000);
	if (populated(d1) != 0 || populated(d2) != 0) {
		printf("race: cgroups still populated\n");
		bad = 1;
	}
	if (!bad)
		printf("race ok\n");
	return bad;
}

/* Enters the cgroup namespace of pid (setns) and copies file to standard output. */
static int setns_cat(const char *pid, const char *file)
{
	char path[64], buf[512];
	ssize_t n;
	int fd;

	snprintf(path, sizeof(path), "/proc/%s/ns/cgroup", pid);
	fd = open(path, O_RDONLY);
	if (fd < 0 || setns(fd, CLONE_NEWCGROUP) < 0) {
		printf("setns: errno %d\n", errno);
		return 1;
	}
	close(fd);
	fd = open(file, O_RDONLY);
	if (fd < 0) {
		printf("open %s: errno %d\n", file, errno);
		return 1;
	}
	while ((n = read(fd, buf, sizeof(buf))) > 0)
		fwrite(buf, 1, (size_t)n, stdout);
	return 0;
}

static int unshare_unpriv(void)
{
	if (setgid(65534) < 0 || setuid(65534) < 0) {
		printf("setuid: errno %d\n", errno);
		return 1;
	}
	if (unshare(CLONE_NEWCGROUP) < 0)
		printf("unshare errno %d\n", errno);
	else
		printf("unshare ok\n");
	return 0;
}

static int hog(long mb, const char *usage_file)
{
	size_t len = (size_t)mb << 20;
	char *p = malloc(len);

	if (!p) {
		printf("hog malloc failed\n");
		return 1;
	}
	for (size_t off = 0; off < len; off += 4096)
		p[off] = (char)off;
	if (usage_file) {
		FILE *f = fopen(usage_file, "r");
		unsigned long long usage = 0;

		if (!f || fscanf(f, "%llu", &usage) != 1)
			printf("usage unreadable\n");
		else if (usage >= len)
			printf("usage ok\n");
		else
			printf("usage %llu below %zu\n", usage, len);
		if (f)
			fclose(f);
	}
	printf("hog %ld survived\n", mb);
	fflush(stdout);
	return 0;
}

/*
 * Touches MB MiB, then keeps touching fresh pages, each followed by a write
 * to an earlier page chosen at random, so that pages go out to swap and come
 * back in (with their neighbours read ahead) while the group fills up, until
 * MAX MiB are touched or the group's OOM kills it.
 */
static int swapgrow(long mb, long max_mb)
{
	size_t len = (size_t)max_mb << 20, base = (size_t)mb << 20;
	char *p = mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	unsigned int seed = 1;

	if (p == MAP_FAILED) {
		printf("swapgrow mmap failed\n");
		return 1;
	}
	for (size_t off = 0; off < base; off += 4096)
		p[off] = 1;
	for (size_t off = base; off < len; off += 4096) {
		p[off] = 1;
		seed = seed * 1103515245u + 12345u;
		p[(size_t)(seed >> 8) % (off / 4096) * 4096] += 1;
	}
	printf("swapgrow %ld survived\n", max_mb);
	fflush(stdout);
	return 0;
}

/* Writes a registration line to DIR/cgroup.event_control: 0 or the errno. */
static int event_control(const char *dir, const char *line)
{
	char path[256];
	int fd, err = 0;

	snprintf(path, sizeof(path), "%s/cgroup.event_control", dir);
	fd = open(path, O_WRONLY);
	if (fd < 0)
		return errno;
	if (write(fd, line, strlen(line)) < 0)
		err = errno;
	close(fd);
	return err;
}

static int open_in(const char *dir, const char *file)
{
	char path[256];

	snprintf(path, sizeof(path), "%s/%s", dir, file);
	return open(path, O_RDONLY);
}

static unsigned long long drain(int efd)
{
	unsigned long long v = 0;

	if (read(efd, &v, sizeof(v)) != sizeof(v))
		return 0;
	return v;
}

static int register_on(const char *dir, int efd, const char *file, const char *args)
{
	char line[128];
	int cfd = open_in(dir, file), err;

	if (cfd < 0)
		return errno;
	snprintf(line, sizeof(line), "%d %d%s%s", efd, cfd, *args ? " " : "", args);
	err = event_control(dir, line);
	close(cfd);
	return err;
}

static int thresh(const char *dir)
{
	int efd = eventfd(0, EFD_NONBLOCK);
	size_t len = 4u << 20;
	unsigned long long up, down;
	int err;

	if (efd < 0 || (err = register_on(dir, efd, "memory.usage_in_bytes", "2M")) != 0) {
		printf("register errno %d\n", efd < 0 ? errno : err);
		return 1;
	}
	drain(efd);
	char *p = mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);

	if (p == MAP_FAILED)
		return 1;
	for (size_t off = 0; off < len; off += 4096)
		p[off] = 1;
	up = drain(efd);
	munmap(p, len);
	/* The check runs every 128 page events: touch and free a little more to pass one. */
	for (int i = 0; i < 4; i++) {
		char *q = mmap(NULL, 1u << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);

		for (size_t off = 0; q != MAP_FAILED && off < (1u << 20); off += 4096)
			q[off] = 1;
		if (q != MAP_FAILED)
			munmap(q, 1u << 20);
	}
	down = drain(efd);
	printf("threshold up %llu down %llu\n", up, down);
	return 0;
}

static int oomnotify(const char *dir)
{
	int efd = eventfd(0, EFD_NONBLOCK), err, status = 0;
	pid_t pid;

	if (efd < 0 || (err = register_on(dir, efd, "memory.oom_control", "")) != 0) {
		printf("register errno %d\n", efd < 0 ? errno : err);
		return 1;
	}
	pid = fork();
	if (pid == 0) {
		char path[256];
		FILE *f;

		snprintf(path, sizeof(path), "%s/tasks", dir);
		f = fopen(path, "w");
		if (!f || fprintf(f, "%d\n", getpid()) < 0 || fclose(f) != 0)
			_exit(3);
		_exit(hog(64, NULL));
	}
	waitpid(pid, &status, 0);
	printf("oom notified %llu status %d\n", drain(efd), WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status));
	return 0;
}

static long long read_ll(const char *file)
{
	FILE *f = fopen(file, "r");
	long long v = -1;

	if (f) {
		if (fscanf(f, "%lld", &v) != 1)
			v = -1;
		fclose(f);
	}
	return v;
}

static int write_in(const char *dir, const char *file, const char *value)
{
	char path[256];
	int fd, n = (int)strlen(value), ret = 0;

	snprintf(path, sizeof(path), "%s/%s", dir, file);
	fd = open(path, O_WRONLY);
	if (fd < 0)
		return errno;
	if (write(fd, value, n) != n)
		ret = errno;
	close(fd);
	return ret;
}

/*
 * Pages brought back from swap while the group's swap is full give their
 * slots up at once: kept in the swap cache they would hold the group's swap
 * charge until reclaim came by.
 */
static int swapback(long mb, const char *dir)
{
	size_t len = (size_t)mb << 20;
	char *p = mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	char path[256], buf[32];
	long long before, after;
	size_t bad = 0;

	if (p == MAP_FAILED) {
		printf("swapback mmap failed\n");
		return 1;
	}
	for (size_t off = 0; off < len; off += 4096)
		p[off] = (char)(off >> 12);
	snprintf(path, sizeof(path), "%s/memory.swap.current", dir);
	if (write_in(dir, "memory.max", "256M")) {
		printf("swapback memory.max refused\n");
		return 1;
	}
	before = read_ll(path);
	snprintf(buf, sizeof(buf), "%lld", before);
	if (before < (1 << 20) || write_in(dir, "memory.swap.max", buf)) {
		printf("swapback swap use %lld, swap.max not set\n", before);
		return 1;
	}
	for (size_t off = 0; off < len; off += 4096)
		bad += p[off] != (char)(off >> 12);
	after = read_ll(path);
	if (bad)
		printf("swapback %zu pages wrong\n", bad);
	else if (after * 2 <= before)
		printf("swapback slots given back\n");
	else
		printf("swapback swap use %lld then %lld\n", before, after);
	return 0;
}

static int kmem(const char *dir, int n, const char *usage)
{
	int *fds = calloc((size_t)n, sizeof(int));
	char path[256];
	volatile char stack[16384];

	/* The stack the refusal's report needs is there before any limit is near. */
	for (size_t k = 0; k < sizeof(stack); k += 1024)
		stack[k] = 0;
	long long start, peak, after;
	int i;

	/* The group's cache copies are made on its first allocations: warm them up. */
	for (int round = 0; round < 20; round++) {
		snprintf(path, sizeof(path), "%s/warm%d", dir, round);
		int fd = open(path, O_CREAT | O_RDWR, 0600);

		if (fd >= 0)
			close(fd);
		unlink(path);
		usleep(10000);
	}
	start = read_ll(usage);
	for (i = 0; i < n; i++) {
		snprintf(path, sizeof(path), "%s/f%d", dir, i);
		fds[i] = open(path, O_CREAT | O_RDWR, 0600);
		if (fds[i] < 0)
			break;
	}
	if (i < n) {
		int err = errno, stopped = i;
		char line[64];

		/*
		 * At the limit even a page table for a new page is refused: give
		 * the files back first and write the verdict from the stack.
		 */
		while (i-- > 0) {
			close(fds[i]);
			snprintf(path, sizeof(path), "%s/f%d", dir, i);
			unlink(path);
		}
		snprintf(line, sizeof(line), "kmem stopped at %d errno %d\n", stopped, err);
		/* A pipe's buffer page is kernel memory too: retry until the freed inodes are back. */
		for (int w = 0; w < 100; w++) {
			if (write(1, line, strlen(line)) >= 0)
				return 1;
			usleep(50000);
		}
		return 2;
	}
	peak = read_ll(usage);
	for (i = 0; i < n; i++) {
		close(fds[i]);
		snprintf(path, sizeof(path), "%s/f%d", dir, i);
		unlink(path);
	}
	/* Inodes and dentries are freed after an RCU grace period: wait up to 5 s for them. */
	for (int w = 0; w < 100; w++) {
		after = read_ll(usage);
		if (2 * (peak - after) >= peak - start)
			break;
		usleep(50000);
	}
	if (peak - start >= 512LL * n && 2 * (peak - after) >= peak - start)
		printf("kmem files %d rose and fell\n", n);
	else
		printf("kmem files %d rise %lld fall %lld\n", n, peak - start, peak - after);
	return 0;
}

/* The number of the line "KEY N" of file, or the file's first number with key "-". */
static long long read_key(const char *file, const char *key)
{
	if (!strcmp(key, "-"))
		return read_ll(file);
	FILE *f = fopen(file, "r");
	char name[64];
	long long v;

	if (!f)
		return -1;
	while (fscanf(f, "%63s %lld", name, &v) == 2) {
		if (!strcmp(name, key)) {
			fclose(f);
			return v;
		}
	}
	fclose(f);
	return -1;
}

static int sockmem(const char *file, const char *key)
{
	struct sockaddr_in a = { .sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK) };
	socklen_t len = sizeof(a);
	int l = socket(AF_INET, SOCK_STREAM, 0), c = socket(AF_INET, SOCK_STREAM, 0), s;
	static char buf[65536];
	long long queued, after = -1;
	size_t sent = 0;

	if (l < 0 || c < 0 || bind(l, (struct sockaddr *)&a, sizeof(a)) || listen(l, 1) ||
	    getsockname(l, (struct sockaddr *)&a, &len) || connect(c, (struct sockaddr *)&a, sizeof(a)) ||
	    (s = accept(l, NULL, NULL)) < 0) {
		printf("sockmem setup: errno %d\n", errno);
		return 1;
	}
	fcntl(c, F_SETFL, O_NONBLOCK);
	/* Until both the receiver's queue and the sender's buffer are full. */
	while (sent < (8u << 20)) {
		ssize_t n = send(c, buf, sizeof(buf), 0);

		if (n <= 0)
			break;
		sent += (size_t)n;
	}
	queued = read_key(file, key);
	close(s);
	close(c);
	close(l);
	/* Sockets are freed after a grace period: up to 5 s. */
	for (int w = 0; w < 100; w++) {
		after = read_key(file, key);
		if (after == 0)
			break;
		usleep(50000);
	}
	if (queued == 0)
		printf("sock charged 0\n");
	else if (queued > 0 && after == 0)
		printf("sock charged %lld returned\n", queued);
	else
		printf("sock charged %lld after %lld (sent %zu)\n", queued, after, sent);
	return 0;
}

static int join(const char *dir)
{
	char path[256];
	FILE *f;

	snprintf(path, sizeof(path), "%s/cgroup.procs", dir);
	f = fopen(path, "w");
	if (!f)
		return -1;
	fprintf(f, "%d\n", getpid());
	return fclose(f);
}

/*
 * A charge for another group on a processor gives back the pages its
 * stock held for the previous one: one page charged to DIR on each
 * processor. The task is forked outside DIR, so none of its kernel
 * records (a cached kernel stack outlives its task) is charged there.
 */
static int oncpus(const char *dir)
{
	char parent[256];
	long n = sysconf(_SC_NPROCESSORS_CONF);

	snprintf(parent, sizeof(parent), "%s", dir);
	char *slash = strrchr(parent, '/');
	if (!slash || join(dir))
		return 1;
	*slash = 0;
	for (int cpu = 0; cpu < n; cpu++) {
		cpu_set_t set;

		CPU_ZERO(&set);
		CPU_SET(cpu, &set);
		if (sched_setaffinity(0, sizeof(set), &set))
			continue;
		char *p = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (p == MAP_FAILED)
			continue;
		*(volatile char *)p = 1;
		munmap(p, 4096);
	}
	return join(parent) ? 1 : 0;
}

static int holdmem(long mb, const char *ready)
{
	size_t len = (size_t)mb << 20;
	char *p = malloc(len);

	if (!p)
		return 1;
	for (size_t off = 0; off < len; off += 4096)
		p[off] = 1;
	close(open(ready, O_CREAT | O_WRONLY, 0600));
	for (;;)
		pause();
}

static int pressure(const char *dir, const char *level)
{
	int efd = eventfd(0, EFD_NONBLOCK), err, status;
	unsigned long long n = 0;
	pid_t pid;

	if (efd < 0 || (err = register_on(dir, efd, "memory.pressure_level", level)) != 0) {
		printf("register errno %d\n", efd < 0 ? errno : err);
		return 1;
	}
	pid = fork();
	if (pid == 0) {
		char path[256];
		FILE *f;

		snprintf(path, sizeof(path), "%s/tasks", dir);
		f = fopen(path, "w");
		if (!f || fprintf(f, "%d\n", getpid()) < 0 || fclose(f) != 0)
			_exit(3);
		_exit(hog(64, NULL));
	}
	waitpid(pid, &status, 0);
	/* The level is judged in a work item after the reclaim: wait up to 5 s for it. */
	for (int w = 0; w < 100 && !n; w++) {
		n = drain(efd);
		if (!n)
			usleep(50000);
	}
	printf("pressure signalled %llu\n", n);
	return 0;
}

static int evctl(const char *dir, const char *other)
{
	int efd = eventfd(0, EFD_NONBLOCK);
	int usage = open_in(dir, "memory.usage_in_bytes");
	int stat = open_in(dir, "memory.stat");
	int other_usage = open_in(other, "memory.usage_in_bytes");
	int notev = open_in(dir, "memory.stat");
	char l[9][64], wrapped[48];
	int bad = 0;
	/* The event fd plus 2^64: a number that names it only once wrapped. */
	unsigned __int128 big = ((unsigned __int128)1 << 64) + (unsigned)efd;
	int nd = 0;
	char digits[48];

	do {
		digits[nd++] = (char)('0' + (int)(big % 10));
		big /= 10;
	} while (big);
	for (int i = 0; i < nd; i++)
		wrapped[i] = digits[nd - 1 - i];
	wrapped[nd] = '\0';

	snprintf(l[0], 64, "%d %d 1M", efd, other_usage);
	snprintf(l[1], 64, "%d %d 1M", efd, stat);
	snprintf(l[2], 64, "%d", efd);
	snprintf(l[3], 64, "%d,%d 1M", efd, usage);
	snprintf(l[4], 64, "%d %d 1X", efd, usage);
	snprintf(l[5], 64, "999 %d 1M", usage);
	snprintf(l[6], 64, "%d 999 1M", efd);
	snprintf(l[7], 64, "%d %d 1M", notev, usage);
	snprintf(l[8], 64, "%s %d 1M", wrapped, usage);
	const struct {
		const char *what, *line;
		int err;
	} cases[] = {
		{ "another group's usage file", l[0], EINVAL },
		{ "a file without notifications", l[1], EINVAL },
		{ "one number", l[2], EINVAL },
		{ "no blank after the event fd", l[3], EINVAL },
		{ "a bad threshold", l[4], EINVAL },
		{ "a closed event fd", l[5], EBADF },
		{ "a closed control fd", l[6], EBADF },
		{ "an event fd that is no eventfd", l[7], EINVAL },
		{ "an event fd past 64 bits", l[8], EINVAL },
	};

	if (efd < 0 || usage < 0 || stat < 0 || other_usage < 0 || notev < 0) {
		printf("evctl setup errno %d\n", errno);
		return 1;
	}
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int err = event_control(dir, cases[i].line);

		if (err != cases[i].err) {
			printf("evctl %s: errno %d, want %d\n", cases[i].what, err, cases[i].err);
			bad = 1;
		}
	}
	/* A pressure level is one of three words, alone. */
	const char *levels[] = { "low extra", "severe", "" };

	for (size_t i = 0; i < sizeof(levels) / sizeof(levels[0]); i++) {
		int e = register_on(dir, efd, "memory.pressure_level", levels[i]);

		if (e != EINVAL) {
			printf("evctl pressure level \"%s\": errno %d, want %d\n", levels[i], e, EINVAL);
			bad = 1;
		}
	}
	/* Two numbers and nothing after them: accepted, an OOM notification ignores the arguments. */
	int err = register_on(dir, efd, "memory.oom_control", "");

	if (err) {
		printf("evctl oom without arguments: errno %d\n", err);
		bad = 1;
	}
	if (!bad)
		printf("evctl ok\n");
	return bad;
}

/* A registration ends with its group: the eventfd learns it once. */
static int evgone(const char *dir)
{
	int efd = eventfd(0, EFD_NONBLOCK), err;
	unsigned long long n = 0;

	if (efd < 0 || mkdir(dir, 0755) < 0) {
		printf("evgone setup errno %d\n", errno);
		return 1;
	}
	if ((err = register_on(dir, efd, "memory.usage_in_bytes", "1G")) != 0) {
		printf("evgone register errno %d\n", err);
		return 1;
	}
	if (rmdir(dir) < 0) {
		printf("evgone rmdir with a registration errno %d\n", errno);
		return 1;
	}
	/* The removal runs in a work item: wait up to 5 s, then a little more for a second signal. */
	for (int w = 0; w < 100 && !n; w++) {
		n = drain(efd);
		if (!n)
			usleep(50000);
	}
	usleep(200000);
	n += drain(efd);
	close(efd);
	printf("evgone signalled %llu\n", n);
	return 0;
}

/* The pages a userfault handler copies in are charged like those a fault makes, and given back with them. */
static int uffdcopy(long mb, const char *usage)
{
	struct { uint64_t api, features, ioctls; } api = { 0xAA, 0, 0 };
	struct { uint64_t start, len, mode, ioctls; } reg;
	struct { uint64_t dst, src, len, mode; int64_t copy; } cp;
	size_t len = (size_t)mb << 20;
	static char src[4096];
	int fd = (int)syscall(SYS_userfaultfd, O_CLOEXEC);
	char *p = mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);

	memset(src, 0x5a, sizeof(src));
	if (fd < 0 || p == MAP_FAILED || ioctl(fd, 0xc018aa3fUL, &api)) {
		printf("uffd set-up failed: errno %d\n", errno);
		return 1;
	}
	reg.start = (uint64_t)(uintptr_t)p;
	reg.len = len;
	reg.mode = 1;
	if (ioctl(fd, 0xc020aa00UL, &reg)) {
		printf("uffd register failed: errno %d\n", errno);
		return 1;
	}
	long long start = read_ll(usage);
	for (size_t off = 0; off < len; off += 4096) {
		cp.dst = (uint64_t)(uintptr_t)(p + off);
		cp.src = (uint64_t)(uintptr_t)src;
		cp.len = 4096;
		cp.mode = 0;
		cp.copy = 0;
		if (ioctl(fd, 0xc028aa03UL, &cp) || cp.copy != 4096) {
			printf("uffd copy at %zu failed: errno %d copy %lld\n", off, errno, (long long)cp.copy);
			return 1;
		}
	}
	long long peak = read_ll(usage);
	int same = p[0] == 0x5a && p[len - 1] == 0x5a;
	munmap(p, len);
	long long after = read_ll(usage);
	close(fd);
	long long want = (long long)(len / 4 * 3);
	if (same && peak - start >= want && peak - after >= want)
		printf("uffd %ld charged and given back\n", mb);
	else
		printf("uffd data %s, usage %lld then %lld then %lld\n", same ? "ok" : "wrong", start, peak, after);
	return 0;
}

int main(int argc, char **argv)
{
	if (argc >= 4 && !strcmp(argv[1], "uffdcopy"))
		return uffdcopy(atol(argv[2]), argv[3]);
	if (argc >= 3 && !strcmp(argv[1], "thresh"))
		return thresh(argv[2]);
	if (argc >= 3 && !strcmp(argv[1], "oomnotify"))
		return oomnotify(argv[2]);
	if (argc >= 5 && !strcmp(argv[1], "kmem"))
		return kmem(argv[2], atoi(argv[3]), argv[4]);
	if (argc >= 4 && !strcmp(argv[1], "holdmem"))
		return holdmem(atol(argv[2]), argv[3]);
	if (argc >= 4 && !strcmp(argv[1], "pressure"))
		return pressure(argv[2], argv[3]);
	if (argc >= 3 && !strcmp(argv[1], "oncpus"))
		return oncpus(argv[2]);
	if (argc >= 4 && !strcmp(argv[1], "sockmem"))
		return sockmem(argv[2], argv[3]);
	if (argc >= 3 && !strcmp(argv[1], "evgone"))
		return evgone(argv[2]);
	if (argc >= 4 && !strcmp(argv[1], "evctl"))
		return evctl(argv[2], argv[3]);
	if (argc >= 4 && !strcmp(argv[1], "swapgrow"))
		return swapgrow(atol(argv[2]), atol(argv[3]));
	if (argc >= 4 && !strcmp(argv[1], "swapback"))
		return swapback(atol(argv[2]), argv[3]);
	if (argc >= 3 && !strcmp(argv[1], "hog"))
		return hog(atol(argv[2]), argc >= 4 ? argv[3] : NULL);
	if (argc >= 3 && !strcmp(argv[1], "unshare")) {
		if (unshare(CLONE_NEWCGROUP) < 0) {
			printf("unshare: errno %d\n", errno);
			return 1;
		}
		execvp(argv[2], argv + 2);
		printf("exec %s: errno %d\n", argv[2], errno);
		return 1;
	}
	if (argc >= 2 && !strcmp(argv[1], "unshare_unpriv"))
		return unshare_unpriv();
	if (argc >= 4 && !strcmp(argv[1], "setns_cat"))
		return setns_cat(argv[2], argv[3]);
	if (argc >= 2 && !strcmp(argv[1], "fork_limit"))
		return fork_limit();
	if (argc >= 2 && !strcmp(argv[1], "spin"))
		for (volatile unsigned long n = 0;; n++)
			;
	if (argc >= 2 && !strcmp(argv[1], "sysspin"))
		return sysspin();
	if (argc >= 5 && !strcmp(argv[1], "race"))
		return race(argv[2], argv[3], atoi(argv[4]), argc >= 6 && !strcmp(argv[5], "new-refused"));
	fprintf(stderr, "usage: cgroup_e2e fork_limit | spin | sysspin | race D1 D2 ROUNDS [new-refused] | setns_cat PID FILE\n");
	return 2;
}
