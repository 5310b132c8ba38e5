/*
 * User probes on this program's own functions: placed through tracefs
 * "uprobe_events" and counted through perf_event_open. Each probe must
 * record the right arguments, leave the function's results unchanged (the
 * probed instruction is stepped out of line or emulated), not touch the
 * file on disk, and give the original bytes back when removed; a return
 * probe records the return value; a forked child hits the probe too.
 */
#define _GNU_SOURCE
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/klog.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/personality.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#define TRACEFS "/uprobe_tracefs"
#define SELF "/uprog/uprobe_e2e"

static int failures;
#define CHECK(cond, ...)                                   \
	do {                                               \
		if (!(cond)) {                             \
			printf("uprobe_e2e: FAIL ");       \
			printf(__VA_ARGS__);               \
			printf("\n");                      \
			failures++;                        \
		}                                          \
	} while (0)

/* Probed functions. Their first instructions are fixed by hand where the handling differs. */
__attribute__((noinline)) long probed_add(long a, long b)
{
	__asm__ volatile("" ::: "memory");
	return a + 3 * b;
}

/* Forks while its return probe is pending: the child returns through the trampoline too. */
__attribute__((noinline)) long fork_inside(long x)
{
	pid_t pid = fork();
	__asm__ volatile("" ::: "memory");
	return pid == 0 ? x + 1 : (long)pid;
}

/* Reads its argument's text: the probe records it through the pointer and at its file offset. */
char probe_text[] = "uprobe-text";
__attribute__((noinline)) long probed_len(const char *s)
{
	__asm__ volatile("" ::: "memory");
	return (long)strlen(s);
}

long rip_value = 1000;
long rip_load(long x);  /* mov rip_value(%rip),%rax: rewritten to a scratch register when stepped */
long rexb_load(long x); /* the same load with a REX.B the processor ignores: the copy drops it, the text keeps it */
long call_first(long x); /* call rel32 first: emulated */
long jz_first(long x);   /* je rel8 first: emulated on the saved flags */
long lock_first(long *p); /* lock prefix: refused */
long tail_outer(long x); /* ends in a jump to tail_inner: a tail call */
long tail_inner(long x);
__asm__(".text\n"
	".globl rip_load\n"
	"rip_load:\n"
	"	movq rip_value(%rip), %rax\n"
	"	addq %rdi, %rax\n"
	"	ret\n"
	".globl rexb_load\n"
	"rexb_load:\n"
	"	.byte 0x49, 0x8b, 0x05\n"
	"	.long rip_value - . - 4\n"
	"	addq %rdi, %rax\n"
	"	ret\n"
	".globl call_first\n"
	"call_first:\n"
	"	call 1f\n"
	"	addq $7, %rax\n"
	"	ret\n"
	"1:	leaq 1(%rdi), %rax\n"
	"	ret\n"
	".globl jz_first\n"
	"jz_first:\n"
	"	je 2f\n"
	"	leaq 100(%rdi), %rax\n"
	"	ret\n"
	"2:	leaq 200(%rdi), %rax\n"
	"	ret\n"
	".globl lock_first\n"
	"lock_first:\n"
	"	lock incq (%rdi)\n"
	"	movq (%rdi), %rax\n"
	"	ret\n"
	".globl tail_outer\n"
	"tail_outer:\n"
	"	leaq 1(%rdi), %rdi\n"
	"	jmp tail_inner\n"
	".globl tail_inner\n"
	"tail_inner:\n"
	"	leaq 2(%rdi), %rax\n"
	"	ret\n");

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
#define F_DISABLED 1
#define IOC_ENABLE 0x2400
#define IOC_DISABLE 0x2401

static int write_file(const char *path, const char *text, int flags)
{
	int fd = open(path, O_WRONLY | flags);
	if (fd < 0)
		return -errno;
	ssize_t n = write(fd, text, strlen(text));
	int e = n < 0 ? -errno : 0;
	close(fd);
	return e;
}

static char *read_file(const char *path)
{
	static char buf[65536];
	int fd = open(path, O_RDONLY);
	size_t len = 0;

	buf[0] = 0;
	if (fd < 0)
		return buf;
	for (;;) {
		ssize_t n = read(fd, buf + len, sizeof(buf) - 1 - len);
		if (n <= 0)
			break;
		len += (size_t)n;
	}
	buf[len] = 0;
	close(fd);
	return buf;
}

static int count_of(const char *hay, const char *needle)
{
	int n = 0;
	for (const char *p = strstr(hay, needle); p; p = strstr(p + 1, needle))
		n++;
	return n;
}

/* The file offset of an address of this program, from its own ELF program headers. */
static long file_offset_of(const void *addr)
{
	int fd = open(SELF, O_RDONLY);
	Elf64_Ehdr eh;
	long off = -1;

	if (fd < 0 || pread(fd, &eh, sizeof(eh), 0) != sizeof(eh)) {
		if (fd >= 0)
			close(fd);
		return -1;
	}
	for (int i = 0; i < eh.e_phnum; i++) {
		Elf64_Phdr ph;
		if (pread(fd, &ph, sizeof(ph), (off_t)(eh.e_phoff + (uint64_t)i * eh.e_phentsize)) != sizeof(ph))
			break;
		uintptr_t a = (uintptr_t)addr;
		if (ph.p_type == PT_LOAD && a >= ph.p_vaddr && a < ph.p_vaddr + ph.p_filesz) {
			off = (long)(a - ph.p_vaddr + ph.p_offset);
			break;
		}
	}
	close(fd);
	return off;
}

static unsigned char file_byte(long off)
{
	unsigned char b = 0;
	int fd = open(SELF, O_RDONLY);
	if (fd >= 0) {
		if (pread(fd, &b, 1, off) != 1)
			b = 0;
		close(fd);
	}
	return b;
}

static int define(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static int define(const char *fmt, ...)
{
	char line[512];
	__builtin_va_list ap;
	__builtin_va_start(ap, fmt);
	vsnprintf(line, sizeof(line), fmt, ap);
	__builtin_va_end(ap);
	return write_file(TRACEFS "/uprobe_events", line, O_APPEND);
}

/*
 * The mapping of this process that holds addr, from /proc/self/smaps: its
 * permission letters and its anonymous (private copy) size in kB; -1 when
 * not found.
 */
static long mapping_anon_kb(const void *addr, char perms[5])
{
	FILE *f = fopen("/proc/self/smaps", "r");
	char line[512];
	long anon = -1;
	int inside = 0;

	if (!f)
		return -1;
	while (fgets(line, sizeof(line), f)) {
		unsigned long lo, hi;
		char pm[5];
		if (sscanf(line, "%lx-%lx %4s", &lo, &hi, pm) == 3) {
			if (inside)
				break;
			inside = (uintptr_t)addr >= lo && (uintptr_t)addr < hi;
			if (inside)
				memcpy(perms, pm, 5);
		} else if (inside && sscanf(line, "Anonymous: %ld kB", &anon) == 1) {
			break;
		}
	}
	fclose(f);
	return anon;
}

struct probe {
	const char *name;
	const void *func;
	long off;
	unsigned char orig;
};

static void trace_events(void)
{
	struct probe p[] = {
		{ "add", (const void *)probed_add, 0, 0 },
		{ "rip", (const void *)rip_load, 0, 0 },
		{ "callf", (const void *)call_first, 0, 0 },
		{ "jz", (const void *)jz_first, 0, 0 },
		{ "rexb", (const void *)rexb_load, 0, 0 },
	};
	const int n = (int)(sizeof(p) / sizeof(p[0]));
	char line[256];

	for (int i = 0; i < n; i++) {
		p[i].off = file_offset_of(p[i].func);
		p[i].orig = *(const volatile unsigned char *)p[i].func;
		CHECK(p[i].off > 0 && file_byte(p[i].off) == p[i].orig, "%s: offset %ld in the file", p[i].name, p[i].off);
	}
	write_file(TRACEFS "/trace", "", O_TRUNC);
	CHECK(define("p:utest/add " SELF ":0x%lx a=%%di b=%%si:s32\n", p[0].off) == 0, "define add");
	CHECK(define("r:utest/add_ret " SELF ":0x%lx ret=$retval:s64\n", p[0].off) == 0, "define add_ret");
	CHECK(define("p:utest/rip " SELF ":0x%lx x=%%di val=@+0x%lx:s64\n", p[1].off,
		     file_offset_of(&rip_value)) == 0, "define rip");
	CHECK(define("p:utest/callf " SELF ":0x%lx x=%%di sp=$stack\n", p[2].off) == 0, "define callf");
	CHECK(define("p:utest/jz " SELF ":0x%lx x=%%di:u8\n", p[3].off) == 0, "define jz");
	CHECK(define("p:utest/rexb " SELF ":0x%lx\n", p[4].off) == 0, "define rexb");
	char *defs = read_file(TRACEFS "/uprobe_events");
	snprintf(line, sizeof(line), "p:utest/add " SELF ":0x%016lx a=%%di b=%%si:s32", p[0].off);
	CHECK(strstr(defs, line) != NULL, "uprobe_events lists \"%s\": %s", line, defs);
	CHECK(access(TRACEFS "/events/utest/add/format", R_OK) == 0, "the event has a format file");

	char perms_before[5] = "", perms_after[5] = "";
	long anon_before = mapping_anon_kb(p[0].func, perms_before);
	CHECK(write_file(TRACEFS "/events/utest/enable", "1", 0) == 0, "enable the events");
	/* The probed pages are replaced by private copies; the mapping's protections stay. */
	long anon_after = mapping_anon_kb(p[0].func, perms_after);
	CHECK(anon_before >= 0 && anon_after > anon_before, "probed text became private copies: %ld -> %ld kB",
	      anon_before, anon_after);
	CHECK(strcmp(perms_before, perms_after) == 0 && perms_after[1] == '-', "text mapping keeps \"%s\": \"%s\"",
	      perms_before, perms_after);
	for (int i = 0; i < n; i++) {
		CHECK(*(const volatile unsigned char *)p[i].func == 0xcc, "%s: breakpoint in memory", p[i].name);
		CHECK(file_byte(p[i].off) == p[i].orig, "%s: the file keeps its byte (copy-on-write)", p[i].name);
	}
	long sum = 0;
	for (long i = 1; i <= 3; i++)
		sum += probed_add(i, -i);
	CHECK(sum == -12, "probed_add results %ld", sum);
	CHECK(rip_load(5) == 1005, "rip-relative load stepped with its own operand");
	CHECK(rexb_load(6) == 1006, "rip-relative load with REX.B stepped");
	CHECK(call_first(10) == 18, "emulated call");
	long z;
	__asm__ volatile("xor %%eax, %%eax\n\tmov $1, %%rdi\n\tcall jz_first" : "=a"(z) : : "rdi", "rsi", "rdx", "rcx",
			 "r8", "r9", "r10", "r11", "memory", "cc");
	CHECK(z == 201, "emulated je taken with ZF set: %ld", z);
	__asm__ volatile("or $1, %%eax\n\tmov $2, %%rdi\n\tcall jz_first" : "=a"(z) : : "rdi", "rsi", "rdx", "rcx",
			 "r8", "r9", "r10", "r11", "memory", "cc");
	CHECK(z == 102, "emulated je not taken with ZF clear: %ld", z);

	/* A forked child has the breakpoint too, in its own copy. */
	pid_t child = fork();
	if (child == 0)
		_exit(probed_add(10, 1) == 13 ? 0 : 1);
	int status = -1;
	waitpid(child, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "child's probed call");

	CHECK(write_file(TRACEFS "/events/utest/enable", "0", 0) == 0, "disable the events");
	for (int i = 0; i < n; i++)
		CHECK(*(const volatile unsigned char *)p[i].func == p[i].orig, "%s: original byte back", p[i].name);
	CHECK(probed_add(100, 0) == 100, "after removal the function runs unprobed");

	char *tr = read_file(TRACEFS "/trace");
	for (long i = 1; i <= 3; i++) {
		snprintf(line, sizeof(line), "add: (0x%lx) a=0x%lx b=%ld\n", (unsigned long)probed_add, i, -i);
		CHECK(count_of(tr, line) == 1, "one record \"%s\"", line);
		snprintf(line, sizeof(line), " <- 0x%lx) ret=%ld\n", (unsigned long)probed_add, -2 * i);
		CHECK(count_of(tr, line) == 1, "one return record \"...%s\"", line);
	}
	snprintf(line, sizeof(line), "add: (0x%lx) a=0xa b=1\n", (unsigned long)probed_add);
	CHECK(count_of(tr, line) == 1, "the child's record \"%s\"", line);
	CHECK(count_of(tr, "add: (0x") == 4, "no record after removal");
	snprintf(line, sizeof(line), "rip: (0x%lx) x=0x5 val=1000\n", (unsigned long)rip_load);
	CHECK(count_of(tr, line) == 1, "record \"%s\"", line);
	snprintf(line, sizeof(line), "callf: (0x%lx) x=0xa sp=0x", (unsigned long)call_first);
	CHECK(count_of(tr, line) == 1, "record \"%s\"", line);
	CHECK(count_of(tr, "jz: (0x") == 2 && strstr(tr, " x=1\n") && strstr(tr, " x=2\n"), "jz records");
	snprintf(line, sizeof(line), "rexb: (0x%lx)\n", (unsigned long)rexb_load);
	CHECK(count_of(tr, line) == 1, "record \"%s\"", line);

	/* A child forked inside a return-probed function returns through its own copy of the trampoline. */
	long foff = file_offset_of((const void *)fork_inside);
	CHECK(define("r:utest/forkret " SELF ":0x%lx ret=$retval:s64\n", foff) == 0, "define forkret");
	CHECK(write_file(TRACEFS "/events/utest/forkret/enable", "1", 0) == 0, "enable forkret");
	write_file(TRACEFS "/trace", "", O_TRUNC);
	long r = fork_inside(41);
	if (r == 42)
		_exit(0);
	status = -1;
	waitpid((pid_t)r, &status, 0);
	CHECK(r > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0, "fork_inside: %ld, child status %#x", r, status);
	CHECK(write_file(TRACEFS "/events/utest/forkret/enable", "0", 0) == 0, "disable forkret");
	tr = read_file(TRACEFS "/trace");
	snprintf(line, sizeof(line), " <- 0x%lx) ret=42\n", (unsigned long)fork_inside);
	CHECK(count_of(tr, line) == 1, "the child's return record \"...%s\"", line);
	snprintf(line, sizeof(line), " <- 0x%lx) ret=%ld\n", (unsigned long)fork_inside, r);
	CHECK(count_of(tr, line) == 1, "the parent's return record \"...%s\"", line);

	/* Instructions the probe cannot handle are refused when the probe goes in. */
	long lk = 1;
	long loff = file_offset_of((const void *)lock_first);
	unsigned char lorig = *(const volatile unsigned char *)lock_first;
	CHECK(define("p:utest/lock " SELF ":0x%lx\n", loff) == 0, "define lock");
	CHECK(write_file(TRACEFS "/events/utest/lock/enable", "1", 0) != 0, "a lock-prefixed instruction is refused");
	CHECK(*(const volatile unsigned char *)lock_first == lorig && lock_first(&lk) == 2, "refused probe leaves no trace");

	/* Bad definitions. */
	struct {
		const char *def;
		int err;
	} bad[] = {
		{ "p:utest/nofile /no/such/file:0x10\n", -ENOENT },
		{ "p:utest/nooff " SELF "\n", -EINVAL },
		{ "p:utest/badarg " SELF ":0x10 x=%nosuchreg\n", -EINVAL },
		{ "p:utest/sym " SELF ":0x10 x=@jiffies\n", -EINVAL },
		{ "q:utest/cmd " SELF ":0x10\n", -EINVAL },
		{ "-:utest/nosuch\n", -ENOENT },
	};
	for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		int e = write_file(TRACEFS "/uprobe_events", bad[i].def, O_APPEND);
		CHECK(e == bad[i].err, "\"%.*s\" gives %d, not %d", (int)strlen(bad[i].def) - 1, bad[i].def, bad[i].err, e);
	}
	printf("uprobe_e2e: uprobe_events probes record arguments, return values and forked children\n");
	printf("uprobe_e2e: removal gives the original bytes back, the file is never written\n");
}

/* Strings and bit fields of the probed process's memory, through a pointer and at a file offset. */
static void string_events(void)
{
	long off = file_offset_of((const void *)probed_len);
	long toff = file_offset_of(probe_text);
	char line[256];

	write_file(TRACEFS "/trace", "", O_TRUNC);
	CHECK(define("p:utest/str " SELF ":0x%lx s=+0(%%di):string n=+0(%%di):string_size f=@+0x%lx:string "
		     "b=+1(%%di):b4@4/8 z=+0(%%si):string\n", off, toff) == 0, "define str");
	CHECK(write_file(TRACEFS "/events/utest/str/enable", "1", 0) == 0, "enable str");
	long n;
	__asm__ volatile("xor %%esi, %%esi\n\tcall probed_len" : "=a"(n) : "D"(probe_text) : "rsi", "rdx", "rcx", "r8",
			 "r9", "r10", "r11", "memory", "cc");
	CHECK(n == 11, "probed_len result %ld", n);
	CHECK(write_file(TRACEFS "/events/utest/str/enable", "0", 0) == 0, "disable str");
	char *tr = read_file(TRACEFS "/trace");
	/* 'p' is 0x70: bits 4 to 7 are 7; a null pointer records no string. */
	snprintf(line, sizeof(line), "str: (0x%lx) s=\"uprobe-text\" n=12 f=\"uprobe-text\" b=7 z=(fault)\n",
		 (unsigned long)probed_len);
	CHECK(count_of(tr, line) == 1, "record \"%s\": %s", line, tr);
	char *fmt = read_file(TRACEFS "/events/utest/str/format");
	CHECK(strstr(fmt, "field:__data_loc char[] s;\toffset:24;\tsize:4;\tsigned:1;") != NULL &&
		      strstr(fmt, "__get_str(s)") != NULL,
	      "the format shows the string field: %s", fmt);
	CHECK(write_file(TRACEFS "/uprobe_events", "-:utest/str\n", O_APPEND) == 0, "delete str");
	printf("uprobe_e2e: strings and bit fields are read from the probed process\n");
}

static void perf_counts(void)
{
	char path[128];
	snprintf(path, sizeof(path), TRACEFS "/events/utest/add/id");
	int id = atoi(read_file(path));
	CHECK(id > 0, "event id %d", id);

	struct attr a;
	memset(&a, 0, sizeof(a));
	a.type = 2; /* tracepoint */
	a.size = sizeof(a);
	a.config = (uint64_t)id;
	a.sample_period = 1;
	a.flags = F_DISABLED;
	int fd = (int)syscall(SYS_perf_event_open, &a, 0, -1, -1, 0);
	CHECK(fd >= 0, "perf_event_open on the uprobe event: %s", strerror(errno));
	if (fd < 0)
		return;
	ioctl(fd, IOC_ENABLE, 0);
	long s = 0;
	for (int i = 0; i < 5; i++)
		s += probed_add(i, 1);
	ioctl(fd, IOC_DISABLE, 0);
	uint64_t count = 0;
	CHECK(read(fd, &count, sizeof(count)) == sizeof(count) && count == 5, "count %llu, not 5",
	      (unsigned long long)count);
	CHECK(s == 25, "results under perf %ld", s);
	close(fd);
	CHECK(*(const volatile unsigned char *)probed_add != 0xcc, "closing the counter removes the breakpoint");
	printf("uprobe_e2e: perf counts the hits of a uprobe event\n");
}

static int perf_open(struct attr *a)
{
	return (int)syscall(SYS_perf_event_open, a, 0, -1, -1, 0);
}

static int perf_open_on(struct attr *a, pid_t pid)
{
	return (int)syscall(SYS_perf_event_open, a, pid, -1, -1, 0);
}

/* The first byte of probed_add as the child at the other end of the pipes sees it. */
static int child_byte(int cmd, int answer)
{
	unsigned char b = 0;

	if (write(cmd, "?", 1) != 1 || read(answer, &b, 1) != 1)
		return -1;
	return b;
}

/*
 * Perf on a uprobe event places the breakpoint only where its events
 * want it: in the process of a task-bound event, in every process while
 * an event not bound to a task is open. While perf uses the event, a
 * trace instance may not enable it, nor perf open it while one does.
 */
static void perf_filter(void)
{
	char path[128];
	snprintf(path, sizeof(path), TRACEFS "/events/utest/add/id");
	int id = atoi(read_file(path));
	int to_child[2], from_child[2];

	CHECK(id > 0 && pipe(to_child) == 0 && pipe(from_child) == 0, "event id %d, pipes", id);
	pid_t pid = fork();
	if (pid == 0) {
		char c;
		close(to_child[1]);
		close(from_child[0]);
		while (read(to_child[0], &c, 1) == 1 && c == '?') {
			unsigned char b = *(const volatile unsigned char *)probed_add;
			if (write(from_child[1], &b, 1) != 1)
				break;
		}
		_exit(0);
	}
	CHECK(pid > 0, "fork: %s", strerror(errno));
	close(to_child[0]);
	close(from_child[1]);
	if (pid <= 0)
		return;

	struct attr a;
	memset(&a, 0, sizeof(a));
	a.type = 2; /* tracepoint */
	a.size = sizeof(a);
	a.config = (uint64_t)id;
	a.sample_period = 1;
	a.flags = F_DISABLED;
	int task_fd = (int)syscall(SYS_perf_event_open, &a, pid, -1, -1, 0);
	CHECK(task_fd >= 0, "perf event on the child: %s", strerror(errno));
	CHECK(child_byte(to_child[1], from_child[0]) == 0xcc, "the child's process has the breakpoint");
	CHECK(*(const volatile unsigned char *)probed_add != 0xcc, "this process has none");
	int r = write_file(TRACEFS "/events/utest/add/enable", "1", 0);
	CHECK(r == -EINTR, "enabling in tracefs while perf uses the event: %d", r);

	int wide_fd = (int)syscall(SYS_perf_event_open, &a, -1, 0, -1, 0);
	CHECK(wide_fd >= 0, "perf event on processor 0: %s", strerror(errno));
	CHECK(*(const volatile unsigned char *)probed_add == 0xcc, "an event of no task puts it everywhere");
	if (wide_fd >= 0)
		close(wide_fd);
	CHECK(*(const volatile unsigned char *)probed_add != 0xcc, "closed, it leaves this process again");
	CHECK(child_byte(to_child[1], from_child[0]) == 0xcc, "the child's event keeps it there");
	if (task_fd >= 0)
		close(task_fd);
	CHECK(child_byte(to_child[1], from_child[0]) != 0xcc, "the child's event closed: the breakpoint is gone");

	CHECK(write_file(TRACEFS "/events/utest/add/enable", "1", 0) == 0, "enable add in tracefs");
	int fd = (int)syscall(SYS_perf_event_open, &a, 0, -1, -1, 0);
	CHECK(fd < 0 && errno == EINTR, "perf on an event tracefs records: %d errno %d", fd, errno);
	if (fd >= 0)
		close(fd);
	CHECK(write_file(TRACEFS "/events/utest/add/enable", "0", 0) == 0, "disable add in tracefs");

	close(to_child[1]);
	waitpid(pid, NULL, 0);
	close(from_child[0]);
	printf("uprobe_e2e: perf places the breakpoint only where its events want it\n");
}

/* A process sharing this one's address space, waiting for its byte on the pipe. */
static int sharer(void *arg)
{
	char c;
	while (read(*(int *)arg, &c, 1) < 0 && errno == EINTR)
		;
	syscall(SYS_exit, 0);
	return 0;
}

/*
 * A task-bound event outlives its task: the task exits and is reaped, the
 * event stays open. The uprobe filter still looks at the event's task when
 * another process maps the probed file. Processes sharing this one's
 * address space are started once the task could have been freed (one is
 * likely to take its memory): the filter must not take the gone task for
 * one of them and place the breakpoint in this process.
 */
static void perf_target_gone(void)
{
	char path[128];
	snprintf(path, sizeof(path), TRACEFS "/events/utest/add/id");
	int id = atoi(read_file(path));
	CHECK(id > 0, "event id %d", id);
	pid_t pid = fork();
	if (pid == 0) {
		pause();
		_exit(0);
	}
	CHECK(pid > 0, "fork: %s", strerror(errno));
	if (pid <= 0)
		return;
	struct attr a;
	memset(&a, 0, sizeof(a));
	a.type = 2; /* tracepoint */
	a.size = sizeof(a);
	a.config = (uint64_t)id;
	a.sample_period = 1;
	a.flags = F_DISABLED;
	int task_fd = perf_open_on(&a, pid);
	CHECK(task_fd >= 0, "perf event on the child: %s", strerror(errno));
	kill(pid, SIGKILL);
	waitpid(pid, NULL, 0);
	/* Grace periods for the reaped task's free. */
	struct timespec ts = { 0, 300 * 1000000L };
	nanosleep(&ts, NULL);

	enum { SHARERS = 4, STACK = 16384 };
	static char stacks[SHARERS][STACK] __attribute__((aligned(16)));
	int park[2];
	pid_t sharers[SHARERS];
	CHECK(pipe(park) == 0, "pipe: %s", strerror(errno));
	for (int i = 0; i < SHARERS; i++) {
		sharers[i] = clone(sharer, stacks[i] + STACK, CLONE_VM | SIGCHLD, &park[0]);
		CHECK(sharers[i] > 0, "clone: %s", strerror(errno));
	}
	long off = file_offset_of((const void *)probed_add);
	int fd = open(SELF, O_RDONLY);
	CHECK(off > 0 && fd >= 0, "offset %ld, open: %s", off, strerror(errno));
	if (off > 0 && fd >= 0) {
		long page = off & ~4095L;
		const volatile unsigned char *m = mmap(NULL, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, page);
		CHECK(m != MAP_FAILED, "mmap of the program: %s", strerror(errno));
		if (m != MAP_FAILED) {
			CHECK(m[off - page] != 0xcc, "the gone task's event placed the breakpoint in this process");
			munmap((void *)m, 4096);
		}
	}
	if (fd >= 0)
		close(fd);
	for (int i = 0; i < SHARERS; i++)
		if (sharers[i] > 0)
			CHECK(write(park[1], "x", 1) == 1, "pipe write: %s", strerror(errno));
	for (int i = 0; i < SHARERS; i++)
		if (sharers[i] > 0)
			waitpid(sharers[i], NULL, 0);
	close(park[1]);
	close(park[0]);
	if (task_fd >= 0)
		close(task_fd);
	printf("uprobe_e2e: an event whose task has gone places no breakpoint elsewhere\n");
}

/* The "uprobe" PMU: a probe of the event's own, named by path and offset, no tracefs event needed. */
static void uprobe_pmu(void)
{
	const char *root = "/sys/bus/event_source/devices";
	char path[160];
	int mounted = 0;

	if (access(root, F_OK) != 0) {
		mkdir("/uprobe_sysfs", 0755);
		CHECK(mount("none", "/uprobe_sysfs", "sysfs", 0, NULL) == 0, "mount sysfs: %s", strerror(errno));
		root = "/uprobe_sysfs/bus/event_source/devices";
		mounted = 1;
	}
	snprintf(path, sizeof(path), "%s/uprobe/type", root);
	int type = atoi(read_file(path));
	snprintf(path, sizeof(path), "%s/uprobe/format/retprobe", root);
	CHECK(strcmp(read_file(path), "config:0\n") == 0, "format/retprobe says \"%s\"", read_file(path));
	if (mounted)
		umount("/uprobe_sysfs");
	CHECK(type > 5, "uprobe PMU type %d", type);
	if (type <= 5)
		return;

	long off = file_offset_of((const void *)probed_add);
	struct attr a;
	int fds[2];
	for (int ret = 0; ret < 2; ret++) {
		memset(&a, 0, sizeof(a));
		a.type = (uint32_t)type;
		a.size = sizeof(a);
		a.config = (uint64_t)ret;
		a.config1 = (uint64_t)(uintptr_t)SELF;
		a.config2 = (uint64_t)off;
		a.sample_period = 1;
		a.flags = F_DISABLED;
		fds[ret] = perf_open(&a);
		CHECK(fds[ret] >= 0, "uprobe PMU event (return %d): %s", ret, strerror(errno));
	}
	if (fds[0] < 0 || fds[1] < 0)
		return;
	CHECK(*(const volatile unsigned char *)probed_add == 0xcc, "the PMU's probe is in place");
	for (int i = 0; i < 2; i++)
		ioctl(fds[i], IOC_ENABLE, 0);
	long s = 0;
	for (int i = 0; i < 3; i++)
		s += probed_add(i, i);
	for (int i = 0; i < 2; i++)
		ioctl(fds[i], IOC_DISABLE, 0);
	uint64_t entries = 0, returns = 0;
	CHECK(read(fds[0], &entries, 8) == 8 && entries == 3, "entry count %llu", (unsigned long long)entries);
	CHECK(read(fds[1], &returns, 8) == 8 && returns == 3, "return count %llu", (unsigned long long)returns);
	CHECK(s == 12, "results under the PMU's probes %ld", s);
	close(fds[0]);
	close(fds[1]);
	CHECK(*(const volatile unsigned char *)probed_add != 0xcc, "closing both events removes the probe");

	struct {
		uint64_t config;
		const char *file;
		long off;
		int err;
	} bad[] = {
		{ 2, SELF, off, EINVAL },
		{ 0, "/no/such/file", 0, ENOENT },
		{ 0, NULL, off, EINVAL },
	};
	for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		memset(&a, 0, sizeof(a));
		a.type = (uint32_t)type;
		a.size = sizeof(a);
		a.config = bad[i].config;
		a.config1 = (uint64_t)(uintptr_t)bad[i].file;
		a.config2 = (uint64_t)bad[i].off;
		int fd = perf_open(&a);
		CHECK(fd < 0 && errno == bad[i].err, "bad uprobe PMU event %u: %d errno %d", i, fd, errno);
		if (fd >= 0)
			close(fd);
	}
	printf("uprobe_e2e: the uprobe PMU counts entries and returns\n");
}

/* The start of this process's "[uprobes]" page, from /proc/self/maps; 0 when it has none. */
static unsigned long xol_page(void)
{
	FILE *f = fopen("/proc/self/maps", "r");
	char line[512];
	unsigned long lo = 0, hi, found = 0;

	if (!f)
		return 0;
	while (!found && fgets(line, sizeof(line), f))
		if (strstr(line, "[uprobes]") && sscanf(line, "%lx-%lx", &lo, &hi) == 2)
			found = lo;
	fclose(f);
	return found;
}

/* Whether the newest part of the kernel log holds text. */
static int kmsg_has(const char *text)
{
	static char all[1 << 16];
	int n = klogctl(3, all, (int)sizeof(all) - 1);

	if (n <= 0)
		return 0;
	all[n] = 0;
	return strstr(all, text) != NULL;
}

/*
 * Return probes on a function and on the one it ends by jumping to: the
 * second hit finds the trampoline already in the return slot and must
 * keep the first's pending return, so both return records appear and
 * the return lands at the real caller. A return to the trampoline with
 * nothing pending is a SIGILL with its warning.
 */
static void tail_calls(void)
{
	long ooff = file_offset_of((const void *)tail_outer);
	long ioff = file_offset_of((const void *)tail_inner);
	char line[256];

	CHECK(define("r:utest/touter " SELF ":0x%lx ret=$retval:s64\n", ooff) == 0, "define touter");
	CHECK(define("r:utest/tinner " SELF ":0x%lx ret=$retval:s64\n", ioff) == 0, "define tinner");
	CHECK(write_file(TRACEFS "/events/utest/touter/enable", "1", 0) == 0, "enable touter");
	CHECK(write_file(TRACEFS "/events/utest/tinner/enable", "1", 0) == 0, "enable tinner");
	write_file(TRACEFS "/trace", "", O_TRUNC);

	/* In a child, so that a lost pending return (a SIGILL at the trampoline) fails only this check. */
	pid_t pid = fork();
	if (pid == 0)
		_exit(tail_outer(10) == 13 && tail_outer(20) == 23 ? 0 : 1);
	int status = -1;
	waitpid(pid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "tail-called functions return: status %#x", status);

	pid = fork();
	if (pid == 0) {
		/* The return probe gives this process its "[uprobes]" page; slot 0 is the trampoline. */
		if (tail_inner(0) != 2)
			_exit(1);
		unsigned long tramp = xol_page();
		if (!tramp)
			_exit(2);
		((void (*)(void))tramp)();
		_exit(3);
	}
	status = -1;
	waitpid(pid, &status, 0);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGILL, "trampoline with nothing pending: status %#x", status);
	snprintf(line, sizeof(line), ":%d failed to handle uretprobe, sending SIGILL.", (int)pid);
	CHECK(kmsg_has(line), "the kernel log says \"...%s\"", line);

	CHECK(write_file(TRACEFS "/events/utest/touter/enable", "0", 0) == 0, "disable touter");
	CHECK(write_file(TRACEFS "/events/utest/tinner/enable", "0", 0) == 0, "disable tinner");
	char *tr = read_file(TRACEFS "/trace");
	for (long x = 10; x <= 20; x += 10) {
		snprintf(line, sizeof(line), " <- 0x%lx) ret=%ld\n", (unsigned long)tail_outer, x + 3);
		CHECK(count_of(tr, line) == 1, "the outer function's return record \"...%s\": %s", line, tr);
		snprintf(line, sizeof(line), " <- 0x%lx) ret=%ld\n", (unsigned long)tail_inner, x + 3);
		CHECK(count_of(tr, line) == 1, "the tail-called function's return record \"...%s\"", line);
	}
	CHECK(write_file(TRACEFS "/uprobe_events", "-:utest/touter\n", O_APPEND) == 0, "delete touter");
	CHECK(write_file(TRACEFS "/uprobe_events", "-:utest/tinner\n", O_APPEND) == 0, "delete tinner");
	printf("uprobe_e2e: return probes follow tail calls; a stray trampoline return is a SIGILL\n");
}

/* Recursion through a pointer the compiler cannot see through, so every level is a real call. */
__attribute__((noinline)) long nest(long n);
__attribute__((noinline)) long dive(long n);
long (*volatile nest_ptr)(long) = nest;
long (*volatile dive_ptr)(long) = dive;
static jmp_buf dive_out;
long nest(long n)
{
	long r = n ? nest_ptr(n - 1) + 1 : 0;
	__asm__ volatile("" ::: "memory");
	return r;
}
/* Leaves by longjmp from its deepest level: none of its pending returns come back. */
long dive(long n)
{
	if (!n)
		longjmp(dive_out, 1);
	long r = dive_ptr(n - 1) + 1;
	__asm__ volatile("" ::: "memory");
	return r;
}
void own_int3(void); /* the program's own breakpoint in the probed text */
__asm__(".text\n"
	".globl own_int3\n"
	"own_int3:\n"
	"	int3\n"
	"	ret\n");

/*
 * Return probes nest 64 deep: deeper calls run without one and the kernel
 * says so. Frames a longjmp abandoned are dropped at the next probe hit,
 * so they neither return wrongly nor use up the depth. A breakpoint the
 * program has of its own is a SIGTRAP as without probes.
 */
static void nesting_and_longjmp(void)
{
	long noff = file_offset_of((const void *)nest);
	long doff = file_offset_of((const void *)dive);
	char line[256];

	CHECK(define("r:utest/nest " SELF ":0x%lx ret=$retval:s64\n", noff) == 0, "define nest");
	CHECK(define("r:utest/dive " SELF ":0x%lx\n", doff) == 0, "define dive");
	CHECK(write_file(TRACEFS "/events/utest/nest/enable", "1", 0) == 0, "enable nest");
	CHECK(write_file(TRACEFS "/events/utest/dive/enable", "1", 0) == 0, "enable dive");
	write_file(TRACEFS "/trace", "", O_TRUNC);

	pid_t pid = fork();
	if (pid == 0) {
		if (nest(69) != 69)
			_exit(1);
		if (!setjmp(dive_out))
			dive(10);
		if (nest(3) != 3 || nest(69) != 69)
			_exit(2);
		_exit(0);
	}
	int status = -1;
	waitpid(pid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "nested and abandoned returns: status %#x", status);
	snprintf(line, sizeof(line), "uprobe: omit uretprobe due to nestedness limit pid/tgid=%d/%d", (int)pid, (int)pid);
	CHECK(kmsg_has(line), "the kernel log says \"%s\"", line);

	pid = fork();
	if (pid == 0) {
		own_int3();
		_exit(0);
	}
	status = -1;
	waitpid(pid, &status, 0);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGTRAP, "the program's own int3: status %#x", status);

	CHECK(write_file(TRACEFS "/events/utest/nest/enable", "0", 0) == 0, "disable nest");
	CHECK(write_file(TRACEFS "/events/utest/dive/enable", "0", 0) == 0, "disable dive");
	char *tr = read_file(TRACEFS "/trace");
	snprintf(line, sizeof(line), " <- 0x%lx) ret=", (unsigned long)nest);
	CHECK(count_of(tr, line) == 64 + 4 + 64, "return records of nest: %d", count_of(tr, line));
	snprintf(line, sizeof(line), " <- 0x%lx)", (unsigned long)dive);
	CHECK(count_of(tr, line) == 0, "no return record of the abandoned dive: %d", count_of(tr, line));
	CHECK(write_file(TRACEFS "/uprobe_events", "-:utest/nest\n", O_APPEND) == 0, "delete nest");
	CHECK(write_file(TRACEFS "/uprobe_events", "-:utest/dive\n", O_APPEND) == 0, "delete dive");
	printf("uprobe_e2e: return probes nest 64 deep and drop frames a longjmp left\n");
}

long load_null(long *p); /* a load that faults when stepped */
long div_first(long a, long b); /* a division that traps when stepped with b = 0 */
__asm__(".text\n"
	".globl load_null\n"
	"load_null:\n"
	"	movq (%rdi), %rax\n"
	"	ret\n"
	".globl div_first\n"
	"div_first:\n"
	"	movq %rdi, %rax\n"
	"	divl %esi\n"
	"	ret\n");

static sigjmp_buf fault_out;
static volatile unsigned long fault_ip, fault_addr, fault_flags;
static void fault_catch(int sig, siginfo_t *si, void *ctx)
{
	ucontext_t *uc = ctx;
	(void)sig;
	fault_ip = (unsigned long)uc->uc_mcontext.gregs[REG_RIP];
	fault_flags = (unsigned long)uc->uc_mcontext.gregs[REG_EFL];
	fault_addr = (unsigned long)si->si_addr;
	siglongjmp(fault_out, 1);
}

/*
 * A stepped instruction that faults: the step is abandoned and the signal
 * is taken at the probed address, with the address the fault names and no
 * trap flag left behind.
 */
static void fault_while_stepping(void)
{
	long loff = file_offset_of((const void *)load_null);
	long dinsn = file_offset_of((const void *)div_first) + 3; /* past movq %rdi, %rax */

	CHECK(define("p:utest/lnull " SELF ":0x%lx\n", loff) == 0, "define lnull");
	CHECK(define("p:utest/divz " SELF ":0x%lx\n", dinsn) == 0, "define divz");
	CHECK(write_file(TRACEFS "/events/utest/lnull/enable", "1", 0) == 0, "enable lnull");
	CHECK(write_file(TRACEFS "/events/utest/divz/enable", "1", 0) == 0, "enable divz");
	struct {
		int sig;
		unsigned long ip, addr;
	} want[] = {
		{ SIGSEGV, (unsigned long)load_null, 0 },
		{ SIGFPE, (unsigned long)div_first + 3, (unsigned long)div_first + 3 },
	};
	for (int i = 0; i < 2; i++) {
		struct sigaction sa;
		memset(&sa, 0, sizeof(sa));
		sa.sa_sigaction = fault_catch;
		sa.sa_flags = SA_SIGINFO;
		sigaction(want[i].sig, &sa, NULL);
		fault_ip = fault_addr = fault_flags = 1;
		if (!sigsetjmp(fault_out, 1)) {
			if (i == 0)
				load_null(NULL);
			else
				div_first(7, 0);
		}
		signal(want[i].sig, SIG_DFL);
		CHECK(fault_ip == want[i].ip && fault_addr == want[i].addr && !(fault_flags & 0x100),
		      "signal %d in the step: ip %#lx (want %#lx), address %#lx (want %#lx), flags %#lx", want[i].sig,
		      fault_ip, want[i].ip, fault_addr, want[i].addr, fault_flags);
	}
	CHECK(div_first(7, 2) == 3, "the division stepped without a fault");
	CHECK(write_file(TRACEFS "/events/utest/lnull/enable", "0", 0) == 0, "disable lnull");
	CHECK(write_file(TRACEFS "/events/utest/divz/enable", "0", 0) == 0, "disable divz");
	CHECK(write_file(TRACEFS "/uprobe_events", "-:utest/lnull\n", O_APPEND) == 0, "delete lnull");
	CHECK(write_file(TRACEFS "/uprobe_events", "-:utest/divz\n", O_APPEND) == 0, "delete divz");
	printf("uprobe_e2e: a fault in the stepped copy is taken at the probed address\n");
}

/*
 * A probe at the very end of a file is accepted (it is not beyond it), but
 * there is no instruction to read when it goes into a mapping: -EIO.
 */
static void probe_at_end_of_file(void)
{
	int fd = (int)syscall(SYS_memfd_create, "uprobe_eof", 0);
	unsigned char nops[100];
	char path[64];

	memset(nops, 0x90, sizeof(nops));
	CHECK(fd >= 0 && write(fd, nops, sizeof(nops)) == (ssize_t)sizeof(nops), "memfd: %s", strerror(errno));
	void *text = mmap(NULL, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0);
	CHECK(text != MAP_FAILED, "map the memfd: %s", strerror(errno));
	snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
	CHECK(define("p:utest/eof %s:0x%zx\n", path, sizeof(nops)) == 0, "define eof");
	int e = write_file(TRACEFS "/events/utest/eof/enable", "1", 0);
	CHECK(e == -EIO, "a probe at the end of the file gives %d, not -EIO", e);
	CHECK(define("p:utest/eofin %s:0x%zx\n", path, sizeof(nops) - 1) == 0, "define eofin");
	CHECK(write_file(TRACEFS "/events/utest/eofin/enable", "1", 0) == 0, "a probe on the last byte goes in");
	CHECK(text == MAP_FAILED || ((unsigned char *)text)[sizeof(nops) - 1] == 0xcc, "the last byte is the breakpoint");
	CHECK(write_file(TRACEFS "/events/utest/eofin/enable", "0", 0) == 0, "disable eofin");
	CHECK(write_file(TRACEFS "/uprobe_events", "-:utest/eof\n", O_APPEND) == 0, "delete eof");
	CHECK(write_file(TRACEFS "/uprobe_events", "-:utest/eofin\n", O_APPEND) == 0, "delete eofin");
	if (text != MAP_FAILED)
		munmap(text, 4096);
	close(fd);
	printf("uprobe_e2e: a probe at the end of a file has no instruction to read\n");
}

/* The file offset of a 32-bit program's entry point (where a probe on it goes), or -1. */
static long elf32_entry_offset(const char *prog)
{
	int fd = open(prog, O_RDONLY);
	Elf32_Ehdr eh;
	long off = -1;

	if (fd >= 0 && pread(fd, &eh, sizeof(eh), 0) == sizeof(eh)) {
		for (int i = 0; i < eh.e_phnum && off < 0; i++) {
			Elf32_Phdr ph;
			if (pread(fd, &ph, sizeof(ph), (off_t)(eh.e_phoff + (uint32_t)i * eh.e_phentsize)) != sizeof(ph))
				break;
			if (ph.p_type == PT_LOAD && eh.e_entry >= ph.p_vaddr && eh.e_entry < ph.p_vaddr + ph.p_filesz)
				off = (long)(eh.e_entry - ph.p_vaddr + ph.p_offset);
		}
	}
	if (fd >= 0)
		close(fd);
	return off;
}

/* The mapping of maps holding addr, other than the "[uprobes]" page: its line, or NULL. */
static const char *other_mapping_at(const char *maps, unsigned long addr)
{
	for (const char *l = maps; *l; l = strchr(l, '\n') ? strchr(l, '\n') + 1 : l + strlen(l)) {
		unsigned long lo, hi;
		const char *eol = strchr(l, '\n');
		const char *tag = strstr(l, "[uprobes]");
		if (sscanf(l, "%lx-%lx", &lo, &hi) == 2 && lo <= addr && addr < hi && !(tag && (!eol || tag < eol)))
			return l;
	}
	return NULL;
}

/*
 * The "[uprobes]" page of an x32 program (32-bit addresses) lies just
 * below the top of its address range, the probe having stepped its first
 * instruction there; when something else holds that page (the stack of a
 * program without randomisation, or a vDSO that its random place put
 * there) it goes to a free page, still inside the 32-bit range.
 */
static void x32_xol_place(int x32_on)
{
	const char *prog = "/uprog/uprobe_pause_x32";
	long off = elf32_entry_offset(prog);

	/* Without x32 calls switched on ("syscall.x32") an x32 program is not loaded at all. */
	if (!x32_on) {
		pid_t pid = fork();
		if (pid == 0) {
			execl(prog, prog, (char *)NULL);
			_exit(errno == ENOEXEC ? 0 : 1);
		}
		int st = -1;
		pid_t w = 0;
		for (int i = 0; i < 500 && w == 0; i++) {
			w = waitpid(pid, &st, WNOHANG);
			if (w == 0)
				usleep(10000);
		}
		CHECK(w == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0,
		      "an x32 program with x32 calls off: wait %d status %#x (0 is ENOEXEC, 0x100 another error)", (int)w, st);
		if (w == 0) {
			kill(pid, SIGKILL);
			waitpid(pid, NULL, 0);
		}
		printf("uprobe_e2e: with x32 calls off an x32 program is not loaded\n");
		return;
	}
	static const struct {
		const char *what;
		unsigned long persona;
		int top_taken; /* the stack ends at the top of the range, holding the page */
	} runs[] = {
		{ "randomised", 0, 0 },
		{ "not randomised", ADDR_NO_RANDOMIZE, 1 },
	};

	CHECK(off > 0, "entry of %s at file offset %ld", prog, off);
	if (off <= 0)
		return;
	CHECK(define("p:utest/x32 %s:0x%lx\n", prog, off) == 0, "define x32");
	CHECK(write_file(TRACEFS "/events/utest/x32/enable", "1", 0) == 0, "enable x32");
	for (unsigned r = 0; r < sizeof(runs) / sizeof(runs[0]); r++) {
		pid_t pid = fork();
		if (pid == 0) {
			if (personality(runs[r].persona) == -1)
				_exit(126);
			execl(prog, prog, (char *)NULL);
			_exit(127);
		}
		char path[64], *maps = NULL, *line = NULL;
		snprintf(path, sizeof(path), "/proc/%d/maps", (int)pid);
		for (int i = 0; i < 500 && !line; i++) {
			maps = read_file(path);
			line = strstr(maps, "[uprobes]");
			if (!line)
				usleep(10000);
		}
		unsigned long lo = 0, hi = 0;
		if (line) {
			while (line > maps && line[-1] != '\n')
				line--;
			sscanf(line, "%lx-%lx", &lo, &hi);
		}
		const char *holder = maps ? other_mapping_at(maps, 0xffffd000UL) : NULL;
		CHECK(line && hi - lo == 0x1000 && hi <= 0xffffe000UL, "%s x32 \"[uprobes]\" page: %.40s in\n%s",
		      runs[r].what, line ? line : "none", maps ? maps : "");
		CHECK(!line || lo == 0xffffd000UL || holder, "%s x32 \"[uprobes]\" page at %#lx, the top page free:\n%s",
		      runs[r].what, lo, maps);
		CHECK(!runs[r].top_taken || (holder && strstr(holder, "[stack]") &&
					     strncmp(strchr(holder, '-'), "-ffffe000 ", 10) == 0),
		      "%s x32 stack ends at the top of the range:\n%s", runs[r].what, maps ? maps : "");
		int st = -1;
		pid_t w = waitpid(pid, &st, WNOHANG);
		CHECK(w == 0, "%s x32 program still waiting: %d status %#x", runs[r].what, (int)w, st);
		kill(pid, SIGKILL);
		waitpid(pid, NULL, 0);
	}
	CHECK(write_file(TRACEFS "/events/utest/x32/enable", "0", 0) == 0, "disable x32");
	CHECK(write_file(TRACEFS "/uprobe_events", "-:utest/x32\n", O_APPEND) == 0, "delete x32");
	printf("uprobe_e2e: an x32 program's out-of-line page is below 4 GiB\n");
}

/*
 * Registration against forks: a process keeps forking while the probe is
 * enabled. Every child, however its fork overlapped the insertion, must
 * have the breakpoint once the enable returned: a fork either finished
 * before the mappings were listed (the child is listed) or starts after
 * the insertion (it copies the breakpoint).
 */
static void fork_during_register(void)
{
	enum { ROUNDS = 40, CAP = 48 };
	int go[2], res[2], cnt[2];
	int missed = 0, total = 0;

	CHECK(pipe(go) == 0 && pipe(res) == 0 && pipe(cnt) == 0, "pipes");
	volatile int *stop = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	CHECK(stop != MAP_FAILED, "shared page");
	if (stop == MAP_FAILED)
		return;
	for (int round = 0; round < ROUNDS; round++) {
		stop[0] = 0;
		stop[1] = 0;
		pid_t forker = fork();
		if (forker == 0) {
			int n = 0;
			while (!stop[0] && n < CAP) {
				pid_t c = fork();
				if (c == 0) {
					char b;
					if (read(go[0], &b, 1) != 1)
						_exit(1);
					b = *(const volatile unsigned char *)probed_add == 0xcc ? 'y' : 'n';
					_exit(write(res[1], &b, 1) == 1 ? 0 : 1);
				}
				if (c > 0)
					stop[1] = ++n;
			}
			_exit(write(cnt[1], &n, sizeof(n)) == sizeof(n) ? 0 : 1);
		}
		/* Enabled while the forks are under way. */
		while (forker > 0 && !stop[1])
			sched_yield();
		CHECK(write_file(TRACEFS "/events/utest/add/enable", "1", 0) == 0, "enable add (round %d)", round);
		stop[0] = 1;
		int n = 0;
		CHECK(read(cnt[0], &n, sizeof(n)) == sizeof(n), "children of round %d", round);
		waitpid(forker, NULL, 0);
		for (int i = 0; i < n; i++) {
			char b = 0;
			if (write(go[1], "g", 1) != 1 || read(res[0], &b, 1) != 1)
				break;
			missed += b != 'y';
		}
		while (waitpid(-1, NULL, 0) > 0)
			;
		total += n;
		CHECK(write_file(TRACEFS "/events/utest/add/enable", "0", 0) == 0, "disable add (round %d)", round);
	}
	CHECK(missed == 0, "%d of %d children forked during registration lack the breakpoint", missed, total);
	munmap((void *)stop, 4096);
	close(go[0]);
	close(go[1]);
	close(res[0]);
	close(res[1]);
	close(cnt[0]);
	close(cnt[1]);
	printf("uprobe_e2e: children forked while a probe goes in have it\n");
}

/*
 * A probe in a 32-bit program, placed by this 64-bit one: the instruction
 * is decoded as the program that maps it runs it, so an absolute load is
 * stepped as one and the program still loads its own word.
 */
static void compat_probe(void)
{
	const char *prog = "/uprog/uprobe_abs_i386";
	long off = elf32_entry_offset(prog);

	CHECK(off > 0, "entry of %s at file offset %ld", prog, off);
	if (off <= 0)
		return;
	write_file(TRACEFS "/trace", "", O_TRUNC);
	CHECK(define("p:utest/abs32 %s:0x%lx bx=%%bx\n", prog, off) == 0, "define abs32");
	CHECK(write_file(TRACEFS "/events/utest/abs32/enable", "1", 0) == 0, "enable abs32");
	pid_t pid = fork();
	if (pid == 0) {
		execl(prog, prog, (char *)NULL);
		_exit(127);
	}
	int status = -1;
	waitpid(pid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 42, "probed 32-bit program: status %#x", status);
	CHECK(write_file(TRACEFS "/events/utest/abs32/enable", "0", 0) == 0, "disable abs32");
	CHECK(count_of(read_file(TRACEFS "/trace"), "abs32: (0x") == 1, "one record of the 32-bit probe");
	CHECK(write_file(TRACEFS "/uprobe_events", "-:utest/abs32\n", O_APPEND) == 0, "delete abs32");
	printf("uprobe_e2e: a 32-bit program's probed instruction is decoded as 32-bit code\n");
}

/*
 * Unnamed definitions: an entry and a return probe at one place get the same
 * default name, so the later replaces the earlier. A truncating open deletes
 * from the head and stops at an event in use, the events before it gone.
 */
static void default_names_and_truncation(void)
{
	long off = file_offset_of((const void *)probed_add);
	char name[64], line[512];

	write_file(TRACEFS "/uprobe_events", "", O_TRUNC);
	snprintf(name, sizeof(name), "p_uprobe_0x%lx", off);
	CHECK(define("p:utest/first " SELF ":0x%lx\n", off) == 0, "define first");
	CHECK(define("p " SELF ":0x%lx\n", off) == 0, "define an unnamed entry probe");
	CHECK(define("r " SELF ":0x%lx\n", off) == 0, "define an unnamed return probe at the same place");
	const char *events = read_file(TRACEFS "/uprobe_events");
	snprintf(line, sizeof(line), "p:utest/first " SELF ":0x%016lx\nr:uprobes/%s " SELF ":0x%016lx\n", off, name, off);
	CHECK(strcmp(events, line) == 0, "the return probe replaced the entry probe of its name: \"%s\"", events);

	snprintf(line, sizeof(line), TRACEFS "/events/uprobes/%s/enable", name);
	CHECK(write_file(line, "1", 0) == 0, "enable the unnamed event");
	CHECK(write_file(TRACEFS "/uprobe_events", "", O_TRUNC) == -EBUSY, "a truncating open stops at the event in use");
	events = read_file(TRACEFS "/uprobe_events");
	CHECK(strstr(events, name) && !strstr(events, "utest/first"),
	      "the events from the head up to the busy one are gone, it stays: \"%s\"", events);
	CHECK(write_file(line, "0", 0) == 0, "disable the unnamed event");
	CHECK(write_file(TRACEFS "/uprobe_events", "", O_TRUNC) == 0, "a truncating open with none in use");
	CHECK(read_file(TRACEFS "/uprobe_events")[0] == 0, "every event gone");
	printf("uprobe_e2e: unnamed probes share their default name; truncation stops at an event in use\n");
}

/* The argument "x32": the boot switched x32 calls on. */
int main(int argc, char **argv)
{
	mkdir(TRACEFS, 0755);
	if (mount("none", TRACEFS, "tracefs", 0, NULL) != 0 && errno != EBUSY) {
		printf("uprobe_e2e: FAIL mount tracefs: %s\n", strerror(errno));
		return 1;
	}
	/* The mappings are read from /proc/self/smaps: mount /proc when nobody did (a boot of this suite alone). */
	struct stat st;
	int proc_here = 0;
	if (stat("/proc/self/smaps", &st) != 0) {
		mkdir("/proc", 0555);
		CHECK(mount("proc", "/proc", "proc", 0, NULL) == 0, "mount proc: %s", strerror(errno));
		proc_here = 1;
	}
	trace_events();
	string_events();
	perf_counts();
	perf_filter();
	perf_target_gone();
	uprobe_pmu();
	tail_calls();
	nesting_and_longjmp();
	fault_while_stepping();
	probe_at_end_of_file();
	compat_probe();
	fork_during_register();
	x32_xol_place(argc > 1 && strcmp(argv[1], "x32") == 0);
	default_names_and_truncation();
	write_file(TRACEFS "/uprobe_events", "", O_TRUNC);
	CHECK(read_file(TRACEFS "/uprobe_events")[0] == 0, "truncation removes every event");
	umount(TRACEFS);
	if (proc_here)
		umount("/proc");
	if (failures) {
		printf("uprobe_e2e: %d failures\n", failures);
		return 1;
	}
	printf("uprobe_e2e: passed\n");
	return 0;
}
