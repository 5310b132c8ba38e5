/*
 * Performance events as a program sees them, through a small perf tool of
 * our own: a task-clock counter around a busy loop against the thread's
 * CPU clock, context switches of two ping-pong processes against their own
 * switch counts, read formats and control commands, an inherited counter
 * that folds in an exited child, page-fault samples read from the mapped
 * ring, call chains, register and stack samples, backward rings, breakpoint
 * events, frequency mode, side-band records, tracepoint filters, and a
 * table of refused attributes and paranoia levels.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* The published interface, written out here as any tool would. */
struct attr {
	uint32_t type, size;
	uint64_t config, sample_period, sample_type, read_format, flags;
	uint32_t wakeup_events, bp_type;
	uint64_t config1, config2, branch_sample_type, sample_regs_user;
	uint32_t sample_stack_user;
	int32_t clockid;
	uint64_t sample_regs_intr;
	uint32_t aux_watermark;
	uint16_t sample_max_stack, reserved2;
};
_Static_assert(sizeof(struct attr) == 112, "attribute record size");

enum { F_DISABLED = 1 << 0, F_INHERIT = 1 << 1, F_PINNED = 1 << 2, F_EXCL_USER = 1 << 4, F_EXCL_KERNEL = 1 << 5,
       F_FREQ = 1 << 10, F_SAMPLE_ID_ALL = 1 << 18, F_EXCL_CHAIN_KERNEL = 1 << 21, F_EXCL_CHAIN_USER = 1 << 22,
       F_WRITE_BACKWARD = 1 << 27, F_MMAP = 1 << 8, F_COMM = 1 << 9, F_TASK = 1 << 13, F_MMAP_DATA = 1 << 17,
       F_MMAP2 = 1 << 23, F_CONTEXT_SWITCH = 1 << 26 };
enum { SW_CPU_CLOCK, SW_TASK_CLOCK, SW_PAGE_FAULTS, SW_CONTEXT_SWITCHES, SW_CPU_MIGRATIONS };
enum { S_RAW = 1024, S_IP = 1, S_TID = 2, S_TIME = 4, S_ADDR = 8, S_ID = 64, S_PERIOD = 256, S_BRANCH_STACK = 2048,
       S_CALLCHAIN = 32, S_REGS_USER = 4096, S_STACK_USER = 8192, S_REGS_INTR = 1 << 18 };
/* Register numbers of samples: bp, sp, ip; ds is not recorded. */
enum { REG_BP = 6, REG_SP = 7, REG_IP = 8, REG_DS = 12 };
#define CONTEXT_KERNEL ((uint64_t)-128)
#define CONTEXT_USER ((uint64_t)-512)
enum { R_ENABLED = 1, R_RUNNING = 2, R_ID = 4, R_GROUP = 8 };
#define IOC_ENABLE 0x2400
#define IOC_DISABLE 0x2401
#define IOC_REFRESH 0x2402
#define IOC_RESET 0x2403
#define IOC_PERIOD 0x40082404
#define IOC_ID 0x80082407
#define IOC_FLAG_GROUP 1

struct mmap_page {
	uint32_t version, compat_version, lock, index;
	int64_t offset;
	uint64_t time_enabled, time_running, capabilities;
	uint16_t pmc_width, time_shift;
	uint32_t time_mult;
	uint64_t time_offset, time_zero;
	uint32_t size;
	uint8_t reserved[118 * 8 + 4];
	uint64_t data_head, data_tail, data_offset, data_size;
	uint64_t aux_head, aux_tail, aux_offset, aux_size;
};
_Static_assert(__builtin_offsetof(struct mmap_page, data_head) == 1024, "control page layout");

struct header {
	uint32_t type;
	uint16_t misc, size;
};
#define RECORD_LOST 2
#define RECORD_SAMPLE 9

static int failures;

#define CHECK(cond, ...)                                                 \
	do {                                                             \
		if (!(cond)) {                                           \
			printf("perf_events: FAIL %s:%d: ", __FILE__, __LINE__); \
			printf(__VA_ARGS__);                             \
			printf("\n");                                    \
			failures++;                                      \
		}                                                        \
	} while (0)

static long perf_open(struct attr *a, pid_t pid, int cpu, int group, unsigned long flags)
{
	long r = syscall(SYS_perf_event_open, a, pid, cpu, group, flags);
	return r < 0 ? -errno : r;
}

static struct attr sw(uint64_t config)
{
	struct attr a;
	memset(&a, 0, sizeof(a));
	a.type = 1;
	a.size = sizeof(a);
	a.config = config;
	return a;
}

static uint64_t read1(int fd)
{
	uint64_t v = 0;
	CHECK(read(fd, &v, sizeof(v)) == sizeof(v), "read of a counter: %s", strerror(errno));
	return v;
}

static uint64_t thread_cpu_ns(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
	return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

static void write_file(const char *path, const char *value)
{
	int fd = open(path, O_WRONLY);
	CHECK(fd >= 0 && write(fd, value, strlen(value)) == (ssize_t)strlen(value), "write %s", path);
	if (fd >= 0)
		close(fd);
}

static volatile uint64_t sink;

static void spin_ns(uint64_t ns)
{
	uint64_t end = thread_cpu_ns() + ns;
	while (thread_cpu_ns() < end)
		for (int i = 0; i < 1000; i++)
			sink += (uint64_t)i;
}

static void task_clock_matches_thread_clock(void)
{
	struct attr a = sw(SW_TASK_CLOCK);
	a.flags = F_DISABLED;
	int fd = (int)perf_open(&a, 0, -1, -1, 0);
	CHECK(fd >= 0, "task-clock open: %d", fd);
	if (fd < 0)
		return;
	CHECK(read1(fd) == 0, "a disabled counter reads 0");
	uint64_t t0 = thread_cpu_ns();
	ioctl(fd, IOC_ENABLE, 0);
	spin_ns(200000000);
	ioctl(fd, IOC_DISABLE, 0);
	uint64_t t1 = thread_cpu_ns();
	uint64_t count = read1(fd), cpu = t1 - t0;
	double ratio = (double)count / (double)cpu;
	CHECK(ratio > 0.95 && ratio < 1.05, "task-clock %llu ns against %llu ns of thread time",
	      (unsigned long long)count, (unsigned long long)cpu);
	spin_ns(10000000);
	CHECK(read1(fd) == count, "a disabled counter stays still");
	ioctl(fd, IOC_RESET, 0);
	CHECK(read1(fd) == 0, "reset clears the count");
	close(fd);
	printf("perf_events: task-clock within 5%% of the thread's CPU time\n");
}

static unsigned long switches(void)
{
	struct rusage ru;
	getrusage(RUSAGE_SELF, &ru);
	return (unsigned long)(ru.ru_nvcsw + ru.ru_nivcsw);
}

enum { ROUNDS = 200 };

/* Each side counts its own switches over the rounds, beside its own tally of them. */
struct side {
	long count, own;
};

/*
 * The count and the tally at one instant: a read of the counter between two
 * tallies that agree (no switch came between them).
 */
static void snapshot(int fd, uint64_t *count, unsigned long *tally)
{
	for (;;) {
		unsigned long a = switches();
		*count = read1(fd);
		unsigned long b = switches();
		if (a == b) {
			*tally = a;
			return;
		}
	}
}

static struct side ping_pong_side(int rfd, int wfd, int first)
{
	struct side r = { -1, -1 };
	struct attr a = sw(SW_CONTEXT_SWITCHES);
	int fd = (int)perf_open(&a, 0, -1, -1, 0);
	if (fd < 0)
		return r;
	char c = 0;
	uint64_t c0, c1;
	unsigned long t0, t1;
	snapshot(fd, &c0, &t0);
	for (int i = 0; i < ROUNDS; i++) {
		if ((first && write(wfd, &c, 1) != 1) || read(rfd, &c, 1) != 1 || (!first && write(wfd, &c, 1) != 1)) {
			r.count = -2;
			return r;
		}
	}
	snapshot(fd, &c1, &t1);
	r.count = (long)(c1 - c0);
	r.own = (long)(t1 - t0);
	close(fd);
	return r;
}

static void context_switches_counted_exactly(void)
{
	int ab[2], ba[2], rep[2];
	CHECK(pipe(ab) == 0 && pipe(ba) == 0 && pipe(rep) == 0, "pipes");
	pid_t pid = fork();
	if (pid == 0) {
		struct side s = ping_pong_side(ab[0], ba[1], 0);
		_exit(write(rep[1], &s, sizeof(s)) == sizeof(s) ? 0 : 1);
	}
	struct side mine = ping_pong_side(ba[0], ab[1], 1), child = { -3, -3 };
	CHECK(read(rep[0], &child, sizeof(child)) == sizeof(child), "child report");
	int status;
	waitpid(pid, &status, 0);
	CHECK(mine.count == mine.own && mine.own >= ROUNDS / 2, "parent: %ld switches counted, %ld in its tally",
	      mine.count, mine.own);
	CHECK(child.count == child.own && child.own >= ROUNDS / 2, "child: %ld switches counted, %ld in its tally",
	      child.count, child.own);
	close(ab[0]), close(ab[1]), close(ba[0]), close(ba[1]), close(rep[0]), close(rep[1]);
	printf("perf_events: context switches of two ping-pong processes counted exactly\n");
}

static void read_formats_and_groups(void)
{
	struct attr a = sw(SW_TASK_CLOCK);
	a.read_format = R_ENABLED | R_RUNNING | R_ID | R_GROUP;
	a.flags = F_DISABLED;
	int leader = (int)perf_open(&a, 0, -1, -1, 0);
	struct attr b = sw(SW_PAGE_FAULTS);
	b.read_format = a.read_format;
	int sib = (int)perf_open(&b, 0, -1, leader, 0);
	CHECK(leader >= 0 && sib >= 0, "group open: %d %d", leader, sib);
	if (leader < 0 || sib < 0)
		return;
	uint64_t id_leader = 0, id_sib = 0;
	CHECK(ioctl(leader, IOC_ID, &id_leader) == 0 && ioctl(sib, IOC_ID, &id_sib) == 0, "ids");
	CHECK(ioctl(leader, IOC_ENABLE, IOC_FLAG_GROUP) == 0, "group enable");
	char *p = mmap(NULL, 16 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	for (int i = 0; i < 16; i++)
		p[i * 4096] = 1;
	spin_ns(5000000);
	CHECK(ioctl(leader, IOC_DISABLE, IOC_FLAG_GROUP) == 0, "group disable");
	munmap(p, 16 * 4096);

	uint64_t v[7];
	CHECK(read(leader, v, sizeof(v) - 9) == -1 && errno == ENOSPC, "a short buffer is ENOSPC");
	CHECK(read(leader, v, sizeof(v)) == 7 * 8, "group read size");
	CHECK(v[0] == 2, "nr %llu", (unsigned long long)v[0]);
	CHECK(v[1] >= 5000000 && v[2] == v[1], "enabled %llu running %llu", (unsigned long long)v[1],
	      (unsigned long long)v[2]);
	CHECK(v[3] >= 5000000 && v[3] <= v[1], "leader value %llu", (unsigned long long)v[3]);
	CHECK(v[4] == id_leader && v[6] == id_sib, "ids in the group read");
	CHECK(v[5] >= 16, "page faults of the sibling: %llu", (unsigned long long)v[5]);

	/* A single read of a member: value, times, id. */
	struct attr c = sw(SW_PAGE_FAULTS);
	c.read_format = R_ENABLED | R_RUNNING | R_ID;
	int one = (int)perf_open(&c, 0, -1, -1, 0);
	uint64_t w[4] = { 0 };
	CHECK(one >= 0 && read(one, w, sizeof(w)) == 32, "single read with all fields");
	CHECK(w[3] != 0 && w[1] >= w[2], "single read id and times");
	close(one);
	close(sib);
	close(leader);
	printf("perf_events: read formats, group reads and group control\n");
}

/*
 * A group that loses a member: the read size follows the group. Closing a
 * sibling of three leaves the leader reading two; closing the leader of
 * three leaves each sibling a group of its own that reads one.
 */
static void groups_shrink_when_members_close(void)
{
	static const struct {
		const char *what;
		int close_leader;
	} cases[] = { { "a sibling closed", 0 }, { "the leader closed", 1 } };
	for (unsigned c = 0; c < sizeof(cases) / sizeof(cases[0]); c++) {
		struct attr a = sw(SW_TASK_CLOCK);
		a.read_format = R_ENABLED | R_RUNNING | R_ID | R_GROUP;
		int fd[3];
		fd[0] = (int)perf_open(&a, 0, -1, -1, 0);
		struct attr b = sw(SW_PAGE_FAULTS);
		b.read_format = a.read_format;
		fd[1] = (int)perf_open(&b, 0, -1, fd[0], 0);
		fd[2] = (int)perf_open(&b, 0, -1, fd[0], 0);
		CHECK(fd[0] >= 0 && fd[1] >= 0 && fd[2] >= 0, "%s: group open %d %d %d", cases[c].what, fd[0], fd[1],
		      fd[2]);
		if (fd[0] < 0 || fd[1] < 0 || fd[2] < 0)
			return;
		uint64_t id[3] = { 0 };
		for (int i = 0; i < 3; i++)
			CHECK(ioctl(fd[i], IOC_ID, &id[i]) == 0, "%s: id", cases[c].what);
		uint64_t v[9];
		CHECK(read(fd[0], v, sizeof(v)) == 9 * 8 && v[0] == 3, "%s: a group of three reads three",
		      cases[c].what);
		if (cases[c].close_leader) {
			close(fd[0]);
			for (int i = 1; i < 3; i++) {
				memset(v, 0xff, sizeof(v));
				ssize_t n = read(fd[i], v, sizeof(v));
				CHECK(n == 5 * 8 && v[0] == 1 && v[4] == id[i],
				      "%s: member %d reads %zd bytes, nr %llu, id %llu (own %llu)", cases[c].what, i, n,
				      (unsigned long long)v[0], (unsigned long long)v[4], (unsigned long long)id[i]);
				close(fd[i]);
			}
		} else {
			close(fd[2]);
			memset(v, 0xff, sizeof(v));
			ssize_t n = read(fd[0], v, sizeof(v));
			CHECK(n == 7 * 8 && v[0] == 2 && v[4] == id[0] && v[6] == id[1],
			      "%s: the leader reads %zd bytes, nr %llu", cases[c].what, n, (unsigned long long)v[0]);
			close(fd[1]);
			close(fd[0]);
		}
	}

	/* Refresh is refused for an inherited event, which stays off. */
	struct attr r = sw(SW_TASK_CLOCK);
	r.sample_period = 1000000;
	r.flags = F_DISABLED | F_INHERIT;
	int fd = (int)perf_open(&r, 0, -1, -1, 0);
	CHECK(fd >= 0, "inherited sampling open %d", fd);
	if (fd >= 0) {
		CHECK(ioctl(fd, IOC_REFRESH, 1) == -1 && errno == EINVAL, "refresh of an inherited event is EINVAL");
		spin_ns(1000000);
		CHECK(read1(fd) == 0, "a refused refresh leaves the event off");
		close(fd);
	}
	/* A refresh of 2 enables a sampling event for two overflows: the second turns it off again. */
	struct attr f = sw(SW_PAGE_FAULTS);
	f.sample_period = 1;
	f.flags = F_DISABLED;
	fd = (int)perf_open(&f, 0, -1, -1, 0);
	CHECK(fd >= 0, "page-fault sampler open %d", fd);
	if (fd >= 0) {
		enum { TOUCH = 16 };
		long pg = sysconf(_SC_PAGESIZE);
		char *mem = mmap(NULL, 2 * TOUCH * pg, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		CHECK(mem != MAP_FAILED, "pages to fault");
		CHECK(ioctl(fd, IOC_REFRESH, 2) == 0, "refresh: %s", strerror(errno));
		if (mem != MAP_FAILED) {
			for (int i = 0; i < TOUCH; i++)
				mem[i * pg] = 1;
			uint64_t first = read1(fd);
			for (int i = TOUCH; i < 2 * TOUCH; i++)
				mem[i * pg] = 1;
			uint64_t later = read1(fd);
			CHECK(first >= 2 && first < TOUCH && later == first,
			      "refresh 2: %llu faults counted of %d, %llu after %d more", (unsigned long long)first, TOUCH,
			      (unsigned long long)later, TOUCH);
			munmap(mem, 2 * TOUCH * pg);
		}
		close(fd);
	}
	printf("perf_events: groups shrink when members close, refresh refused for inherited events\n");
}

static void inherited_counter_folds_children(void)
{
	struct attr a = sw(SW_CONTEXT_SWITCHES);
	a.flags = F_INHERIT;
	a.read_format = R_ENABLED;
	int fd = (int)perf_open(&a, 0, -1, -1, 0);
	CHECK(fd >= 0, "inherited open %d", fd);
	if (fd < 0)
		return;
	uint64_t before[2];
	CHECK(read(fd, before, sizeof(before)) == 16, "read");
	int p[2];
	CHECK(pipe(p) == 0, "pipe");
	pid_t pid = fork();
	if (pid == 0) {
		for (int i = 0; i < 50; i++)
			usleep(100);
		unsigned long own = switches();
		_exit(write(p[1], &own, sizeof(own)) == sizeof(own) ? 0 : 1);
	}
	unsigned long child_switches = 0;
	CHECK(read(p[0], &child_switches, sizeof(child_switches)) == sizeof(child_switches), "child report");
	int status;
	waitpid(pid, &status, 0);
	close(p[0]), close(p[1]);
	uint64_t after[2];
	CHECK(read(fd, after, sizeof(after)) == 16, "read");
	CHECK(child_switches > 0 && after[0] - before[0] >= child_switches,
	      "the child's %lu switches were folded in: %llu", child_switches,
	      (unsigned long long)(after[0] - before[0]));
	/* prctl switches off and on every event the caller opened. */
	struct attr tc = sw(SW_TASK_CLOCK);
	int clock_fd = (int)perf_open(&tc, 0, -1, -1, 0);
	CHECK(clock_fd >= 0, "task clock: %d", clock_fd);
	CHECK(prctl(PR_TASK_PERF_EVENTS_DISABLE, 0, 0, 0, 0) == 0, "prctl disable");
	uint64_t off1 = read1(clock_fd);
	spin_ns(2000000);
	CHECK(read1(clock_fd) == off1, "a counter switched off by prctl stays still");
	CHECK(prctl(PR_TASK_PERF_EVENTS_ENABLE, 0, 0, 0, 0) == 0, "prctl enable");
	spin_ns(2000000);
	CHECK(read1(clock_fd) >= off1 + 1000000, "counting again after prctl enable");
	close(clock_fd);
	close(fd);

	/* Closing an inherited counter while its children exit. */
	for (int round = 0; round < 5; round++) {
		struct attr r = sw(SW_TASK_CLOCK);
		r.flags = F_INHERIT;
		int rfd = (int)perf_open(&r, 0, -1, -1, 0);
		pid_t kids[8];
		for (int i = 0; i < 8; i++) {
			kids[i] = fork();
			if (kids[i] == 0) {
				spin_ns(100000 * (uint64_t)i);
				_exit(0);
			}
		}
		close(rfd);
		for (int i = 0; i < 8; i++)
			waitpid(kids[i], &status, 0);
	}

	/* A counter on another process: after that process exits, poll reports hang-up. */
	int q[2];
	CHECK(pipe(q) == 0, "pipe");
	pid = fork();
	if (pid == 0) {
		char c;
		_exit(read(q[0], &c, 1) == 1 ? 0 : 1);
	}
	struct attr b = sw(SW_TASK_CLOCK);
	int other = (int)perf_open(&b, pid, -1, -1, 0);
	CHECK(other >= 0, "a counter on the child: %d", other);
	struct pollfd pfd = { other, POLLIN, 0 };
	CHECK(poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLHUP), "no buffer: hang-up at once (%#x)", pfd.revents);
	CHECK(write(q[1], "x", 1) == 1, "release the child");
	waitpid(pid, &status, 0);
	uint64_t ran = read1(other);
	CHECK(read1(other) == ran, "an exited task's counter keeps its last count");
	close(other);
	close(q[0]), close(q[1]);
	printf("perf_events: an inherited counter adds its exited child's count\n");
}

static int in_maps(uint64_t addr)
{
	FILE *f = fopen("/proc/self/maps", "r");
	char line[256];
	int found = 0;
	while (f && fgets(line, sizeof(line), f)) {
		unsigned long lo, hi;
		if (sscanf(line, "%lx-%lx", &lo, &hi) == 2 && addr >= lo && addr < hi)
			found = 1;
	}
	if (f)
		fclose(f);
	return found;
}

static void page_fault_samples_in_the_ring(void)
{
	enum { DATA_PAGES = 8, TOUCHED = 32 };
	struct attr a = sw(SW_PAGE_FAULTS);
	a.sample_period = 1;
	a.sample_type = S_IP | S_TID | S_TIME | S_ADDR | S_PERIOD;
	a.flags = F_DISABLED | F_EXCL_KERNEL;
	a.wakeup_events = 1;
	int fd = (int)perf_open(&a, 0, -1, -1, 0);
	CHECK(fd >= 0, "sampling open %d", fd);
	if (fd < 0)
		return;
	CHECK(mmap(NULL, 4 * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) == MAP_FAILED && errno == EINVAL,
	      "three data pages: not a power of two");
	CHECK(mmap(NULL, 9 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0) == MAP_FAILED && errno == EINVAL,
	      "a private mapping");
	size_t len = (1 + DATA_PAGES) * 4096;
	struct mmap_page *up = mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(up != MAP_FAILED, "mmap of the ring: %s", strerror(errno));
	if (up == MAP_FAILED)
		return;
	CHECK(up->data_offset == 4096 && up->data_size == DATA_PAGES * 4096, "data area %llu+%llu",
	      (unsigned long long)up->data_offset, (unsigned long long)up->data_size);
	char *region = mmap(NULL, TOUCHED * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	ioctl(fd, IOC_ENABLE, 0);
	for (int i = 0; i < TOUCHED; i++)
		region[i * 4096 + 8] = 1;
	ioctl(fd, IOC_DISABLE, 0);
	/* A record per wake-up was asked for: the reader is told, once. */
	struct pollfd pfd = { fd, POLLIN, 0 };
	CHECK(poll(&pfd, 1, 1000) == 1 && (pfd.revents & POLLIN), "poll after samples: %#x", pfd.revents);
	CHECK(poll(&pfd, 1, 0) == 0, "a second poll has nothing new: %#x", pfd.revents);

	uint64_t head = __atomic_load_n(&up->data_head, __ATOMIC_ACQUIRE);
	char *data = (char *)up + up->data_offset;
	int in_region = 0, samples = 0, bad = 0;
	for (uint64_t pos = up->data_tail; pos < head;) {
		struct header *h = (struct header *)(data + (pos % up->data_size));
		if (h->size == 0)
			break;
		if (h->type == RECORD_SAMPLE) {
			uint64_t *f = (uint64_t *)(h + 1);
			uint64_t ip = f[0], addr = f[3], period = f[4];
			uint32_t pid = (uint32_t)f[1], tid = (uint32_t)(f[1] >> 32);
			samples++;
			if (addr >= (uint64_t)region && addr < (uint64_t)region + TOUCHED * 4096)
				in_region++;
			if (!in_maps(addr) || !in_maps(ip) || pid != (uint32_t)getpid() || tid != (uint32_t)getpid() ||
			    period != 1 || h->misc != 2)
				bad++;
		}
		pos += h->size;
	}
	__atomic_store_n(&up->data_tail, head, __ATOMIC_RELEASE);
	CHECK(samples >= TOUCHED && in_region == TOUCHED && bad == 0,
	      "%d samples, %d in the touched region, %d outside the mappings", samples, in_region, bad);
	CHECK(read1(fd) == (uint64_t)samples, "the count equals the samples");
	munmap(region, TOUCHED * 4096);
	munmap(up, len);
	close(fd);
	printf("perf_events: page-fault samples in the mapped ring point into the program's mappings\n");
}

static int read_int_file(const char *path)
{
	char buf[32] = { 0 };
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	ssize_t n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	return n > 0 ? atoi(buf) : -1;
}

/*
 * What the leaf of a three-deep call saw when it faulted a fresh page in:
 * its frame and the return addresses into its callers, for the sample's
 * chain, registers and stack copy to be checked against.
 */
static struct {
	uint64_t ret_into_middle, ret_into_top, frame;
	uint64_t stack[32];
} seen;

#define WITH_FRAMES __attribute__((noinline, optimize("no-omit-frame-pointer")))

static WITH_FRAMES void chain_leaf(volatile char *page)
{
	seen.ret_into_middle = (uint64_t)__builtin_return_address(0);
	seen.frame = (uint64_t)__builtin_frame_address(0);
	*page = 1;
	/* The words above the frame pointer do not change between the fault and here. */
	memcpy(seen.stack, (void *)seen.frame, sizeof(seen.stack));
}

static WITH_FRAMES void chain_middle(volatile char *page)
{
	seen.ret_into_top = (uint64_t)__builtin_return_address(0);
	chain_leaf(page);
	__asm__ volatile("" ::: "memory");
}

static WITH_FRAMES void chain_top(volatile char *page)
{
	chain_middle(page);
	__asm__ volatile("" ::: "memory");
}

/* One page-fault sample of the faulting leaf with the given extra fields; its body words, or NULL. */
static uint64_t *leaf_fault_sample(struct attr *a, struct mmap_page **upp, size_t *lenp, char **regionp)
{
	int fd = (int)perf_open(a, 0, -1, -1, 0);
	CHECK(fd >= 0, "sampling open %d", fd);
	if (fd < 0)
		return NULL;
	size_t len = 9 * 4096;
	struct mmap_page *up = mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	char *region = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(up != MAP_FAILED && region != MAP_FAILED, "mappings for the sample");
	if (up == MAP_FAILED || region == MAP_FAILED) {
		close(fd);
		return NULL;
	}
	ioctl(fd, IOC_ENABLE, 0);
	chain_top(region + 24);
	ioctl(fd, IOC_DISABLE, 0);
	close(fd);
	*upp = up, *lenp = len, *regionp = region;
	uint64_t head = __atomic_load_n(&up->data_head, __ATOMIC_ACQUIRE);
	char *data = (char *)up + up->data_offset;
	for (uint64_t pos = up->data_tail; pos < head;) {
		struct header *h = (struct header *)(data + (pos % up->data_size));
		if (h->size == 0)
			break;
		/* IP and ADDR lead every sample asked for here. */
		uint64_t *f = (uint64_t *)(h + 1);
		if (h->type == RECORD_SAMPLE && f[1] == (uint64_t)region + 24)
			return f;
		pos += h->size;
	}
	return NULL;
}

static void user_call_chains_name_the_callers(void)
{
	struct attr a = sw(SW_PAGE_FAULTS);
	a.sample_period = 1;
	a.sample_type = S_IP | S_ADDR | S_CALLCHAIN;
	a.flags = F_DISABLED | F_EXCL_KERNEL;
	struct mmap_page *up;
	size_t len;
	char *region;
	uint64_t *f = leaf_fault_sample(&a, &up, &len, &region);
	CHECK(f != NULL, "a sample of the leaf's fault");
	if (!f)
		return;
	uint64_t ip = f[0], nr = f[2], *chain = f + 3;
	CHECK(nr >= 4 && nr <= 1 + 127, "chain of %llu words", (unsigned long long)nr);
	if (nr >= 4) {
		/* A user-mode fault has no kernel part: the user marker comes first. */
		CHECK(chain[0] == CONTEXT_USER, "first word %#llx", (unsigned long long)chain[0]);
		CHECK(chain[1] == ip, "the chain starts at the sample's ip");
		CHECK(chain[2] == seen.ret_into_middle && chain[3] == seen.ret_into_top,
		      "callers %#llx %#llx, expected %#llx %#llx", (unsigned long long)chain[2],
		      (unsigned long long)chain[3], (unsigned long long)seen.ret_into_middle,
		      (unsigned long long)seen.ret_into_top);
	}
	munmap(region, 4096);
	munmap(up, len);

	/* Without the user part there is nothing left for a user-mode sample. */
	a.flags |= F_EXCL_CHAIN_USER;
	f = leaf_fault_sample(&a, &up, &len, &region);
	CHECK(f != NULL && f[2] == 0, "a chain without its user part is empty");
	if (f)
		munmap(region, 4096), munmap(up, len);

	/* A chain longer than the tunable allows is refused, and the tunable is locked while chains are used. */
	a = sw(SW_PAGE_FAULTS);
	a.sample_period = 1;
	a.sample_type = S_CALLCHAIN;
	a.flags = F_EXCL_KERNEL;
	a.sample_max_stack = 128;
	CHECK(perf_open(&a, 0, -1, -1, 0) == -EOVERFLOW, "sample_max_stack above perf_event_max_stack");
	a.sample_max_stack = 0;
	int fd = (int)perf_open(&a, 0, -1, -1, 0);
	CHECK(fd >= 0, "a call-chain event: %d", fd);
	int sysctl = open("/proc/sys/kernel/perf_event_max_stack", O_WRONLY);
	CHECK(sysctl >= 0 && write(sysctl, "64\n", 3) == -1 && errno == EBUSY,
	      "perf_event_max_stack written while a chain event exists");
	close(fd);
	CHECK(write(sysctl, "655361\n", 7) == -1 && errno == EINVAL, "perf_event_max_stack beyond its bound");
	CHECK(write(sysctl, "127\n", 4) == 4, "perf_event_max_stack written with no chain event");
	close(sysctl);
	CHECK(read_int_file("/proc/sys/kernel/perf_event_max_contexts_per_stack") == 8, "contexts per stack");
	printf("perf_events: user call chains name the known callers\n");
}

/* A context-switch sample is taken in the kernel: its chain has a kernel part, then the user part. */
static void kernel_call_chains_before_user(void)
{
	struct attr a = sw(SW_CONTEXT_SWITCHES);
	a.sample_period = 1;
	a.sample_type = S_IP | S_CALLCHAIN;
	a.flags = F_DISABLED;
	a.wakeup_events = 1;
	int fd = (int)perf_open(&a, 0, -1, -1, 0);
	CHECK(fd >= 0, "switch sampling open %d", fd);
	if (fd < 0)
		return;
	size_t len = 9 * 4096;
	struct mmap_page *up = mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	ioctl(fd, IOC_ENABLE, 0);
	/* A sleep is not always a switch (a wake-up may come before the task is off its processor):
	 * sleep until the count says three switches were sampled. */
	uint64_t switches = 0;
	for (int i = 0; i < 200 && switches < 3; i++) {
		sched_yield(), usleep(1000);
		if (read(fd, &switches, sizeof(switches)) != sizeof(switches))
			break;
	}
	ioctl(fd, IOC_DISABLE, 0);
	uint64_t head = __atomic_load_n(&up->data_head, __ATOMIC_ACQUIRE);
	char *data = (char *)up + up->data_offset;
	int samples = 0, good = 0;
	for (uint64_t pos = up->data_tail; pos < head;) {
		struct header *h = (struct header *)(data + (pos % up->data_size));
		if (h->size == 0)
			break;
		if (h->type == RECORD_SAMPLE) {
			uint64_t *f = (uint64_t *)(h + 1), ip = f[0], nr = f[1], *c = f + 2;
			samples++;
			/* The kernel marker, the ip, at least one kernel caller, then the user marker and user ip. */
			uint64_t i = 3, ok = nr >= 5 && c[0] == CONTEXT_KERNEL && c[1] == ip && (ip >> 47) == 0x1ffff && h->misc == 1;
			while (ok && i < nr && c[i] != CONTEXT_USER)
				ok = (c[i++] >> 47) == 0x1ffff;
			ok = ok && i + 1 < nr && c[i] == CONTEXT_USER && in_maps(c[i + 1]);
			good += ok ? 1 : 0;
		}
		pos += h->size;
	}
	CHECK(samples >= 3 && good == samples, "%d switch samples, %d with a kernel then a user chain", samples,
	      good);
	munmap(up, len);
	close(fd);
	printf("perf_events: kernel call chains come before the user part\n");
}

static void user_registers_and_stack_copies(void)
{
	struct attr a = sw(SW_PAGE_FAULTS);
	a.sample_period = 1;
	a.sample_type = S_IP | S_ADDR | S_REGS_USER | S_STACK_USER | S_REGS_INTR;
	a.flags = F_DISABLED | F_EXCL_KERNEL;
	a.sample_regs_user = 1ull << REG_BP | 1ull << REG_SP | 1ull << REG_IP;
	a.sample_regs_intr = 1ull << REG_IP;
	a.sample_stack_user = 256;
	struct mmap_page *up;
	size_t len;
	char *region;
	uint64_t *f = leaf_fault_sample(&a, &up, &len, &region);
	CHECK(f != NULL, "a sample of the leaf's fault");
	if (!f)
		return;
	uint64_t ip = f[0], *r = f + 2;
	/* ABI 64, then bp, sp, ip: the lowest register number first. */
	CHECK(r[0] == 2 && r[1] == seen.frame && r[3] == ip && r[2] <= r[1] && r[1] - r[2] < 256,
	      "user registers abi %llu bp %#llx sp %#llx ip %#llx", (unsigned long long)r[0],
	      (unsigned long long)r[1], (unsigned long long)r[2], (unsigned long long)r[3]);
	uint64_t sp = r[2], *st = r + 4, size = st[0];
	unsigned char *dump = (unsigned char *)(st + 1);
	uint64_t copied = st[1 + size / 8];
	CHECK(size == 256 && copied == 256, "stack copy of %llu, %llu copied", (unsigned long long)size,
	      (unsigned long long)copied);
	if (size == 256 && r[1] >= sp && r[1] - sp + 64 <= 256) {
		/* From the frame pointer up the copy holds the saved frame and the return into the middle. */
		CHECK(memcmp(dump + (r[1] - sp), seen.stack, 64) == 0 &&
			      ((uint64_t *)(dump + (r[1] - sp)))[1] == seen.ret_into_middle,
		      "the stack copy matches the stack above the leaf's frame");
	}
	uint64_t *ri = st + 2 + size / 8;
	CHECK(ri[0] == 2 && ri[1] == ip, "interrupted registers abi %llu ip %#llx", (unsigned long long)ri[0],
	      (unsigned long long)ri[1]);
	munmap(region, 4096);
	munmap(up, len);
	printf("perf_events: user registers and stack copies match the sampled frame\n");
}


static volatile uint64_t watched_word;

static __attribute__((noinline)) int watched_function(int x)
{
	__asm__ volatile("" ::: "memory");
	return x + 1;
}

/* Watchpoints and instruction breakpoints of the breakpoint PMU, and the attributes it refuses. */
static void breakpoint_events_fire(void)
{
	enum { TYPE_BREAKPOINT = 5, BP_R = 1, BP_W = 2, BP_X = 4 };
	struct attr w = { .type = TYPE_BREAKPOINT, .size = sizeof(struct attr) };
	w.bp_type = BP_W;
	w.config1 = (uint64_t)&watched_word; /* bp_addr */
	w.config2 = 8;                       /* bp_len */
	w.flags = F_DISABLED | F_EXCL_KERNEL;
	w.sample_period = 1;
	w.sample_type = S_IP | S_ADDR;
	int wfd = (int)perf_open(&w, 0, -1, -1, 0);
	CHECK(wfd >= 0, "write watchpoint open %d", wfd);
	struct attr x = w;
	x.bp_type = BP_X;
	x.config1 = (uint64_t)watched_function;
	x.config2 = sizeof(long);
	x.sample_type = 0;
	int xfd = (int)perf_open(&x, 0, -1, -1, 0);
	CHECK(xfd >= 0, "execute breakpoint open %d", xfd);
	if (wfd < 0 || xfd < 0)
		return;
	size_t len = 2 * 4096;
	struct mmap_page *up = mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_SHARED, wfd, 0);
	CHECK(up != MAP_FAILED, "watchpoint ring");
	ioctl(wfd, IOC_ENABLE, 0);
	ioctl(xfd, IOC_ENABLE, 0);
	uint64_t sum = 0;
	for (int i = 0; i < 3; i++)
		watched_word = (uint64_t)i;
	for (int i = 0; i < 5; i++)
		sum += watched_word; /* reads do not hit a write watchpoint */
	int r = 0;
	for (int i = 0; i < 2; i++)
		r = watched_function(r);
	ioctl(wfd, IOC_DISABLE, 0);
	ioctl(xfd, IOC_DISABLE, 0);
	watched_word = 9;
	r = watched_function(r);
	CHECK(read1(wfd) == 3, "writes counted: %llu (sum %llu)", (unsigned long long)read1(wfd),
	      (unsigned long long)sum);
	CHECK(read1(xfd) == 2 && r == 3, "calls counted: %llu", (unsigned long long)read1(xfd));
	if (up != MAP_FAILED) {
		uint64_t head = __atomic_load_n(&up->data_head, __ATOMIC_ACQUIRE);
		char *data = (char *)up + up->data_offset;
		int samples = 0, good = 0;
		for (uint64_t pos = 0; pos < head;) {
			struct header *h = (struct header *)(data + (pos % up->data_size));
			if (h->size == 0)
				break;
			if (h->type == RECORD_SAMPLE) {
				uint64_t *f = (uint64_t *)(h + 1);
				samples++;
				good += f[1] == (uint64_t)&watched_word && in_maps(f[0]) && h->misc == 2;
			}
			pos += h->size;
		}
		CHECK(samples == 3 && good == 3, "%d watchpoint samples, %d at the watched word", samples, good);
		munmap(up, len);
	}

	/* Four debug registers: a task's fifth breakpoint does not fit. */
	int more[2];
	for (int i = 0; i < 2; i++) {
		struct attr m = w;
		m.config1 = (uint64_t)&watched_word;
		more[i] = (int)perf_open(&m, 0, -1, -1, 0);
	}
	struct attr fifth = w;
	CHECK(more[0] >= 0 && more[1] >= 0 && perf_open(&fifth, 0, -1, -1, 0) == -ENOSPC,
	      "a fifth breakpoint of the task: no slot");
	for (int i = 0; i < 2; i++)
		if (more[i] >= 0)
			close(more[i]);
	static const struct {
		const char *what;
		uint32_t type;
		uint64_t addr, len;
		int err;
	} refused[] = {
		{ "no access kind", 0, 0x1000, 8, EINVAL },
		{ "read, write and execute at once", BP_R | BP_W | BP_X, 0x1000, 8, EINVAL },
		{ "a misaligned word", BP_W, 0x1004, 8, EINVAL },
		{ "execute with a byte length", BP_X, 0x1000, 1, EINVAL },
		{ "a kernel address from user mode only", BP_W, 0xffff880000000000ull, 8, EINVAL },
	};
	for (size_t i = 0; i < sizeof(refused) / sizeof(refused[0]); i++) {
		struct attr b = w;
		b.bp_type = refused[i].type;
		b.config1 = refused[i].addr;
		b.config2 = refused[i].len;
		long ret = perf_open(&b, 0, -1, -1, 0);
		CHECK(ret == -refused[i].err, "%s: %ld", refused[i].what, ret);
		if (ret >= 0)
			close((int)ret);
	}
	close(wfd);
	close(xfd);
	printf("perf_events: breakpoint events fire on a watched word and a watched function\n");
}


static uint64_t monotonic_ns(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

/*
 * A watchpoint opened on a task that is running on another processor and
 * never switches: it must be armed there at once, not at a switch-in that
 * never comes.
 */
static void breakpoint_on_a_running_task(void)
{
	if (sysconf(_SC_NPROCESSORS_ONLN) < 2) {
		printf("perf_events: one processor, no task runs elsewhere\n");
		return;
	}
	volatile uint64_t *shared = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	CHECK(shared != MAP_FAILED, "shared page");
	if (shared == MAP_FAILED)
		return;
	volatile uint64_t *word = &shared[0], *stop = &shared[64];
	pid_t pid = fork();
	if (pid == 0) {
		while (!*stop)
			(*word)++;
		_exit(0);
	}
	while (*word == 0)
		;
	struct attr w = { .type = 5, .size = sizeof(struct attr) };
	w.bp_type = 2; /* write */
	w.config1 = (uint64_t)(uintptr_t)word;
	w.config2 = 8;
	w.flags = F_EXCL_KERNEL;
	w.sample_period = 1;
	int fd = (int)perf_open(&w, pid, -1, -1, 0);
	CHECK(fd >= 0, "watchpoint on the running child: %d", fd);
	uint64_t hits = 0, t0 = monotonic_ns();
	while (fd >= 0 && hits == 0 && monotonic_ns() - t0 < 2000000000ull)
		hits = read1(fd);
	*stop = 1;
	int status;
	waitpid(pid, &status, 0);
	CHECK(hits > 0, "the running child's writes were not caught (its processor was never told)");
	if (fd >= 0)
		close(fd);
	munmap((void *)shared, 4096);
	printf("perf_events: a watchpoint on a task running elsewhere fires at once\n");
}

/*
 * Context switches counted for a control group, on every processor: the
 * tasks outside it add nothing, and a child that moves in is counted for
 * exactly its own switches from then on.
 */
static void cgroup_events_count_their_tasks(void)
{
	enum { FLAG_PID_CGROUP = 1 << 2, MAX_CPUS = 16, SLEEPS = 20 };
	mkdir("/perf_cg", 0755);
	if (mount("none", "/perf_cg", "cgroup", 0, "perf_event") != 0) {
		CHECK(0, "mount the perf_event hierarchy: %s", strerror(errno));
		return;
	}
	mkdir("/perf_cg/g", 0755);
	int cg = open("/perf_cg/g", O_RDONLY | O_DIRECTORY);
	CHECK(cg >= 0, "open the group: %s", strerror(errno));
	int ncpu = (int)sysconf(_SC_NPROCESSORS_ONLN);
	if (ncpu > MAX_CPUS)
		ncpu = MAX_CPUS;
	struct attr a = sw(SW_CONTEXT_SWITCHES);
	a.read_format = R_ENABLED | R_RUNNING;
	/* The control-group form needs a processor, and a control group's directory. */
	CHECK(perf_open(&a, cg, -1, -1, FLAG_PID_CGROUP) == -EINVAL, "a control-group event on every processor");
	int root = open("/", O_RDONLY | O_DIRECTORY);
	CHECK(perf_open(&a, root, 0, -1, FLAG_PID_CGROUP) == -EBADF, "a directory that is no control group");
	close(root);
	int fds[MAX_CPUS];
	for (int c = 0; c < ncpu; c++) {
		fds[c] = (int)perf_open(&a, cg, c, -1, FLAG_PID_CGROUP);
		CHECK(fds[c] >= 0, "control-group event on cpu %d: %d", c, fds[c]);
	}
	/* Count, enabled and running time of each processor's event, summed. */
	uint64_t sum = 0, enabled = 0, running = 0;
	int bad_times = 0;
	struct timespec t0, t1;
	clock_gettime(CLOCK_MONOTONIC, &t0);
#define CG_READ_ALL()                                                                                    \
	do {                                                                                             \
		sum = enabled = running = 0;                                                             \
		for (int c = 0; c < ncpu; c++) {                                                         \
			uint64_t v[3] = { 0, 0, 0 };                                                     \
			if (fds[c] < 0)                                                                  \
				continue;                                                                \
			CHECK(read(fds[c], v, sizeof(v)) == sizeof(v), "read of cpu %d's event", c);     \
			sum += v[0], enabled += v[1], running += v[2];                                   \
			/* A software event runs whenever it is enabled. */                              \
			bad_times += v[2] != v[1];                                                       \
		}                                                                                        \
	} while (0)
	for (int i = 0; i < 30; i++)
		usleep(500);
	CG_READ_ALL();
	CHECK(sum == 0, "switches of tasks outside the group counted: %llu", (unsigned long long)sum);
	/* The group's clock runs only while a task of the group runs: none has yet. */
	CHECK(enabled == 0, "enabled time %llu with no task in the group", (unsigned long long)enabled);
	int report[2], done[2];
	CHECK(pipe(report) == 0 && pipe(done) == 0, "pipes");
	pid_t pid = fork();
	if (pid == 0) {
		char text[16];
		snprintf(text, sizeof(text), "%d", (int)getpid());
		write_file("/perf_cg/g/cgroup.procs", text);
		unsigned long span[2];
		span[0] = switches();
		for (int i = 0; i < SLEEPS; i++)
			usleep(500);
		span[1] = switches();
		char c;
		_exit(write(report[1], span, sizeof(span)) == sizeof(span) && read(done[0], &c, 1) == 1 ? 0 : 1);
	}
	unsigned long span[2] = { 0, 0 };
	CHECK(read(report[0], span, sizeof(span)) == sizeof(span), "child report");
	/* The child now waits for us: its report and that wait add at most a few switches. */
	usleep(2000);
	CG_READ_ALL();
	clock_gettime(CLOCK_MONOTONIC, &t1);
	uint64_t wall = (uint64_t)(t1.tv_sec - t0.tv_sec) * 1000000000ull + (uint64_t)t1.tv_nsec - (uint64_t)t0.tv_nsec;
	/* The child ran in the group, mostly asleep: its time counts, and never more than the time gone by. */
	CHECK(enabled > 0 && enabled <= wall, "group enabled time %llu over %llu ns", (unsigned long long)enabled,
	      (unsigned long long)wall);
	CHECK(bad_times == 0, "running time differs from enabled time in %d reads", bad_times);
#undef CG_READ_ALL
	unsigned long own = span[1] - span[0];
	/*
	 * A sleep whose timer fired before the child got to sleep makes no
	 * switch: most of them do. Outside its span the child's report, its
	 * wait and preemptions on a loaded host add a few.
	 */
	CHECK(own >= SLEEPS / 2 && sum >= own && sum <= own + 8, "group count %llu for the child's %lu switches",
	      (unsigned long long)sum, own);
	if (write(done[1], "x", 1) != 1)
		CHECK(0, "release the child");
	int status;
	waitpid(pid, &status, 0);
	for (int c = 0; c < ncpu; c++)
		if (fds[c] >= 0)
			close(fds[c]);
	close(report[0]), close(report[1]), close(done[0]), close(done[1]);
	close(cg);
	rmdir("/perf_cg/g");
	umount("/perf_cg");
	printf("perf_events: a control-group event counts only the group's tasks\n");
}

/* The program run by enable_on_exec_counts_the_new_program: a known number of new pages touched. */
enum { EXEC_CHILD_PAGES = 64 };
static int exec_child_work(void)
{
	long pg = sysconf(_SC_PAGESIZE);
	char *p = mmap(NULL, EXEC_CHILD_PAGES * pg, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (p == MAP_FAILED)
		return 1;
	for (int i = 0; i < EXEC_CHILD_PAGES; i++)
		p[i * pg] = 1;
	return 0;
}

/*
 * An event opened disabled with enable_on_exec on a child counts from the
 * child's exec on: the faults before it are not counted, the new program's
 * are.
 */
static void enable_on_exec_counts_the_new_program(void)
{
	enum { F_ENABLE_ON_EXEC = 1 << 12 };
	int go[2];
	CHECK(pipe(go) == 0, "pipe");
	pid_t pid = fork();
	if (pid == 0) {
		char c;
		if (read(go[0], &c, 1) != 1)
			_exit(2);
		/* Faults before the exec: not counted. */
		long pg = sysconf(_SC_PAGESIZE);
		char *p = mmap(NULL, 256 * pg, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		for (int i = 0; p != MAP_FAILED && i < 256; i++)
			p[i * pg] = 1;
		execl("/proc/self/exe", "perf_events", "exec-child", (char *)NULL);
		_exit(3);
	}
	struct attr a = sw(SW_PAGE_FAULTS);
	a.flags = F_DISABLED | F_ENABLE_ON_EXEC;
	int fd = (int)perf_open(&a, pid, -1, -1, 0);
	CHECK(fd >= 0, "enable_on_exec open %d", fd);
	CHECK(write(go[1], "x", 1) == 1, "start the child");
	int status;
	waitpid(pid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the exec'd child: status %d", status);
	uint64_t n = fd >= 0 ? read1(fd) : 0;
	/* The new program's own start-up faults come on top of its pages. */
	CHECK(n >= EXEC_CHILD_PAGES && n < 256, "page faults after the exec: %llu", (unsigned long long)n);
	if (fd >= 0)
		close(fd);
	close(go[0]), close(go[1]);
	printf("perf_events: an enable-on-exec event counts from the exec on\n");
}

/* The EXIT and READ records of one child in a ring whose records end in a time trailer. */
struct exit_seen {
	int exits, reads, good_reads, read_before_exit;
	uint64_t exit_time, read_time;
};

static void walk_exit_records(struct mmap_page *up, pid_t child, uint64_t id, struct exit_seen *seen)
{
	enum { RECORD_EXIT = 4, RECORD_READ = 8 };
	uint64_t head = __atomic_load_n(&up->data_head, __ATOMIC_ACQUIRE);
	char *data = (char *)up + up->data_offset;
	for (uint64_t pos = 0; pos < head;) {
		struct header *h = (struct header *)(data + (pos % up->data_size));
		if (h->size == 0)
			break;
		uint32_t *w = (uint32_t *)(h + 1);
		uint64_t time = *(uint64_t *)((char *)h + h->size - 8);
		if (h->type == RECORD_EXIT && w[0] == (uint32_t)child && h->size == 8 + 24 + 8) {
			seen->exits++;
			seen->exit_time = time;
		} else if (h->type == RECORD_READ) {
			uint64_t *vals = (uint64_t *)(w + 2); /* value, enabled, id */
			seen->reads++;
			seen->good_reads += h->size == 8 + 8 + 24 + 8 && w[0] == (uint32_t)child &&
					    w[1] == (uint32_t)child && vals[2] == id;
			seen->read_before_exit += !seen->exits;
			seen->read_time = time;
		}
		pos += h->size;
	}
}

/*
 * An inherited copy with inherit_stat leaves a READ record of its own
 * figures in the parent's ring at exit: after the EXIT record its own
 * context's listeners get, before the one of the processor's listeners.
 */
static void inherit_stat_read_records(void)
{
	enum { F_INHERIT_STAT = 1 << 11, PAGES = 4 };
	/* On processor 0, where the copy and the processor-wide listener both hear the child's exit. */
	cpu_set_t one, saved;
	sched_getaffinity(0, sizeof(saved), &saved);
	CPU_ZERO(&one);
	CPU_SET(0, &one);
	sched_setaffinity(0, sizeof(one), &one);
	struct attr a = sw(SW_CONTEXT_SWITCHES);
	a.flags = F_INHERIT | F_INHERIT_STAT | F_TASK | F_SAMPLE_ID_ALL;
	a.read_format = R_ENABLED | R_ID;
	a.sample_type = S_TIME;
	int fd = (int)perf_open(&a, 0, 0, -1, 0); /* a mapped inherited event is bound to a processor */
	struct attr w = sw(9 /* dummy */);
	w.flags = F_TASK | F_SAMPLE_ID_ALL;
	w.sample_type = S_TIME;
	int wide = (int)perf_open(&w, -1, 0, -1, 0);
	CHECK(fd >= 0 && wide >= 0, "inherit_stat open %d, processor listener %d", fd, wide);
	if (fd < 0 || wide < 0) {
		sched_setaffinity(0, sizeof(saved), &saved);
		return;
	}
	uint64_t id = 0;
	CHECK(ioctl(fd, IOC_ID, &id) == 0, "id");
	long pg = sysconf(_SC_PAGESIZE);
	struct mmap_page *up = mmap(NULL, (PAGES + 1) * pg, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	struct mmap_page *uw = mmap(NULL, (PAGES + 1) * pg, PROT_READ | PROT_WRITE, MAP_SHARED, wide, 0);
	CHECK(up != MAP_FAILED && uw != MAP_FAILED, "rings");
	if (up == MAP_FAILED || uw == MAP_FAILED) {
		close(fd);
		close(wide);
		sched_setaffinity(0, sizeof(saved), &saved);
		return;
	}
	pid_t pid = fork();
	if (pid == 0) {
		for (int i = 0; i < 5; i++)
			usleep(200);
		_exit(0);
	}
	int status;
	waitpid(pid, &status, 0);
	sched_setaffinity(0, sizeof(saved), &saved);
	struct exit_seen own = { 0 }, cpu = { 0 };
	walk_exit_records(up, pid, id, &own);
	walk_exit_records(uw, pid, id, &cpu);
	CHECK(own.reads == 1 && own.good_reads == 1, "%d READ records, %d of the child", own.reads, own.good_reads);
	CHECK(own.exits == 1 && cpu.exits == 1 && cpu.reads == 0, "EXIT records: %d in the copy's ring, %d (and %d READ) "
	      "in the processor's", own.exits, cpu.exits, cpu.reads);
	CHECK(own.read_before_exit == 0 && own.exit_time <= own.read_time && own.read_time <= cpu.exit_time,
	      "order: READ before own EXIT %d; own EXIT %llu, READ %llu, processor's EXIT %llu", own.read_before_exit,
	      (unsigned long long)own.exit_time, (unsigned long long)own.read_time,
	      (unsigned long long)cpu.exit_time);
	munmap(up, (PAGES + 1) * pg);
	munmap(uw, (PAGES + 1) * pg);
	close(fd);
	close(wide);
	printf("perf_events: an inherit_stat copy leaves a READ record at exit\n");
}

/*
 * Threads of one program share an inherited counter of getppid entries
 * and hand a token round a ring of pipes on one processor, so that each
 * switch goes from one relative to another (between two threads with
 * copies of the counter, their contexts are exchanged there rather than
 * scheduled out and in). Each member makes its own
 * number of calls a turn. At every turn of the main thread the family's
 * count is exact and its times consistent; each thread that leaves with a
 * copy of the counter writes a READ record of its own calls only.
 */
enum { RING_THREADS = 3, RING_ROUNDS = 30 };
struct ring_member {
	int calls, rfd, wfd;
	pid_t tid;
};

static void *ring_member_main(void *p)
{
	struct ring_member *m = p;
	char c;
	m->tid = (pid_t)syscall(SYS_gettid);
	for (int r = 0; r < RING_ROUNDS; r++) {
		if (read(m->rfd, &c, 1) != 1)
			break;
		for (int i = 0; i < m->calls; i++)
			syscall(SYS_getppid);
		if (write(m->wfd, &c, 1) != 1)
			break;
	}
	return NULL;
}

static void inherited_threads_count_exactly(void)
{
	enum { F_INHERIT_STAT = 1 << 11, RECORD_READ = 8, PAGES = 4 };
	mkdir("/perf_tracefs", 0755);
	if (mount("none", "/perf_tracefs", "tracefs", 0, NULL) != 0 && errno != EBUSY) {
		CHECK(0, "mount tracefs: %s", strerror(errno));
		return;
	}
	int id = read_int_file("/perf_tracefs/events/syscalls/sys_enter_getppid/id");
	umount("/perf_tracefs");
	CHECK(id > 0, "sys_enter_getppid id %d", id);
	if (id <= 0)
		return;
	cpu_set_t one, saved;
	CPU_ZERO(&one);
	CPU_SET(0, &one);
	CHECK(sched_getaffinity(0, sizeof(saved), &saved) == 0, "affinity");
	CHECK(sched_setaffinity(0, sizeof(one), &one) == 0, "bound to processor 0");
	struct attr a;
	memset(&a, 0, sizeof(a));
	a.type = 2;
	a.size = sizeof(a);
	a.config = (uint64_t)id;
	a.flags = F_INHERIT | F_INHERIT_STAT;
	a.read_format = R_ENABLED | R_RUNNING | R_ID;
	int fd = (int)perf_open(&a, 0, 0, -1, 0); /* a mapped inherited event is bound to a processor */
	CHECK(fd >= 0, "inherited tracepoint open %d", fd);
	if (fd < 0) {
		sched_setaffinity(0, sizeof(saved), &saved);
		return;
	}
	long pg = sysconf(_SC_PAGESIZE);
	struct mmap_page *up = mmap(NULL, (PAGES + 1) * pg, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(up != MAP_FAILED, "ring");
	int pipes[RING_THREADS + 1][2];
	for (int i = 0; i <= RING_THREADS; i++)
		CHECK(pipe(pipes[i]) == 0, "pipe");
	/* The main thread writes pipe 0; member i reads pipe i and writes pipe i + 1; the main thread reads the last. */
	struct ring_member members[RING_THREADS];
	pthread_t threads[RING_THREADS];
	int per_round = 1;
	for (int i = 0; i < RING_THREADS; i++) {
		members[i] = (struct ring_member){ .calls = 2 + i, .rfd = pipes[i][0], .wfd = pipes[i + 1][1], .tid = 0 };
		per_round += members[i].calls;
		CHECK(pthread_create(&threads[i], NULL, ring_member_main, &members[i]) == 0, "thread %d", i);
	}
	uint64_t last_enabled = 0;
	for (int r = 0; r < RING_ROUNDS; r++) {
		syscall(SYS_getppid);
		uint64_t v[4] = { 0 };
		CHECK(read(fd, v, sizeof(v)) == 32, "read");
		uint64_t want = (uint64_t)(r + 1) + (uint64_t)r * (uint64_t)(per_round - 1);
		CHECK(v[0] == want, "round %d: the family counted %llu calls of %llu", r, (unsigned long long)v[0],
		      (unsigned long long)want);
		/* A software counter runs whenever it is enabled; the family's times only grow. */
		CHECK(v[2] == v[1] && v[1] >= last_enabled, "round %d: enabled %llu, running %llu, before %llu", r,
		      (unsigned long long)v[1], (unsigned long long)v[2], (unsigned long long)last_enabled);
		last_enabled = v[1];
		char c = 'x';
		if (write(pipes[0][1], &c, 1) != 1 || read(pipes[RING_THREADS][0], &c, 1) != 1) {
			CHECK(0, "token lost in round %d", r);
			break;
		}
	}
	for (int i = 0; i < RING_THREADS; i++)
		pthread_join(threads[i], NULL);
	/*
	 * A join returns when the thread's stack is free, before the rest of
	 * its exit: its record is written once it has left the task list.
	 */
	for (int i = 0; i < RING_THREADS; i++) {
		char path[64];
		snprintf(path, sizeof(path), "/proc/self/task/%d", (int)members[i].tid);
		for (int tries = 0; access(path, F_OK) == 0 && tries < 10000; tries++)
			usleep(500);
	}
	uint64_t v[4] = { 0 };
	CHECK(read(fd, v, sizeof(v)) == 32, "read");
	CHECK(v[0] == (uint64_t)RING_ROUNDS * (uint64_t)per_round, "after the threads left: %llu calls of %llu",
	      (unsigned long long)v[0], (unsigned long long)RING_ROUNDS * (uint64_t)per_round);
	/* Each thread leaves with a copy (the main thread keeps its own context): one READ record each, of its calls. */
	int reads = 0;
	if (up != MAP_FAILED) {
		uint64_t head = __atomic_load_n(&up->data_head, __ATOMIC_ACQUIRE);
		char *data = (char *)up + up->data_offset;
		for (uint64_t pos = 0; pos < head;) {
			struct header *h = (struct header *)(data + (pos % up->data_size));
			if (h->size == 0)
				break;
			if (h->type == RECORD_READ) {
				uint32_t *ids = (uint32_t *)(h + 1);
				uint64_t *vals = (uint64_t *)(ids + 2); /* value, enabled, running, id */
				int who = -1;
				for (int i = 0; i < RING_THREADS; i++)
					if ((pid_t)ids[1] == members[i].tid)
						who = i;
				reads++;
				CHECK(who >= 0 && vals[0] == (uint64_t)RING_ROUNDS * (uint64_t)members[who].calls &&
					      vals[2] == vals[1],
				      "READ record of task %u: %llu calls", ids[1], (unsigned long long)vals[0]);
			}
			pos += h->size;
		}
		munmap(up, (PAGES + 1) * pg);
	}
	CHECK(reads == RING_THREADS, "%d READ records", reads);
	for (int i = 0; i <= RING_THREADS; i++)
		close(pipes[i][0]), close(pipes[i][1]);
	close(fd);
	sched_setaffinity(0, sizeof(saved), &saved);
	printf("perf_events: inherited counters of threads switching on one processor stay exact\n");
}

/* AUX mappings: only behind a mapped data area, where the control page says, and only for a PMU that writes one. */
static void aux_mappings_refused(void)
{
	enum { ENOTSUPP_ = 524 };
	struct attr a = sw(SW_PAGE_FAULTS);
	a.flags = F_DISABLED;
	int fd = (int)perf_open(&a, 0, -1, -1, 0);
	CHECK(fd >= 0, "open %d", fd);
	if (fd < 0)
		return;
	long pg = sysconf(_SC_PAGESIZE);
	void *early = mmap(NULL, 4 * pg, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 3 * pg);
	CHECK(early == MAP_FAILED && errno == EINVAL, "an AUX mapping before the data area: %s", strerror(errno));
	struct mmap_page *up = mmap(NULL, 3 * pg, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(up != MAP_FAILED, "data area");
	if (up == MAP_FAILED) {
		close(fd);
		return;
	}
	static const struct {
		const char *what;
		uint64_t offset, size;   /* written into the control page, in pages */
		uint64_t map_off, map_len; /* the mapping asked for, in pages */
		int err;
	} rows[] = {
		{ "over the data area", 2, 4, 2, 4, EINVAL },
		{ "elsewhere than the control page says", 3, 4, 4, 4, EINVAL },
		{ "a size other than the control page's", 3, 4, 3, 2, EINVAL },
		{ "not a power of two", 3, 3, 3, 3, EINVAL },
		{ "a PMU without an AUX writer", 3, 4, 3, 4, ENOTSUPP_ },
	};
	for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		up->aux_offset = rows[i].offset * (uint64_t)pg;
		up->aux_size = rows[i].size * (uint64_t)pg;
		void *p = mmap(NULL, rows[i].map_len * pg, PROT_READ | PROT_WRITE, MAP_SHARED, fd, rows[i].map_off * pg);
		CHECK(p == MAP_FAILED && errno == rows[i].err, "AUX mapping %s: %s", rows[i].what, strerror(errno));
		if (p != MAP_FAILED)
			munmap(p, rows[i].map_len * pg);
	}
	munmap(up, 3 * pg);
	close(fd);
	printf("perf_events: AUX mappings are refused where no AUX area can be\n");
}

/* A page-fault event at 100 samples a second: its period climbs from 1 towards the fault rate / 100. */
static void frequency_mode_converges(void)
{
	enum { PAGES = 2048, ROUNDS = 8 };
	struct attr a = sw(SW_PAGE_FAULTS);
	a.sample_period = 100; /* sample_freq */
	a.sample_type = S_PERIOD;
	a.flags = F_DISABLED | F_EXCL_KERNEL | F_FREQ;
	int fd = (int)perf_open(&a, 0, -1, -1, 0);
	CHECK(fd >= 0, "frequency open %d", fd);
	if (fd < 0)
		return;
	size_t len = 17 * 4096;
	struct mmap_page *up = mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(up != MAP_FAILED, "frequency ring");
	if (up == MAP_FAILED)
		return;
	ioctl(fd, IOC_ENABLE, 0);
	for (int r = 0; r < ROUNDS; r++) {
		char *region = mmap(NULL, PAGES * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		for (int i = 0; i < PAGES; i++)
			region[i * 4096] = 1;
		munmap(region, PAGES * 4096);
	}
	ioctl(fd, IOC_DISABLE, 0);
	uint64_t faults = read1(fd);
	uint64_t head = __atomic_load_n(&up->data_head, __ATOMIC_ACQUIRE);
	char *data = (char *)up + up->data_offset;
	uint64_t first = 0, last = 0, samples = 0, sum = 0;
	for (uint64_t pos = 0; pos < head;) {
		struct header *h = (struct header *)(data + (pos % up->data_size));
		if (h->size == 0)
			break;
		if (h->type == RECORD_SAMPLE) {
			uint64_t period = *(uint64_t *)(h + 1);
			if (!samples)
				first = period;
			last = period;
			sum += period;
			samples++;
		}
		pos += h->size;
	}
	/* From one sample a fault to many faults a sample: far fewer samples than faults. */
	CHECK(first == 1 && last >= 4 && samples * 4 <= faults,
	      "%llu faults, %llu samples, periods %llu .. %llu, sum %llu", (unsigned long long)faults,
	      (unsigned long long)samples, (unsigned long long)first, (unsigned long long)last,
	      (unsigned long long)sum);
	munmap(up, len);
	close(fd);
	printf("perf_events: a frequency-mode event's period converges from 1\n");
}


enum { REC_MMAP = 1, REC_COMM = 3, REC_EXIT = 4, REC_FORK = 7, REC_MMAP2 = 10, REC_SWITCH = 14,
       REC_SWITCH_CPU_WIDE = 15 };

struct sb_seen {
	int anon, code, comm, fork, exit, switch_out, switch_in, wide_out, bad_trailer;
	uint64_t code_ino;
	uint32_t code_prot, code_flags;
};

/* Walks a side-band ring; every record ends in the TID trailer. */
static void walk_side_band(struct mmap_page *up, char *anon, char *code, const char *exe, pid_t child,
			   int check_trailer, struct sb_seen *seen)
{
	uint64_t head = __atomic_load_n(&up->data_head, __ATOMIC_ACQUIRE);
	char *data = (char *)up + up->data_offset;
	uint32_t me = (uint32_t)getpid();
	for (uint64_t pos = 0; pos < head;) {
		struct header *h = (struct header *)(data + (pos % up->data_size));
		if (h->size == 0)
			break;
		uint32_t *w = (uint32_t *)(h + 1);
		uint64_t *q = (uint64_t *)(h + 1);
		uint32_t *trailer = (uint32_t *)((char *)h + h->size - 8);
		if (h->type == REC_MMAP || h->type == REC_MMAP2) {
			const char *name = (const char *)(q + (h->type == REC_MMAP2 ? 8 : 4));
			size_t padded = ((strlen(name) + 1 + 7) & ~7ul);
			size_t want = 8 + 32 + (h->type == REC_MMAP2 ? 32 : 0) + padded + 8;
			if (q[1] == (uint64_t)anon && q[2] == 3 * 4096 && h->misc == (2 | 0x2000) &&
			    !strcmp(name, "//anon") && h->size == want && w[0] == me)
				seen->anon++;
			if (q[1] == (uint64_t)code && q[2] == 4096 && q[3] == 0 && h->misc == 2 && h->size == want &&
			    (!exe[0] || !strcmp(name, exe))) {
				seen->code++;
				if (h->type == REC_MMAP2) {
					seen->code_ino = q[5];
					seen->code_prot = (uint32_t)q[7];
					seen->code_flags = (uint32_t)(q[7] >> 32);
				}
			}
		} else if (h->type == REC_COMM) {
			if (w[0] == me && !strcmp((const char *)(w + 2), "sband77") && h->size == 8 + 8 + 8 + 8 &&
			    h->misc == 0)
				seen->comm++;
		} else if (h->type == REC_FORK) {
			/* Written by the parent: its ids are the parent's. */
			if (w[0] == (uint32_t)child && w[1] == me && h->size == 8 + 24 + 8)
				seen->fork++;
		} else if (h->type == REC_EXIT) {
			/* Written by the exiting child itself. */
			if (w[0] == (uint32_t)child && w[1] == (uint32_t)child && h->size == 8 + 24 + 8)
				seen->exit++;
		} else if (h->type == REC_SWITCH && h->size == 16) {
			*(h->misc & 0x2000 ? &seen->switch_out : &seen->switch_in) += 1;
		} else if (h->type == REC_SWITCH_CPU_WIDE && h->size == 24 && (h->misc & 0x2000)) {
			seen->wide_out++;
		}
		/* A processor-wide ring also holds other tasks' records. */
		if (check_trailer && trailer[0] != me)
			seen->bad_trailer++;
		pos += h->size;
	}
}

/* Mappings, a name, a child's fork and exit, and switches, announced in the ring. */
static void side_band_records(void)
{
	/* On processor 0 only, so that a processor-wide listener there sees the child exit. */
	cpu_set_t one, saved;
	sched_getaffinity(0, sizeof(saved), &saved);
	CPU_ZERO(&one);
	CPU_SET(0, &one);
	sched_setaffinity(0, sizeof(one), &one);
	struct attr a = sw(9 /* dummy */);
	a.flags = F_DISABLED | F_MMAP | F_COMM | F_TASK | F_MMAP_DATA | F_SAMPLE_ID_ALL | F_CONTEXT_SWITCH;
	a.sample_type = S_TID;
	struct attr b = a;
	b.flags = (b.flags & ~(uint64_t)F_MMAP) | F_MMAP2;
	int fa = (int)perf_open(&a, 0, -1, -1, 0), fb = (int)perf_open(&b, 0, -1, -1, 0);
	int fc = (int)perf_open(&a, -1, 0, -1, 0);
	CHECK(fa >= 0 && fb >= 0 && fc >= 0, "side-band opens %d %d %d", fa, fb, fc);
	if (fa < 0 || fb < 0 || fc < 0)
		return;
	size_t len = 9 * 4096;
	struct mmap_page *ua = mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_SHARED, fa, 0);
	struct mmap_page *ub = mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_SHARED, fb, 0);
	struct mmap_page *uc = mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_SHARED, fc, 0);
	CHECK(ua != MAP_FAILED && ub != MAP_FAILED && uc != MAP_FAILED, "side-band rings: %s", strerror(errno));
	if (ua == MAP_FAILED || ub == MAP_FAILED || uc == MAP_FAILED)
		return;
	char exe[256] = "";
	ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
	exe[n > 0 ? n : 0] = 0;
	int bin = open("/proc/self/exe", O_RDONLY);
	struct stat st;
	fstat(bin, &st);
	char old_name[17] = "";
	prctl(PR_GET_NAME, old_name);

	ioctl(fa, IOC_ENABLE, 0);
	ioctl(fb, IOC_ENABLE, 0);
	ioctl(fc, IOC_ENABLE, 0);
	char *anon = mmap(NULL, 3 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	char *code = mmap(NULL, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, bin, 0);
	prctl(PR_SET_NAME, "sband77");
	pid_t child = fork();
	if (child == 0)
		_exit(0);
	waitpid(child, NULL, 0);
	usleep(2000);
	ioctl(fa, IOC_DISABLE, 0);
	ioctl(fb, IOC_DISABLE, 0);
	ioctl(fc, IOC_DISABLE, 0);
	prctl(PR_SET_NAME, old_name);
	sched_setaffinity(0, sizeof(saved), &saved);

	struct sb_seen sa = { 0 }, sb = { 0 }, sc = { 0 };
	walk_side_band(ua, anon, code, exe, child, 1, &sa);
	walk_side_band(ub, anon, code, exe, child, 1, &sb);
	walk_side_band(uc, anon, code, exe, child, 0, &sc);
	CHECK(sa.anon == 1 && sa.code == 1 && sa.comm == 1 && sa.fork == 1 && sa.exit == 0,
	      "mmap listener: anon %d code %d comm %d fork %d exit %d", sa.anon, sa.code, sa.comm, sa.fork, sa.exit);
	CHECK(sc.anon == 1 && sc.comm == 1 && sc.fork == 1 && sc.exit == 1 && sc.wide_out >= 1,
	      "processor-wide listener: anon %d comm %d fork %d exit %d switches %d", sc.anon, sc.comm, sc.fork,
	      sc.exit, sc.wide_out);
	CHECK(sb.anon == 1 && sb.code == 1 && sb.code_ino == (uint64_t)st.st_ino && sb.code_prot == 5 &&
		      (sb.code_flags & 3) == 2,
	      "mmap2 listener: anon %d code %d ino %llu/%llu prot %u flags %#x", sb.anon, sb.code,
	      (unsigned long long)sb.code_ino, (unsigned long long)st.st_ino, sb.code_prot, sb.code_flags);
	CHECK(sa.switch_out >= 1 && sa.switch_in >= 1 && sa.bad_trailer == 0 && sb.bad_trailer == 0,
	      "switches out %d in %d, trailers not ours %d %d", sa.switch_out, sa.switch_in, sa.bad_trailer,
	      sb.bad_trailer);
	munmap(anon, 3 * 4096);
	munmap(code, 4096);
	close(bin);
	munmap(ua, len);
	munmap(ub, len);
	munmap(uc, len);
	close(fa);
	close(fb);
	close(fc);
	printf("perf_events: side-band records announce mappings, names, forks, exits and switches\n");
}

/* A backward ring read from data_head up holds the newest record first. */
static void backward_ring_newest_first(void)
{
	enum { TOUCHED = 16 };
	struct attr a = sw(SW_PAGE_FAULTS);
	a.sample_period = 1;
	a.sample_type = S_ADDR;
	a.flags = F_DISABLED | F_EXCL_KERNEL | F_WRITE_BACKWARD;
	int fd = (int)perf_open(&a, 0, -1, -1, 0);
	CHECK(fd >= 0, "backward open %d", fd);
	if (fd < 0)
		return;
	size_t len = 2 * 4096;
	/* Read-only: the writer overwrites the oldest records and never waits for the reader. */
	struct mmap_page *up = mmap(NULL, len, PROT_READ, MAP_SHARED, fd, 0);
	char *region = mmap(NULL, TOUCHED * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(up != MAP_FAILED && region != MAP_FAILED, "backward mappings");
	if (up == MAP_FAILED || region == MAP_FAILED)
		return;
	ioctl(fd, IOC_ENABLE, 0);
	for (int i = 0; i < TOUCHED; i++)
		region[i * 4096] = 1;
	ioctl(fd, IOC_DISABLE, 0);
	int64_t head = (int64_t)__atomic_load_n(&up->data_head, __ATOMIC_ACQUIRE);
	char *data = (char *)up + up->data_offset;
	int seen_region = 0, in_order = 1;
	uint64_t expect = (uint64_t)region + (TOUCHED - 1) * 4096;
	CHECK(head < 0 && -head < 4096, "the head went down from 0: %lld", (long long)head);
	for (int64_t pos = head; pos < 0;) {
		struct header *h = (struct header *)(data + ((uint64_t)pos % up->data_size));
		if (h->size == 0)
			break;
		uint64_t addr = *(uint64_t *)(h + 1);
		if (h->type == RECORD_SAMPLE && addr >= (uint64_t)region && addr < (uint64_t)region + TOUCHED * 4096) {
			in_order &= addr == expect;
			expect -= 4096;
			seen_region++;
		}
		pos += h->size;
	}
	CHECK(seen_region == TOUCHED && in_order, "%d of the touched pages, newest first: %d", seen_region, in_order);
	munmap(region, TOUCHED * 4096);
	munmap(up, len);
	close(fd);
	printf("perf_events: a backward ring holds the newest record at its head\n");
}

/* The offset of a field as the event's format file gives it. */
static int field_offset(const char *format, const char *field)
{
	FILE *f = fopen(format, "r");
	char line[256];
	int off = -1;
	while (f && fgets(line, sizeof(line), f)) {
		char *p = strstr(line, field);
		char *o = strstr(line, "offset:");
		if (p && o && p[strlen(field)] == ';')
			off = atoi(o + 7);
	}
	if (f)
		fclose(f);
	return off;
}

static void sched_switch_raw_records(void)
{
	const char *dir = "/perf_tracefs";
	mkdir(dir, 0755);
	if (mount("none", dir, "tracefs", 0, NULL) != 0 && errno != EBUSY) {
		CHECK(0, "mount tracefs: %s", strerror(errno));
		return;
	}
	int id = read_int_file("/perf_tracefs/events/sched/sched_switch/id");
	const char *fmt = "/perf_tracefs/events/sched/sched_switch/format";
	int off_pid = field_offset(fmt, "prev_pid"), off_comm = field_offset(fmt, "prev_comm[16]");
	int off_next = field_offset(fmt, "next_pid");
	CHECK(id > 0 && off_pid > 0 && off_comm > 0 && off_next > 0, "sched_switch id %d, offsets %d %d %d", id,
	      off_pid, off_comm, off_next);
	struct attr a;
	memset(&a, 0, sizeof(a));
	a.type = 2;
	a.size = sizeof(a);
	a.config = (uint64_t)id;
	a.sample_period = 1;
	a.sample_type = S_TID | S_RAW;
	a.flags = F_DISABLED;
	int fd = (int)perf_open(&a, 0, -1, -1, 0);
	CHECK(fd >= 0, "tracepoint open: %d", fd);
	struct attr bad = a;
	bad.config = 1u << 20;
	CHECK(perf_open(&bad, 0, -1, -1, 0) == -EINVAL, "an unknown trace event id");
	if (fd < 0)
		goto out;
	size_t len = 9 * 4096;
	struct mmap_page *up = mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(up != MAP_FAILED, "mmap: %s", strerror(errno));
	if (up == MAP_FAILED) {
		close(fd);
		goto out;
	}
	enum { SLEEPS = 20 };
	ioctl(fd, IOC_ENABLE, 0);
	uint64_t c0, c1;
	unsigned long t0, t1;
	snapshot(fd, &c0, &t0);
	for (int i = 0; i < SLEEPS; i++)
		usleep(2000);
	snapshot(fd, &c1, &t1);
	ioctl(fd, IOC_DISABLE, 0);
	uint64_t count = read1(fd);
	/* Each switch away from this process is one sched_switch with it as prev. */
	CHECK(c1 - c0 == t1 - t0 && t1 - t0 >= SLEEPS / 4, "%llu sched_switch hits against %lu switches",
	      (unsigned long long)(c1 - c0), t1 - t0);
	uint64_t head = __atomic_load_n(&up->data_head, __ATOMIC_ACQUIRE);
	char *data = (char *)up + up->data_offset;
	int records = 0, good = 0;
	for (uint64_t pos = 0; pos < head;) {
		struct header *h = (struct header *)(data + (pos % up->data_size));
		if (!h->size)
			break;
		if (h->type == RECORD_SAMPLE) {
			char *f = (char *)(h + 1);
			uint32_t tid = *(uint32_t *)(f + 4), raw_size = *(uint32_t *)(f + 8);
			unsigned char *raw = (unsigned char *)(f + 12);
			records++;
			if (tid == (uint32_t)getpid() && raw_size >= (uint32_t)off_next + 4 &&
			    *(uint16_t *)raw == (uint16_t)id && *(int32_t *)(raw + off_pid) == getpid() &&
			    strncmp((char *)raw + off_comm, "perf_events", 16) == 0 && h->size % 8 == 0)
				good++;
			else if (records == 1)
				printf("perf_events: first record: size %u, tid %u, raw %u, type %u, prev_pid %d\n", h->size,
				       tid, raw_size, *(uint16_t *)raw, *(int32_t *)(raw + off_pid));
		}
		pos += h->size;
	}
	CHECK(records >= SLEEPS / 4 && good == records && count == (uint64_t)records,
	      "%d sched_switch records, %d with this process as prev, count %llu", records, good,
	      (unsigned long long)count);
	munmap(up, len);
	close(fd);
	printf("perf_events: sched:sched_switch raw records name this process\n");
out:
	umount(dir);
}

/* The PMU type numbers as the event_source devices publish them. */

/* A filter on sched_switch's fields: only the matching records count; bad filters are refused. */
static void tracepoint_filters(void)
{
	mkdir("/perf_tracefs", 0755);
	if (mount("none", "/perf_tracefs", "tracefs", 0, NULL) != 0 && errno != EBUSY) {
		CHECK(0, "mount tracefs: %s", strerror(errno));
		return;
	}
	int id = read_int_file("/perf_tracefs/events/sched/sched_switch/id");
	umount("/perf_tracefs");
	CHECK(id > 0, "sched_switch id %d", id);
	if (id <= 0)
		return;
	struct attr a;
	memset(&a, 0, sizeof(a));
	a.type = 2;
	a.size = sizeof(a);
	a.config = (uint64_t)id;
	a.flags = F_DISABLED;
	int mine = (int)perf_open(&a, 0, -1, -1, 0), none = (int)perf_open(&a, 0, -1, -1, 0);
	CHECK(mine >= 0 && none >= 0, "tracepoint opens %d %d", mine, none);
	if (mine < 0 || none < 0)
		return;
	char text[64];
	static const char *const bad[] = { "no_such_field == 1", "prev_pid ==", "prev_pid == 1 &&" };
	for (size_t i = 0; i < sizeof(bad) / sizeof(bad[0]); i++)
		CHECK(ioctl(mine, 0x40082406, bad[i]) == -1 && errno == EINVAL, "bad filter \"%s\" refused", bad[i]);
	snprintf(text, sizeof(text), "prev_pid == %d", (int)getpid());
	CHECK(ioctl(mine, 0x40082406, text) == 0, "filter on this process: %s", strerror(errno));
	CHECK(ioctl(none, 0x40082406, "prev_pid == 0 && next_pid == 0") == 0, "a filter nothing matches");
	/* A filter is set once: a second one, good or bad, is refused and the first stays. */
	CHECK(ioctl(mine, 0x40082406, "prev_pid >= 0") == -1 && errno == EEXIST, "second filter refused");
	CHECK(ioctl(mine, 0x40082406, bad[0]) == -1 && errno == EEXIST, "second bad filter refused");
	int sw_fd = (int)perf_open(&(struct attr){ .type = 1, .size = sizeof(struct attr), .config = SW_PAGE_FAULTS }, 0,
				   -1, -1, 0);
	CHECK(ioctl(sw_fd, 0x40082406, "prev_pid == 1") == -1 && errno == EINVAL, "a filter on a software event");
	close(sw_fd);
	unsigned long t0 = switches();
	ioctl(mine, IOC_ENABLE, 0);
	ioctl(none, IOC_ENABLE, 0);
	for (int i = 0; i < 10; i++)
		usleep(2000);
	ioctl(mine, IOC_DISABLE, 0);
	ioctl(none, IOC_DISABLE, 0);
	unsigned long t1 = switches();
	/* The refused filters left the accepted one in place. */
	uint64_t n = read1(mine);
	CHECK(n >= 5 && n <= t1 - t0 && read1(none) == 0, "filtered counts %llu (of %lu switches) and %llu",
	      (unsigned long long)n, t1 - t0, (unsigned long long)read1(none));
	close(mine);
	close(none);
	/* A child's inherited event keeps its parent's filter: a child that sleeps adds nothing it rejects. */
	a.flags = F_INHERIT | F_DISABLED;
	int inh = (int)perf_open(&a, 0, -1, -1, 0);
	CHECK(inh >= 0 && ioctl(inh, 0x40082406, "prev_pid == 0 && next_pid == 0") == 0, "inherited filter");
	ioctl(inh, IOC_ENABLE, 0);
	pid_t pid = fork();
	if (pid == 0) {
		for (int i = 0; i < 10; i++)
			usleep(1000);
		_exit(0);
	}
	int status;
	waitpid(pid, &status, 0);
	CHECK(read1(inh) == 0, "a filtered inherited event counted %llu of the child's switches",
	      (unsigned long long)read1(inh));
	close(inh);
	printf("perf_events: tracepoint filters count only matching records\n");
}

static void event_source_types(void)
{
	const char *root = "/sys/bus/event_source/devices";
	char path[128];
	int mounted = 0;
	if (access(root, F_OK) != 0) {
		mkdir("/perf_sysfs", 0755);
		CHECK(mount("none", "/perf_sysfs", "sysfs", 0, NULL) == 0, "mount sysfs: %s", strerror(errno));
		root = "/perf_sysfs/bus/event_source/devices";
		mounted = 1;
	}
	snprintf(path, sizeof(path), "%s/software/type", root);
	CHECK(read_int_file(path) == 1, "%s", path);
	snprintf(path, sizeof(path), "%s/tracepoint/type", root);
	CHECK(read_int_file(path) == 2, "%s", path);
	snprintf(path, sizeof(path), "%s/breakpoint/type", root);
	CHECK(read_int_file(path) == 5, "%s", path);
	/* The rotation interval: 4 ms at first, at least 1. */
	snprintf(path, sizeof(path), "%s/software/perf_event_mux_interval_ms", root);
	CHECK(read_int_file(path) == 4, "%s", path);
	int ifd = open(path, O_WRONLY);
	CHECK(ifd >= 0 && write(ifd, "0", 1) == -1 && errno == EINVAL, "an interval of 0 refused");
	CHECK(ifd >= 0 && write(ifd, "10", 2) == 2 && read_int_file(path) == 10, "an interval of 10 ms");
	CHECK(ifd >= 0 && write(ifd, "4", 1) == 1 && read_int_file(path) == 4, "back to 4 ms");
	if (ifd >= 0)
		close(ifd);
	if (mounted)
		umount("/perf_sysfs");
	printf("perf_events: event_source devices give the software, tracepoint and breakpoint types\n");
}

/* The processor clock samples by timer: a busy loop gets samples at user addresses of this program. */
static void cpu_clock_samples_by_timer(void)
{
	struct attr a = sw(SW_CPU_CLOCK);
	a.sample_period = 1000000;
	a.sample_type = S_IP | S_TID | S_PERIOD;
	a.flags = F_DISABLED | F_EXCL_KERNEL;
	int fd = (int)perf_open(&a, 0, -1, -1, 0);
	CHECK(fd >= 0, "cpu-clock open %d", fd);
	if (fd < 0)
		return;
	size_t len = 9 * 4096;
	struct mmap_page *up = mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(up != MAP_FAILED, "mmap");
	if (up == MAP_FAILED) {
		close(fd);
		return;
	}
	ioctl(fd, IOC_ENABLE, 0);
	spin_ns(60000000);
	ioctl(fd, IOC_DISABLE, 0);
	uint64_t count = read1(fd);
	uint64_t head = __atomic_load_n(&up->data_head, __ATOMIC_ACQUIRE);
	char *data = (char *)up + up->data_offset;
	int samples = 0, bad = 0;
	for (uint64_t pos = 0; pos < head;) {
		struct header *h = (struct header *)(data + (pos % up->data_size));
		if (!h->size)
			break;
		if (h->type == RECORD_SAMPLE) {
			uint64_t *f = (uint64_t *)(h + 1);
			samples++;
			if (!in_maps(f[0]) || (uint32_t)f[1] != (uint32_t)getpid() || f[2] != 1000000 || h->misc != 2)
				bad++;
		}
		pos += h->size;
	}
	/*
	 * 60 ms of CPU at one sample per millisecond at most: timers expire no
	 * finer than the machine's timer resolution (a tick without high
	 * resolution), and a host that stalls the machine for a stretch makes
	 * the timer forward over the missed periods in one expiry: at least one
	 * sample is what is certain. The count is the processor's clock, within
	 * 5 % of the thread's.
	 */
	CHECK(samples >= 1 && samples <= 61 && bad == 0 && count >= 57000000, "%d timer samples, %d bad, count %llu", samples, bad,
	      (unsigned long long)count);
	munmap(up, len);
	close(fd);
	printf("perf_events: cpu-clock samples by timer at this program's addresses\n");
}

/*
 * A new period of a counting clock applies at once: a clock started with
 * a period of ten seconds and given one of a millisecond samples within
 * the next 60 ms of CPU, each sample carrying the new period.
 */
static void new_period_applies_at_once(void)
{
	struct attr a = sw(SW_CPU_CLOCK);
	a.sample_period = 10000000000ULL;
	a.sample_type = S_PERIOD;
	a.flags = F_DISABLED | F_EXCL_KERNEL;
	int fd = (int)perf_open(&a, 0, -1, -1, 0);
	CHECK(fd >= 0, "cpu-clock open %d", fd);
	if (fd < 0)
		return;
	size_t len = 9 * 4096;
	struct mmap_page *up = mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(up != MAP_FAILED, "mmap");
	if (up == MAP_FAILED) {
		close(fd);
		return;
	}
	ioctl(fd, IOC_ENABLE, 0);
	spin_ns(1000000);
	uint64_t period = 1000000;
	CHECK(ioctl(fd, IOC_PERIOD, &period) == 0, "period change: %s", strerror(errno));
	spin_ns(60000000);
	ioctl(fd, IOC_DISABLE, 0);
	uint64_t head = __atomic_load_n(&up->data_head, __ATOMIC_ACQUIRE);
	char *data = (char *)up + up->data_offset;
	int samples = 0, bad = 0;
	for (uint64_t pos = 0; pos < head;) {
		struct header *h = (struct header *)(data + (pos % up->data_size));
		if (!h->size)
			break;
		if (h->type == RECORD_SAMPLE) {
			samples++;
			if (*(uint64_t *)(h + 1) != period)
				bad++;
		}
		pos += h->size;
	}
	CHECK(samples >= 1 && bad == 0, "%d samples after the period change, %d with another period", samples, bad);
	munmap(up, len);
	close(fd);
	printf("perf_events: a new period of a counting clock applies at once\n");
}

/* Moving between processors counts one migration per move. */

/* Beyond the sample rate's share of a tick a sampling clock is throttled, announced, and let go at the tick. */
static void throttled_clock_keeps_counting(void)
{
	enum { REC_THROTTLE = 5, REC_UNTHROTTLE = 6 };
	struct attr a = sw(SW_TASK_CLOCK);
	a.sample_period = 10000;
	a.sample_type = S_IP;
	a.read_format = R_ENABLED | R_RUNNING;
	a.flags = F_DISABLED | F_EXCL_KERNEL;
	int fd = (int)perf_open(&a, 0, -1, -1, 0);
	CHECK(fd >= 0, "task-clock open %d", fd);
	if (fd < 0)
		return;
	uint64_t id = 0;
	ioctl(fd, IOC_ID, &id);
	size_t len = 9 * 4096;
	struct mmap_page *up = mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(up != MAP_FAILED, "mmap");
	if (up == MAP_FAILED) {
		close(fd);
		return;
	}
	write_file("/proc/sys/kernel/perf_event_max_sample_rate", "1000");
	/*
	 * A tick throttles only when five samples fall into it. On a busy host
	 * the emulator's timers may fire a few times a tick at most: run on in
	 * slices of forty milliseconds until a throttle and its end are seen.
	 */
	uint64_t t0 = thread_cpu_ns();
	int samples = 0, throttles = 0, unthrottles = 0, bad = 0, slices = 0;
	while (slices < 25 && !(throttles && unthrottles)) {
		ioctl(fd, IOC_ENABLE, 0);
		spin_ns(40000000);
		ioctl(fd, IOC_DISABLE, 0);
		slices++;
		samples = throttles = unthrottles = bad = 0;
		uint64_t head = __atomic_load_n(&up->data_head, __ATOMIC_ACQUIRE);
		char *data = (char *)up + up->data_offset;
		for (uint64_t pos = 0; pos < head && pos < up->data_size;) {
			struct header *h = (struct header *)(data + pos);
			if (!h->size)
				break;
			uint64_t *f = (uint64_t *)(h + 1);
			if (h->type == RECORD_SAMPLE)
				samples++;
			if (h->type == REC_THROTTLE || h->type == REC_UNTHROTTLE) {
				*(h->type == REC_THROTTLE ? &throttles : &unthrottles) += 1;
				bad += h->size != 32 || f[1] != id || f[2] != id;
			}
			pos += h->size;
		}
	}
	uint64_t spent = thread_cpu_ns() - t0;
	write_file("/proc/sys/kernel/perf_event_max_sample_rate", "100000");
	uint64_t v[3] = {};
	CHECK(read(fd, v, sizeof(v)) == sizeof(v), "read of the clock: %s", strerror(errno));
	uint64_t count = v[0];
	/* Forty milliseconds at one sample per 10 us is 4000 samples; a few a tick got through. */
	CHECK(throttles >= 1 && unthrottles >= 1 && bad == 0 && samples < 2000,
	      "%d samples in %d slices, %d throttle and %d unthrottle records, %d malformed", samples, slices,
	      throttles, unthrottles, bad);
	/*
	 * Throttling stops the samples, not the count, and counts no stretch
	 * twice (the clock stopped and started at the tick takes the context's
	 * time as of then): the clock reads its own running time, no more, and
	 * covers the thread's CPU time. It may run past the CPU time: when a
	 * wake-up preempts the thread, the switch reuses the wake-up's clock
	 * reading, so the stretch up to the switch (long on a loaded host) is
	 * charged to the woken task.
	 */
	CHECK(count * 10 >= spent * 9 && count <= v[2] && count * 100 >= v[2] * 99 && v[2] <= v[1],
	      "count %llu against %llu ns of CPU time (enabled %llu running %llu)", (unsigned long long)count,
	      (unsigned long long)spent, (unsigned long long)v[1], (unsigned long long)v[2]);
	munmap(up, len);
	close(fd);
	printf("perf_events: a throttled clock is announced, let go at the tick and keeps counting\n");
}

static void cpu_migrations_counted(void)
{
	long ncpu = sysconf(_SC_NPROCESSORS_ONLN);
	struct attr a = sw(SW_CPU_MIGRATIONS);
	int fd = (int)perf_open(&a, 0, -1, -1, 0);
	CHECK(fd >= 0, "migrations open %d", fd);
	if (fd < 0)
		return;
	cpu_set_t all, one;
	sched_getaffinity(0, sizeof(all), &all);
	int moves = 0;
	if (ncpu > 1) {
		for (int i = 0; i < 10; i++) {
			CPU_ZERO(&one);
			CPU_SET(i % 2, &one);
			if (sched_setaffinity(0, sizeof(one), &one) == 0)
				moves++;
			sched_yield();
		}
		sched_setaffinity(0, sizeof(all), &all);
	}
	uint64_t count = read1(fd);
	CHECK(ncpu > 1 ? count >= (uint64_t)moves - 1 && moves == 10 : count == 0, "%llu migrations for %d moves",
	      (unsigned long long)count, moves);
	close(fd);
	printf("perf_events: processor migrations counted\n");
}

/*
 * A group opened on a task that exits stays a group: the leader reads both
 * members' final values. Closing a member afterwards takes the group apart
 * as it would have before: the one left reads alone.
 */
static void exited_task_groups_stay_whole(void)
{
	static const struct {
		const char *what;
		int close_first; /* index of the member closed first */
	} cases[] = { { "the sibling closed first", 1 }, { "the leader closed first", 0 } };
	for (size_t c = 0; c < sizeof(cases) / sizeof(cases[0]); c++) {
		int go[2];
		CHECK(pipe(go) == 0, "pipe");
		pid_t pid = fork();
		if (pid == 0) {
			char ch;
			if (read(go[0], &ch, 1) != 1)
				_exit(2);
			long pg = sysconf(_SC_PAGESIZE);
			char *p = mmap(NULL, 8 * pg, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
			for (int i = 0; p != MAP_FAILED && i < 8; i++)
				p[i * pg] = 1;
			spin_ns(1000000);
			_exit(0);
		}
		struct attr a = sw(SW_TASK_CLOCK);
		a.read_format = R_ID | R_GROUP;
		int fd[2];
		fd[0] = (int)perf_open(&a, pid, -1, -1, 0);
		struct attr b = sw(SW_PAGE_FAULTS);
		b.read_format = a.read_format;
		fd[1] = (int)perf_open(&b, pid, -1, fd[0], 0);
		CHECK(fd[0] >= 0 && fd[1] >= 0, "%s: group on a child: %d %d", cases[c].what, fd[0], fd[1]);
		uint64_t id[2] = { 0, 0 };
		for (int i = 0; i < 2; i++)
			if (fd[i] >= 0)
				ioctl(fd[i], IOC_ID, &id[i]);
		CHECK(write(go[1], "x", 1) == 1, "start the child");
		waitpid(pid, NULL, 0);
		close(go[0]), close(go[1]);
		if (fd[0] < 0 || fd[1] < 0)
			return;
		uint64_t v[5];
		memset(v, 0xff, sizeof(v));
		ssize_t n = read(fd[0], v, sizeof(v));
		CHECK(n == 5 * 8 && v[0] == 2 && v[2] == id[0] && v[4] == id[1] && v[1] >= 1000000 && v[3] >= 8,
		      "%s: after the exit the leader reads %zd bytes: nr %llu, clock %llu, faults %llu", cases[c].what, n,
		      (unsigned long long)v[0], (unsigned long long)v[1], (unsigned long long)v[3]);
		int first = cases[c].close_first, left = 1 - first;
		close(fd[first]);
		memset(v, 0xff, sizeof(v));
		n = read(fd[left], v, sizeof(v));
		CHECK(n == 3 * 8 && v[0] == 1 && v[2] == id[left], "%s: the member left reads %zd bytes, nr %llu",
		      cases[c].what, n, (unsigned long long)v[0]);
		close(fd[left]);
	}
	printf("perf_events: a group opened on an exited task still reads as a group\n");
}

static volatile sig_atomic_t sigio_seen;
static void on_sigio(int sig)
{
	(void)sig;
	sigio_seen++;
}

/*
 * Signals of an inherited counter go to whoever asked for them on the
 * event it was copied from: a child's overflows signal the parent. The
 * parent's own faults stay below the period.
 */
static void inherited_copies_signal_the_owner(void)
{
	enum { PERIOD = 1000, TOUCHED = 3000 };
	struct sigaction sa, old;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_sigio;
	sa.sa_flags = SA_RESTART;
	sigaction(SIGIO, &sa, &old);
	struct attr a = sw(SW_PAGE_FAULTS);
	a.sample_period = PERIOD;
	a.flags = F_INHERIT;
	int fd = (int)perf_open(&a, 0, -1, -1, 0);
	CHECK(fd >= 0, "inherited sampler open %d", fd);
	if (fd < 0)
		return;
	CHECK(fcntl(fd, F_SETOWN, getpid()) == 0 && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_ASYNC) == 0,
	      "asynchronous notice: %s", strerror(errno));
	sigio_seen = 0;
	pid_t pid = fork();
	if (pid == 0) {
		long pg = sysconf(_SC_PAGESIZE);
		char *p = mmap(NULL, TOUCHED * pg, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		for (int i = 0; p != MAP_FAILED && i < TOUCHED; i++)
			p[i * pg] = 1;
		_exit(0);
	}
	waitpid(pid, NULL, 0);
	for (int i = 0; i < 100 && !sigio_seen; i++)
		usleep(1000);
	uint64_t n = read1(fd);
	CHECK(sigio_seen >= 1 && n >= TOUCHED, "SIGIO from the child's overflows: %d, %llu faults counted",
	      (int)sigio_seen, (unsigned long long)n);
	close(fd);
	sigaction(SIGIO, &old, NULL);
	printf("perf_events: an inherited copy's overflows signal the event's owner\n");
}

#define IOC_SET_OUTPUT 0x2405

/*
 * Output redirection: what may write into another event's buffer, and what
 * happens to a redirected event when that buffer's last mapping goes.
 */
static void output_redirection(void)
{
	struct attr t = sw(SW_PAGE_FAULTS);
	t.sample_period = 1;
	t.sample_type = S_ADDR;
	t.flags = F_DISABLED | F_EXCL_KERNEL;
	int target = (int)perf_open(&t, 0, -1, -1, 0);
	size_t len = 3 * 4096;
	struct mmap_page *ut = target >= 0 ? mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_SHARED, target, 0) : MAP_FAILED;
	CHECK(target >= 0 && ut != MAP_FAILED, "target ring: %d %s", target, strerror(errno));
	if (ut == MAP_FAILED)
		return;
	struct attr back = t;
	back.flags |= F_WRITE_BACKWARD;
	int plain = open("/proc/self/stat", O_RDONLY);
	int mapped = (int)perf_open(&t, 0, -1, -1, 0);
	void *um = mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_SHARED, mapped, 0);
	static const struct {
		const char *what;
		int kind; /* 0 a forward event of this task, 1 a backward one, 2 one on processor 0, 3 a mapped event */
		int use_plain;  /* redirect to an ordinary file instead */
		int err;
	} rows[] = {
		{ "a forward writer of the same task", 0, 0, 0 },
		{ "a backward writer into a forward buffer", 1, 0, EINVAL },
		{ "a writer bound to a processor", 2, 0, EINVAL },
		{ "an event with a mapping of its own", 3, 0, EINVAL },
		{ "an ordinary file as the target", 0, 1, EBADF },
	};
	for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		int fd = rows[i].kind == 3 ? mapped
			 : rows[i].kind == 2 ? (int)perf_open(&t, -1, 0, -1, 0)
					       : (int)perf_open(rows[i].kind ? &back : &t, 0, -1, -1, 0);
		CHECK(fd >= 0, "%s: open %d", rows[i].what, fd);
		if (fd < 0)
			continue;
		int r = ioctl(fd, IOC_SET_OUTPUT, rows[i].use_plain ? plain : target);
		CHECK(rows[i].err ? r == -1 && errno == rows[i].err : r == 0, "%s: %d %s", rows[i].what, r,
		      strerror(errno));
		if (fd != mapped)
			close(fd);
	}
	munmap(um, len);
	close(mapped);
	close(plain);

	/* The output flag of the open redirects as the command does: the records land in the target's ring. */
	int at_open = (int)perf_open(&t, 0, -1, target, 3);
	CHECK(at_open >= 0, "an event opened with the output and no-group flags: %d", at_open);
	if (at_open >= 0) {
		uint64_t before = __atomic_load_n(&ut->data_head, __ATOMIC_ACQUIRE);
		char *p = mmap(NULL, 4 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		ioctl(at_open, IOC_ENABLE, 0);
		for (int i = 0; i < 4; i++)
			p[i * 4096] = 1;
		ioctl(at_open, IOC_DISABLE, 0);
		munmap(p, 4 * 4096);
		uint64_t after = __atomic_load_n(&ut->data_head, __ATOMIC_ACQUIRE);
		CHECK(after >= before + 4 * 16, "the output flag's samples in the target's ring: %llu -> %llu",
		      (unsigned long long)before, (unsigned long long)after);
		close(at_open);
	}
	/* One of processor 0 may not write into a task's buffer. */
	CHECK(perf_open(&t, -1, 0, target, 3) == -EINVAL, "a processor's event with the output flag");

	/* A redirected event maps the buffer it writes into, at that buffer's size only. */
	int shared = (int)perf_open(&t, 0, -1, -1, 0);
	int loose = (int)perf_open(&t, 0, -1, -1, 0);
	CHECK(shared >= 0 && loose >= 0 && ioctl(shared, IOC_SET_OUTPUT, target) == 0 &&
		      ioctl(loose, IOC_SET_OUTPUT, target) == 0,
	      "redirections: %s", strerror(errno));
	CHECK(mmap(NULL, 2 * 4096, PROT_READ, MAP_SHARED, shared, 0) == MAP_FAILED && errno == EINVAL,
	      "a redirected event mapped at another size");
	struct mmap_page *us = mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_SHARED, shared, 0);
	CHECK(us != MAP_FAILED, "a redirected event maps its buffer: %s", strerror(errno));
	if (us != MAP_FAILED) {
		char *p = mmap(NULL, 4 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		ioctl(shared, IOC_ENABLE, 0);
		for (int i = 0; i < 4; i++)
			p[i * 4096] = 1;
		ioctl(shared, IOC_DISABLE, 0);
		munmap(p, 4 * 4096);
		uint64_t head = __atomic_load_n(&ut->data_head, __ATOMIC_ACQUIRE);
		CHECK(head >= 4 * 16 && us->data_head == head, "the samples are in the target's ring: %llu %llu",
		      (unsigned long long)head, (unsigned long long)us->data_head);
		munmap(us, len);
	}
	/* The buffer's last mapping gone, the event still redirected into it is let go: it maps a ring of its own. */
	munmap(ut, len);
	void *own = mmap(NULL, 2 * 4096, PROT_READ, MAP_SHARED, loose, 0);
	CHECK(own != MAP_FAILED, "a ring of its own after the target's last unmapping: %s", strerror(errno));
	if (own != MAP_FAILED)
		munmap(own, 2 * 4096);
	close(loose);
	close(shared);
	close(target);
	printf("perf_events: output redirection checks its target and ends with the target's last mapping\n");
}

/*
 * Records name tasks as the event's creator knows them: a task that is
 * pid 1 of its own namespace appears under the id this program knows it
 * by. Its new program's vDSO is named by its mapping.
 */
static void records_use_the_creators_pid_namespace(void)
{
	int report[2], go[2];
	CHECK(pipe(report) == 0 && pipe(go) == 0, "pipes");
	pid_t middle = fork();
	if (middle == 0) {
		if (unshare(CLONE_NEWPID))
			_exit(2);
		pid_t inner = fork();
		if (inner == 0) {
			char ch;
			if (getpid() != 1 || read(go[0], &ch, 1) != 1)
				_exit(3);
			execl("/proc/self/exe", "perf_events", "exec-child", (char *)NULL);
			_exit(4);
		}
		if (write(report[1], &inner, sizeof(inner)) != sizeof(inner))
			_exit(5);
		int status;
		waitpid(inner, &status, 0);
		_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 6);
	}
	pid_t inner = 0;
	CHECK(read(report[0], &inner, sizeof(inner)) == sizeof(inner) && inner > 1, "the inner task's id %d", inner);
	struct attr a = sw(9 /* dummy */);
	a.flags = F_MMAP | F_COMM | F_SAMPLE_ID_ALL;
	a.sample_type = S_TID;
	int fd = (int)perf_open(&a, inner, -1, -1, 0);
	size_t len = 9 * 4096;
	struct mmap_page *up = fd >= 0 ? mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
	CHECK(fd >= 0 && up != MAP_FAILED, "event on the inner task: %d %s", fd, strerror(errno));
	CHECK(write(go[1], "x", 1) == 1, "start the inner task");
	int status;
	waitpid(middle, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the inner task: status %#x", status);
	if (up != MAP_FAILED) {
		uint64_t head = __atomic_load_n(&up->data_head, __ATOMIC_ACQUIRE);
		char *data = (char *)up + up->data_offset;
		int records = 0, ours = 0, vdso = 0, comm = 0;
		for (uint64_t pos = 0; pos < head;) {
			struct header *h = (struct header *)(data + (pos % up->data_size));
			if (h->size == 0)
				break;
			uint32_t *w = (uint32_t *)(h + 1);
			uint32_t *trailer = (uint32_t *)((char *)h + h->size - 8);
			if (h->type == REC_MMAP || h->type == REC_COMM) {
				records++;
				ours += w[0] == (uint32_t)inner && w[1] == (uint32_t)inner && trailer[0] == (uint32_t)inner;
			}
			if (h->type == REC_MMAP && !strcmp((const char *)(w + 8), "[vdso]"))
				vdso++;
			if (h->type == REC_COMM && (h->misc & 0x2000))
				comm++;
			pos += h->size;
		}
		CHECK(records >= 2 && ours == records && vdso == 1 && comm == 1,
		      "%d records, %d with the ids of %d, %d vDSO mappings, %d exec names", records, ours, inner, vdso,
		      comm);
		munmap(up, len);
	}
	if (fd >= 0)
		close(fd);
	close(report[0]), close(report[1]), close(go[0]), close(go[1]);
	printf("perf_events: records name tasks in the creator's pid namespace\n");
}

/*
 * A reader woken every two samples: side-band records do not count
 * towards the two. Four mapping records and no sample leave the ring
 * quiet; two samples wake it.
 */
static void wakeup_events_count_samples(void)
{
	struct attr a = sw(SW_PAGE_FAULTS);
	a.sample_period = 1;
	a.sample_type = S_ADDR;
	a.wakeup_events = 2;
	a.flags = F_DISABLED | F_EXCL_KERNEL | F_MMAP_DATA;
	int fd = (int)perf_open(&a, 0, -1, -1, 0);
	size_t len = 3 * 4096;
	struct mmap_page *up = fd >= 0 ? mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
	CHECK(fd >= 0 && up != MAP_FAILED, "sampler with a ring: %d %s", fd, strerror(errno));
	if (up == MAP_FAILED)
		return;
	char *m[4];
	ioctl(fd, IOC_ENABLE, 0);
	for (int i = 0; i < 4; i++)
		m[i] = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	ioctl(fd, IOC_DISABLE, 0);
	struct pollfd p = { fd, POLLIN, 0 };
	int quiet = poll(&p, 1, 0);
	uint64_t head = __atomic_load_n(&up->data_head, __ATOMIC_ACQUIRE);
	ioctl(fd, IOC_ENABLE, 0);
	m[0][0] = 1;
	m[1][0] = 1;
	ioctl(fd, IOC_DISABLE, 0);
	p.revents = 0;
	int woken = poll(&p, 1, 1000);
	CHECK(head >= 4 * 40 && quiet == 0 && woken == 1 && (p.revents & POLLIN),
	      "%llu bytes of mapping records: poll %d; after two samples: poll %d revents %#x",
	      (unsigned long long)head, quiet, woken, p.revents);
	for (int i = 0; i < 4; i++)
		munmap(m[i], 4096);
	munmap(up, len);
	close(fd);
	printf("perf_events: a reader woken every n samples is not woken by side-band records\n");
}

struct refusal {
	const char *what;
	void (*set)(struct attr *a);
	int pid, cpu;
	unsigned long flags;
	int err;
};

static void r_size_small(struct attr *a) { a->size = 63; }
static void r_size_big(struct attr *a) { a->size = 4097; }
static void r_type(struct attr *a) { a->type = 77; }
static void r_config(struct attr *a) { a->config = 99; }
static void r_reserved(struct attr *a) { a->flags = 1ull << 40; }
static void r_sample_type(struct attr *a) { a->sample_type = 1ull << 19; }
static void r_read_format(struct attr *a) { a->read_format = 16; }
static void r_period(struct attr *a) { a->sample_period = 1ull << 63; }
static void r_freq(struct attr *a) { a->flags = F_FREQ; a->sample_period = 100001; }
static void r_branch(struct attr *a) { a->sample_type = S_BRANCH_STACK; a->branch_sample_type = 2; }
static void r_stack(struct attr *a) { a->sample_type = S_STACK_USER; a->sample_stack_user = 12; }
static void r_pinned_sibling(struct attr *a) { a->flags = F_PINNED; }
static void r_none(struct attr *a) { (void)a; }
static void r_clock(struct attr *a) { a->flags = 1ull << 25; a->clockid = 3; }
static void r_regs_empty(struct attr *a) { a->sample_type = S_REGS_USER; }
static void r_regs_ds(struct attr *a) { a->sample_type = S_REGS_USER; a->sample_regs_user = 1ull << REG_DS | 1; }
static void r_regs_intr_beyond(struct attr *a) { a->sample_type = S_REGS_INTR; a->sample_regs_intr = 1ull << 24; }
static void r_inherit_group(struct attr *a) { a->flags = F_INHERIT; a->read_format = R_GROUP; }
static void r_branch_valid(struct attr *a) { a->sample_type = S_BRANCH_STACK; a->branch_sample_type = 1 | 8; a->flags = F_EXCL_KERNEL; }

static void refused_attributes(void)
{
	struct attr lead = sw(SW_TASK_CLOCK);
	int leader = (int)perf_open(&lead, 0, -1, -1, 0);
	static const struct refusal cases[] = {
		{ "size 63", r_size_small, 0, -1, 0, E2BIG },
		{ "size 4097", r_size_big, 0, -1, 0, E2BIG },
		{ "unknown type", r_type, 0, -1, 0, ENOENT },
		{ "unknown software id", r_config, 0, -1, 0, ENOENT },
		{ "reserved flag bits", r_reserved, 0, -1, 0, EINVAL },
		{ "sample type beyond the last", r_sample_type, 0, -1, 0, EINVAL },
		{ "read format beyond the last", r_read_format, 0, -1, 0, EINVAL },
		{ "period with bit 63", r_period, 0, -1, 0, EINVAL },
		{ "frequency above the maximum rate", r_freq, 0, -1, 0, EINVAL },
		{ "branch mask with no branch kind", r_branch, 0, -1, 0, EINVAL },
		{ "user stack size not a multiple of 8", r_stack, 0, -1, 0, EINVAL },
		{ "unknown flag of the call", r_none, 0, -1, 16, EINVAL },
		{ "no task and no processor", r_none, -1, -1, 0, EINVAL },
		{ "processor beyond the last", r_none, 0, 4096, 0, EINVAL },
		{ "cgroup flag without a processor", r_none, 0, -1, 4, EINVAL },
		{ "no such task", r_none, 999999, -1, 0, ESRCH },
		{ "unknown clock", r_clock, 0, -1, 0, EINVAL },
		{ "user registers with no register", r_regs_empty, 0, -1, 0, EINVAL },
		{ "a segment register that is not recorded", r_regs_ds, 0, -1, 0, EINVAL },
		{ "interrupted register beyond the last", r_regs_intr_beyond, 0, -1, 0, EINVAL },
		{ "branch stacks without a branch recorder", r_branch_valid, 0, -1, 0, EOPNOTSUPP },
		{ "pinned sibling", r_pinned_sibling, 0, -1, 0, EINVAL },
		{ "a group read of an inherited event", r_inherit_group, 0, -1, 0, EINVAL },
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		struct attr a = sw(SW_PAGE_FAULTS);
		cases[i].set(&a);
		int group = cases[i].set == r_pinned_sibling ? leader : -1;
		long r = perf_open(&a, cases[i].pid, cases[i].cpu, group, cases[i].flags);
		CHECK(r == -cases[i].err, "%s: %ld, expected %d", cases[i].what, r, -cases[i].err);
		if (cases[i].err == E2BIG)
			CHECK(a.size == 112, "%s: the size written back is %u", cases[i].what, a.size);
		if (r >= 0)
			close((int)r);
	}
	/* A longer record is accepted when its unknown tail is zero, refused when it is not. */
	unsigned char big[128];
	memset(big, 0, sizeof(big));
	struct attr a = sw(SW_PAGE_FAULTS);
	a.size = 120;
	memcpy(big, &a, sizeof(a));
	long r = perf_open((struct attr *)big, 0, -1, -1, 0);
	CHECK(r >= 0, "a 120-byte record with a zero tail: %ld", r);
	if (r >= 0)
		close((int)r);
	big[115] = 1;
	CHECK(perf_open((struct attr *)big, 0, -1, -1, 0) == -E2BIG, "a non-zero byte past 112");
	/* Size 0 means the first version's 64 bytes. */
	a = sw(SW_PAGE_FAULTS);
	a.size = 0;
	r = perf_open(&a, 0, -1, -1, 0);
	CHECK(r >= 0, "size 0: %ld", r);
	if (r >= 0)
		close((int)r);
	/* Groups do not nest: a sibling cannot lead. */
	struct attr sib = sw(SW_PAGE_FAULTS);
	int member = (int)perf_open(&sib, 0, -1, leader, 0);
	CHECK(member >= 0, "a sibling: %d", member);
	CHECK(perf_open(&sib, 0, -1, member, 0) == -EINVAL, "a sibling as the leader");
	CHECK(perf_open(&sib, 0, -1, 0, 0) == -EBADF, "a leader that is no event");
	close(member);
	/* A group counts for one target: a member on another processor or task than its leader is refused. */
	CHECK(perf_open(&sib, 0, 0, leader, 0) == -EINVAL, "a member bound to processor 0 of a leader on any");
	pid_t kid = fork();
	if (kid == 0) {
		pause();
		_exit(0);
	}
	CHECK(kid > 0 && perf_open(&sib, kid, -1, leader, 0) == -EINVAL, "a member on another task than its leader");
	if (kid > 0) {
		kill(kid, SIGKILL);
		waitpid(kid, NULL, 0);
	}
	uint64_t zero = 0;
	CHECK(ioctl(leader, IOC_PERIOD, &zero) == -1 && errno == EINVAL, "a period on a counting event");
	/* A new period is held to the rules of the open: not 0, and bit 63 clear. */
	struct attr smp = sw(SW_PAGE_FAULTS);
	smp.sample_period = 1000;
	int sampler = (int)perf_open(&smp, 0, -1, -1, 0);
	CHECK(sampler >= 0, "a sampling event: %d", sampler);
	static const struct {
		const char *what;
		uint64_t value;
		int err;
	} periods[] = {
		{ "a period of 0", 0, EINVAL },
		{ "a period with bit 63", 1ull << 63, EINVAL },
		{ "a period of 2^63 - 1", (1ull << 63) - 1, 0 },
		{ "a period of 500", 500, 0 },
	};
	for (size_t i = 0; sampler >= 0 && i < sizeof(periods) / sizeof(periods[0]); i++) {
		uint64_t v = periods[i].value;
		int r = ioctl(sampler, IOC_PERIOD, &v);
		CHECK(periods[i].err ? r == -1 && errno == periods[i].err : r == 0, "%s: %d (%s)", periods[i].what, r,
		      r ? strerror(errno) : "accepted");
	}
	if (sampler >= 0)
		close(sampler);
	CHECK(ioctl(leader, 0x2499, 0) == -1 && errno == ENOTTY, "an unknown command");
	close(leader);
	printf("perf_events: refused attributes get their errors\n");
}

/* A "Name:  value kB" line of /proc/self/status, -1 if it is missing. */
static long status_kb(const char *name)
{
	char line[128];
	long v = -1;
	FILE *f = fopen("/proc/self/status", "r");
	while (f && fgets(line, sizeof(line), f))
		if (!strncmp(line, name, strlen(name)))
			v = strtol(line + strlen(name), NULL, 10);
	if (f)
		fclose(f);
	return v;
}

/* As uid 1000 under each paranoia level: what may be opened. */
static void paranoia_levels(void)
{
	static const struct {
		const char *level;
		int user_task, kernel_task, user_cpu;
	} levels[] = {
		{ "3", -EACCES, -EACCES, -EACCES },
		{ "2", 0, -EACCES, -EACCES },
		{ "1", 0, 0, -EACCES },
		{ "0", 0, 0, 0 },
	};
	for (size_t i = 0; i < sizeof(levels) / sizeof(levels[0]); i++) {
		write_file("/proc/sys/kernel/perf_event_paranoid", levels[i].level);
		pid_t pid = fork();
		if (pid == 0) {
			if (setgid(1000) || setuid(1000))
				_exit(2);
			struct attr a = sw(SW_PAGE_FAULTS);
			a.flags = F_EXCL_KERNEL;
			long r1 = perf_open(&a, 0, -1, -1, 0);
			struct attr b = sw(SW_PAGE_FAULTS);
			long r2 = perf_open(&b, 0, -1, -1, 0);
			long r3 = perf_open(&a, -1, 0, -1, 0);
			int ok = (r1 >= 0 ? 0 : r1) == levels[i].user_task && (r2 >= 0 ? 0 : r2) == levels[i].kernel_task &&
				 (r3 >= 0 ? 0 : r3) == levels[i].user_cpu;
			if (!ok)
				printf("perf_events: paranoia %s: %ld %ld %ld\n", levels[i].level, r1, r2, r3);
			_exit(ok ? 0 : 1);
		}
		int status;
		waitpid(pid, &status, 0);
		CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "paranoia level %s", levels[i].level);
	}
	/* Buffers beyond perf_event_mlock_kb per processor count against the locked-memory limit. */
	write_file("/proc/sys/kernel/perf_event_paranoid", "0");
	write_file("/proc/sys/kernel/perf_event_mlock_kb", "4");
	pid_t pid = fork();
	if (pid == 0) {
		struct rlimit rl = { 0, 0 };
		if (setrlimit(RLIMIT_MEMLOCK, &rl) || setgid(1000) || setuid(1000))
			_exit(2);
		struct attr a = sw(SW_PAGE_FAULTS);
		a.flags = F_EXCL_KERNEL;
		int fd = (int)perf_open(&a, 0, -1, -1, 0);
		void *big = mmap(NULL, 9 * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
		int big_refused = big == MAP_FAILED && errno == EPERM;
		void *small = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
		if (!big_refused || small == MAP_FAILED)
			printf("perf_events: locked-memory limit: %d %p\n", big_refused, small);
		fflush(stdout);
		_exit(fd >= 0 && big_refused && small != MAP_FAILED ? 0 : 1);
	}
	int status;
	waitpid(pid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "buffers over the locked-memory allowance refused");
	/*
	 * Pages beyond the allowance are pinned in the process: they show as
	 * VmPin while mapped, and a second buffer must fit the limit together
	 * with those already pinned.
	 */
	pid = fork();
	if (pid == 0) {
		long allowance = sysconf(_SC_NPROCESSORS_ONLN); /* 4 kB per processor */
		long limit = 18 - allowance;                     /* pages: both extras never fit together */
		struct rlimit rl = { (rlim_t)limit * 4096, (rlim_t)limit * 4096 };
		if (allowance > 8 || setrlimit(RLIMIT_MEMLOCK, &rl) || setgid(1000) || setuid(1000))
			_exit(2);
		struct attr a = sw(SW_PAGE_FAULTS);
		a.flags = F_EXCL_KERNEL;
		int f1 = (int)perf_open(&a, 0, -1, -1, 0), f2 = (int)perf_open(&a, 0, -1, -1, 0);
		long pin0 = status_kb("VmPin:");
		void *m1 = mmap(NULL, 9 * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, f1, 0);
		long pin1 = status_kb("VmPin:");
		void *m2 = mmap(NULL, 9 * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, f2, 0);
		int second_refused = m2 == MAP_FAILED && errno == EPERM;
		if (m1 != MAP_FAILED)
			munmap(m1, 9 * 4096);
		long pin2 = status_kb("VmPin:");
		int ok = f1 >= 0 && f2 >= 0 && m1 != MAP_FAILED && pin0 == 0 && pin1 == (9 - allowance) * 4 &&
			 second_refused && pin2 == 0;
		if (!ok)
			printf("perf_events: pinned pages: %d %p %ld %ld %d %ld\n", f1, m1, pin0, pin1, second_refused, pin2);
		fflush(stdout);
		_exit(ok ? 0 : 1);
	}
	waitpid(pid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "pages over the allowance pinned in the process");
	write_file("/proc/sys/kernel/perf_event_mlock_kb", "516");
	write_file("/proc/sys/kernel/perf_event_paranoid", "3");
	struct attr a = sw(SW_PAGE_FAULTS);
	long r = perf_open(&a, 0, -1, -1, 0);
	CHECK(r >= 0, "the privileged caller is not bound by paranoia 3: %ld", r);
	if (r >= 0)
		close((int)r);
	printf("perf_events: an unprivileged user is refused per the paranoia levels\n");
}

int main(int argc, char **argv)
{
	if (argc > 1 && !strcmp(argv[1], "exec-child"))
		return exec_child_work();
	task_clock_matches_thread_clock();
	context_switches_counted_exactly();
	read_formats_and_groups();
	groups_shrink_when_members_close();
	inherited_counter_folds_children();
	page_fault_samples_in_the_ring();
	user_call_chains_name_the_callers();
	kernel_call_chains_before_user();
	user_registers_and_stack_copies();
	backward_ring_newest_first();
	breakpoint_events_fire();
	frequency_mode_converges();
	side_band_records();
	sched_switch_raw_records();
	tracepoint_filters();
	breakpoint_on_a_running_task();
	cgroup_events_count_their_tasks();
	aux_mappings_refused();
	inherit_stat_read_records();
	inherited_threads_count_exactly();
	enable_on_exec_counts_the_new_program();
	event_source_types();
	cpu_clock_samples_by_timer();
	new_period_applies_at_once();
	throttled_clock_keeps_counting();
	cpu_migrations_counted();
	exited_task_groups_stay_whole();
	inherited_copies_signal_the_owner();
	output_redirection();
	records_use_the_creators_pid_namespace();
	wakeup_events_count_samples();
	refused_attributes();
	paranoia_levels();
	if (failures) {
		printf("perf_events: %d failures\n", failures);
		return 1;
	}
	printf("perf_events: passed\n");
	return 0;
}
