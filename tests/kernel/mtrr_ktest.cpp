/*
 * Memory-type range registers on the real processor: MSR access, the lookup
 * against the firmware's settings, and an add/delete that goes through the
 * full rewrite protocol (caches off, registers written, caches back on).
 * The suite mtrr_ioctl drives the binary commands of /proc/mtrr: ranges
 * added, read back and removed, ranges of a file removed when it is
 * closed, and the refusals (some print warnings by design, so it runs alone).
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
#include <varno/string.h>
#include <varno/sprintf.h>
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

} // namespace

KTEST_SUITE(mtrr_ioctl, KTEST_CASE(ioctl_add_get_delete), KTEST_CASE(ioctl_refusals),
	    KTEST_CASE(write_takes_whole_lines), KTEST_CASE(write_refusals_change_nothing));

KTEST_SUITE(mtrr, KTEST_CASE(register_count_matches_capabilities),
	    KTEST_CASE(lookup_matches_firmware_settings),
	    KTEST_CASE(add_and_delete_on_the_processor));
