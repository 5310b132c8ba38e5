/*
 * Memory-type range registers on the real processor: MSR access, the lookup
 * against the firmware's settings, and an add/delete that goes through the
 * full rewrite protocol (caches off, registers written, caches back on).
 * The suite mtrr_ioctl drives the binary commands of /proc/mtrr: ranges
 * added, read back and removed, ranges of a file removed when it is
 * closed, and the refusals (some print warnings by design, so it runs alone);
 * and its text commands: the longest line, and the refusals of "disable=".
 * The suite mtrr_shared_file runs threads on every processor against one
 * open file, and the listing against ranges being added and removed.
 */
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/err.h>
#include <varno/fcntl.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/mount.h>
#include <varno/pid_namespace.h>
#include <varno/sched.h>
#include <varno/uaccess.h>
#include <varno/atomic.h>
#include <varno/cpumask.h>
#include <varno/delay.h>
#include <varno/kthread.h>
#include <varno/sched/affinity.h>
#include <varno/string.h>
#include <varno/sprintf.h>
#include <varno/timekeeping.h>
#include <asm/mtrr.h>
#include "../../arch/x86/kernel/cpu/mtrr/mtrr.h"

static void register_count_matches_capabilities(struct ktest *t)
{
	u32 lo = 0, hi = 0;

	if (!mtrr_boot_cpu.has_mtrr)
		KTEST_SKIP(t, "no MTRRs");
	KTEST_EXPECT_EQ(t, mtrr_hw_rdmsr_safe(MSR_MTRRcap, &lo, &hi), 0);
	KTEST_EXPECT_EQ(t, lo & 0xff, num_var_ranges);
}

static void lookup_matches_firmware_settings(struct ktest *t)
{
	u8 uniform = 0xee;

	if (!mtrr_state_set || !(mtrr_state.enabled & 2))
		KTEST_SKIP(t, "MTRRs disabled");
	/* Low RAM is write-back on every firmware we boot on. */
	KTEST_EXPECT_EQ(t, mtrr_type_lookup(0x100000, 0x200000, &uniform), MTRR_TYPE_WRBACK);
	/* The first 1 MiB answers from the fixed ranges. */
	if (mtrr_state.have_fixed && (mtrr_state.enabled & 1))
		KTEST_EXPECT_EQ(t, mtrr_type_lookup(0xA0000, 0xA1000, &uniform),
				mtrr_state.fixed_ranges[8 + ((0xA0000 - 0x80000) >> 14)]);
}

static void add_and_delete_on_the_processor(struct ktest *t)
{
	unsigned long base, size;
	mtrr_type type;

	if (!mtrr_state_set || !(mtrr_state.enabled & 2))
		KTEST_SKIP(t, "MTRRs disabled");
	/* 1 MiB in the top half of the physical address space, far above any RAM. */
	unsigned long test_base = 1UL << (mtrr_phys_addr_bits - 1);
	int reg = mtrr_add(test_base, 0x100000, MTRR_TYPE_UNCACHABLE, true);
	if (reg == -EINVAL || reg == -ENOSPC)
		KTEST_SKIP(t, "no room for a test range");
	KTEST_ASSERT(t, reg >= 0);
	generic_get_mtrr(reg, &base, &size, &type);
	KTEST_EXPECT_EQ(t, base, test_base >> 12);
	KTEST_EXPECT_EQ(t, size, 0x100UL);
	KTEST_EXPECT_EQ(t, type, MTRR_TYPE_UNCACHABLE);

	KTEST_EXPECT_EQ(t, mtrr_del(reg, 0, 0), reg);
	generic_get_mtrr(reg, &base, &size, &type);
	KTEST_EXPECT_EQ(t, size, 0UL);
}

namespace {

/* The binary records of the commands, as a program declares them. */
struct sentry {
	u64 base;
	u32 size;
	u32 type;
};
struct gentry {
	u64 base;
	u32 size;
	u32 regnum;
	u32 type;
	u32 pad;
};
struct gentry32 {
	u32 regnum;
	u32 base;
	u32 size;
	u32 type;
};

constexpr unsigned int ioc(unsigned int dir, unsigned int nr, unsigned int size)
{
	return (dir << 30) | (size << 16) | ('M' << 8) | nr;
}
constexpr unsigned int ADD = ioc(1, 0, sizeof(sentry)), SET = ioc(1, 1, sizeof(sentry)),
		       DEL = ioc(1, 2, sizeof(sentry)), GET = ioc(3, 3, sizeof(gentry)),
		       KILL = ioc(1, 4, sizeof(sentry)), ADD_PAGE = ioc(1, 5, sizeof(sentry)),
		       DEL_PAGE = ioc(1, 7, sizeof(sentry)), GET_PAGE = ioc(3, 8, sizeof(gentry)),
		       GET_PAGE32 = ioc(3, 8, sizeof(gentry32));

struct MtrrFile {
	struct file *f;

	MtrrFile()
	{
		struct vfsmount *mnt = task_active_pid_ns(current)->proc_mnt;
		f = file_open_root(mnt->mnt_root, mnt, "mtrr", O_RDWR, 0);
	}
	~MtrrFile() { close(); }
	bool ok() const { return !IS_ERR_OR_NULL(f); }
	long ioctl(unsigned int cmd, void *rec)
	{
		mm_segment_t old_fs = get_fs();
		set_fs(KERNEL_DS);
		long ret = f->f_op->unlocked_ioctl(f, cmd, (unsigned long)rec);
		set_fs(old_fs);
		return ret;
	}
	ssize_t write(const char *text, size_t len)
	{
		loff_t pos = 0;
		mm_segment_t old_fs = get_fs();
		set_fs(KERNEL_DS);
		ssize_t ret = f->f_op->write(f, (const char __user *)text, len, &pos);
		set_fs(old_fs);
		return ret;
	}
	/* The whole listing, from its start. */
	ssize_t read(char *buf, size_t len)
	{
		loff_t pos = 0;
		mm_segment_t old_fs = get_fs();
		set_fs(KERNEL_DS);
		ssize_t ret = f->f_op->read(f, (char __user *)buf, len, &pos);
		set_fs(old_fs);
		return ret;
	}
	void close()
	{
		if (ok()) {
			filp_close(f, nullptr);
			flush_delayed_fput();
		}
		f = nullptr;
	}
};

struct WithoutAdmin {
	struct cred *cred;
	const struct cred *old;

	WithoutAdmin()
	{
		cred = prepare_creds();
		cap_lower(&cred->cap_effective, CAP_SYS_ADMIN);
		old = override_creds(cred);
	}
	~WithoutAdmin()
	{
		revert_creds(old);
		put_cred(cred);
	}
};

unsigned long reg_pages(unsigned int reg)
{
	unsigned long base, size;
	mtrr_type type;
	generic_get_mtrr(reg, &base, &size, &type);
	return size;
}

void ioctl_add_get_delete(struct ktest *t)
{
	if (!mtrr_state_set || !(mtrr_state.enabled & 2))
		KTEST_SKIP(t, "MTRRs disabled");
	MtrrFile m;
	KTEST_ASSERT(t, m.ok());

	/* 1 MiB in the top half of the physical address space, far above any RAM. */
	const unsigned long test_page = 1UL << (mtrr_phys_addr_bits - 1 - PAGE_SHIFT);
	sentry add = { test_page, 0x100, MTRR_TYPE_UNCACHABLE };
	long reg = m.ioctl(ADD_PAGE, &add);
	if (reg == -ENOSPC)
		KTEST_SKIP(t, "no room for a test range");
	KTEST_ASSERT(t, reg >= 0);

	gentry g = {};
	g.regnum = (u32)reg;
	KTEST_EXPECT_EQ(t, m.ioctl(GET_PAGE, &g), 0);
	KTEST_EXPECT_EQ(t, g.base, test_page);
	KTEST_EXPECT_EQ(t, g.size, 0x100u);
	KTEST_EXPECT_EQ(t, g.type, (u32)MTRR_TYPE_UNCACHABLE);
	gentry32 g32 = { .regnum = (u32)reg };
	KTEST_EXPECT_EQ(t, m.ioctl(GET_PAGE32, &g32), 0);
	KTEST_EXPECT_EQ(t, g32.base, (u32)test_page);
	KTEST_EXPECT_EQ(t, g32.size, 0x100u);
	/* The byte form cannot describe a range above 4 GiB: all zero. */
	gentry gb = {};
	gb.regnum = (u32)reg;
	KTEST_EXPECT_EQ(t, m.ioctl(GET, &gb), 0);
	KTEST_EXPECT_EQ(t, gb.size, 0u);
	KTEST_EXPECT_EQ(t, gb.base, 0u);

	/* The same range again shares the register; deleting twice empties it. */
	KTEST_EXPECT_EQ(t, m.ioctl(ADD_PAGE, &add), reg);
	KTEST_EXPECT_EQ(t, m.ioctl(DEL_PAGE, &add), reg);
	KTEST_EXPECT_EQ(t, reg_pages((unsigned int)reg), 0x100UL);
	KTEST_EXPECT_EQ(t, m.ioctl(DEL_PAGE, &add), reg);
	KTEST_EXPECT_EQ(t, reg_pages((unsigned int)reg), 0UL);

	/* A range the file added goes when the file is closed. */
	reg = m.ioctl(ADD_PAGE, &add);
	KTEST_ASSERT(t, reg >= 0);
	m.close();
	KTEST_EXPECT_EQ(t, reg_pages((unsigned int)reg), 0UL);
}

void ioctl_refusals(struct ktest *t)
{
	if (!mtrr_state_set || !(mtrr_state.enabled & 2))
		KTEST_SKIP(t, "MTRRs disabled");
	MtrrFile m;
	KTEST_ASSERT(t, m.ok());
	const unsigned long test_page = 1UL << (mtrr_phys_addr_bits - 1 - PAGE_SHIFT);

	struct {
		const char *name;
		unsigned int cmd;
		sentry rec;
		long ret;
	} cases[] = {
		{ "byte add not page aligned", ADD, { test_page << PAGE_SHIFT | 0x800, 0x100000, 0 }, -EINVAL },
		{ "byte delete not page aligned", DEL, { 0x1000, 0x800, 0 }, -EINVAL },
		{ "unknown type", ADD_PAGE, { test_page, 0x100, 7 }, -EINVAL },
		{ "zero size", ADD_PAGE, { test_page, 0, 0 }, -EINVAL },
		{ "base not a multiple of the size", ADD_PAGE, { test_page + 0x80, 0x100, 0 }, -EINVAL },
		{ "delete of a range never added", DEL_PAGE, { test_page, 0x100, 0 }, -EINVAL },
		{ "unknown command", ioc(1, 10, sizeof(sentry)), { 0, 0, 0 }, -ENOTTY },
	};
	for (auto &c : cases)
		KTEST_CASE_EQ(t, c.name, m.ioctl(c.cmd, &c.rec), c.ret);

	gentry g = {};
	g.regnum = num_var_ranges;
	KTEST_EXPECT_EQ(t, m.ioctl(GET_PAGE, &g), (long)-EINVAL);

	/* Without the administration capability only reading is allowed. */
	WithoutAdmin user;
	sentry add = { test_page, 0x100, MTRR_TYPE_UNCACHABLE };
	const unsigned int changes[] = { ADD, SET, DEL, KILL, ADD_PAGE, DEL_PAGE };
	for (unsigned int cmd : changes)
		KTEST_CASE_EQ(t, "unprivileged", m.ioctl(cmd, &add), -EPERM);
	g.regnum = 0;
	KTEST_EXPECT_EQ(t, m.ioctl(GET_PAGE, &g), 0);
}

struct reg_state {
	unsigned long base, size;
	mtrr_type type;
	unsigned int count;
};

reg_state reg_now(unsigned int reg)
{
	reg_state r;
	generic_get_mtrr(reg, &r.base, &r.size, &r.type);
	r.count = mtrr_usage_table[reg];
	return r;
}

bool same_reg(const reg_state &a, const reg_state &b)
{
	return a.base == b.base && a.size == b.size && a.type == b.type && a.count == b.count;
}

/* The register holding [page, page + pages), or -1. */
int reg_of(unsigned long page, unsigned long pages)
{
	for (unsigned int i = 0; i < num_var_ranges; i++) {
		reg_state r = reg_now(i);
		if (r.size == pages && r.base == page)
			return (int)i;
	}
	return -1;
}

ssize_t write_text(MtrrFile &m, const char *text)
{
	return m.write(text, strlen(text));
}

void write_takes_whole_lines(struct ktest *t)
{
	if (!mtrr_state_set || !(mtrr_state.enabled & 2))
		KTEST_SKIP(t, "MTRRs disabled");
	MtrrFile m;
	KTEST_ASSERT(t, m.ok());
	const unsigned long test_base = 1UL << (mtrr_phys_addr_bits - 1);
	const unsigned long test_page = test_base >> PAGE_SHIFT;
	if (reg_of(test_page, 0x100) >= 0)
		KTEST_SKIP(t, "test range already set");

	/* A command of 79 characters and its line end: the longest line a write carries. */
	char line[128];
	int n = snprintf(line, sizeof(line), "base=0x%lx size=0x100000", test_base);
	while (n < 79 - 15)
		line[n++] = ' ';
	memcpy(line + n, "type=uncachable\n", 17);
	KTEST_ASSERT(t, strlen(line) == 80);
	KTEST_EXPECT_EQ(t, m.write(line, 80), 80);
	int reg = reg_of(test_page, 0x100);
	KTEST_ASSERT(t, reg >= 0);
	KTEST_EXPECT_EQ(t, reg_now((unsigned int)reg).type, (mtrr_type)MTRR_TYPE_UNCACHABLE);
	KTEST_EXPECT_EQ(t, mtrr_usage_table[reg], 1u);
	/* A longer write is cut to the line, and all of it is taken: the same range again. */
	char longer[120];
	memcpy(longer, line, 79);
	memset(longer + 79, 'x', sizeof(longer) - 79);
	KTEST_EXPECT_EQ(t, m.write(longer, sizeof(longer)), (ssize_t)sizeof(longer));
	KTEST_EXPECT_EQ(t, mtrr_usage_table[reg], 2u);
	while (reg_pages((unsigned int)reg) && mtrr_del_page(reg, 0, 0) >= 0)
		;
}

void write_refusals_change_nothing(struct ktest *t)
{
	if (!mtrr_state_set || !(mtrr_state.enabled & 2))
		KTEST_SKIP(t, "MTRRs disabled");
	MtrrFile m;
	KTEST_ASSERT(t, m.ok());
	const unsigned long test_base = 1UL << (mtrr_phys_addr_bits - 1);
	const unsigned long test_page = test_base >> PAGE_SHIFT;
	if (reg_of(test_page, 0x100) >= 0)
		KTEST_SKIP(t, "test range already set");
	int reg = mtrr_add_page(test_page, 0x100, MTRR_TYPE_UNCACHABLE, true);
	if (reg == -ENOSPC)
		KTEST_SKIP(t, "no room for a test range");
	KTEST_ASSERT(t, reg >= 0);
	KTEST_EXPECT_EQ(t, mtrr_add_page(test_page, 0x100, MTRR_TYPE_UNCACHABLE, true), reg);

	/* Refusals change no register: neither the test range nor register 0. */
	char past[48], cut[48], not_pages[96];
	snprintf(past, sizeof(past), "disable=%u\n", num_var_ranges);
	snprintf(cut, sizeof(cut), "disable=%lu\n", (1UL << 32) + (unsigned long)reg);
	snprintf(not_pages, sizeof(not_pages), "base=0x%lx size=0x100800 type=uncachable\n", test_base);
	const struct {
		const char *name, *text;
	} refused[] = {
		{ "register past the count", past },
		{ "register past 32 bits", cut },
		{ "disable without a number", "disable=\n" },
		{ "disable of a word", "disable=reg\n" },
		{ "disable of a negative number", "disable=-1\n" },
		{ "size not a multiple of 4096", not_pages },
		{ "unknown type name", "base=0x1000 size=0x1000 type=write back\n" },
		{ "size before base", "size=0x1000 base=0x1000 type=uncachable\n" },
	};
	reg_state r0 = reg_now(0), rt = reg_now((unsigned int)reg);
	for (const auto &c : refused) {
		KTEST_CASE_EQ(t, c.name, write_text(m, c.text), (ssize_t)-EINVAL);
		KTEST_CASE_EQ(t, c.name, same_reg(reg_now(0), r0) && same_reg(reg_now((unsigned int)reg), rt),
			      true);
	}
	{
		WithoutAdmin user;
		KTEST_EXPECT_EQ(t, write_text(m, "disable=0\n"), (ssize_t)-EPERM);
		KTEST_EXPECT(t, same_reg(reg_now(0), r0));
	}

	/* Each "disable=" drops one use; the last clears the register, and then it is unused. */
	char off[32];
	snprintf(off, sizeof(off), "disable=%d\n", reg);
	KTEST_EXPECT_EQ(t, write_text(m, off), (ssize_t)strlen(off));
	KTEST_EXPECT_EQ(t, mtrr_usage_table[reg], 1u);
	KTEST_EXPECT_EQ(t, write_text(m, off), (ssize_t)strlen(off));
	KTEST_EXPECT_EQ(t, reg_pages((unsigned int)reg), 0UL);
	KTEST_EXPECT_EQ(t, write_text(m, off), (ssize_t)-EINVAL);
}

/*
 * A file that added ranges deletes only its own: a range held by another
 * owner is refused and stays, with its use count, whatever the file asks.
 */
void file_delete_spares_other_owners(struct ktest *t)
{
	if (!mtrr_state_set || !(mtrr_state.enabled & 2))
		KTEST_SKIP(t, "MTRRs disabled");
	const unsigned long test_page = 1UL << (mtrr_phys_addr_bits - 1 - PAGE_SHIFT);
	const unsigned long other_page = test_page + 0x100;
	if (reg_of(test_page, 0x100) >= 0 || reg_of(other_page, 0x100) >= 0)
		KTEST_SKIP(t, "test range already set");
	int other = mtrr_add_page(other_page, 0x100, MTRR_TYPE_UNCACHABLE, true);
	if (other == -ENOSPC)
		KTEST_SKIP(t, "no room for a test range");
	KTEST_ASSERT(t, other >= 0);

	MtrrFile m;
	KTEST_ASSERT(t, m.ok());
	sentry own = { test_page, 0x100, MTRR_TYPE_UNCACHABLE };
	long reg = m.ioctl(ADD_PAGE, &own);
	if (reg >= 0) {
		sentry theirs = { other_page, 0x100, MTRR_TYPE_UNCACHABLE };
		sentry theirs_bytes = { other_page << PAGE_SHIFT, 0x100000, MTRR_TYPE_UNCACHABLE };
		KTEST_EXPECT_EQ(t, m.ioctl(DEL_PAGE, &theirs), (long)-EINVAL);
		KTEST_EXPECT_EQ(t, m.ioctl(DEL, &theirs_bytes), (long)-EINVAL);
		KTEST_EXPECT_EQ(t, reg_pages((unsigned int)other), 0x100UL);
		KTEST_EXPECT_EQ(t, mtrr_usage_table[other], 1u);
		/* Its own range it deletes, once: the second time it holds no use. */
		KTEST_EXPECT_EQ(t, m.ioctl(DEL_PAGE, &own), reg);
		KTEST_EXPECT_EQ(t, reg_pages((unsigned int)reg), 0UL);
		KTEST_EXPECT_EQ(t, m.ioctl(DEL_PAGE, &own), (long)-EINVAL);
	}
	m.close();
	KTEST_EXPECT(t, reg >= 0);
	while (reg_pages((unsigned int)other) && mtrr_del_page(other, 0, 0) >= 0)
		;
}

/* ---- one open file shared by threads, and the listing read while ranges come and go ---- */

/* Helpers that each add the test range through the shared file when told to. */
struct shared_adds {
	MtrrFile *m;
	sentry rec;
	int go;        /* round to run; helpers run each round once */
	int done;      /* helpers finished with the round */
	long got[NR_CPUS];
};

struct shared_helper {
	shared_adds *s;
	int slot;
};

int shared_adder(void *data)
{
	auto *h = static_cast<shared_helper *>(data);
	shared_adds *s = h->s;
	int seen = 0;

	while (!kthread_should_stop()) {
		int go = AtomicRef(s->go).load(MemoryOrder::Acquire);
		if (go == seen) {
			cpu_relax();
			continue;
		}
		seen = go;
		sentry rec = s->rec;
		s->got[h->slot] = s->m->ioctl(ADD_PAGE, &rec);
		AtomicRef(s->done).fetch_add(1);
	}
	return 0;
}

/*
 * Threads on every processor make the first additions of a fresh file at
 * once: each must be counted in the file, so that closing it drops them all.
 */
void shared_file_counts_every_addition(struct ktest *t)
{
	if (!mtrr_state_set || !(mtrr_state.enabled & 2))
		KTEST_SKIP(t, "MTRRs disabled");
	const unsigned long test_page = 1UL << (mtrr_phys_addr_bits - 1 - PAGE_SHIFT);
	if (reg_of(test_page, 0x100) >= 0)
		KTEST_SKIP(t, "test range already set");

	static shared_adds s;
	static shared_helper helpers[NR_CPUS];
	struct task_struct *tasks[NR_CPUS] = {};
	memset(&s, 0, sizeof(s));
	s.rec = { test_page, 0x100, MTRR_TYPE_UNCACHABLE };
	int nhelpers = 0, here = (int)raw_smp_processor_id();
	struct cpumask allowed;
	cpumask_copy(&allowed, &current->cpus_allowed);
	set_cpus_allowed_ptr(current, cpumask_of(here));
	int cpu;
	bool started = true;
	for_each_online_cpu(cpu) {
		if (cpu == here)
			continue;
		helpers[nhelpers] = { &s, nhelpers };
		struct task_struct *k = kthread_create(shared_adder, &helpers[nhelpers], "ktest/mtrr_add");
		if (IS_ERR(k)) {
			started = false;
			break;
		}
		kthread_bind(k, (unsigned int)cpu);
		wake_up_process(k);
		tasks[nhelpers++] = k;
	}
	if (!started || !nhelpers) {
		for (int i = 0; i < nhelpers; i++)
			kthread_stop(tasks[i]);
		set_cpus_allowed_ptr(current, &allowed);
		KTEST_ASSERT(t, started);
		KTEST_SKIP(t, "one processor");
	}

	/*
	 * A use held outside the file keeps the register set: the rounds then
	 * only count, with no register rewrite, and many fit in the time.
	 */
	int reg = mtrr_add_page(test_page, 0x100, MTRR_TYPE_UNCACHABLE, true);
	int rounds = 0, miscounted = 0, refused = 0;
	s64 start = ktime_get();
	for (int round = 1; reg >= 0 && round <= 20000 && ktime_get() - start < (s64)NSEC_PER_SEC;
	     round++) {
		MtrrFile m;
		if (!m.ok()) {
			refused++;
			break;
		}
		s.m = &m;
		AtomicRef(s.done).store(0);
		AtomicRef(s.go).store(round, MemoryOrder::Release);
		sentry rec = s.rec;
		long mine = m.ioctl(ADD_PAGE, &rec);
		while (AtomicRef(s.done).load(MemoryOrder::Acquire) < nhelpers)
			cpu_relax();
		for (int i = 0; i < nhelpers; i++)
			if (s.got[i] != reg)
				refused++;
		if (mine != reg)
			refused++;
		/* Every addition came through this file: closing it must drop them all. */
		m.close();
		if (mtrr_usage_table[reg] != 1) {
			miscounted++;
			/* Drop what the file lost track of, for the next round. */
			while (mtrr_usage_table[reg] > 1 && mtrr_del_page(reg, 0, 0) >= 0)
				;
		}
		rounds = round;
	}
	for (int i = 0; i < nhelpers; i++)
		kthread_stop(tasks[i]);
	set_cpus_allowed_ptr(current, &allowed);
	if (reg == -ENOSPC)
		KTEST_SKIP(t, "no room for a test range");
	KTEST_ASSERT(t, reg >= 0);
	KTEST_EXPECT_EQ(t, mtrr_del_page(reg, 0, 0), reg);
	KTEST_EXPECT_EQ(t, reg_pages((unsigned int)reg), 0UL);
	pr_info("mtrr_shared_file: %d rounds of %d simultaneous first additions, %d miscounted\n", rounds,
		nhelpers + 1, miscounted);
	KTEST_EXPECT_EQ(t, refused, 0);
	KTEST_EXPECT_EQ(t, miscounted, 0);
	KTEST_EXPECT(t, rounds > 0);
}

struct listing_reader {
	MtrrFile *m;
	int stop;
	long reads;
};

int read_listing(void *data)
{
	auto *r = static_cast<listing_reader *>(data);
	static char buf[1024];

	while (!AtomicRef(r->stop).load(MemoryOrder::Acquire)) {
		if (r->m->read(buf, sizeof(buf)) > 0)
			r->reads++;
	}
	while (!kthread_should_stop())
		schedule_timeout_interruptible(1);
	return 0;
}

/*
 * Reading /proc/mtrr resets the count of each register it finds unused. A
 * reader preempted between finding a register unused and the reset must
 * not clear the count of an addition that took the register meanwhile: the
 * addition's owner could then never remove it. The reader shares this
 * processor so that it is preempted inside its loop.
 */
void listing_keeps_counts_of_new_ranges(struct ktest *t)
{
	if (!mtrr_state_set || !(mtrr_state.enabled & 2))
		KTEST_SKIP(t, "MTRRs disabled");
	const unsigned long test_page = 1UL << (mtrr_phys_addr_bits - 1 - PAGE_SHIFT);
	if (reg_of(test_page, 0x100) >= 0)
		KTEST_SKIP(t, "test range already set");
	int probe = mtrr_add_page(test_page, 0x100, MTRR_TYPE_UNCACHABLE, true);
	if (probe == -ENOSPC)
		KTEST_SKIP(t, "no room for a test range");
	KTEST_ASSERT(t, probe >= 0);
	KTEST_EXPECT_EQ(t, mtrr_del_page(probe, 0, 0), probe);
	MtrrFile m;
	KTEST_ASSERT(t, m.ok());

	static listing_reader r;
	r = { &m, 0, 0 };
	struct task_struct *reader = kthread_create(read_listing, &r, "ktest/mtrr_list");
	KTEST_ASSERT(t, !IS_ERR(reader));
	int here = (int)raw_smp_processor_id();
	struct cpumask allowed;
	cpumask_copy(&allowed, &current->cpus_allowed);
	set_cpus_allowed_ptr(current, cpumask_of(here));
	kthread_bind(reader, (unsigned int)here);
	wake_up_process(reader);

	int rounds = 0, lost = 0, failed = 0;
	s64 start = ktime_get();
	for (int round = 1; round <= 3000 && ktime_get() - start < (s64)NSEC_PER_SEC; round++) {
		int reg = mtrr_add_page(test_page, 0x100, MTRR_TYPE_UNCACHABLE, true);
		if (reg < 0) {
			failed++;
			break;
		}
		/* The owner works a little while the listing runs. */
		usleep_range(50, 150);
		if (mtrr_del_page(reg, 0, 0) != reg) {
			lost++;
			/* The count was cleared under the range: take it back by hand. */
			mtrr_usage_table[reg] = 1;
			mtrr_del_page(reg, 0, 0);
		}
		usleep_range(50, 150);
		rounds = round;
	}
	AtomicRef(r.stop).store(1, MemoryOrder::Release);
	kthread_stop(reader);
	set_cpus_allowed_ptr(current, &allowed);
	pr_info("mtrr_shared_file: %d additions against %ld listings, %d counts cleared\n", rounds, r.reads,
		lost);
	KTEST_EXPECT_EQ(t, failed, 0);
	KTEST_EXPECT_EQ(t, lost, 0);
	KTEST_EXPECT(t, r.reads > 0);
	KTEST_EXPECT_EQ(t, reg_of(test_page, 0x100), -1);
}

} // namespace

KTEST_SUITE(mtrr_shared_file, KTEST_CASE(shared_file_counts_every_addition),
	    KTEST_CASE(listing_keeps_counts_of_new_ranges));

KTEST_SUITE(mtrr_ioctl, KTEST_CASE(ioctl_add_get_delete), KTEST_CASE(ioctl_refusals),
	    KTEST_CASE(write_takes_whole_lines), KTEST_CASE(write_refusals_change_nothing),
	    KTEST_CASE(file_delete_spares_other_owners));

KTEST_SUITE(mtrr, KTEST_CASE(register_count_matches_capabilities),
	    KTEST_CASE(lookup_matches_firmware_settings),
	    KTEST_CASE(add_and_delete_on_the_processor));
