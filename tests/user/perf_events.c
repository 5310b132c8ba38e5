/*
 * Performance events as a program sees them, through a small perf tool of
 * our own: a task-clock counter around a busy loop against the thread's
 * CPU clock, context switches of two ping-pong processes against their own
 * switch counts, read formats and control commands, an inherited counter
 * that folds in an exited child, page-fault samples read from the mapped
 * ring, and a table of refused attributes and paranoia levels.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <sched.h>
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
       F_FREQ = 1 << 10, F_SAMPLE_ID_ALL = 1 << 18 };
enum { SW_CPU_CLOCK, SW_TASK_CLOCK, SW_PAGE_FAULTS, SW_CONTEXT_SWITCHES, SW_CPU_MIGRATIONS };
enum { S_RAW = 1024, S_IP = 1, S_TID = 2, S_TIME = 4, S_ADDR = 8, S_ID = 64, S_PERIOD = 256, S_BRANCH_STACK = 2048,
       S_STACK_USER = 8192 };
enum { R_ENABLED = 1, R_RUNNING = 2, R_ID = 4, R_GROUP = 8 };
#define IOC_ENABLE 0x2400
#define IOC_DISABLE 0x2401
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
	if (mounted)
		umount("/perf_sysfs");
	printf("perf_events: event_source devices give the software and tracepoint types\n");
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

/* Moving between processors counts one migration per move. */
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
		{ "pinned sibling", r_pinned_sibling, 0, -1, 0, EINVAL },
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
	uint64_t zero = 0;
	CHECK(ioctl(leader, IOC_PERIOD, &zero) == -1 && errno == EINVAL, "a period on a counting event");
	CHECK(ioctl(leader, 0x2499, 0) == -1 && errno == ENOTTY, "an unknown command");
	close(leader);
	printf("perf_events: refused attributes get their errors\n");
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
	write_file("/proc/sys/kernel/perf_event_mlock_kb", "516");
	write_file("/proc/sys/kernel/perf_event_paranoid", "3");
	struct attr a = sw(SW_PAGE_FAULTS);
	long r = perf_open(&a, 0, -1, -1, 0);
	CHECK(r >= 0, "the privileged caller is not bound by paranoia 3: %ld", r);
	if (r >= 0)
		close((int)r);
	printf("perf_events: an unprivileged user is refused per the paranoia levels\n");
}

int main(void)
{
	task_clock_matches_thread_clock();
	context_switches_counted_exactly();
	read_formats_and_groups();
	inherited_counter_folds_children();
	page_fault_samples_in_the_ring();
	sched_switch_raw_records();
	event_source_types();
	cpu_clock_samples_by_timer();
	cpu_migrations_counted();
	refused_attributes();
	paranoia_levels();
	if (failures) {
		printf("perf_events: %d failures\n", failures);
		return 1;
	}
	printf("perf_events: passed\n");
	return 0;
}
