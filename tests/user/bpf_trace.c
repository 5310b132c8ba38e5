/*
 * Tracing programs from a program, with our own loader (raw bpf(2) and
 * perf_event_open calls, programs assembled from instruction tables): a
 * kprobe program on the getpid call counts this process's calls in a hash
 * map and keeps what the pid, comm and clock helpers told it; probe_read and
 * probe_write_user reach this process's memory, and a failed read leaves
 * zeros; a tracepoint
 * program on sched_process_fork reads the parent and child pids from its
 * record; bpf_trace_printk's line is read back from trace_pipe, and its
 * format checks refuse the bad formats of a table; a kprobe program sends
 * raw samples through a perf-event array; a stack id lands in a stack map;
 * a kprobe program asks whether its task is under the cgroups of an array;
 * the verifier refuses context reads out of bounds for each tracing type.
 * Prints "bpf_trace: passed" when every check held.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define NR_bpf 321
#define NR_perf_event_open 298

/* The values are the bpf(2) command numbers and rely on their order: counting from 0, OBJ_PIN is 6
   and OBJ_GET is 7. A name inserted in the middle would shift the commands after it. */
enum { MAP_CREATE, MAP_LOOKUP, MAP_UPDATE, MAP_DELETE, MAP_NEXT_KEY, PROG_LOAD, OBJ_PIN, OBJ_GET };
enum { MAP_HASH = 1, MAP_ARRAY = 2, MAP_PERF_EVENT_ARRAY = 4, MAP_STACK_TRACE = 7 };
enum { PROG_KPROBE = 2, PROG_TRACEPOINT = 5, PROG_PERF_EVENT = 7 };
/* Helper numbers go into the imm field of a call instruction. A few programs below give the number
   directly, such as CALL(2), CALL(36) and CALL(37). */
enum { FN_lookup = 1, FN_probe_read = 4, FN_ktime = 5, FN_printk = 6, FN_pid_tgid = 14, FN_comm = 16,
       FN_perf_output = 25, FN_stackid = 27 };
/* Loading a kprobe program requires the running kernel's version code, so this must match the
   kernel under test. It packs as 0x040952. kprobe_counts also loads with the code 1 and expects
   -EINVAL. */
#define KERNEL_VERSION ((4 << 16) | (9 << 8) | 82)

#define PERF_TYPE_SOFTWARE 1
#define PERF_TYPE_TRACEPOINT 2
#define SW_CPU_CLOCK 0
#define SW_BPF_OUTPUT 10
#define S_RAW 1024
#define IOC_ENABLE 0x2400
#define IOC_SET_BPF 0x40042408
/* F_DISABLED and F_INHERIT are the two lowest bits of the attribute's flag word, which perf_attr
   declares as one plain 64-bit field. They can be ORed together, as perf_event_program does. */
#define F_DISABLED 1
#define F_INHERIT 2

#define TRACEFS "/bpf_tracefs"

/* One argument block for the bpf(2) commands, each struct being the layout of one group of them.
   The kernel refuses nonzero bytes beyond the fields a command uses, so callers clear the whole
   union before filling it. */
union attr {
	struct {
		uint32_t map_type, key_size, value_size, max_entries, map_flags;
	};
	struct {
		uint32_t map_fd, pad;
		uint64_t key, value, flags;
	};
	struct {
		uint32_t prog_type, insn_cnt;
		uint64_t insns, license;
		uint32_t log_level, log_size;
		uint64_t log_buf;
		uint32_t kern_version;
	};
	/* Raw view for layouts that have no struct here. perf_array_slots_per_file writes a path
	   pointer at byte 0 and a descriptor at byte 8 through it. */
	unsigned char bytes[48];
};

/* The published perf event attributes, written out as any tool would. */
struct perf_attr {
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
/* perf_open passes this size to the kernel, which uses it to tell which revision of the record it
   is given. Padding or a changed field type would move later fields, and this stops the build if
   the total changes. */
_Static_assert(sizeof(struct perf_attr) == 112, "attribute record size");

/* One eight-byte eBPF instruction. Its layout is what the kernel reads, since prog_load passes
   arrays of it straight through. */
struct insn {
	uint8_t code;
	uint8_t regs; /* dst in the low nibble, src in the high one */
	int16_t off;
	int32_t imm;
};

/* Packs both register numbers into one byte: MOV64_REG(6, 1) has destination 6 and source 1, so
   regs becomes 0x16. Registers must stay in 0 to 10 for the nibbles to hold valid numbers. */
#define I(c, d, s, o, i) ((struct insn){ (c), (uint8_t)((d) | ((s) << 4)), (o), (i) })
#define MOV64_IMM(d, i) I(0xb7, d, 0, 0, i)
#define MOV64_REG(d, s) I(0xbf, d, s, 0, 0)
#define ADD64_IMM(d, i) I(0x07, d, 0, 0, i)
#define RSH64_IMM(d, i) I(0x77, d, 0, 0, i)
#define LDX_B(d, s, o) I(0x71, d, s, o, 0)
#define LDX_W(d, s, o) I(0x61, d, s, o, 0)
#define LDX_DW(d, s, o) I(0x79, d, s, o, 0)
#define ST_W(d, o, i) I(0x62, d, 0, o, i)
#define ST_DW(d, o, i) I(0x7a, d, 0, o, i)
#define STX_W(d, s, o) I(0x63, d, s, o, 0)
#define STX_DW(d, s, o) I(0x7b, d, s, o, 0)
#define XADD_DW(d, s, o) I(0xdb, d, s, o, 0)
/* A jump offset counts instruction slots from the one after the jump. Adding or removing an
   instruction between a jump and its target means changing the offset by hand. */
#define JEQ_IMM(d, i, o) I(0x15, d, 0, o, i)
#define JNE_REG(d, s, o) I(0x5d, d, s, o, 0)
#define CALL(f) I(0x85, 0, 0, 0, f)
#define EXIT() I(0x95, 0, 0, 0, 0)
/* Fills two instruction slots, and jump offsets must count both. Source register 1 marks the
   immediate as a map descriptor, which the kernel turns into a map address at load time; with 0 it
   would be a plain number. */
#define LD_MAP_FD(d, fd) I(0x18, d, 1, 0, fd), I(0, 0, 0, 0, 0)
/* Also two slots: the low 32 bits go in the first immediate and the high 32 bits in the second.
   For 1ULL << 32 the immediates are 0 and then 1. */
#define LD_IMM64(d, v) I(0x18, d, 0, 0, (int32_t)(uint32_t)(v)), I(0, 0, 0, 0, (int32_t)((uint64_t)(v) >> 32))

/* Failed checks are counted rather than ending the run, so one run can report several. main turns
   a nonzero count into exit status 1. */
static int failures;

static void fail(const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	printf("bpf_trace: FAIL ");
	vprintf(fmt, ap);
	printf("\n");
	va_end(ap);
	failures++;
}

/* The do/while wrapper makes the macro a single statement, which the unbraced if/else in
   trace_printk depends on. The message arguments are evaluated only when the condition is false,
   and after it, so an errno argument shows what the condition left there. */
#define CHECK(cond, ...)                  \
	do {                              \
		if (!(cond))              \
			fail(__VA_ARGS__); \
	} while (0)

/* Folds the -1 and errno convention into one return value: a descriptor or 0 on success, a
   negative errno on failure. Checks can then compare directly with values such as -EINVAL. */
static long bpf_call(int cmd, union attr *a)
{
	long r = syscall(NR_bpf, cmd, a, sizeof(*a));

	return r < 0 ? -errno : r;
}

static long map_create(uint32_t type, uint32_t ks, uint32_t vs, uint32_t max)
{
	union attr a;

	memset(&a, 0, sizeof(a));
	a.map_type = type;
	a.key_size = ks;
	a.value_size = vs;
	a.max_entries = max;
	return bpf_call(MAP_CREATE, &a);
}

/* Serves lookup, update and delete, which share one layout. For a lookup the kernel writes the
   map's full value size to value, so the buffer must be at least that large. Delete passes NULL as
   value. */
static long map_op(int cmd, int fd, const void *key, void *value, uint64_t flags)
{
	union attr a;

	memset(&a, 0, sizeof(a));
	a.map_fd = (uint32_t)fd;
	a.key = (uintptr_t)key;
	a.value = (uintptr_t)value;
	a.flags = flags;
	return bpf_call(cmd, &a);
}

/* Holds the verifier's log of the latest prog_load only. A message that quotes it has to be
   printed before the next load. */
static char log_text[65536];

static long prog_load(uint32_t type, const struct insn *insns, unsigned int n)
{
	union attr a;

	memset(&a, 0, sizeof(a));
	a.prog_type = type;
	a.insns = (uintptr_t)insns;
	a.insn_cnt = n;
	/* The licence string matters: the kernel lets only programs under a GPL-compatible licence
	   call helpers such as probe_read, trace_printk and perf_event_output. */
	a.license = (uintptr_t)"GPL";
	a.log_level = 1;
	a.log_size = sizeof(log_text);
	a.log_buf = (uintptr_t)log_text;
	a.kern_version = KERNEL_VERSION;
	/* Emptied first because a load refused before the verifier runs writes no log. Without this, a
	   failure message would show the text of an earlier program. */
	log_text[0] = 0;
	return bpf_call(PROG_LOAD, &a);
}

/* Opens the event with no group leader and no flags, and returns a negative errno on failure.
   Callers pass pid 0 and cpu -1, meaning the calling task on whichever CPU it runs. It fills in
   the size field of the caller's record. */
static long perf_open(struct perf_attr *pa, int pid, int cpu)
{
	pa->size = sizeof(*pa);
	long r = syscall(NR_perf_event_open, pa, pid, cpu, -1, 0);
	return r < 0 ? -errno : r;
}

/* Callers choose the effect through flags: O_APPEND adds a line to kprobe_events beside the
   existing definitions, and O_TRUNC empties the trace at open, where the text is "" and no bytes
   are written. The file must already exist. */
static int write_file(const char *path, const char *text, int flags)
{
	int fd = open(path, O_WRONLY | flags);
	if (fd < 0)
		return -errno;
	ssize_t n = write(fd, text, strlen(text));
	/* The error is taken before close, which could overwrite errno. */
	int e = n < 0 ? -errno : 0;
	close(fd);
	return e;
}

static int read_int_file(const char *path)
{
	/* The buffer starts as zeros and the read leaves its last byte alone, so atoi gets a
	   terminated string. A missing or empty file gives -1, which event_with_prog takes as no such
	   event. */
	char buf[32] = { 0 };
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	ssize_t n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	return n > 0 ? atoi(buf) : -1;
}

/*
 * A perf event counting this process's hits of the trace event
 * system/name, with prog attached; -errno on failure.
 */
static long event_with_prog(const char *system, const char *name, long prog, long *attach_err)
{
	char path[128];
	struct perf_attr pa;

	snprintf(path, sizeof(path), TRACEFS "/events/%s/%s/id", system, name);
	int id = read_int_file(path);
	if (id < 0)
		return -ENOENT;
	/* The trace event's id goes into config, and a sample period of 1 makes each hit count.
	   attach_err is set only once the event is open, so callers test the returned descriptor
	   before trusting it. */
	memset(&pa, 0, sizeof(pa));
	pa.type = PERF_TYPE_TRACEPOINT;
	pa.config = (uint64_t)id;
	pa.sample_period = 1;
	pa.sample_type = S_RAW;
	pa.flags = F_DISABLED;
	long fd = perf_open(&pa, 0, -1);
	if (fd < 0)
		return fd;
	*attach_err = ioctl((int)fd, IOC_SET_BPF, (int)prog) < 0 ? -errno : 0;
	/* The event is opened disabled and enabled only after the program is attached, so no hit is
	   counted before the program can judge it. If attaching fails the event stays disabled, but
	   its descriptor is still returned and the caller must close it. */
	if (*attach_err == 0)
		ioctl((int)fd, IOC_ENABLE, 0);
	return fd;
}

/* ---- kprobe program: counts, pid, comm and clock ---- */

static uint64_t mono_ns(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (uint64_t)ts.tv_sec * 1000000000ULL + (uint64_t)ts.tv_nsec;
}

static void kprobe_counts(void)
{
	enum { CALLS = 25 };
	uint32_t tgid = (uint32_t)getpid();
	uint64_t zero = 0, v = 0;
	long hfd = map_create(MAP_HASH, 4, 8, 16), afd = map_create(MAP_ARRAY, 4, 8, 4);

	CHECK(hfd >= 0 && afd >= 0, "maps: %ld %ld", hfd, afd);
	/* The seeded entry doubles as the filter. The program looks its caller's tgid up and exits on
	   a miss, so getpid calls by other processes change neither the count nor the array slots. */
	CHECK(map_op(MAP_UPDATE, (int)hfd, &tgid, &zero, 0) == 0, "seed the count");
	/*
	 * Count under this process's tgid; then keep pid_tgid (slot 0), the
	 * first 8 bytes of comm (1) and the clock (2).
	 */
	const struct insn prog[] = {
		MOV64_REG(6, 1),
		CALL(FN_pid_tgid),
		MOV64_REG(7, 0),
		RSH64_IMM(0, 32),
		STX_W(10, 0, -4),
		LD_MAP_FD(1, (int)hfd),
		MOV64_REG(2, 10),
		ADD64_IMM(2, -4),
		CALL(FN_lookup),
		JEQ_IMM(0, 0, 33),
		MOV64_IMM(1, 1),
		XADD_DW(0, 1, 0),
		/* slot 0: pid_tgid */
		ST_W(10, -4, 0),
		LD_MAP_FD(1, (int)afd),
		MOV64_REG(2, 10),
		ADD64_IMM(2, -4),
		CALL(FN_lookup),
		JEQ_IMM(0, 0, 24),
		STX_DW(0, 7, 0),
		/* slot 1: comm, read into the stack */
		MOV64_REG(1, 10),
		ADD64_IMM(1, -24),
		MOV64_IMM(2, 16),
		CALL(FN_comm),
		ST_W(10, -4, 1),
		LD_MAP_FD(1, (int)afd),
		MOV64_REG(2, 10),
		ADD64_IMM(2, -4),
		CALL(FN_lookup),
		JEQ_IMM(0, 0, 12),
		LDX_DW(1, 10, -24),
		STX_DW(0, 1, 0),
		/* slot 2: the clock */
		ST_W(10, -4, 2),
		LD_MAP_FD(1, (int)afd),
		MOV64_REG(2, 10),
		ADD64_IMM(2, -4),
		CALL(FN_lookup),
		JEQ_IMM(0, 0, 3),
		MOV64_REG(8, 0),
		CALL(FN_ktime),
		STX_DW(8, 0, 0),
		MOV64_IMM(0, 0),
		EXIT(),
	};
	/* The four null checks on lookup results all jump to the closing MOV64_IMM(0, 0). The first
	   one is instruction 10 and skips 33, so it lands on 10 + 1 + 33 = 44. The verifier refuses a
	   program that uses a lookup result without such a check. */
	long pfd = prog_load(PROG_KPROBE, prog, sizeof(prog) / sizeof(prog[0]));
	CHECK(pfd >= 0, "kprobe program load: %ld: %s", pfd, log_text);

	/* Builds the request by hand because prog_load fills in the right version. Only kern_version
	   differs in substance from the load that just succeeded, apart from the log left out, so
	   -EINVAL points at the version. */
	union attr a;
	memset(&a, 0, sizeof(a));
	a.prog_type = PROG_KPROBE;
	a.insns = (uintptr_t)prog;
	a.insn_cnt = sizeof(prog) / sizeof(prog[0]);
	a.license = (uintptr_t)"GPL";
	a.kern_version = 1;
	CHECK(bpf_call(PROG_LOAD, &a) == -EINVAL, "a kprobe program for another kernel version is refused");

	CHECK(write_file(TRACEFS "/kprobe_events", "p:bpftest/getpid sys_getpid\n", O_APPEND) == 0,
	      "define the getpid kprobe event");
	long attach = -1;
	long efd = event_with_prog("bpftest", "getpid", pfd, &attach);
	CHECK(efd >= 0 && attach == 0, "attach the kprobe program: %ld %ld", efd, attach);

	/* The same event takes one program; a tracepoint program does not fit a kprobe event. */
	struct insn ret1[] = { MOV64_IMM(0, 1), EXIT() };
	long tp = prog_load(PROG_TRACEPOINT, ret1, 2);
	/* The check for an existing program comes before the check of the program's type, so the
	   tracepoint program in the next check also gets EEXIST and not EINVAL. errno is read right
	   after the failing ioctl, inside the same condition. */
	CHECK(efd >= 0 && ioctl((int)efd, IOC_SET_BPF, (int)pfd) < 0 && errno == EEXIST, "second program on the event");
	CHECK(efd >= 0 && tp >= 0 && ioctl((int)efd, IOC_SET_BPF, (int)tp) < 0 && errno == EEXIST,
	      "tracepoint program on an event that has one");
	close((int)tp);

	uint64_t before = mono_ns();
	/* Goes through syscall so that each turn enters the kernel whatever the C library does.
	   Another getpid system call by this process between attaching and the lookup would push the
	   count past 25. */
	for (int i = 0; i < CALLS; i++)
		syscall(SYS_getpid);
	uint64_t after = mono_ns();

	CHECK(map_op(MAP_LOOKUP, (int)hfd, &tgid, &v, 0) == 0 && v == CALLS, "kprobe counted %llu calls, not %d",
	      (unsigned long long)v, CALLS);
	uint32_t k = 0;
	/* The helper returns the tgid in the high half and the thread id in the low half. This process
	   has one thread, so both are equal: pid 300 gives 0x12c0000012c. */
	uint64_t want = (uint64_t)tgid << 32 | (uint32_t)syscall(SYS_gettid);
	CHECK(map_op(MAP_LOOKUP, (int)afd, &k, &v, 0) == 0 && v == want, "pid_tgid %llx, not %llx",
	      (unsigned long long)v, (unsigned long long)want);
	k = 1;
	/* Array values are 8 bytes, so only the first 8 bytes of the name come back. With the name
	   main sets, the comparison covers "bpf_trac". */
	char comm[17] = { 0 }, mine[17] = { 0 };
	prctl(PR_GET_NAME, mine);
	CHECK(map_op(MAP_LOOKUP, (int)afd, &k, comm, 0) == 0 && memcmp(comm, mine, 8) == 0, "comm \"%.8s\", not \"%.8s\"",
	      comm, mine);
	k = 2;
	CHECK(map_op(MAP_LOOKUP, (int)afd, &k, &v, 0) == 0 && v >= before && v <= after,
	      "clock %llu outside [%llu, %llu]", (unsigned long long)v, (unsigned long long)before,
	      (unsigned long long)after);

	/* The program said 0 every time: the event recorded none of the hits. */
	uint64_t recorded = 99;
	/* Reading the event gives its 8-byte hit count. Starting from 99 keeps a failed read from
	   looking like the expected 0. */
	CHECK(read((int)efd, &recorded, 8) == 8 && recorded == 0, "event counted %llu hits its program dropped",
	      (unsigned long long)recorded);

	/* After the event closes the program no longer runs. */
	close((int)efd);
	syscall(SYS_getpid);
	CHECK(map_op(MAP_LOOKUP, (int)hfd, &tgid, &v, 0) == 0 && v == CALLS, "count after close: %llu",
	      (unsigned long long)v);
	/* The event descriptor has to be closed before this, because the kernel refuses to remove a
	   kprobe event that is still in use. */
	CHECK(write_file(TRACEFS "/kprobe_events", "-:bpftest/getpid\n", O_APPEND) == 0, "remove the kprobe event");
	close((int)pfd);
	close((int)hfd);
	close((int)afd);
	printf("bpf_trace: kprobe program counts\n");
}

/* ---- reading and writing memory from a program ---- */

static volatile uint64_t probe_target = 41;

static void probe_memory(void)
{
	/* The tgid is built into the program as a constant, since a call by another process would also
	   run it. In such a process the address of probe_target means something else, so the program
	   must leave before it touches memory. */
	uint32_t tgid = (uint32_t)getpid();
	long afd = map_create(MAP_ARRAY, 4, 32, 1);
	uint64_t addr = (uintptr_t)&probe_target;

	CHECK(afd >= 0, "probe results map: %ld", afd);
	/*
	 * For this process: read probe_target, write it back plus one, then
	 * read address 0 into a filled buffer; keep the three results and
	 * what the failed read left in the buffer.
	 */
	const struct insn prog[] = {
		CALL(FN_pid_tgid),
		RSH64_IMM(0, 32),
		LD_IMM64(1, tgid),
		JNE_REG(0, 1, 41),
		MOV64_REG(1, 10), ADD64_IMM(1, -8), MOV64_IMM(2, 8), LD_IMM64(3, addr), CALL(FN_probe_read),
		STX_DW(10, 0, -16),
		LDX_DW(1, 10, -8), ADD64_IMM(1, 1), STX_DW(10, 1, -8),
		LD_IMM64(1, addr), MOV64_REG(2, 10), ADD64_IMM(2, -8), MOV64_IMM(3, 8), CALL(36),
		STX_DW(10, 0, -24),
		ST_DW(10, -32, 0x55555555),
		MOV64_REG(1, 10), ADD64_IMM(1, -32), MOV64_IMM(2, 8), MOV64_IMM(3, 0), CALL(FN_probe_read),
		STX_DW(10, 0, -40),
		LDX_DW(1, 10, -32), STX_DW(10, 1, -48),
		ST_W(10, -52, 0),
		LD_MAP_FD(1, (int)afd),
		MOV64_REG(2, 10),
		ADD64_IMM(2, -52),
		CALL(FN_lookup),
		JEQ_IMM(0, 0, 8),
		LDX_DW(1, 10, -16), STX_DW(0, 1, 0),
		LDX_DW(1, 10, -24), STX_DW(0, 1, 8),
		LDX_DW(1, 10, -40), STX_DW(0, 1, 16),
		LDX_DW(1, 10, -48), STX_DW(0, 1, 24),
		MOV64_IMM(0, 0),
		EXIT(),
	};
	/* Results wait on the stack at -16 (read), -24 (write), -40 (failed read) and -48 (buffer
	   after it), then go to bytes 0, 8, 16 and 24 of the single map value. The buffer is filled
	   with 0x55555555 beforehand, so finding 0 proves the failed read cleared it. */
	long pfd = prog_load(PROG_KPROBE, prog, sizeof(prog) / sizeof(prog[0]));
	CHECK(pfd >= 0, "probe program load: %ld: %s", pfd, log_text);
	CHECK(write_file(TRACEFS "/kprobe_events", "p:bpftest/geteuid sys_geteuid\n", O_APPEND) == 0,
	      "define the geteuid kprobe event");
	long attach = -1;
	long efd = event_with_prog("bpftest", "geteuid", pfd, &attach);
	CHECK(efd >= 0 && attach == 0, "attach the probe program: %ld %ld", efd, attach);
	syscall(SYS_geteuid);
	close((int)efd);
	CHECK(write_file(TRACEFS "/kprobe_events", "-:bpftest/geteuid\n", O_APPEND) == 0, "remove the geteuid event");

	/* Starts from 1, a value that none of the checks below accepts, so results the program failed
	   to store are reported. */
	int64_t res[4] = { 1, 1, 1, 1 };
	uint32_t k = 0;
	CHECK(map_op(MAP_LOOKUP, (int)afd, &k, res, 0) == 0, "probe results");
	CHECK(res[0] == 0, "probe_read of this process's memory gave %lld", (long long)res[0]);
	CHECK(res[1] == 0 && probe_target == 42, "probe_write_user gave %lld, target %llu", (long long)res[1],
	      (unsigned long long)probe_target);
	CHECK(res[2] == -EFAULT && res[3] == 0, "probe_read of address 0 gave %lld and left %llx", (long long)res[2],
	      (unsigned long long)res[3]);
	close((int)pfd);
	close((int)afd);
	printf("bpf_trace: probe read and write\n");
}

/* ---- tracepoint program: the fork record ---- */

static int field_offset(const char *path, const char *field)
{
	char line[256];
	FILE *f = fopen(path, "r");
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

static void tracepoint_fork(void)
{
	const char *fmt = TRACEFS "/events/sched/sched_process_fork/format";
	int off_parent = field_offset(fmt, "parent_pid"), off_child = field_offset(fmt, "child_pid");
	long hfd = map_create(MAP_HASH, 4, 8, 64);

	/* Offsets up to 8 are rejected because a tracepoint program may not read the first 8 bytes of
	   its record, as the table in context_bounds shows. */
	CHECK(off_parent > 8 && off_child > 8 && hfd >= 0, "fork record fields at %d %d", off_parent, off_child);
	/* child pid under the parent's pid */
	const struct insn prog[] = {
		MOV64_REG(6, 1),
		LDX_W(0, 6, (int16_t)off_parent),
		STX_W(10, 0, -4),
		LDX_W(0, 6, (int16_t)off_child),
		STX_DW(10, 0, -16),
		LD_MAP_FD(1, (int)hfd),
		MOV64_REG(2, 10),
		ADD64_IMM(2, -4),
		MOV64_REG(3, 10),
		ADD64_IMM(3, -16),
		MOV64_IMM(4, 0),
		CALL(2),
		MOV64_IMM(0, 1),
		EXIT(),
	};
	/* The pid is loaded as 4 bytes, which clears the upper half of the register, so storing it as
	   8 bytes gives a clean 64-bit map value. CALL(2) is the map update helper. Returning 1 lets
	   the event record the hit, unlike the kprobe programs that return 0. */
	long pfd = prog_load(PROG_TRACEPOINT, prog, sizeof(prog) / sizeof(prog[0]));
	CHECK(pfd >= 0, "tracepoint program load: %ld: %s", pfd, log_text);

	/* A kprobe program does not fit a tracepoint. */
	struct insn ret1[] = { MOV64_IMM(0, 1), EXIT() };
	long kp = prog_load(PROG_KPROBE, ret1, 2), attach = 0;
	long bad = event_with_prog("sched", "sched_process_fork", kp, &attach);
	CHECK(bad >= 0 && attach == -EINVAL, "kprobe program on a tracepoint: %ld %ld", bad, attach);
	close((int)bad);
	close((int)kp);

	/* A read the checks allow but the record does not hold: refused at attachment. */
	struct insn far[] = { LDX_DW(0, 1, 1000), EXIT() };
	/* The verifier knows only the general limit for this program type, and offset 1000 is under
	   it. The size of this event's record is known at attachment, which is where the -EACCES comes
	   from. */
	long ffd = prog_load(PROG_TRACEPOINT, far, 2);
	CHECK(ffd >= 0, "tracepoint program reading offset 1000 loads: %s", log_text);
	bad = event_with_prog("sched", "sched_process_fork", ffd, &attach);
	CHECK(bad >= 0 && attach == -EACCES, "program reading past the fork record attaches: %ld %ld", bad, attach);
	close((int)bad);
	close((int)ffd);

	long efd = event_with_prog("sched", "sched_process_fork", pfd, &attach);
	CHECK(efd >= 0 && attach == 0, "attach the tracepoint program: %ld %ld", efd, attach);
	pid_t child = fork();
	/* The child leaves through _exit so that it does not flush its copy of the parent's buffered
	   output, which would print those lines twice. */
	if (child == 0)
		_exit(0);
	waitpid(child, NULL, 0);
	uint32_t me = (uint32_t)getpid();
	uint64_t v = 0;
	CHECK(map_op(MAP_LOOKUP, (int)hfd, &me, &v, 0) == 0 && v == (uint64_t)child,
	      "fork record gave child %llu, not %d", (unsigned long long)v, (int)child);
	/* The program said 1: the event recorded the fork. */
	uint64_t recorded = 99;
	CHECK(read((int)efd, &recorded, 8) == 8 && recorded == 1, "event counted %llu forks, not 1",
	      (unsigned long long)recorded);
	close((int)efd);
	close((int)pfd);
	close((int)hfd);
	printf("bpf_trace: tracepoint program reads its record\n");
}

/* ---- bpf_trace_printk ---- */

/* Stores the format at r10 - 64, calls trace_printk(fmt, size, a3, 2, 3) and keeps r0 in the map's slot. */
static unsigned emit_printk(struct insn *p, const char *fmt, unsigned size, long afd, int slot, int64_t a3)
{
	/* Returns how many slots it filled so the caller can append the next block: 24 to store the
	   format, 9 for the call and for saving its result, and 8 for the map write, 41 in all. size
	   must not exceed the 64-byte buffer. */
	unsigned n = 0;
	char buf[64] = { 0 };

	memcpy(buf, fmt, size);
	/* All 64 bytes are written, zeros included, because the verifier refuses a helper call that
	   reads stack bytes not yet initialised. Each turn moves 8 bytes through register 1: off 0
	   goes to r10 - 64 and off 56 to r10 - 8. */
	for (unsigned off = 0; off < 64; off += 8) {
		uint64_t w;
		memcpy(&w, buf + off, 8);
		struct insn ld[2] = { LD_IMM64(1, w) };
		p[n++] = ld[0];
		p[n++] = ld[1];
		p[n++] = STX_DW(10, 1, (int16_t)(-64 + (int)off));
	}
	p[n++] = MOV64_REG(1, 10);
	p[n++] = ADD64_IMM(1, -64);
	p[n++] = MOV64_IMM(2, (int32_t)size);
	p[n++] = MOV64_IMM(3, (int32_t)a3);
	p[n++] = MOV64_IMM(4, 2);
	p[n++] = MOV64_IMM(5, 3);
	p[n++] = CALL(FN_printk);
	p[n++] = STX_DW(10, 0, -72);
	p[n++] = ST_W(10, -76, slot);
	struct insn ld[2] = { LD_MAP_FD(1, (int)afd) };
	p[n++] = ld[0];
	p[n++] = ld[1];
	p[n++] = MOV64_REG(2, 10);
	p[n++] = ADD64_IMM(2, -76);
	p[n++] = CALL(FN_lookup);
	/* On a null lookup the jump skips only the load and the store and lands on the next case's
	   first instruction, so later cases still run. */
	p[n++] = JEQ_IMM(0, 0, 2);
	p[n++] = LDX_DW(1, 10, -72);
	p[n++] = STX_DW(0, 1, 0);
	return n;
}

static void trace_printk(void)
{
	static const struct {
		const char *fmt;
		unsigned size; /* 0: strlen + 1 */
		int ok;
	} cases[] = {
		{ "bpf_trace says %d %d %d\n", 0, 1 },
		{ "bpf_trace %i\n", 0, 0 },
		{ "bpf_trace %d %d %d %d\n", 0, 0 },
		{ "bpf_trace 100%%\n", 0, 0 },
		{ "bpf_trace %pK\n", 0, 0 },
		{ "bpf_trace %lld %llx\n", 0, 1 },
		{ "bpf_trace %s %s\n", 0, 0 },
		{ "bpf_trace \x01\n", 0, 0 },
		{ "no NUL at the end", 17, 0 },
		{ "", 1, 1 },
	};
	enum { N = sizeof(cases) / sizeof(cases[0]) };
	long afd = map_create(MAP_ARRAY, 4, 8, N);
	/* Allows 48 slots for each case, more than the 41 emit_printk writes, plus 8 for the ending.
	   The ten cases use 410, and the two closing instructions bring it to 412 of 488. If
	   emit_printk grows, check this again. */
	static struct insn prog[N * 48 + 8];
	unsigned n = 0;
	uint32_t tgid = (uint32_t)getpid();

	CHECK(afd >= 0, "printk results map: %ld", afd);
	for (int i = 0; i < N; i++) {
		/* Counts the terminating NUL unless the table gives a size. The 17 given for "no NUL at
		   the end" is exactly its text without the NUL, and that is what makes the helper refuse
		   it. */
		unsigned size = cases[i].size ? cases[i].size : (unsigned)strlen(cases[i].fmt) + 1;
		n += emit_printk(prog + n, cases[i].fmt, size, afd, i, i == 0 ? (int64_t)tgid : 1);
	}
	prog[n++] = MOV64_IMM(0, 0);
	prog[n++] = EXIT();
	long pfd = prog_load(PROG_KPROBE, prog, n);
	CHECK(pfd >= 0, "printk program load: %ld: %s", pfd, log_text);

	/* Old lines are dropped first, so the text searched for below comes from this run. */
	CHECK(write_file(TRACEFS "/trace", "", O_TRUNC) == 0, "empty the trace");
	CHECK(write_file(TRACEFS "/kprobe_events", "p:bpftest/getppid sys_getppid\n", O_APPEND) == 0,
	      "define the getppid kprobe event");
	long attach = -1;
	long efd = event_with_prog("bpftest", "getppid", pfd, &attach);
	CHECK(efd >= 0 && attach == 0, "attach the printk program: %ld %ld", efd, attach);
	/* Other tasks' calls print too, under their own pids: pin ours down by one call only. */
	syscall(SYS_getppid);
	close((int)efd);

	for (int i = 0; i < N; i++) {
		uint32_t k = (uint32_t)i;
		int64_t r = 0;
		int got = map_op(MAP_LOOKUP, (int)afd, &k, &r, 0) == 0;
		/* Array slots start at 0, which an accepted format could also return, so the ok rows test
		   only for a result that is not negative. The refused rows need exactly -EINVAL, which the
		   program must have stored. */
		if (cases[i].ok)
			CHECK(got && r >= 0, "format \"%s\" refused: %lld", cases[i].fmt, (long long)r);
		else
			CHECK(got && r == -EINVAL, "format \"%s\" gave %lld, not -EINVAL", cases[i].fmt, (long long)r);
	}

	char want[64], text[8192];
	/* The first case passes the tgid, 2 and 3 as its arguments, so pid 300 should print "bpf_trace
	   says 300 2 3". The tgid tells this process's line from those of other callers. */
	snprintf(want, sizeof(want), "bpf_trace says %u 2 3", tgid);
	int fd = open(TRACEFS "/trace_pipe", O_RDONLY | O_NONBLOCK);
	size_t len = 0;
	CHECK(fd >= 0, "open trace_pipe: %d", errno);
	/* The pipe may hand over its text in pieces, so reads are joined until the wanted line
	   appears, the buffer is full or nothing is left. O_NONBLOCK makes an empty pipe return an
	   error instead of waiting forever. */
	while (fd >= 0 && len < sizeof(text) - 1) {
		ssize_t r = read(fd, text + len, sizeof(text) - 1 - len);
		if (r <= 0)
			break;
		len += (size_t)r;
		text[len] = 0;
		if (strstr(text, want))
			break;
	}
	text[len] = 0;
	if (fd >= 0)
		close(fd);
	CHECK(strstr(text, want) != NULL, "trace_pipe lacks \"%s\": %.300s", want, text);
	CHECK(write_file(TRACEFS "/kprobe_events", "-:bpftest/getppid\n", O_APPEND) == 0, "remove the getppid event");
	close((int)pfd);
	close((int)afd);
	printf("bpf_trace: trace_printk into trace_pipe\n");
}

/* ---- perf-event array output and the stack map ---- */

/* The head of the data pages' records, as the first page of the mapping publishes it. */
#define RING_DATA_HEAD 1024

static void perf_output_and_stackid(void)
{
	struct perf_attr pa;
	long arr = map_create(MAP_PERF_EVENT_ARRAY, 4, 4, 2);
	/* Each value holds up to 16 return addresses of 8 bytes. The refused sizes below break the two
	   rules: 12 is not a multiple of 8, and 8 * 128 asks for 128 frames where the default limit is
	   127. */
	long smap = map_create(MAP_STACK_TRACE, 4, 8 * 16, 8);
	long afd = map_create(MAP_ARRAY, 4, 32, 1);

	CHECK(arr >= 0 && smap >= 0 && afd >= 0, "output maps: %ld %ld %ld", arr, smap, afd);
	CHECK(map_create(MAP_STACK_TRACE, 4, 12, 8) == -EINVAL, "stack map with 12-byte values");
	CHECK(map_create(MAP_STACK_TRACE, 4, 8 * 128, 8) == -EINVAL, "stack map deeper than the tunable");
	CHECK(map_create(MAP_PERF_EVENT_ARRAY, 4, 8, 2) == -EINVAL, "perf-event array of 8-byte values");

	memset(&pa, 0, sizeof(pa));
	pa.type = PERF_TYPE_SOFTWARE;
	pa.config = SW_BPF_OUTPUT;
	pa.sample_period = 1;
	pa.sample_type = S_RAW;
	pa.wakeup_events = 1;
	long out = perf_open(&pa, 0, -1);
	CHECK(out >= 0, "open the output event: %ld", out);
	/* One control page followed by two data pages; the number of data pages has to be a power of
	   two. The reader below wraps at the resulting 8192 bytes. */
	void *ring = out >= 0 ? mmap(NULL, 3 * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, (int)out, 0) : MAP_FAILED;
	CHECK(ring != MAP_FAILED, "map the output ring: %d", errno);
	if (ring != MAP_FAILED)
		ioctl((int)out, IOC_ENABLE, 0);

	/* Slot rules: a clock event and an inherited output event do not fit. */
	uint32_t k = 0;
	uint32_t v32;
	pa.config = SW_CPU_CLOCK;
	long clk = perf_open(&pa, 0, -1);
	v32 = (uint32_t)clk;
	CHECK(clk >= 0 && map_op(MAP_UPDATE, (int)arr, &k, &v32, 0) == -EINVAL, "clock event in a perf-event array");
	close((int)clk);
	pa.config = SW_BPF_OUTPUT;
	pa.flags = F_INHERIT;
	long inh = perf_open(&pa, 0, -1);
	v32 = (uint32_t)inh;
	CHECK(inh >= 0 && map_op(MAP_UPDATE, (int)arr, &k, &v32, 0) == -EINVAL, "inherited event in a perf-event array");
	close((int)inh);
	/* The array has two entries, so the valid indexes are 0 and 1, and 2 is the first one refused.
	   v32 keeps the output event's descriptor from here on, for the successful update of slot 0
	   below. */
	k = 2;
	v32 = (uint32_t)out;
	CHECK(map_op(MAP_UPDATE, (int)arr, &k, &v32, 0) == -E2BIG, "perf-event array slot 2 of 2");
	k = 1;
	CHECK(map_op(MAP_DELETE, (int)arr, &k, NULL, 0) == -ENOENT, "delete an empty slot");
	k = 0;
	CHECK(map_op(MAP_UPDATE, (int)arr, &k, &v32, 0) == 0, "output event into slot 0");

	/*
	 * For this process only: send 16 bytes from the stack to slot 0 and
	 * keep the result (array slot 0); take a stack id (array slot 1).
	 */
	uint32_t tgid = (uint32_t)getpid();
	/* The 16-byte payload is the text followed by the tgid, still in register 0 after the
	   comparison, widened to 8 bytes. The constant reads "bpfhello" because the low byte, 0x62, is
	   stored first. Register 6 keeps the context, since a helper call destroys registers 1 to 5. */
	const struct insn prog[] = {
		MOV64_REG(6, 1),
		CALL(FN_pid_tgid),
		RSH64_IMM(0, 32),
		LD_IMM64(1, tgid),
		JNE_REG(0, 1, 51),
		LD_IMM64(1, 0x6f6c6c6568667062ULL), /* "bpfhello" */
		STX_DW(10, 1, -16),
		STX_DW(10, 0, -8),
		MOV64_REG(1, 6),
		LD_MAP_FD(2, (int)arr),
		MOV64_IMM(3, 0),
		MOV64_REG(4, 10),
		ADD64_IMM(4, -16),
		MOV64_IMM(5, 16),
		CALL(FN_perf_output),
		MOV64_REG(7, 0),
		/* the empty slot 1, then flags beyond the index */
		MOV64_REG(1, 6), LD_MAP_FD(2, (int)arr), MOV64_IMM(3, 1), MOV64_REG(4, 10), ADD64_IMM(4, -16),
		MOV64_IMM(5, 16), CALL(FN_perf_output), STX_DW(10, 0, -32),
		MOV64_REG(1, 6), LD_MAP_FD(2, (int)arr), LD_IMM64(3, 1ULL << 32), MOV64_REG(4, 10), ADD64_IMM(4, -16),
		MOV64_IMM(5, 16), CALL(FN_perf_output), STX_DW(10, 0, -40),
		MOV64_REG(1, 6),
		LD_MAP_FD(2, (int)smap),
		MOV64_IMM(3, 0),
		CALL(FN_stackid),
		MOV64_REG(8, 0),
		ST_W(10, -20, 0),
		LD_MAP_FD(1, (int)afd),
		MOV64_REG(2, 10),
		ADD64_IMM(2, -20),
		CALL(FN_lookup),
		JEQ_IMM(0, 0, 6),
		STX_DW(0, 7, 0),
		STX_DW(0, 8, 8),
		LDX_DW(1, 10, -32), STX_DW(0, 1, 16),
		LDX_DW(1, 10, -40), STX_DW(0, 1, 24),
		MOV64_IMM(0, 0),
		EXIT(),
	};
	long pfd = prog_load(PROG_KPROBE, prog, sizeof(prog) / sizeof(prog[0]));
	CHECK(pfd >= 0, "output program load: %ld: %s", pfd, log_text);
	CHECK(write_file(TRACEFS "/kprobe_events", "p:bpftest/getuid sys_getuid\n", O_APPEND) == 0,
	      "define the getuid kprobe event");
	long attach = -1;
	long efd = event_with_prog("bpftest", "getuid", pfd, &attach);
	CHECK(efd >= 0 && attach == 0, "attach the output program: %ld %ld", efd, attach);
	syscall(SYS_getuid);
	close((int)efd);
	CHECK(write_file(TRACEFS "/kprobe_events", "-:bpftest/getuid\n", O_APPEND) == 0, "remove the getuid event");

	/* The output helper's result, the stack id, then the output into slot 1 and with flags 1 << 32. */
	int64_t res[4] = { 1, -1, 1, 1 };
	k = 0;
	map_op(MAP_LOOKUP, (int)afd, &k, res, 0);
	CHECK(res[0] == 0, "perf_event_output gave %lld", (long long)res[0]);
	CHECK(res[2] == -ENOENT, "perf_event_output into an empty slot gave %lld", (long long)res[2]);
	CHECK(res[3] == -EINVAL, "perf_event_output with flags 1 << 32 gave %lld", (long long)res[3]);
	CHECK(res[1] >= 0 && res[1] < 8, "get_stackid gave %lld", (long long)res[1]);

	if (ring != MAP_FAILED && res[0] == 0) {
		const uint8_t *data = (const uint8_t *)ring + 4096;
		/* The acquire load pairs with the kernel publishing the head after writing the records, so
		   the bytes below head are complete. data_tail is not moved, so the kernel does not
		   overwrite what is there and reading can start at 0. */
		uint64_t head = __atomic_load_n((uint64_t *)((char *)ring + RING_DATA_HEAD), __ATOMIC_ACQUIRE);
		int found = 0;
		for (uint64_t pos = 0; pos + 8 <= head;) {
			uint32_t type;
			uint16_t size;
			/* A record header is 8 bytes: type at 0, misc at 4 and total size at 6. Records are
			   aligned to 8 bytes, so a header cannot straddle the end of the ring and a plain copy
			   is enough. */
			memcpy(&type, data + (pos % 8192), 4);
			memcpy(&size, data + (pos % 8192) + 6, 2);
			/* A zero size would keep pos where it is and loop forever. */
			if (size == 0)
				break;
			if (type == 9 /* sample */) {
				uint32_t raw_size;
				uint8_t raw[16];
				/* In a sample that carries only raw data, the 4-byte raw length follows the header
				   at byte 8 and the payload starts at byte 12. The payload can cross the end of
				   the ring, so it is copied a byte at a time with wrapping. */
				memcpy(&raw_size, data + ((pos + 8) % 8192), 4);
				for (int i = 0; i < 16; i++)
					raw[i] = data[(pos + 12 + (uint64_t)i) % 8192];
				uint64_t t;
				memcpy(&t, raw + 8, 8);
				/* The length is compared with >= because the kernel pads raw data: 16 bytes plus
				   the 4-byte length round up to 24, so the recorded length is 20. */
				if (raw_size >= 16 && memcmp(raw, "bpfhello", 8) == 0 && t == tgid)
					found = 1;
			}
			pos += size;
		}
		CHECK(found, "no raw sample with the program's bytes (head %llu)", (unsigned long long)head);
	}
	if (res[1] >= 0) {
		uint32_t id = (uint32_t)res[1];
		uint64_t ips[16] = { 0 };
		CHECK(map_op(MAP_LOOKUP, (int)smap, &id, ips, 0) == 0 && ips[0] != 0, "stack %u: first address %llx", id,
		      (unsigned long long)ips[0]);
		CHECK(map_op(MAP_DELETE, (int)smap, &id, NULL, 0) == 0, "delete stack %u", id);
		CHECK(map_op(MAP_LOOKUP, (int)smap, &id, ips, 0) == -ENOENT, "stack %u after delete", id);
	}
	if (ring != MAP_FAILED)
		munmap(ring, 3 * 4096);
	close((int)pfd);
	close((int)out);
	close((int)arr);
	close((int)smap);
	close((int)afd);
	printf("bpf_trace: perf output and stack ids\n");
}

/* ---- control-group membership ---- */

/* Runs the membership program once: for slots 0, 1, 2 of the cgroup array, what the helper said. */
static void membership(long pfd, int64_t res[3], long afd)
{
	long attach = -1;
	long efd = event_with_prog("bpftest", "getgid", pfd, &attach);
	uint32_t k = 0;

	CHECK(efd >= 0 && attach == 0, "attach the membership program: %ld %ld", efd, attach);
	syscall(SYS_getgid);
	/* Closing the event detaches the program, which lets the next call attach it to the same trace
	   event again. The map is read after that, once the single getgid call has stored its results. */
	close((int)efd);
	/* 99 is none of the expected answers, so a failed lookup cannot pass for a result. */
	res[0] = res[1] = res[2] = 99;
	CHECK(map_op(MAP_LOOKUP, (int)afd, &k, res, 0) == 0, "membership results");
}

static void cgroup_membership(void)
{
	const char *dir = "/bpf_cg2";
	mkdir(dir, 0755);
	if (mount("none", dir, "cgroup2", 0, NULL) != 0 && errno != EBUSY) {
		CHECK(0, "mount cgroup2: %s", strerror(errno));
		return;
	}
	mkdir("/bpf_cg2/sub", 0755);
	int root = open(dir, O_RDONLY | O_DIRECTORY), sub = open("/bpf_cg2/sub", O_RDONLY | O_DIRECTORY);
	long cg = map_create(8 /* cgroup array */, 4, 4, 3), afd = map_create(MAP_ARRAY, 4, 24, 1);
	uint32_t k, v;

	CHECK(root >= 0 && sub >= 0 && cg >= 0 && afd >= 0, "cgroup set-up: %d %d %ld %ld", root, sub, cg, afd);
	k = 0;
	v = (uint32_t)root;
	CHECK(map_op(MAP_UPDATE, (int)cg, &k, &v, 0) == 0, "root cgroup into slot 0");
	k = 1;
	v = (uint32_t)sub;
	CHECK(map_op(MAP_UPDATE, (int)cg, &k, &v, 0) == 0, "sub cgroup into slot 1");
	k = 2;
	/* This update must fail, and that leaves slot 2 empty. The program then gets -EAGAIN for it,
	   which both rows of the case table expect. */
	v = 0; /* not a cgroup directory */
	CHECK(map_op(MAP_UPDATE, (int)cg, &k, &v, 0) < 0, "a non-cgroup descriptor in a cgroup array");

	uint32_t tgid = (uint32_t)getpid();
	const struct insn prog[] = {
		CALL(FN_pid_tgid),
		RSH64_IMM(0, 32),
		LD_IMM64(1, tgid),
		JNE_REG(0, 1, 28),
		LD_MAP_FD(1, (int)cg), MOV64_IMM(2, 0), CALL(37), STX_DW(10, 0, -8),
		LD_MAP_FD(1, (int)cg), MOV64_IMM(2, 1), CALL(37), STX_DW(10, 0, -16),
		LD_MAP_FD(1, (int)cg), MOV64_IMM(2, 2), CALL(37), STX_DW(10, 0, -24),
		ST_W(10, -28, 0),
		LD_MAP_FD(1, (int)afd),
		MOV64_REG(2, 10),
		ADD64_IMM(2, -28),
		CALL(FN_lookup),
		JEQ_IMM(0, 0, 6),
		LDX_DW(1, 10, -8), STX_DW(0, 1, 0),
		LDX_DW(1, 10, -16), STX_DW(0, 1, 8),
		LDX_DW(1, 10, -24), STX_DW(0, 1, 16),
		MOV64_IMM(0, 0),
		EXIT(),
	};
	/* Helper 37 answers 1 when the current task is in the slot's cgroup or below it, 0 when it is
	   not, and a negative error otherwise. The three answers are kept on the stack and copied into
	   one 24-byte map value. */
	long pfd = prog_load(PROG_KPROBE, prog, sizeof(prog) / sizeof(prog[0]));
	CHECK(pfd >= 0, "membership program load: %ld: %s", pfd, log_text);
	CHECK(write_file(TRACEFS "/kprobe_events", "p:bpftest/getgid sys_getgid\n", O_APPEND) == 0,
	      "define the getgid kprobe event");

	char pid[16];
	snprintf(pid, sizeof(pid), "%u\n", tgid);
	/* Membership counts descendants: in the root the process is under slot 0 only, while in sub it
	   is under both sub and the root. */
	static const struct {
		const char *procs; /* where this process is moved first */
		int64_t want[3];
	} cases[] = {
		{ "/bpf_cg2/cgroup.procs", { 1, 0, -EAGAIN } },
		{ "/bpf_cg2/sub/cgroup.procs", { 1, 1, -EAGAIN } },
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int64_t res[3];
		CHECK(write_file(cases[i].procs, pid, 0) == 0, "move into %s", cases[i].procs);
		membership(pfd, res, afd);
		CHECK(res[0] == cases[i].want[0] && res[1] == cases[i].want[1] && res[2] == cases[i].want[2],
		      "in %s: membership %lld %lld %lld", cases[i].procs, (long long)res[0], (long long)res[1],
		      (long long)res[2]);
	}
	/* The process has to leave sub before the rmdir below, because a cgroup that still has a
	   process in it cannot be removed. */
	write_file("/bpf_cg2/cgroup.procs", pid, 0);
	CHECK(write_file(TRACEFS "/kprobe_events", "-:bpftest/getgid\n", O_APPEND) == 0, "remove the getgid event");
	close((int)pfd);
	close((int)cg);
	close((int)afd);
	close(root);
	close(sub);
	/* The cgroup itself goes once the array's references go with the map (the kernel side checks). */
	CHECK(rmdir("/bpf_cg2/sub") == 0, "remove the sub cgroup: %s", strerror(errno));
	umount(dir);
	printf("bpf_trace: cgroup membership\n");
}

/* ---- verifier refusals of context reads ---- */

static void context_bounds(void)
{
	/* The limits follow the context sizes. The x86-64 register record is 21 * 8 = 168 bytes, so
	   the last full read starts at 160. A perf-event context adds an 8-byte sample period at 168,
	   readable only as a whole. A row with ok set to 0 needs a log text, since strstr is given it. */
	static const struct {
		uint32_t type;
		struct insn ld;
		int ok;
		const char *log;
	} cases[] = {
		{ PROG_KPROBE, LDX_DW(0, 1, 160), 1, NULL },
		{ PROG_KPROBE, LDX_DW(0, 1, 168), 0, "invalid bpf_context access off=168 size=8" },
		{ PROG_KPROBE, LDX_DW(0, 1, -8), 0, "invalid bpf_context access off=-8 size=8" },
		{ PROG_KPROBE, LDX_W(0, 1, 6), 0, "misaligned access off 6 size 4" },
		{ PROG_KPROBE, STX_DW(1, 2, 0), 0, "invalid bpf_context access off=0 size=8" },
		{ PROG_TRACEPOINT, LDX_W(0, 1, 8), 1, NULL },
		{ PROG_TRACEPOINT, LDX_DW(0, 1, 0), 0, "invalid bpf_context access off=0 size=8" },
		{ PROG_TRACEPOINT, LDX_B(0, 1, 7), 0, "invalid bpf_context access off=7 size=1" },
		{ PROG_TRACEPOINT, LDX_DW(0, 1, 2048), 0, "invalid bpf_context access off=2048 size=8" },
		{ PROG_PERF_EVENT, LDX_DW(0, 1, 168), 1, NULL },
		{ PROG_PERF_EVENT, LDX_DW(0, 1, 128), 1, NULL },
		{ PROG_PERF_EVENT, LDX_W(0, 1, 168), 0, "invalid bpf_context access off=168 size=4" },
		{ PROG_PERF_EVENT, LDX_DW(0, 1, 176), 0, "invalid bpf_context access off=176 size=8" },
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		/* Register 2 is set first so the row that stores it into the context is refused for the
		   store and not for an uninitialised register. Register 0 is set last because the verifier
		   requires a value in it at exit. */
		struct insn p[] = { MOV64_IMM(2, 0), cases[i].ld, MOV64_IMM(0, 0), EXIT() };
		long fd = prog_load(cases[i].type, p, 4);
		if (cases[i].ok) {
			CHECK(fd >= 0, "context case %u refused: %s", i, log_text);
		} else {
			CHECK(fd == -EACCES, "context case %u gave %ld", i, fd);
			CHECK(strstr(log_text, cases[i].log) != NULL, "context case %u log: %s", i, log_text);
		}
		if (fd >= 0)
			close((int)fd);
	}
	/* A helper outside the tracing set. */
	struct insn p[] = { CALL(9 /* skb_store_bytes */), MOV64_IMM(0, 0), EXIT() };
	/* An unknown helper gives -EINVAL, whereas the bad context accesses above give -EACCES.
	   prog_load runs before strstr within the condition, so the log searched belongs to this
	   program. */
	CHECK(prog_load(PROG_KPROBE, p, 3) == -EINVAL && strstr(log_text, "unknown func 9"), "packet helper in a kprobe program: %s",
	      log_text);
	printf("bpf_trace: verifier refusals\n");
}

/* A perf-event program on a clock event: it reads the sample period and counts overflows. */
static void perf_event_program(void)
{
	/* The 16-byte value holds the run count at 0 and the sample period at 8. The count is raised
	   with an atomic add, while the period is simply stored again on each run. */
	long afd = map_create(MAP_ARRAY, 4, 16, 1);
	const struct insn prog[] = {
		LDX_DW(6, 1, 168),
		ST_W(10, -4, 0),
		LD_MAP_FD(1, (int)afd),
		MOV64_REG(2, 10),
		ADD64_IMM(2, -4),
		CALL(FN_lookup),
		JEQ_IMM(0, 0, 3),
		MOV64_IMM(1, 1),
		XADD_DW(0, 1, 0),
		STX_DW(0, 6, 8),
		MOV64_IMM(0, 0),
		EXIT(),
	};
	struct perf_attr pa;
	long pfd = prog_load(PROG_PERF_EVENT, prog, sizeof(prog) / sizeof(prog[0]));

	CHECK(afd >= 0 && pfd >= 0, "perf-event program load: %ld: %s", pfd, log_text);
	memset(&pa, 0, sizeof(pa));
	pa.type = PERF_TYPE_SOFTWARE;
	pa.config = 2; /* page faults */
	pa.sample_period = 1;
	pa.flags = F_DISABLED;
	long efd = perf_open(&pa, 0, -1);
	CHECK(efd >= 0, "page-fault event: %ld", efd);
	CHECK(ioctl((int)efd, IOC_SET_BPF, (int)pfd) == 0, "attach the perf-event program: %d", errno);
	ioctl((int)efd, IOC_ENABLE, 0);
	enum { PAGES = 8 };
	char *mem = mmap(NULL, PAGES * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	/* The first write to each fresh anonymous page causes a fault, and with a period of 1 each
	   fault runs the program. Other faults of this process in the same span count too, so the
	   check asks for at least 8. */
	for (int i = 0; i < PAGES; i++)
		mem[i * 4096] = 1;
	ioctl((int)efd, 0x2401 /* disable */, 0);
	munmap(mem, PAGES * 4096);
	uint64_t v[2] = { 0, 0 };
	uint32_t k = 0;
	/* The count of runs, then the sample period the program read. */
	map_op(MAP_LOOKUP, (int)afd, &k, v, 0);
	CHECK(v[0] >= PAGES, "perf-event program ran %llu times for %d faults", (unsigned long long)v[0], PAGES);
	CHECK(v[1] == 1, "perf-event program read period %llu", (unsigned long long)v[1]);
	close((int)efd);

	/* An inherited event's copy in a child runs the program too. */
	enum { CHILD_PAGES = 64 };
	v[0] = v[1] = 0;
	CHECK(map_op(MAP_UPDATE, (int)afd, &k, v, 0) == 0, "reset the run count");
	/* The event is enabled before the fork, so the copy the child inherits is already running. The
	   map was reset first, so runs from the first half cannot satisfy the check. */
	pa.flags = F_DISABLED | F_INHERIT;
	efd = perf_open(&pa, 0, -1);
	CHECK(efd >= 0 && ioctl((int)efd, IOC_SET_BPF, (int)pfd) == 0, "attach to an inherited event: %ld %d", efd,
	      errno);
	ioctl((int)efd, IOC_ENABLE, 0);
	pid_t child = fork();
	if (child == 0) {
		char *m = mmap(NULL, CHILD_PAGES * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		for (int i = 0; i < CHILD_PAGES; i++)
			m[i * 4096] = 1;
		_exit(0);
	}
	/* If the fork or the wait fails, status stays -1 and the check below reports it. Waiting also
	   ensures that all of the child's faults have been counted before the map is read. */
	int status = -1;
	waitpid(child, &status, 0);
	ioctl((int)efd, 0x2401 /* disable */, 0);
	map_op(MAP_LOOKUP, (int)afd, &k, v, 0);
	CHECK(status == 0 && v[0] >= CHILD_PAGES, "child's faults ran the program %llu times (status %d)",
	      (unsigned long long)v[0], status);
	close((int)efd);
	close((int)pfd);
	close((int)afd);
	printf("bpf_trace: perf-event program\n");
}

/*
 * Two files of one perf-event array (the second got back from a pinned
 * name): closing one empties the slots filled through it and keeps the
 * slots filled through the other.
 */
static void perf_array_slots_per_file(void)
{
	static const char dir[] = "/bpf_trace_fs";
	const uint64_t path = (uintptr_t)"/bpf_trace_fs/arr";
	long first = map_create(MAP_PERF_EVENT_ARRAY, 4, 4, 2), second = -1, ev[2];
	struct perf_attr pa;
	union attr a;
	uint32_t k, v;

	memset(&pa, 0, sizeof(pa));
	pa.type = PERF_TYPE_SOFTWARE;
	pa.config = SW_BPF_OUTPUT;
	pa.sample_period = 1;
	pa.sample_type = S_RAW;
	ev[0] = perf_open(&pa, 0, -1);
	ev[1] = perf_open(&pa, 0, -1);
	mkdir(dir, 0755);
	CHECK(first >= 0 && ev[0] >= 0 && ev[1] >= 0 && mount("bpf", dir, "bpf", 0, NULL) == 0,
	      "perf-event array, two events and a bpf mount: %ld %ld %ld %d", first, ev[0], ev[1], errno);
	memset(&a, 0, sizeof(a));
	/* For pinning, the path pointer is at byte 0 and the descriptor at byte 8. OBJ_GET takes the
	   same path but requires the descriptor to be zero, so that field is cleared in between. */
	memcpy(&a.bytes[0], &path, 8);
	v = (uint32_t)first;
	memcpy(&a.bytes[8], &v, 4);
	if (bpf_call(OBJ_PIN, &a) == 0) {
		memset(&a.bytes[8], 0, 4);
		second = bpf_call(OBJ_GET, &a);
		/* The name is needed only to get the second file. Left in place, the pin would hold a
		   reference to the map of its own. */
		unlink("/bpf_trace_fs/arr");
	}
	CHECK(second >= 0, "a second file of the perf-event array: %ld", second);
	k = 0;
	v = (uint32_t)ev[0];
	CHECK(map_op(MAP_UPDATE, (int)first, &k, &v, 0) == 0, "slot 0 filled through the first file");
	k = 1;
	v = (uint32_t)ev[1];
	CHECK(map_op(MAP_UPDATE, (int)second, &k, &v, 0) == 0, "slot 1 filled through the second file");
	/* Only the first file is closed. The second keeps the map alive, so its slots can still be
	   examined. */
	close((int)first);
	k = 0;
	/* Delete serves as the test for a slot: -ENOENT means it was already empty and 0 means it held
	   an event. */
	CHECK(map_op(MAP_DELETE, (int)second, &k, NULL, 0) == -ENOENT, "closing the first file empties slot 0");
	k = 1;
	CHECK(map_op(MAP_DELETE, (int)second, &k, NULL, 0) == 0, "closing the first file keeps slot 1");
	close((int)second);
	close((int)ev[0]);
	close((int)ev[1]);
	umount(dir);
	rmdir(dir);
}

int main(void)
{
	prctl(PR_SET_NAME, "bpf_trace");
	/*
	 * Closed maps and programs give their locked memory back from RCU
	 * callbacks and work items, later on a busy machine with several
	 * processors: under the default 64 KiB a later load or map creation
	 * would fail with EPERM, before the verifier writes any log, whenever
	 * the earlier sections' objects are not yet freed.
	 */
	struct rlimit memlock = { 8 << 20, 8 << 20 };
	if (setrlimit(RLIMIT_MEMLOCK, &memlock) != 0) {
		printf("bpf_trace: FAIL raising RLIMIT_MEMLOCK: %s\n", strerror(errno));
		return 1;
	}
	mkdir(TRACEFS, 0755);
	/* EBUSY is accepted as tracefs being mounted there already. The other sections reach their
	   events through this mount, so any other error ends the run at once. */
	if (mount("none", TRACEFS, "tracefs", 0, NULL) != 0 && errno != EBUSY) {
		printf("bpf_trace: FAIL mount tracefs: %s\n", strerror(errno));
		return 1;
	}
	/* Each section removes the kprobe events it defined and carries on after a failed check, so
	   the later ones still run. tracefs has to stay mounted until the last has finished. */
	kprobe_counts();
	probe_memory();
	tracepoint_fork();
	trace_printk();
	perf_output_and_stackid();
	perf_array_slots_per_file();
	cgroup_membership();
	context_bounds();
	perf_event_program();
	umount(TRACEFS);
	if (failures) {
		printf("bpf_trace: %d failures\n", failures);
		return 1;
	}
	printf("bpf_trace: passed\n");
	return 0;
}
