/*
 * A stopped task's registers through the tracer's eyes: peek-user and
 * poke-user of the 64-bit and 32-bit layouts, the general register sets,
 * the rules that keep selectors, flags and bases in a user program's
 * reach, and the register-name tables of probes and samples.
 */
#include <varno/ktest.h>
#include <varno/kernel.h>
#include <varno/string.h>
#include <varno/errno.h>
#include <varno/sched.h>
#include <varno/regset.h>
#include <varno/ptrace.h>
#include <varno/hw_breakpoint.h>
#include <varno/perf_event.h>
#include <uapi/varno/uio.h>
#include <asm/user.h>
#include <asm/segment.h>
#include <asm/ptrace.h>
#include "ktest_user_page.h"
#include "ktest_tracee.h"

namespace {

using ktest_tracee::Tracee;
using ktest_user::UserPage;

constexpr unsigned long TF = 0x100;
constexpr unsigned long TASK_TOP = 0x7ffffffff000UL;

#define UOFF(f) offsetof(struct user_regs_struct, f)

long peek(struct task_struct *child, unsigned long off, unsigned long *out, UserPage &up)
{
	long ret = arch_ptrace(child, PTRACE_PEEKUSR, off, (unsigned long)up.page());
	if (!ret)
		memcpy(out, up.page(), sizeof(*out));
	return ret;
}

/* Each row: poke a word at an offset, then peek it. */
struct poke_case {
	const char *what;
	unsigned long off;
	unsigned long value;
	long poke_ret;
	unsigned long seen; /* the value peek shows afterwards */
};

void peek_poke_table(struct ktest *t)
{
	Tracee tr;
	UserPage up;
	KTEST_ASSERT(t, tr.task() && up.ok());
	up.limit_after_guard();
	struct task_struct *child = tr.task();

	tr.regs()->cs = __USER_CS;
	tr.regs()->ss = __USER_DS;

	const struct poke_case cases[] = {
		{ "r15", UOFF(r15), 0x1122334455667788UL, 0, 0x1122334455667788UL },
		{ "ax", UOFF(ax), ~0UL, 0, ~0UL },
		{ "orig_ax any value", UOFF(orig_ax), (unsigned long)-1L, 0, (unsigned long)-1L },
		{ "ip", UOFF(ip), 0x401000, 0, 0x401000 },
		{ "sp", UOFF(sp), 0x7ffffffde000UL, 0, 0x7ffffffde000UL },
		{ "cs 32-bit user", UOFF(cs), __USER32_CS, 0, __USER32_CS },
		{ "cs kernel privilege", UOFF(cs), __KERNEL_CS, -EIO, __USER32_CS },
		{ "cs null", UOFF(cs), 0, -EIO, __USER32_CS },
		{ "cs keeps 16 bits", UOFF(cs), 0x10000 | __USER_CS, 0, __USER_CS },
		{ "ss null", UOFF(ss), 0, -EIO, __USER_DS },
		{ "ds null", UOFF(ds), 0, 0, 0 },
		{ "ds user", UOFF(ds), __USER_DS, 0, __USER_DS },
		{ "es privilege 2", UOFF(es), 0x2a, -EIO, 0 },
		{ "fs TLS selector", UOFF(fs), 12 * 8 + 3, 0, 12 * 8 + 3 },
		{ "gs LDT selector", UOFF(gs), 0x0f, 0, 0x0f },
		{ "fs_base at the top", UOFF(fs_base), TASK_TOP, -EIO, 0 },
		{ "fs_base below the top", UOFF(fs_base), TASK_TOP - 1, 0, TASK_TOP - 1 },
		{ "gs_base", UOFF(gs_base), 0x10000, 0, 0x10000 },
	};

	for (const struct poke_case &c : cases) {
		long ret = arch_ptrace(child, PTRACE_POKEUSR, c.off, c.value);
		if (ret != c.poke_ret)
			ktest_fail(t, __FILE__, __LINE__, "%s: poke %ld, expected %ld", c.what, ret, c.poke_ret);
		unsigned long v = 0xdead;
		KTEST_EXPECT_EQ(t, peek(child, c.off, &v, up), 0);
		if (v != c.seen)
			ktest_fail(t, __FILE__, __LINE__, "%s: peek %#lx, expected %#lx", c.what, v, c.seen);
	}

	/* Where the selectors and bases live. */
	/* A base write makes the selector null. */
	KTEST_EXPECT_EQ(t, child->thread.fsindex, 0);
	KTEST_EXPECT_EQ(t, child->thread.gsindex, 0);
	KTEST_EXPECT_EQ(t, child->thread.gsbase, 0x10000);
	KTEST_EXPECT_EQ(t, tr.regs()->orig_ax, (unsigned long)-1L);
}

/* Offsets outside the registers: the user area's rules. */
void user_area_offsets(struct ktest *t)
{
	Tracee tr;
	UserPage up;
	KTEST_ASSERT(t, tr.task() && up.ok());
	up.limit_after_guard();

	struct {
		unsigned long off;
		long peek_ret;
		long poke_ret;
	} const cases[] = {
		{ sizeof(struct user_regs_struct), 0, -EIO },  /* padding after the registers */
		{ USER_DEBUGREG_OFFSET - 8, 0, -EIO },
		{ USER_DEBUGREG_OFFSET + 4 * 8, 0, -EIO },      /* DR4 */
		{ USER_AREA_SIZE - 8, 0, -EIO },
		{ USER_AREA_SIZE, -EIO, -EIO },
		{ 3, -EIO, -EIO },                             /* unaligned */
		{ (unsigned long)-8L, -EIO, -EIO },
	};
	for (const auto &c : cases) {
		memset(up.page(), 0xaa, 8);
		unsigned long v = 1;
		long ret = peek(tr.task(), c.off, &v, up);
		if (ret != c.peek_ret || (!ret && v != 0))
			ktest_fail(t, __FILE__, __LINE__, "peek %#lx: %ld value %#lx", c.off, ret, v);
		ret = arch_ptrace(tr.task(), PTRACE_POKEUSR, c.off, 1);
		if (ret != c.poke_ret)
			ktest_fail(t, __FILE__, __LINE__, "poke %#lx: %ld", c.off, ret);
	}

	/* A peek into an unwritable buffer. */
	up.limit_at_end();
	KTEST_EXPECT_EQ(t, arch_ptrace(tr.task(), PTRACE_PEEKUSR, 0, (unsigned long)up.end() - 4), -EFAULT);
}

/* The tracer changes only the arithmetic, trap and a few control flags. */
void flags_masking(struct ktest *t)
{
	Tracee tr;
	UserPage up;
	KTEST_ASSERT(t, tr.task() && up.ok());
	up.limit_after_guard();
	struct task_struct *child = tr.task();

	const unsigned long olds[] = { 0x202, 0x3202 /* IOPL 3 */, 0x200202 /* ID */ };
	const unsigned long pokes[] = { ~0UL, 0, 0x54dd5, 0x3000 | 0x200000 | 0x1 };
	for (unsigned long old : olds) {
		for (unsigned long val : pokes) {
			tr.regs()->flags = old;
			KTEST_EXPECT_EQ(t, arch_ptrace(child, PTRACE_POKEUSR, UOFF(flags), val), 0);
			unsigned long want = (old & ~FLAG_MASK_USER) | (val & FLAG_MASK_USER);
			if (tr.regs()->flags != want)
				ktest_fail(t, __FILE__, __LINE__, "old %#lx poke %#lx: %#lx, expected %#lx", old, val,
					   tr.regs()->flags, want);
		}
	}
	/* Interrupts and the I/O privilege level are out of reach. */
	tr.regs()->flags = 0x202;
	arch_ptrace(child, PTRACE_POKEUSR, UOFF(flags), 0);
	KTEST_EXPECT(t, tr.regs()->flags & 0x200);
}

/* The kernel's own single-step trap flag is hidden from the tracer and kept. */
void forced_trap_flag(struct ktest *t)
{
	Tracee tr;
	UserPage up;
	KTEST_ASSERT(t, tr.task() && up.ok());
	up.limit_after_guard();
	struct task_struct *child = tr.task();
	unsigned long v;

	tr.regs()->flags = 0x202 | TF;
	set_tsk_thread_flag(child, TIF_FORCED_TF);
	KTEST_EXPECT_EQ(t, peek(child, UOFF(flags), &v, up), 0);
	KTEST_EXPECT_EQ(t, v & TF, 0);

	/* A poke without the trap flag keeps the kernel's step. */
	KTEST_EXPECT_EQ(t, arch_ptrace(child, PTRACE_POKEUSR, UOFF(flags), 0x202), 0);
	KTEST_EXPECT(t, tr.regs()->flags & TF);
	KTEST_EXPECT(t, test_tsk_thread_flag(child, TIF_FORCED_TF));

	/* A poke with it makes the flag the tracer's: disabling the step leaves it. */
	KTEST_EXPECT_EQ(t, arch_ptrace(child, PTRACE_POKEUSR, UOFF(flags), 0x202 | TF), 0);
	KTEST_EXPECT(t, !test_tsk_thread_flag(child, TIF_FORCED_TF));
	user_disable_single_step(child);
	KTEST_EXPECT(t, tr.regs()->flags & TF);
	KTEST_EXPECT_EQ(t, peek(child, UOFF(flags), &v, up), 0);
	KTEST_EXPECT(t, v & TF);
}

/* The 32-bit family, as a 32-bit tracer in a 32-bit system call sees it. */
class CompatCall {
public:
	CompatCall() { current_thread_info()->status |= TS_COMPAT; }
	~CompatCall() { current_thread_info()->status &= ~TS_COMPAT; }
};

/* Poke-user of a 32-bit tracer: the user32 area's offsets. */
void regs32_poke_user(struct ktest *t)
{
	Tracee tr;
	KTEST_ASSERT(t, tr.task());
	struct task_struct *child = tr.task();
	CompatCall compat;

	tr.regs()->cs = __USER32_CS;
	struct {
		u32 off;
		u32 value;
		long ret;
	} const cases[] = {
		{ offsetof(struct user_regs_struct32, ebx), 5, 0 },
		{ USER32_DEBUGREG_OFFSET + 4 * 4, 1, -EIO },   /* DR4 */
		{ USER32_DEBUGREG_OFFSET + 6 * 4, 0x4001, 0 }, /* DR6 */
		{ USER32_DEBUGREG_OFFSET - 4, 1, 0 },          /* padding: ignored */
		{ USER32_AREA_SIZE, 1, 0 },                    /* the last word counted */
		{ USER32_AREA_SIZE + 4, 1, -EIO },
		{ 2, 1, -EIO },
	};
	for (const auto &c : cases) {
		long ret = compat_arch_ptrace(child, PTRACE_POKEUSR, c.off, c.value);
		if (ret != c.ret)
			ktest_fail(t, __FILE__, __LINE__, "poke %u: %ld, expected %ld", c.off, ret, c.ret);
	}
	KTEST_EXPECT_EQ(t, tr.regs()->bx, 5);
	KTEST_EXPECT_EQ(t, child->thread.debugreg6, 0x4001);
	KTEST_EXPECT_EQ(t, ptrace_get_debugreg(child, 6), 0x4001);
}

/* Poke-user of an x32 tracer (a 64-bit layout, offsets from cs on). */
void x32_poke_user(struct ktest *t)
{
	Tracee tr;
	KTEST_ASSERT(t, tr.task());
	struct task_struct *child = tr.task();
	tr.regs()->cs = __USER_CS;
	tr.regs()->bx = 1;

	struct {
		u32 off;
		u32 value;
		long ret;
	} const cases[] = {
		{ UOFF(bx), 5, -EIO },          /* below cs */
		{ UOFF(cs), __USER32_CS, 0 },
		{ UOFF(ss), 0, -EIO },
		{ UOFF(flags) + 4, 1, -EIO },   /* unaligned */
		{ UOFF(fs_base), 0x1000, 0 },
		{ sizeof(struct user_regs_struct), 1, -EIO },
		{ USER_DEBUGREG_OFFSET + 6 * 8, 0x4003, 0 },
		{ USER_AREA_SIZE, 1, -EIO },
	};
	for (const auto &c : cases) {
		long ret = compat_arch_ptrace(child, PTRACE_POKEUSR, c.off, c.value);
		if (ret != c.ret)
			ktest_fail(t, __FILE__, __LINE__, "x32 poke %u: %ld, expected %ld", c.off, ret, c.ret);
	}
	KTEST_EXPECT_EQ(t, tr.regs()->bx, 1);
	KTEST_EXPECT_EQ(t, tr.regs()->cs, __USER32_CS);
	KTEST_EXPECT_EQ(t, child->thread.fsbase, 0x1000);
	KTEST_EXPECT_EQ(t, child->thread.debugreg6, 0x4003);
}

/* The 32-bit layout through its register set (kernel buffers): no pointer width limits. */
void regs32_through_regset(struct ktest *t)
{
	Tracee tr;
	KTEST_ASSERT(t, tr.task());
	struct task_struct *child = tr.task();

	tr.regs()->cs = __USER32_CS;
	const struct user_regset_view *view = task_user_regset_view(child);
	KTEST_EXPECT_STREQ(t, view->name, "i386");
	const struct user_regset *gen = &view->regsets[0];

	tr.regs()->ax = 0xffffffff00000000UL | 7;
	tr.regs()->ss = __USER_DS;
	struct user_regs_struct32 r;
	KTEST_EXPECT_EQ(t, gen->get(child, gen, 0, sizeof(r), &r, nullptr), 0);
	KTEST_EXPECT_EQ(t, r.eax, 7);
	KTEST_EXPECT_EQ(t, r.cs, __USER32_CS);

	/* Writes are zero-extended into the frame. */
	r.eax = 0xfffffffe;
	r.eip = 0x8048000;
	r.esp = 0xffffd000;
	KTEST_EXPECT_EQ(t, gen->set(child, gen, 0, sizeof(r), &r, nullptr), 0);
	KTEST_EXPECT_EQ(t, tr.regs()->ax, 0xfffffffeUL);
	KTEST_EXPECT_EQ(t, tr.regs()->ip, 0x8048000UL);
	KTEST_EXPECT_EQ(t, tr.regs()->sp, 0xffffd000UL);

	/* orig_eax: only a call number marks the registers as a 32-bit call's. */
	struct {
		u32 orig_eax;
		bool poked;
	} const orig_cases[] = { { 0xffffffff, false }, { 11, true }, { 0x80000000, false }, { 0, true } };
	for (const auto &c : orig_cases) {
		task_thread_info(child)->status &= ~TS_I386_REGS_POKED;
		u32 w = c.orig_eax;
		KTEST_EXPECT_EQ(t, gen->set(child, gen, offsetof(struct user_regs_struct32, orig_eax), 4, &w, nullptr),
				0);
		KTEST_EXPECT_EQ(t, tr.regs()->orig_ax, (unsigned long)c.orig_eax);
		KTEST_EXPECT_EQ(t, !!(task_thread_info(child)->status & TS_I386_REGS_POKED), c.poked);
	}

	/* Selectors: cs and ss must be user and non-null; a failing slot stops the write. */
	struct {
		unsigned int off;
		u32 value;
		int ret;
	} const sel_cases[] = {
		{ offsetof(struct user_regs_struct32, cs), 0x20, -EIO },
		{ offsetof(struct user_regs_struct32, cs), 0, -EIO },
		{ offsetof(struct user_regs_struct32, ss), 0, -EIO },
		{ offsetof(struct user_regs_struct32, ss), __USER_DS, 0 },
		{ offsetof(struct user_regs_struct32, ds), 0, 0 },
		{ offsetof(struct user_regs_struct32, gs), 0x10, -EIO },
	};
	for (const auto &c : sel_cases) {
		u32 w = c.value;
		int ret = gen->set(child, gen, c.off, 4, &w, nullptr);
		if (ret != c.ret)
			ktest_fail(t, __FILE__, __LINE__, "selector at %u = %#x: %d, expected %d", c.off, c.value, ret,
				   c.ret);
	}
	KTEST_EXPECT_EQ(t, tr.regs()->cs, __USER32_CS);
}

/* The suite's thread poses as a tracer running 64-bit code (its own frame's code selector). */
class Tracer64 {
public:
	Tracer64() : saved_(current_pt_regs()->cs) { current_pt_regs()->cs = __USER_CS; }
	~Tracer64() { current_pt_regs()->cs = saved_; }

private:
	unsigned long saved_;
};

/* Whole general sets through user buffers: faults and partial writes. */
void getregs_setregs(struct ktest *t)
{
	Tracer64 tracer;
	Tracee tr;
	UserPage up;
	KTEST_ASSERT(t, tr.task() && up.ok());
	up.limit_after_guard();
	struct task_struct *child = tr.task();

	tr.regs()->cs = __USER_CS;
	tr.regs()->ss = __USER_DS;
	tr.regs()->bx = 0x1234;
	child->thread.fsbase = 0x5000;

	/* The tracer's own view decides the layout. */
	struct user_regs_struct *u = (struct user_regs_struct *)up.page();
	KTEST_EXPECT_EQ(t, arch_ptrace(child, PTRACE_GETREGS, 0, (unsigned long)u), 0);
	KTEST_EXPECT_EQ(t, u->bx, 0x1234);
	KTEST_EXPECT_EQ(t, u->fs_base, 0x5000);
	KTEST_EXPECT_EQ(t, u->cs, __USER_CS);

	/* A bad selector in the middle: the slots before it are written, those after are not. */
	u->r15 = 0xf15;
	u->ip = 0x700000;
	u->cs = __KERNEL_CS;
	u->flags = 0x202 | 0x1;
	u->sp = 0x12345678;
	tr.regs()->flags = 0x202;
	KTEST_EXPECT_EQ(t, arch_ptrace(child, PTRACE_SETREGS, 0, (unsigned long)u), -EIO);
	KTEST_EXPECT_EQ(t, tr.regs()->r15, 0xf15);
	KTEST_EXPECT_EQ(t, tr.regs()->ip, 0x700000);
	KTEST_EXPECT_EQ(t, tr.regs()->cs, __USER_CS);
	KTEST_EXPECT_EQ(t, tr.regs()->flags, 0x202);
	KTEST_EXPECT(t, tr.regs()->sp != 0x12345678);

	/* The whole buffer must be below the limit. */
	up.limit_at_end();
	struct user_regs_struct *late = (struct user_regs_struct *)(up.end() - 100);
	KTEST_EXPECT_EQ(t, arch_ptrace(child, PTRACE_GETREGS, 0, (unsigned long)late), -EFAULT);
	KTEST_EXPECT_EQ(t, arch_ptrace(child, PTRACE_SETREGS, 0, (unsigned long)late), -EFAULT);

	/* A fault part-way (the guard page) keeps what was written before it. */
	up.limit_after_guard();
	unsigned long *tail = (unsigned long *)(up.end() - 3 * sizeof(long));
	tail[0] = 0xa15;
	tail[1] = 0xa14;
	tail[2] = 0xa13;
	KTEST_EXPECT_EQ(t, arch_ptrace(child, PTRACE_SETREGS, 0, (unsigned long)tail), -EFAULT);
	KTEST_EXPECT_EQ(t, tr.regs()->r15, 0xa15);
	KTEST_EXPECT_EQ(t, tr.regs()->r13, 0xa13);
	KTEST_EXPECT(t, tr.regs()->r12 != 0xa12);
}

/* The register-set request: note types, lengths and clipping. */
void getregset_lengths(struct ktest *t)
{
	Tracee tr;
	UserPage up;
	KTEST_ASSERT(t, tr.task() && up.ok());
	up.limit_after_guard();
	struct task_struct *child = tr.task();
	tr.regs()->cs = __USER_CS;

	struct iovec *iov = (struct iovec *)up.page();
	struct {
		unsigned long type;
		size_t len;
		int ret;
		size_t len_after;
	} const cases[] = {
		{ 1, sizeof(struct user_regs_struct), 0, sizeof(struct user_regs_struct) },
		{ 1, 4096, 0, sizeof(struct user_regs_struct) },
		{ 1, 20, -EINVAL, 20 },
		{ 1, 8, 0, 8 },
		{ 0x999, 8, -EINVAL, 8 },
		{ 0x201, 0, -ENXIO, 0 }, /* no I/O bitmap */
	};
	for (const auto &c : cases) {
		iov->iov_base = up.at(2048);
		iov->iov_len = c.len;
		int ret = ptrace_request(child, PTRACE_GETREGSET, c.type, (unsigned long)iov);
		if (ret != c.ret || iov->iov_len != c.len_after)
			ktest_fail(t, __FILE__, __LINE__, "type %#lx len %zu: %d, length %zu", c.type, c.len, ret,
				   iov->iov_len);
	}
}

void views_and_names(struct ktest *t)
{
	Tracee tr;
	KTEST_ASSERT(t, tr.task());

	struct {
		unsigned long cs;
		const char *view;
		u16 machine;
		unsigned int nsets;
	} const views[] = { { __USER_CS, "x86_64", 62, 4 }, { __USER32_CS, "i386", 3, 6 }, { 0, "i386", 3, 6 } };
	for (const auto &v : views) {
		tr.regs()->cs = v.cs;
		const struct user_regset_view *view = task_user_regset_view(tr.task());
		KTEST_EXPECT_STREQ(t, view->name, v.view);
		KTEST_EXPECT_EQ(t, view->e_machine, v.machine);
		KTEST_EXPECT_EQ(t, view->n, v.nsets);
		/* The extended-state set learned its size at start-up. */
		for (unsigned int i = 0; i < view->n; i++)
			if (view->regsets[i].core_note_type == 0x202)
				KTEST_EXPECT(t, view->regsets[i].n * 8 >= 512 + 64);
	}

	struct {
		const char *name;
		unsigned int offset;
	} const names[] = {
		{ "r15", offsetof(struct pt_regs, r15) }, { "bx", offsetof(struct pt_regs, bx) },
		{ "orig_ax", offsetof(struct pt_regs, orig_ax) }, { "sp", offsetof(struct pt_regs, sp) },
		{ "ss", offsetof(struct pt_regs, ss) }, { "flags", offsetof(struct pt_regs, flags) },
	};
	for (const auto &n : names) {
		KTEST_EXPECT_EQ(t, regs_query_register_offset(n.name), n.offset);
		const char *back = regs_query_register_name(n.offset);
		KTEST_ASSERT(t, back);
		KTEST_EXPECT_STREQ(t, back, n.name);
	}
	KTEST_EXPECT_EQ(t, regs_query_register_offset("eax"), -EINVAL);
	KTEST_EXPECT_EQ(t, regs_query_register_offset("s"), -EINVAL);
	KTEST_EXPECT(t, regs_query_register_name(3) == nullptr);

	/* Sampled registers: the segment registers are not in the frame. */
	struct pt_regs regs = {};
	regs.ax = 1;
	regs.r15 = 15;
	regs.ss = 0x2b;
	KTEST_EXPECT_EQ(t, perf_reg_value(&regs, 0), 1);    /* AX */
	KTEST_EXPECT_EQ(t, perf_reg_value(&regs, 23), 15);  /* R15 */
	KTEST_EXPECT_EQ(t, perf_reg_value(&regs, 11), 0x2b); /* SS */
	KTEST_EXPECT_EQ(t, perf_reg_value(&regs, 12), 0);   /* DS */
	struct {
		u64 mask;
		int ret;
	} const masks[] = { { 0, -EINVAL }, { 1ULL << 14, -EINVAL }, { 1ULL << 24, -EINVAL },
			    { (1ULL << 12) - 1, 0 }, { 0xff0000ULL, 0 }, { 0xff0fffULL, 0 } };
	for (const auto &m : masks)
		if (perf_reg_validate(m.mask) != m.ret)
			ktest_fail(t, __FILE__, __LINE__, "mask %#llx", (unsigned long long)m.mask);
}

/*
 * A sample in the kernel takes the user registers from the frame the entry
 * saved, unless it interrupted the entry while that frame was still being
 * pushed: then the sample has none.
 */
void sampled_user_regs(struct ktest *t)
{
	struct pt_regs *frame = task_pt_regs(current);
	const unsigned long saved_cs = frame->cs;
	const unsigned long start = (unsigned long)frame, end = (unsigned long)(frame + 1);

	struct {
		unsigned long sp;
		unsigned long cs;
		u64 abi;
	} const cases[] = {
		{ start - 64, __USER_CS, PERF_SAMPLE_REGS_ABI_64 },
		{ start, __USER32_CS, PERF_SAMPLE_REGS_ABI_32 },
		{ start + offsetof(struct pt_regs, r11), __USER_CS, PERF_SAMPLE_REGS_ABI_NONE },
		{ start + offsetof(struct pt_regs, ax), __USER_CS, PERF_SAMPLE_REGS_ABI_NONE },
		{ end - 8, __USER_CS, PERF_SAMPLE_REGS_ABI_NONE },
		{ end, __USER_CS, PERF_SAMPLE_REGS_ABI_NONE },
	};
	for (const auto &c : cases) {
		struct pt_regs sampled = {};
		struct perf_regs out = { 0x55, nullptr };
		sampled.sp = c.sp;
		frame->cs = c.cs;
		perf_get_regs_user(&out, &sampled, nullptr);
		struct pt_regs *want = c.abi == PERF_SAMPLE_REGS_ABI_NONE ? nullptr : frame;
		if (out.abi != c.abi || out.regs != want)
			ktest_fail(t, __FILE__, __LINE__, "sp at frame%+ld: abi %llu", (long)(c.sp - start),
				   (unsigned long long)out.abi);
	}
	frame->cs = saved_cs;
}

} // namespace

KTEST_SUITE(x86_regs,
	KTEST_CASE(peek_poke_table),
	KTEST_CASE(user_area_offsets),
	KTEST_CASE(flags_masking),
	KTEST_CASE(forced_trap_flag),
	KTEST_CASE(regs32_poke_user),
	KTEST_CASE(x32_poke_user),
	KTEST_CASE(regs32_through_regset),
	KTEST_CASE(getregs_setregs),
	KTEST_CASE(getregset_lengths),
	KTEST_CASE(views_and_names),
	KTEST_CASE(sampled_user_regs));
