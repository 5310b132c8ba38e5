/*
 * The vsyscall page and its emulation, driven with synthetic fault frames:
 * the caller's stack and output buffers lie in a test page under a lowered
 * address limit (ktest_user_page.h), so bad pointers and unreadable stacks
 * are real ones.
 */
#include "ktest_user_page.h"
#include <varno/ktest.h>
#include <varno/mm.h>
#include <varno/mm_space.h>
#include <varno/migrate_disable.h>
#include <varno/preempt.h>
#include <varno/signal.h>
#include <varno/sched.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <varno/time.h>
#include <varno/timekeeping.h>
#include <varno/topology.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/pgtable_types.h>
#include <asm/ptrace.h>
#include <asm/segment.h>
#include <asm/traps.h>
#include <asm/vsyscall.h>
#include <asm/vsyscall_internal.h>

using ktest_user::UserPage;

namespace {

constexpr unsigned long RETURN_ADDR = 0x400123;

/* The emulation itself, whatever mode the boot chose. */
class [[nodiscard]] EmulateMode {
public:
	EmulateMode() : saved_(vsyscall_mode) { vsyscall_mode = VSYSCALL_EMULATE; }
	~EmulateMode() { vsyscall_mode = saved_; }
	EmulateMode(const EmulateMode &) = delete;
	EmulateMode &operator=(const EmulateMode &) = delete;

private:
	int saved_;
};

/* The suite runs in a kernel thread: what a case sent is dropped, never delivered. */
void clear_signals(void)
{
	flush_signals(current);
	memset(&current->forced_info, 0, sizeof(current->forced_info));
	clear_tsk_thread_flag(current, TIF_NOTIFY_RESUME);
}

/* A frame as the fault path hands it over: a user call that fetched at addr. */
struct pt_regs call_frame(unsigned long addr, unsigned long sp, unsigned long di, unsigned long si)
{
	struct pt_regs regs = {};
	regs.ip = addr;
	regs.cs = __USER_CS;
	regs.ss = __USER_DS;
	regs.sp = sp;
	regs.di = di;
	regs.si = si;
	regs.ax = 0xdead;
	regs.orig_ax = (unsigned long)-1;
	return regs;
}

/* Valid calls: the result in ax, the caller's return address popped. */
void test_emulated_calls(struct ktest *t)
{
	UserPage up;
	KTEST_ASSERT(t, up.ok());
	up.limit_after_guard();
	clear_signals();
	EmulateMode emulate;

	enum { GETTIMEOFDAY, TIME, GETCPU };
	static const struct {
		int entry;
		bool with_di, with_si;
	} cases[] = {
		{ GETTIMEOFDAY, true, true }, { GETTIMEOFDAY, true, false }, { GETTIMEOFDAY, false, true },
		{ TIME, true, false },         { TIME, false, false },         { GETCPU, true, true },
		{ GETCPU, true, false },       { GETCPU, false, true },
	};
	for (const auto &c : cases) {
		memset(up.page(), 0xa5, 4096);
		unsigned long sp = (unsigned long)up.at(4096 - 64);
		*(unsigned long *)sp = RETURN_ADDR;
		u8 *di = up.at(0), *si = up.at(512);
		unsigned long addr = VSYSCALL_ADDR + ((unsigned long)c.entry << 10);
		struct pt_regs regs = call_frame(addr, sp, c.with_di ? (unsigned long)di : 0,
						 c.with_si ? (unsigned long)si : 0);

		s64 before = (s64)get_seconds();
		/* Pinned, not atomic: a signal the call sends takes sleeping locks. */
		migrate_disable();
		bool handled = emulate_vsyscall(&regs, addr);
		unsigned cpu = raw_smp_processor_id();
		migrate_enable();
		s64 after = (s64)get_seconds();

		KTEST_EXPECT(t, handled);
		KTEST_EXPECT_EQ(t, regs.ip, RETURN_ADDR);
		KTEST_EXPECT_EQ(t, regs.sp, sp + 8);
		KTEST_EXPECT_EQ(t, regs.orig_ax, (unsigned long)-1);
		KTEST_EXPECT(t, !vsyscall_signal_pending(SIGSEGV));
		switch (c.entry) {
		case GETTIMEOFDAY: {
			KTEST_EXPECT_EQ(t, regs.ax, 0);
			if (c.with_di) {
				s64 sec = *(s64 *)di, usec = *(s64 *)(di + 8);
				/* The coarse seconds lag the clock by up to a tick: one more is in range. */
				KTEST_EXPECT(t, sec >= before && sec <= after + 1 && usec >= 0 && usec < 1000000);
			}
			if (c.with_si)
				KTEST_EXPECT_EQ(t, *(int *)si, sys_tz.tz_minuteswest);
			break;
		}
		case TIME:
			KTEST_EXPECT((t), (s64)regs.ax >= before && (s64)regs.ax <= after);
			if (c.with_di)
				KTEST_EXPECT_EQ(t, *(s64 *)di, (s64)regs.ax);
			break;
		default:
			KTEST_EXPECT_EQ(t, regs.ax, 0);
			if (c.with_di)
				KTEST_EXPECT_EQ(t, *(unsigned *)di, cpu);
			if (c.with_si)
				KTEST_EXPECT_EQ(t, *(unsigned *)si, (unsigned)cpu_to_node((int)cpu));
			break;
		}
	}
	clear_signals();
}

/*
 * Calls that end in SIGSEGV: the frame stays as it was (the task dies at the
 * faulting instruction), and a bad output pointer is reported as the page
 * fault the real page's store would have taken.
 */
void test_bad_calls(struct ktest *t)
{
	UserPage up;
	KTEST_ASSERT(t, up.ok());
	up.limit_after_guard();
	EmulateMode emulate;

	unsigned long good_sp = (unsigned long)up.at(4096 - 64);
	static unsigned long kernel_word;
	unsigned long kernel_ptr = (unsigned long)&kernel_word; /* the image lies above the lowered limit */
	unsigned long guard = (unsigned long)up.end();           /* below the limit, unmapped */
	static const struct {
		const char *what;
		unsigned long offset; /* in the page */
		int sp_kind;          /* 0 good, 1 guard page, 2 kernel */
		int di_kind;          /* 0 buffer, 1 kernel, 2 guard page */
		bool fault_report;    /* cr2/trap/error code as for a user write fault */
		bool call_ran;        /* the handler ran and faulted: ax and orig_ax as for a call */
	} cases[] = {
		{ "entry 3", 0xc00, 0, 0, false, false },
		{ "offset 1", 0x001, 0, 0, false, false },
		{ "offset 0x401", 0x401, 0, 0, false, false },
		{ "offset 0xbff", 0xbff, 0, 0, false, false },
		{ "stack in guard page", 0x400, 1, 0, false, false },
		{ "stack in kernel", 0x000, 2, 0, false, false },
		{ "gettimeofday to kernel", 0x000, 0, 1, true, false },
		{ "time to kernel", 0x400, 0, 1, true, false },
		{ "getcpu to kernel", 0x800, 0, 1, true, false },
		{ "time to unmapped page", 0x400, 0, 2, true, true },
	};
	for (const auto &c : cases) {
		clear_signals();
		current->thread.cr2 = 0;
		current->thread.trap_nr = 0;
		current->thread.error_code = 0;
		*(unsigned long *)good_sp = RETURN_ADDR;
		unsigned long sp = c.sp_kind == 0 ? good_sp : (c.sp_kind == 1 ? guard : kernel_ptr);
		unsigned long di = c.di_kind == 0 ? (unsigned long)up.at(0) : (c.di_kind == 1 ? kernel_ptr : guard);
		unsigned long addr = VSYSCALL_ADDR + c.offset;
		struct pt_regs regs = call_frame(addr, sp, di, (unsigned long)up.at(512));
		struct pt_regs before = regs;

		bool handled = emulate_vsyscall(&regs, addr);
		bool segv = vsyscall_signal_pending(SIGSEGV);
		if (c.call_ran) {
			/* Set up for the call before it ran; the signal leaves them so. */
			before.ax = (unsigned long)-38;
			before.orig_ax = (unsigned long)-1;
		}
		if (!handled || !segv || memcmp(&regs, &before, sizeof(regs)) != 0) {
			ktest_fail(t, __FILE__, __LINE__, "%s: handled %d SIGSEGV %d ip %lx sp %lx ax %lx orig_ax %lx",
				   c.what, handled, segv, regs.ip, regs.sp, regs.ax, regs.orig_ax);
			continue;
		}
		if (c.fault_report) {
			KTEST_EXPECT_EQ(t, current->thread.cr2, di);
			KTEST_EXPECT_EQ(t, current->thread.trap_nr, X86_TRAP_PF);
			KTEST_EXPECT_EQ(t, current->thread.error_code & 6, 6); /* user-mode write */
		}
		KTEST_EXPECT_EQ(t, current->thread.sig_on_uaccess_err, 0);
	}
	clear_signals();
}

/* With the page switched off a call is an ordinary bad access: not handled, no signal here. */
void test_mode_none(struct ktest *t)
{
	UserPage up;
	KTEST_ASSERT(t, up.ok());
	up.limit_after_guard();
	clear_signals();
	unsigned long sp = (unsigned long)up.at(4096 - 64);
	*(unsigned long *)sp = RETURN_ADDR;

	int saved = vsyscall_mode;
	vsyscall_mode = VSYSCALL_NONE;
	struct pt_regs regs = call_frame(VSYSCALL_ADDR + 0x400, sp, 0, 0);
	bool handled = emulate_vsyscall(&regs, VSYSCALL_ADDR + 0x400);
	bool enabled = vsyscall_enabled();
	bool gate = in_gate_area_no_mm(VSYSCALL_ADDR);
	vsyscall_mode = saved;

	KTEST_EXPECT(t, !handled);
	KTEST_EXPECT(t, !enabled);
	KTEST_EXPECT(t, !gate);
	KTEST_EXPECT_EQ(t, regs.ip, VSYSCALL_ADDR + 0x400);
	KTEST_EXPECT(t, !vsyscall_signal_pending(SIGSEGV));
}

void test_setup_and_gate(struct ktest *t)
{
	static const struct {
		const char *arg;
		int ret;
		int mode; /* -1: unchanged */
	} cases[] = {
		{ "native", 0, VSYSCALL_NATIVE }, { "none", 0, VSYSCALL_NONE },  { "emulate", 0, VSYSCALL_EMULATE },
		{ "Native", -22, -1 },            { "", -22, -1 },               { "emulated", -22, -1 },
		{ nullptr, -22, -1 },
	};
	int saved = vsyscall_mode;
	for (const auto &c : cases) {
		vsyscall_mode = 7; /* no mode: shows whether the call set one */
		char buf[16] = {};
		if (c.arg)
			strscpy(buf, c.arg, sizeof(buf));
		int ret = vsyscall_setup(c.arg ? buf : nullptr);
		KTEST_EXPECT_EQ(t, ret, c.ret);
		KTEST_EXPECT_EQ(t, vsyscall_mode, c.mode < 0 ? 7 : c.mode);
	}
	vsyscall_mode = saved;

	static const struct {
		unsigned long addr;
		bool in;
	} gate_cases[] = {
		{ VSYSCALL_ADDR, true },
		{ VSYSCALL_ADDR + 0xfff, true },
		{ VSYSCALL_ADDR + 0x1000, false },
		{ VSYSCALL_ADDR - 1, false },
		{ 0x400000, false },
	};
	/* Only a 64-bit address space has the area (only the context's flavour is read). */
	static struct mm_struct space64, space32;
	space32.context.ia32_compat = TIF_IA32;
	for (const auto &c : gate_cases) {
		KTEST_EXPECT_EQ(t, in_gate_area_no_mm(c.addr), c.in && vsyscall_enabled());
		KTEST_EXPECT_EQ(t, in_gate_area(&space64, c.addr), c.in && vsyscall_enabled());
		KTEST_EXPECT_EQ(t, in_gate_area(&space32, c.addr), 0);
		KTEST_EXPECT_EQ(t, in_gate_area(nullptr, c.addr), 0);
	}
	struct vm_area_struct *gate = get_gate_vma(&space64);
	KTEST_EXPECT_EQ(t, gate != nullptr, vsyscall_enabled());
	if (gate) {
		KTEST_EXPECT(t, !strcmp(gate->vm_ops->name(gate), "[vsyscall]"));
		KTEST_EXPECT_EQ(t, gate->vm_flags & (VM_READ | VM_WRITE | VM_EXEC), VM_READ | VM_EXEC);
	}
}

/* The page: mov $nr, %rax; syscall; ret at each entry, INT3 everywhere else. */
void test_page_contents(struct ktest *t)
{
	static const struct {
		unsigned off;
		u32 nr;
	} entries[] = { { 0x000, 96 }, { 0x400, 201 }, { 0x800, 309 } };
	static const unsigned ENTRY_LEN = 10;
	for (const auto &e : entries) {
		const u8 *p = __vsyscall_page + e.off;
		const u8 want[ENTRY_LEN] = { 0x48, 0xc7, 0xc0, (u8)e.nr, (u8)(e.nr >> 8), 0, 0, 0x0f, 0x05, 0xc3 };
		KTEST_EXPECT(t, !memcmp(p, want, ENTRY_LEN));
	}
	int bad = 0;
	for (unsigned i = 0; i < 4096; i++) {
		bool in_entry = false;
		for (const auto &e : entries)
			in_entry |= i >= e.off && i < e.off + ENTRY_LEN;
		if (!in_entry && __vsyscall_page[i] != 0xcc)
			bad++;
	}
	KTEST_EXPECT_EQ(t, bad, 0);
	/* Only native mode maps the page executable; emulate mode's calls fault into the emulation. */
	KTEST_EXPECT_EQ(t, vsyscall_pgprot, vsyscall_mode == VSYSCALL_NATIVE ? VSYSCALL_PGPROT_NATIVE : VSYSCALL_PGPROT_NX);

	/* The fixed address maps the page, user-readable, unless the mode is none. */
	unsigned int level = 0;
	pte_t *pte = lookup_address(VSYSCALL_ADDR, &level);
	bool mapped = pte && pte_present(*pte);
	KTEST_EXPECT_EQ(t, mapped, vsyscall_enabled());
	if (mapped) {
		u64 v = pte_val(*pte);
		KTEST_EXPECT_EQ(t, (v & PTE_PFN_MASK) >> PAGE_SHIFT, __pa_symbol(__vsyscall_page) >> PAGE_SHIFT);
		KTEST_EXPECT_EQ(t, v & ~PTE_PFN_MASK & ~(u64)_PAGE_NX,
				VSYSCALL_PGPROT_NATIVE & __supported_pte_mask & ~(u64)_PAGE_NX);
		KTEST_EXPECT_EQ(t, (v & _PAGE_NX) != 0, vsyscall_mode == VSYSCALL_EMULATE && (__supported_pte_mask & _PAGE_NX));
	}
}

} // namespace

KTEST_SUITE(vsyscall, KTEST_CASE(test_emulated_calls), KTEST_CASE(test_bad_calls), KTEST_CASE(test_mode_none),
	    KTEST_CASE(test_setup_and_gate), KTEST_CASE(test_page_contents));
