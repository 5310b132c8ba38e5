/*
 * Segments and ports a program may give itself: TLS descriptors (install,
 * read back, GDT slots, refused descriptions, allocation), the LDT of an
 * address space (modify_ldt's reads, writes and errors, the table loaded
 * into the processor), and the I/O permission bitmap and privilege level.
 */
#include <varno/ktest.h>
#include <varno/kernel.h>
#include <varno/string.h>
#include <varno/errno.h>
#include <varno/sched.h>
#include <varno/sched/mm.h>
#include <varno/slab.h>
#include <varno/vmalloc.h>
#include <varno/cred.h>
#include <varno/regset.h>
#include <varno/ptrace.h>
#include <varno/preempt.h>
#include <varno/completion.h>
#include <varno/migrate_disable.h>
#include <varno/mm_space.h>
#include <varno/signal.h>
#include <varno/kthread.h>
#include <asm/hardirq.h>
#include <asm/tls.h>
#include <asm/desc.h>
#include <asm/segment.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/paravirt.h>
#include <asm/kaiser.h>
#include <asm/pgtable.h>
#include "ktest_user_page.h"
#include "ktest_tracee.h"
#include "ktest_threads.h"
#include "ktest_mm_borrowed.h"
#include "ktest_shadow_pte.h"

namespace {

using ktest_tracee::Tracee;
using ktest_user::UserPage;

/* A 32-bit data segment description. */
struct user_desc data_desc(unsigned int entry, unsigned int base, unsigned int limit)
{
	struct user_desc d = {};
	d.entry_number = entry;
	d.base_addr = base;
	d.limit = limit;
	d.seg_32bit = 1;
	d.limit_in_pages = 1;
	d.useable = 1;
	return d;
}

struct user_desc empty_desc(unsigned int entry)
{
	struct user_desc d = {};
	d.entry_number = entry;
	d.read_exec_only = 1;
	d.seg_not_present = 1;
	return d;
}

/* Puts the suite thread's TLS slots back to empty afterwards. */
class TlsScratch {
public:
	TlsScratch() { memcpy(saved_, current->thread.tls_array, sizeof(saved_)); }
	~TlsScratch()
	{
		PreemptGuard guard;
		memcpy(current->thread.tls_array, saved_, sizeof(saved_));
		pv_cpu_ops.load_tls(&current->thread, smp_processor_id());
	}

private:
	struct desc_struct saved_[GDT_ENTRY_TLS_ENTRIES];
};

/* The descriptor bits of a description, and the way back. */
void descriptor_encoding(struct ktest *t)
{
	struct user_desc d = data_desc(12, 0x12345678, 0xabcde);
	struct desc_struct desc = fill_ldt(&d);

	KTEST_EXPECT_EQ(t, desc_base(&desc), 0x12345678);
	KTEST_EXPECT_EQ(t, desc_limit(&desc), 0xabcde);
	KTEST_EXPECT_EQ(t, (desc.raw >> 44) & 1, 1); /* code/data */
	KTEST_EXPECT_EQ(t, (desc.raw >> 45) & 3, 3); /* DPL 3 */
	KTEST_EXPECT_EQ(t, (desc.raw >> 47) & 1, 1); /* present */
	KTEST_EXPECT_EQ(t, (desc.raw >> 53) & 1, 0); /* never 64-bit code */
	KTEST_EXPECT_EQ(t, (desc.raw >> 54) & 1, 1); /* 32-bit */
	KTEST_EXPECT_EQ(t, (desc.raw >> 55) & 1, 1); /* pages */
	KTEST_EXPECT_EQ(t, (desc.raw >> 40) & 0xf, 2); /* writable data, not accessed */

	/* Every flag survives the round trip (lm is dropped on the way in). */
	for (unsigned int bits = 0; bits < 128; bits++) {
		struct user_desc in = {};
		in.base_addr = 0xfedc0000 | bits;
		in.limit = 0x5a5a5 ^ bits;
		in.seg_32bit = bits & 1;
		in.contents = (bits >> 1) & 3;
		in.read_exec_only = (bits >> 3) & 1;
		in.limit_in_pages = (bits >> 4) & 1;
		in.seg_not_present = (bits >> 5) & 1;
		in.useable = (bits >> 6) & 1;
		in.lm = 1;
		struct desc_struct enc = fill_ldt(&in);
		struct user_desc out;
		fill_user_desc(&out, 13, &enc);
		in.lm = 0;
		in.entry_number = 13;
		if (memcmp(&in, &out, sizeof(in)))
			ktest_fail(t, __FILE__, __LINE__, "flags %#x do not round-trip", bits);
	}
}

void tls_desc_rules(struct ktest *t)
{
	struct {
		const char *what;
		struct user_desc d;
		bool ok;
	} cases[] = {
		{ "data", data_desc(12, 0x1000, 0xfffff), true },
		{ "empty", empty_desc(12), true },
		{ "zero", {}, true },
		{ "16-bit", data_desc(12, 0x1000, 0xfffff), false },
		{ "code", data_desc(12, 0x1000, 0xfffff), false },
		{ "expand-down data", data_desc(12, 0x1000, 0xfffff), true },
		{ "not present", data_desc(12, 0x1000, 0xfffff), false },
	};
	cases[3].d.seg_32bit = 0;
	cases[4].d.contents = 2;
	cases[5].d.contents = 1;
	cases[6].d.seg_not_present = 1;
	for (const auto &c : cases)
		if (tls_desc_okay(&c.d) != c.ok)
			ktest_fail(t, __FILE__, __LINE__, "%s: expected %s", c.what, c.ok ? "accepted" : "refused");
}

/* set_thread_area as a program calls it: slots, allocation, refusals, GDT contents. */
void set_get_thread_area(struct ktest *t)
{
	UserPage up;
	KTEST_ASSERT(t, up.ok());
	up.limit_after_guard();
	TlsScratch scratch;
	struct user_desc *u = (struct user_desc *)up.page();

	for (int i = 0; i < GDT_ENTRY_TLS_ENTRIES; i++)
		current->thread.tls_array[i].raw = 0;

	/* Allocation takes the free slots in order and tells the caller which. */
	for (unsigned int slot = 12; slot <= 14; slot++) {
		*u = data_desc((unsigned int)-1, 0x10000 * slot, 0xfffff);
		KTEST_EXPECT_EQ(t, sys_set_thread_area(u), 0);
		KTEST_EXPECT_EQ(t, u->entry_number, slot);
	}
	*u = data_desc((unsigned int)-1, 0x1000, 0xfffff);
	KTEST_EXPECT_EQ(t, sys_set_thread_area(u), -ESRCH);

	/* Freeing one makes it the next allocation. */
	*u = empty_desc(13);
	KTEST_EXPECT_EQ(t, sys_set_thread_area(u), 0);
	KTEST_EXPECT_EQ(t, current->thread.tls_array[1].raw, 0);
	*u = data_desc((unsigned int)-1, 0x777000, 0x10);
	KTEST_EXPECT_EQ(t, sys_set_thread_area(u), 0);
	KTEST_EXPECT_EQ(t, u->entry_number, 13);

	/* This processor's GDT carries the slots. */
	{
		PreemptGuard guard;
		const struct desc_struct *gdt = per_cpu(gdt_page, smp_processor_id()).gdt;
		for (int i = 0; i < GDT_ENTRY_TLS_ENTRIES; i++)
			KTEST_EXPECT_EQ(t, gdt[GDT_ENTRY_TLS_MIN + i].raw, current->thread.tls_array[i].raw);
	}

	/* Read back: the description as written. */
	u->entry_number = 13;
	KTEST_EXPECT_EQ(t, sys_get_thread_area(u), 0);
	struct user_desc want = data_desc(13, 0x777000, 0x10);
	KTEST_EXPECT_EQ(t, memcmp(u, &want, sizeof(want)), 0);

	/* Refusals leave the slot alone. */
	struct {
		const char *what;
		unsigned int entry;
		int field; /* 0 none, 1 16-bit, 2 code, 3 not present */
		int ret;
	} const bad[] = {
		{ "entry 11", 11, 0, -EINVAL }, { "entry 15", 15, 0, -EINVAL }, { "16-bit", 12, 1, -EINVAL },
		{ "code", 12, 2, -EINVAL },    { "not present", 12, 3, -EINVAL },
	};
	u64 slot12 = current->thread.tls_array[0].raw;
	for (const auto &b : bad) {
		*u = data_desc(b.entry, 0xbad000, 1);
		if (b.field == 1)
			u->seg_32bit = 0;
		if (b.field == 2)
			u->contents = 2;
		if (b.field == 3)
			u->seg_not_present = 1;
		int ret = (int)sys_set_thread_area(u);
		if (ret != b.ret)
			ktest_fail(t, __FILE__, __LINE__, "%s: %d", b.what, ret);
	}
	KTEST_EXPECT_EQ(t, current->thread.tls_array[0].raw, slot12);
	u->entry_number = 11;
	KTEST_EXPECT_EQ(t, sys_get_thread_area(u), -EINVAL);

	/* A description past the limit. */
	up.limit_at_end();
	KTEST_EXPECT_EQ(t, sys_set_thread_area((struct user_desc *)(up.end() - 8)), -EFAULT);
}

/* The tracer's side: a stopped thread's slots, with no allocation and its saved bases. */
void thread_area_of_tracee(struct ktest *t)
{
	Tracee tr;
	UserPage up;
	KTEST_ASSERT(t, tr.task() && up.ok());
	up.limit_after_guard();
	struct task_struct *child = tr.task();
	struct user_desc *u = (struct user_desc *)up.page();

	child->thread.fsindex = 12 * 8 + 3;
	child->thread.fsbase = 0;
	child->thread.gsindex = 0;
	child->thread.gsbase = 0x4444;
	*u = data_desc(12, 0x5550000, 0xfffff);
	KTEST_EXPECT_EQ(t, do_set_thread_area(child, 12, u, 0), 0);
	KTEST_EXPECT_EQ(t, child->thread.fsbase, 0x5550000);
	KTEST_EXPECT_EQ(t, child->thread.gsbase, 0x4444);
	/* Without allocation, -1 in the description is no slot. */
	*u = data_desc((unsigned int)-1, 0x1000, 1);
	KTEST_EXPECT_EQ(t, do_set_thread_area(child, -1, u, 0), -EINVAL);

	/* The 32-bit view's TLS set. */
	tr.regs()->cs = __USER32_CS;
	const struct user_regset_view *view = task_user_regset_view(child);
	const struct user_regset *tls = nullptr;
	for (unsigned int i = 0; i < view->n; i++)
		if (view->regsets[i].core_note_type == 0x200)
			tls = &view->regsets[i];
	KTEST_ASSERT(t, tls);
	KTEST_EXPECT_EQ(t, tls->active(child, tls), 1);

	struct user_desc three[3];
	KTEST_EXPECT_EQ(t, tls->get(child, tls, 0, sizeof(three), three, nullptr), 0);
	KTEST_EXPECT_EQ(t, three[0].base_addr, 0x5550000);
	KTEST_EXPECT_EQ(t, three[2].entry_number, 14);
	KTEST_EXPECT_EQ(t, three[2].seg_not_present, 1);

	struct {
		unsigned int pos, count;
		int ret;
	} const windows[] = { { 48, 16, -EINVAL }, { 8, 16, -EINVAL }, { 0, 20, -EINVAL }, { 32, 32, -EINVAL },
			      { 32, 16, 0 } };
	for (const auto &w : windows)
		KTEST_EXPECT_EQ(t, tls->get(child, tls, w.pos, w.count, three, nullptr), w.ret);

	/* A set with one refused entry changes nothing. */
	three[0] = data_desc(12, 0x1000, 1);
	three[1] = data_desc(13, 0x2000, 1);
	three[1].contents = 3;
	three[2] = data_desc(14, 0x3000, 1);
	KTEST_EXPECT_EQ(t, tls->set(child, tls, 0, sizeof(three), three, nullptr), -EINVAL);
	KTEST_EXPECT_EQ(t, desc_base(&child->thread.tls_array[0]), 0x5550000);
	three[1].contents = 0;
	KTEST_EXPECT_EQ(t, tls->set(child, tls, 0, sizeof(three), three, nullptr), 0);
	KTEST_EXPECT_EQ(t, desc_base(&child->thread.tls_array[2]), 0x3000);
	KTEST_EXPECT_EQ(t, tls->active(child, tls), 3);
	/* Sets leave the saved bases alone. */
	KTEST_EXPECT_EQ(t, child->thread.fsbase, 0x5550000);

	/* Through the ptrace requests. */
	KTEST_EXPECT_EQ(t, arch_ptrace(child, 25, (unsigned long)-1, (unsigned long)u), -EIO);
	KTEST_EXPECT_EQ(t, arch_ptrace(child, 25, 14, (unsigned long)u), 0);
	KTEST_EXPECT_EQ(t, u->base_addr, 0x3000);
	*u = empty_desc(0);
	KTEST_EXPECT_EQ(t, arch_ptrace(child, 26, 14, (unsigned long)u), 0);
	KTEST_EXPECT_EQ(t, child->thread.tls_array[2].raw, 0);
}

/* An address space of the suite's own for the LDT. */
class ScratchMm {
public:
	ScratchMm() : mm_((struct mm_struct *)kzalloc(sizeof(struct mm_struct), GFP_KERNEL))
	{
		if (mm_)
			init_new_context_ldt(current, mm_);
	}
	~ScratchMm()
	{
		if (!mm_)
			return;
		destroy_context_ldt(mm_);
		kfree(mm_);
	}
	struct mm_struct *mm() const { return mm_; }

private:
	struct mm_struct *mm_;
};

void ldt_write_rules(struct ktest *t)
{
	UserPage up;
	ScratchMm smm;
	KTEST_ASSERT(t, up.ok() && smm.mm());
	up.limit_after_guard();
	struct mm_struct *mm = smm.mm();
	struct user_desc *u = (struct user_desc *)up.page();

	struct {
		const char *what;
		unsigned int entry;
		unsigned long bytecount;
		int contents;
		bool not_present;
		int oldmode;
		int ret;
	} const cases[] = {
		{ "short count", 1, 15, 0, false, 1, -EINVAL },
		{ "long count", 1, 17, 0, false, 0, -EINVAL },
		{ "entry 8192", 8192, 16, 0, false, 0, -EINVAL },
		{ "conforming code, old mode", 1, 16, 3, true, 1, -EINVAL },
		{ "conforming code, present", 1, 16, 3, false, 0, -EINVAL },
		{ "conforming code, absent", 1, 16, 3, true, 0, 0 },
		{ "plain data", 5, 16, 0, false, 0, 0 },
	};
	for (const auto &c : cases) {
		*u = data_desc(c.entry, 0x1000, 0xff);
		u->contents = (unsigned int)c.contents & 3;
		u->seg_not_present = c.not_present;
		int ret = ldt_write(mm, u, c.bytecount, c.oldmode);
		if (ret != c.ret)
			ktest_fail(t, __FILE__, __LINE__, "%s: %d, expected %d", c.what, ret, c.ret);
	}
	KTEST_ASSERT(t, mm->context.ldt);
	KTEST_EXPECT_EQ(t, mm->context.ldt->size, 6);

	/* Old mode drops the available bit; new mode keeps it. */
	*u = data_desc(2, 0x2000, 1);
	KTEST_EXPECT_EQ(t, ldt_write(mm, u, 16, 1), 0);
	*u = data_desc(3, 0x3000, 1);
	KTEST_EXPECT_EQ(t, ldt_write(mm, u, 16, 0), 0);
	KTEST_EXPECT_EQ(t, (mm->context.ldt->entries[2].raw >> 52) & 1, 0);
	KTEST_EXPECT_EQ(t, (mm->context.ldt->entries[3].raw >> 52) & 1, 1);

	/* No base and no limit: old mode clears the entry whatever the flags; new mode only when empty. */
	*u = data_desc(2, 0, 0);
	KTEST_EXPECT_EQ(t, ldt_write(mm, u, 16, 1), 0);
	KTEST_EXPECT_EQ(t, mm->context.ldt->entries[2].raw, 0);
	*u = data_desc(3, 0, 0);
	KTEST_EXPECT_EQ(t, ldt_write(mm, u, 16, 0), 0);
	KTEST_EXPECT(t, mm->context.ldt->entries[3].raw != 0);
	*u = empty_desc(3);
	KTEST_EXPECT_EQ(t, ldt_write(mm, u, 16, 0), 0);
	KTEST_EXPECT_EQ(t, mm->context.ldt->entries[3].raw, 0);

	/* Every write builds a new table; the size never shrinks. */
	KTEST_EXPECT_EQ(t, mm->context.ldt->size, 6);
	*u = data_desc(8191, 0x1000, 1);
	KTEST_EXPECT_EQ(t, ldt_write(mm, u, 16, 0), 0);
	KTEST_EXPECT_EQ(t, mm->context.ldt->size, 8192);
	KTEST_EXPECT(t, is_vmalloc_addr(mm->context.ldt->entries));
	KTEST_EXPECT(t, mm->context.ldt->entries[5].raw != 0);

	/* A description past the limit. */
	up.limit_at_end();
	KTEST_EXPECT_EQ(t, ldt_write(mm, up.end() - 8, 16, 0), -EFAULT);
}

void ldt_read_rules(struct ktest *t)
{
	UserPage up;
	ScratchMm smm;
	KTEST_ASSERT(t, up.ok() && smm.mm());
	up.limit_after_guard();
	struct mm_struct *mm = smm.mm();
	u8 *buf = up.at(1024);

	/* Nothing to read before the first write. */
	KTEST_EXPECT_EQ(t, ldt_read(mm, buf, 100), 0);

	struct user_desc *u = (struct user_desc *)up.page();
	*u = data_desc(5, 0xabc000, 0x10);
	KTEST_EXPECT_EQ(t, ldt_write(mm, u, 16, 0), 0);
	KTEST_ASSERT(t, mm->context.ldt && mm->context.ldt->entries[5].raw);

	/* Six entries (48 bytes), then zeros up to the count. */
	memset(buf, 0xaa, 256);
	KTEST_EXPECT_EQ(t, ldt_read(mm, buf, 100), 100);
	KTEST_EXPECT_EQ(t, memcmp(buf, mm->context.ldt->entries, 48), 0);
	bool zeros = true;
	for (int i = 48; i < 100; i++)
		zeros &= buf[i] == 0;
	KTEST_EXPECT(t, zeros);
	KTEST_EXPECT_EQ(t, buf[100], 0xaa);

	/* A shorter count gets part of the table. */
	memset(buf, 0xaa, 256);
	KTEST_EXPECT_EQ(t, ldt_read(mm, buf, 20), 20);
	KTEST_EXPECT_EQ(t, buf[20], 0xaa);

	/* The default table: up to 128 zero bytes. */
	struct {
		unsigned long count;
		long ret;
	} const dflt[] = { { 1000, 128 }, { 128, 128 }, { 5, 5 }, { 0, 0 } };
	for (const auto &d : dflt) {
		memset(buf, 0xaa, 256);
		KTEST_EXPECT_EQ(t, sys_modify_ldt(2, buf, d.count), d.ret);
		KTEST_EXPECT_EQ(t, buf[d.ret], 0xaa);
		if (d.ret)
			KTEST_EXPECT_EQ(t, buf[d.ret - 1], 0);
	}

	/* Unknown functions; the result is a 32-bit value. */
	KTEST_EXPECT_EQ(t, sys_modify_ldt(7, buf, 16), (long)(unsigned int)-ENOSYS);
	KTEST_EXPECT_EQ(t, sys_modify_ldt(0x10, buf, 16), (long)(unsigned int)-ENOSYS);

	/* A buffer running into the guard page. */
	KTEST_EXPECT_EQ(t, ldt_read(mm, up.end() - 16, 100), -EFAULT);
}

/* Fork's copy of an address space inherits its table; a new one for exec starts without. */
void ldt_fork_copies_exec_drops(struct ktest *t)
{
	UserPage up;
	KTEST_ASSERT(t, up.ok());
	struct ldt_struct *table = nullptr;
	struct mm_struct *forked = nullptr, *fresh = nullptr;
	{
		ktest_mm::BorrowedSpace s;
		KTEST_ASSERT(t, s.ok());
		up.limit_after_guard();
		struct user_desc *u = (struct user_desc *)up.page();
		*u = data_desc(5, 0xabc000, 0x10);
		KTEST_EXPECT_EQ(t, ldt_write(s.mm(), u, 16, 0), 0);
		table = s.mm()->context.ldt;
		KTEST_ASSERT(t, table);

		forked = s.fork();
		fresh = mm_alloc();
		KTEST_ASSERT(t, forked && fresh);
		struct ldt_struct *copy = forked->context.ldt;
		KTEST_ASSERT(t, copy && copy != table);
		KTEST_EXPECT_EQ(t, copy->size, 6);
		KTEST_EXPECT_EQ(t, memcmp(copy->entries, table->entries, 6 * LDT_ENTRY_SIZE), 0);
		KTEST_EXPECT(t, fresh->context.ldt == nullptr);
		/* The borrowed space's table leaves this processor before the space goes. */
		PreemptGuard guard;
		load_mm_ldt(nullptr);
	}
	if (forked)
		mmput(forked);
	if (fresh)
		mmput(fresh);
}

using ktest_shadow::shadow_pte;

/*
 * User code loads LDT selectors while it runs on the isolation tables: every
 * page of a table, of one page or a virtual area, is mapped there as kernel
 * data while the table is installed.
 */
void ldt_mapped_for_user_mode(struct ktest *t)
{
	if (!kaiser_enabled)
		KTEST_SKIP(t, "page-table isolation is off");
	UserPage up;
	ScratchMm smm;
	KTEST_ASSERT(t, up.ok() && smm.mm());
	up.limit_after_guard();
	struct user_desc *u = (struct user_desc *)up.page();
	unsigned long want_flags = KAISER_KERNEL_DATA & ~_PAGE_GLOBAL;
	if (!(__supported_pte_mask & _PAGE_NX))
		want_flags &= ~_PAGE_NX;

	static const unsigned int entries[] = { 5, 8191 };
	for (unsigned int entry : entries) {
		*u = data_desc(entry, 0x1000, 0xff);
		KTEST_EXPECT_EQ(t, ldt_write(smm.mm(), u, 16, 0), 0);
		struct ldt_struct *ldt = smm.mm()->context.ldt;
		KTEST_ASSERT(t, ldt);
		unsigned long start = (unsigned long)ldt->entries;
		unsigned long end = start + (unsigned long)ldt->size * LDT_ENTRY_SIZE;
		for (unsigned long addr = start; addr < end; addr += PAGE_SIZE) {
			pte_t *pte = shadow_pte(addr);
			unsigned long want = want_flags | (unsigned long)slow_virt_to_phys((void *)addr);
			if (!pte || (unsigned long)pte_val(*pte) != want)
				ktest_fail(t, __FILE__, __LINE__, "entry %u: page %#lx: shadow pte %#lx", entry,
					   addr - start, pte ? (unsigned long)pte_val(*pte) : 0UL);
		}
	}
}

/* The table reaches the processor: a selector of it becomes loadable. */
void ldt_loaded(struct ktest *t)
{
	UserPage up;
	ScratchMm smm;
	KTEST_ASSERT(t, up.ok() && smm.mm());
	up.limit_after_guard();
	struct user_desc *u = (struct user_desc *)up.page();
	*u = data_desc(5, 0, 0xfffff);
	KTEST_EXPECT_EQ(t, ldt_write(smm.mm(), u, 16, 0), 0);

	const unsigned int sel = 5 * 8 | SEGMENT_LDT | 3;
	const unsigned int absent = 4 * 8 | SEGMENT_LDT | 3;
	unsigned long ok_present = 0, ok_absent = 0;
	{
		PreemptGuard guard;
		load_mm_ldt(smm.mm());
		/* LAR sets ZF for a descriptor the processor can see. */
		asm volatile("lar %k1, %%eax\n\tsetz %b0" : "=q"(ok_present) : "r"(sel) : "eax", "cc");
		asm volatile("lar %k1, %%eax\n\tsetz %b0" : "=q"(ok_absent) : "r"(absent) : "eax", "cc");
		load_mm_ldt(nullptr);
	}
	KTEST_EXPECT_EQ(t, ok_present & 0xff, 1);
	KTEST_EXPECT_EQ(t, ok_absent & 0xff, 0);
}

/*
 * A new table is loaded only where the address space runs: writes to the
 * table of an address space no processor runs interrupt no other one.
 */
unsigned long call_interrupts_elsewhere(void)
{
	unsigned long sum = 0;
	int cpu, me = raw_smp_processor_id();

	for_each_online_cpu(cpu)
		if (cpu != me)
			sum += per_cpu(irq_stat, cpu).irq_call_count;
	return sum;
}

void ldt_install_asks_only_its_processors(struct ktest *t)
{
	constexpr int WRITES = 200;
	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "needs a second processor");
	UserPage up;
	ScratchMm smm;
	KTEST_ASSERT(t, up.ok() && smm.mm());
	KTEST_EXPECT(t, cpumask_empty(mm_cpumask(smm.mm())));
	up.limit_after_guard();
	struct user_desc *u = (struct user_desc *)up.page();

	/* Counted from the one processor that writes, which is left out of the sum. */
	MigrateDisableGuard stay;
	unsigned long before = call_interrupts_elsewhere();
	int failed = 0;
	for (int i = 0; i < WRITES; i++) {
		*u = data_desc((unsigned int)i % 16, 0x1000, 0xff);
		failed += ldt_write(smm.mm(), u, 16, 0) != 0;
	}
	unsigned long delta = call_interrupts_elsewhere() - before;
	KTEST_EXPECT_EQ(t, failed, 0);
	/* Asking every processor would be WRITES interrupts on each of the others; a few come from elsewhere. */
	if (delta >= WRITES / 2)
		ktest_fail(t, __FILE__, __LINE__, "%lu call interrupts on other processors over %d writes", delta, WRITES);
}

/* I/O permissions. */

/* Drops the suite thread's bitmap and privilege level afterwards, as exit does. */
class IoScratch {
public:
	~IoScratch()
	{
		struct thread_struct *th = &current->thread;
		unsigned long *bp = th->io_bitmap_ptr;
		{
			PreemptGuard guard;
			struct tss_struct *tss = &per_cpu(cpu_tss, smp_processor_id());
			th->io_bitmap_ptr = nullptr;
			clear_thread_flag(TIF_IO_BITMAP);
			memset(tss->io_bitmap, 0xff, th->io_bitmap_max);
			th->io_bitmap_max = 0;
		}
		kfree(bp);
		sys_iopl(0);
	}
};

bool tss_allows(unsigned int port)
{
	PreemptGuard guard;
	const struct tss_struct *tss = &per_cpu(cpu_tss, smp_processor_id());
	return !((tss->io_bitmap[port / 64] >> (port % 64)) & 1);
}

template <typename F> void without_rawio(F fn)
{
	struct cred *powerless = prepare_creds();
	cap_lower(&powerless->cap_effective, CAP_SYS_RAWIO);
	const struct cred *saved = override_creds(powerless);
	fn();
	revert_creds(saved);
	put_cred(powerless);
}

void ioperm_bitmap(struct ktest *t)
{
	IoScratch scratch;
	struct thread_struct *th = &current->thread;

	KTEST_EXPECT_EQ(t, sys_ioperm(0x3f8, 8, 1), 0);
	KTEST_ASSERT(t, th->io_bitmap_ptr);
	KTEST_EXPECT(t, test_thread_flag(TIF_IO_BITMAP));
	/* Word 15 holds ports 0x3c0-0x3ff. */
	KTEST_EXPECT_EQ(t, th->io_bitmap_max, 128);
	for (unsigned int port = 0x3f0; port < 0x408; port++) {
		bool allowed = port >= 0x3f8 && port < 0x400;
		KTEST_EXPECT_EQ(t, !((th->io_bitmap_ptr[port / 64] >> (port % 64)) & 1), allowed);
		KTEST_EXPECT_EQ(t, tss_allows(port), allowed);
	}

	/* Closing them shrinks the extent and denies them here at once. */
	KTEST_EXPECT_EQ(t, sys_ioperm(0x3f8, 8, 0), 0);
	KTEST_EXPECT_EQ(t, th->io_bitmap_max, 8);
	KTEST_EXPECT(t, !tss_allows(0x3f8));
	KTEST_EXPECT(t, !tss_allows(0x3ff));

	struct {
		unsigned long from, num;
		int on;
		long ret;
	} const ranges[] = {
		{ 65535, 1, 1, 0 }, { 65535, 2, 1, -EINVAL }, { 0, 0, 1, -EINVAL },
		{ 65536, 1, 0, -EINVAL }, { (unsigned long)-1, 2, 1, -EINVAL }, { 0, 65536, 0, 0 },
	};
	for (const auto &r : ranges)
		if (sys_ioperm(r.from, r.num, r.on) != r.ret)
			ktest_fail(t, __FILE__, __LINE__, "ioperm(%#lx, %lu, %d)", r.from, r.num, r.on);

	/* The I/O permission register set sees the bitmap. */
	current_pt_regs()->cs = __USER_CS;
	const struct user_regset_view *view = task_user_regset_view(current);
	const struct user_regset *io = &view->regsets[2];
	KTEST_EXPECT_EQ(t, io->core_note_type, 0x201);
	KTEST_EXPECT_EQ(t, sys_ioperm(0x80, 1, 1), 0);
	KTEST_EXPECT_EQ(t, io->active(current, io), (int)(th->io_bitmap_max / 8));
	u8 window[16];
	memset(window, 0x55, sizeof(window));
	KTEST_EXPECT_EQ(t, io->get(current, io, 16, sizeof(window), window, nullptr), 0);
	KTEST_EXPECT_EQ(t, window[0], 0xfe); /* port 0x80 */
	KTEST_EXPECT_EQ(t, window[1], 0xff);
	memset(window, 0x55, sizeof(window));
	KTEST_EXPECT_EQ(t, io->get(current, io, 8192, sizeof(window), window, nullptr), 0);
	KTEST_EXPECT_EQ(t, window[0], 0x55);
	current_pt_regs()->cs = 0;
}

void ioperm_iopl_rights(struct ktest *t)
{
	IoScratch scratch;

	KTEST_EXPECT_EQ(t, sys_ioperm(0x60, 1, 1), 0);
	without_rawio([&] {
		/* Even ports already open cannot be opened without the capability. */
		KTEST_EXPECT_EQ(t, sys_ioperm(0x60, 1, 1), -EPERM);
		KTEST_EXPECT_EQ(t, sys_ioperm(0x61, 1, 1), -EPERM);
		KTEST_EXPECT_EQ(t, sys_ioperm(0x60, 1, 0), 0);
	});
	KTEST_EXPECT(t, !tss_allows(0x60));

	struct pt_regs *regs = current_pt_regs();
	unsigned long saved_flags = regs->flags;
	regs->flags = 0x202;
	KTEST_EXPECT_EQ(t, sys_iopl(4), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_iopl(2), 0);
	KTEST_EXPECT_EQ(t, regs->flags, 0x2202);
	KTEST_EXPECT_EQ(t, current->thread.iopl, 0x2000);
	without_rawio([&] {
		KTEST_EXPECT_EQ(t, sys_iopl(3), -EPERM);
		KTEST_EXPECT_EQ(t, sys_iopl(2), 0);
		KTEST_EXPECT_EQ(t, sys_iopl(0), 0);
		KTEST_EXPECT_EQ(t, sys_iopl(1), -EPERM);
	});
	KTEST_EXPECT_EQ(t, regs->flags, 0x202);
	KTEST_EXPECT_EQ(t, current->thread.iopl, 0);
	regs->flags = saved_flags;
}

/* The switch carries the bitmap: another thread on this processor sees every port denied. */
struct io_peer {
	struct completion ran;
	bool saw_allowed;
};

int io_peer_fn(void *arg)
{
	struct io_peer *p = (struct io_peer *)arg;
	p->saw_allowed = tss_allows(0x3f8);
	complete(&p->ran);
	return ktest_threads::park_until_stopped();
}

void ioperm_follows_switch(struct ktest *t)
{
	ktest_threads::OnBootCpu one_cpu;
	IoScratch scratch;
	struct io_peer peer;
	init_completion(&peer.ran);
	peer.saw_allowed = true;

	KTEST_EXPECT_EQ(t, sys_ioperm(0x3f8, 8, 1), 0);
	struct task_struct *p = kthread_create(io_peer_fn, &peer, "ktest_ioperm");
	KTEST_ASSERT(t, !IS_ERR(p));
	ktest_threads::OnBootCpu::pin(p);
	wake_up_process(p);
	wait_for_completion(&peer.ran);
	KTEST_EXPECT(t, !peer.saw_allowed);
	/* Back on this thread: its ports again. */
	KTEST_EXPECT(t, tss_allows(0x3f8));
	kthread_stop(p);
}

/*
 * A fork that fails after copying the bitmap (here: a signal is pending)
 * drops only the child's copy: the forking thread keeps its flag, so
 * the switch still loads and clears its ports, and keeps them open here.
 */
int never_runs(void *) { return 0; }

void ioperm_survives_failed_fork(struct ktest *t)
{
	ktest_threads::OnBootCpu one_cpu;
	IoScratch scratch;
	struct thread_struct *th = &current->thread;

	KTEST_EXPECT_EQ(t, sys_ioperm(0x3f8, 8, 1), 0);
	allow_signal(SIGUSR1);
	send_sig(SIGUSR1, current, 0);
	/* Forked as a user thread would be: a kernel thread's child gets no bitmap copy. */
	current->flags &= ~PF_KTHREAD;
	pid_t pid = kernel_thread(never_runs, nullptr, CLONE_VM | CLONE_UNTRACED);
	current->flags |= PF_KTHREAD;
	flush_signals(current);
	disallow_signal(SIGUSR1);
	KTEST_EXPECT_EQ(t, pid, -ERESTARTNOINTR);

	KTEST_EXPECT(t, test_thread_flag(TIF_IO_BITMAP));
	KTEST_EXPECT(t, th->io_bitmap_ptr);
	KTEST_EXPECT_EQ(t, th->io_bitmap_max, 128);
	KTEST_EXPECT(t, tss_allows(0x3f8));

	/* Opened again, the ports stay this thread's: another thread here finds them denied. */
	KTEST_EXPECT_EQ(t, sys_ioperm(0x3f8, 8, 1), 0);
	struct io_peer peer;
	init_completion(&peer.ran);
	peer.saw_allowed = true;
	struct task_struct *p = kthread_create(io_peer_fn, &peer, "ktest_ioperm");
	KTEST_ASSERT(t, !IS_ERR(p));
	ktest_threads::OnBootCpu::pin(p);
	wake_up_process(p);
	wait_for_completion(&peer.ran);
	KTEST_EXPECT(t, !peer.saw_allowed);
	KTEST_EXPECT(t, tss_allows(0x3f8));
	kthread_stop(p);
}

} // namespace

KTEST_SUITE(x86_segments,
	KTEST_CASE(descriptor_encoding),
	KTEST_CASE(tls_desc_rules),
	KTEST_CASE(set_get_thread_area),
	KTEST_CASE(thread_area_of_tracee),
	KTEST_CASE(ldt_write_rules),
	KTEST_CASE(ldt_read_rules),
	KTEST_CASE(ldt_loaded),
	KTEST_CASE(ldt_fork_copies_exec_drops),
	KTEST_CASE(ldt_mapped_for_user_mode),
	KTEST_CASE(ldt_install_asks_only_its_processors),
	KTEST_CASE(ioperm_bitmap),
	KTEST_CASE(ioperm_iopl_rights),
	KTEST_CASE(ioperm_follows_switch),
	KTEST_CASE(ioperm_survives_failed_fork));
