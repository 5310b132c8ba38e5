/*
 * Rewriting live kernel text: feature-selected instruction sites, paravirtual
 * call sites, the uniprocessor form of lock prefixes, and the primitives that
 * write text safely before and after it is write-protected.
 */
#include <asm/alternative.h>
#include <varno/kprobes.h>
#include <asm/text-patching.h>
#include <asm/paravirt_types.h>
#include <asm/cpufeature.h>
#include <asm/processor.h>
#include <asm/fixmap.h>
#include <asm/nmi.h>
#include <asm/pgtable.h>
#include <asm/ptrace.h>
#include <asm/setup.h>
#include <asm/special_insns.h>
#include <asm/tlbflush.h>
#include <varno/bug.h>
#include <varno/cpumask.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/list.h>
#include <varno/mm.h>
#include <varno/mutex.h>
#include <varno/page-flags.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/vmalloc.h>
#include <varno/smp.h>
#include "alternative_internal.h"
#include <varno/atomic.h>

extern "C" {
extern char _sinittext[], _einittext[];

constinit int alternatives_patched;
constinit int noreplace_smp;
constinit bool uniproc_patched;

constinit bool bp_patching_in_progress;
constinit void *bp_int3_addr;
constinit void *bp_int3_handler;

/* Serialises every write into live text. */
DEFINE_MUTEX(text_mutex);
}

static int __init debug_alt(char *str)
{
	debug_alternative = 1;
	return 1;
}
__setup("debug-alternative", debug_alt);

static int __init setup_noreplace_smp(char *str)
{
	noreplace_smp = 1;
	return 1;
}
__setup("noreplace-smp", setup_noreplace_smp);

/* CPUID is serialising: the processor refetches everything after it. */
static inline void sync_core(void)
{
	u32 eax = 1, ebx, ecx = 0, edx;

	native_cpuid(&eax, &ebx, &ecx, &edx);
}

extern "C" void *text_poke_early(void *addr, const void *opcode, size_t len)
{
	unsigned long flags;

	local_irq_save(flags);
	memcpy(addr, opcode, len);
	sync_core();
	local_irq_restore(flags);
	return addr;
}

/*
 * Single-byte padding of a site that keeps its old instruction becomes the
 * fewest long NOPs. Only sites that begin with padlen NOPs qualify.
 */
static void optimize_nops(const struct alt_instr *a, u8 *instr)
{
	u8 buf[MAX_PATCH_LEN];

	if (a->padlen <= 1)
		return;
	for (unsigned i = 0; i < a->padlen; i++)
		if (instr[i] != 0x90)
			return;

	unsigned off = a->instrlen - a->padlen;
	add_nops(buf, a->padlen);
	text_poke_early(instr + off, buf, a->padlen);
	if (debug_alternative) {
		printk(KERN_DEBUG "%p: [%d:%d) optimized NOPs: ", instr, off, a->instrlen);
		for (unsigned j = 0; j + 1 < a->padlen; j++)
			printk(KERN_CONT "%02hhx ", instr[off + j]);
		printk(KERN_CONT "%02hhx\n", instr[a->instrlen - 1]);
	}
}

extern "C" void apply_alternatives(struct alt_instr *start, struct alt_instr *end)
{
	u8 insnbuf[MAX_PATCH_LEN];

	alt_debug("apply_alternatives", "alt table %p -> %p", start, end);
	for (struct alt_instr *a = start; a < end; a++) {
		u8 *instr = (u8 *)&a->instr_offset + a->instr_offset;
		u8 *replacement = (u8 *)&a->repl_offset + a->repl_offset;

		BUG_ON(a->instrlen > MAX_PATCH_LEN);
		BUG_ON(a->replacementlen > MAX_PATCH_LEN);
		BUG_ON(a->cpuid >= ALT_NCAPINTS_BITS);

		if (!boot_cpu_has(a->cpuid)) {
			optimize_nops(a, instr);
			continue;
		}

		alt_debug("apply_alternatives",
			  "feat: %d*32+%d, old: (%p, len: %d), repl: (%p, len: %d), pad: %d",
			  a->cpuid >> 5, a->cpuid & 0x1f, instr, a->instrlen, replacement,
			  a->replacementlen, a->padlen);
		alt_dump_insn("old_insn", instr, instr, a->instrlen);
		alt_dump_insn("rpl_insn", replacement, replacement, a->replacementlen);

		unsigned len = alt_build_patch(a, instr, replacement, insnbuf);
		alt_dump_insn("final_insn", instr, insnbuf, len);
		text_poke_early(instr, insnbuf, len);
	}
}

extern "C" void apply_paravirt(struct paravirt_patch_site *start, struct paravirt_patch_site *end)
{
	u8 insnbuf[MAX_PATCH_LEN];

	for (struct paravirt_patch_site *p = start; p < end; p++) {
		BUG_ON(p->len > MAX_PATCH_LEN);
		memcpy(insnbuf, p->instr, p->len);
		unsigned used = pv_init_ops.patch(p->instrtype, p->clobbers, insnbuf,
						  (unsigned long)p->instr, p->len);
		BUG_ON(used > p->len);
		add_nops(insnbuf + used, p->len - used);
		text_poke_early(p->instr, insnbuf, p->len);
	}
}

/* Lock-prefix bookkeeping: one entry per text range in uniprocessor form. */
struct smp_alt_module {
	struct module *mod;
	char *name;
	const s32 *locks;
	const s32 *locks_end;
	u8 *text;
	u8 *text_end;
	struct list_head next;
};
static_assert(sizeof(struct smp_alt_module) == 64);

static LIST_HEAD(smp_alt_modules);
static DEFINE_MUTEX(smp_alt);

/* Both switches run under text_mutex. */
static void alternatives_smp_lock(const s32 *start, const s32 *end, u8 *text, u8 *text_end)
{
	static const u8 lock = 0xf0;

	for (const s32 *poff = start; poff < end; poff++) {
		u8 *ptr = (u8 *)poff + *poff;

		if (!*poff || ptr < text || ptr >= text_end)
			continue;
		if (*ptr == 0x3e)
			text_poke(ptr, &lock, 1);
	}
}

static void alternatives_smp_unlock(const s32 *start, const s32 *end, u8 *text, u8 *text_end)
{
	/* A DS segment override: a harmless prefix in 64-bit mode. */
	static const u8 ds = 0x3e;

	for (const s32 *poff = start; poff < end; poff++) {
		u8 *ptr = (u8 *)poff + *poff;

		if (!*poff || ptr < text || ptr >= text_end)
			continue;
		if (*ptr == 0xf0)
			text_poke(ptr, &ds, 1);
	}
}

extern "C" void alternatives_smp_module_add(struct module *mod, char *name, void *locks,
					    void *locks_end, void *text, void *text_end)
{
	MutexGuard guard(smp_alt);
	struct smp_alt_module *smp = nullptr;

	if (!uniproc_patched)
		return;

	/* With one possible processor the switch back never comes: no bookkeeping. */
	if (num_possible_cpus() != 1) {
		smp = (struct smp_alt_module *)kzalloc(sizeof(struct smp_alt_module), GFP_KERNEL);
		if (!smp)
			return; /* the range keeps its safe multiprocessor form */
		smp->mod = mod;
		smp->name = name;
		smp->locks = (const s32 *)locks;
		smp->locks_end = (const s32 *)locks_end;
		smp->text = (u8 *)text;
		smp->text_end = (u8 *)text_end;
		alt_debug("alternatives_smp_module_add", "locks %p -> %p, text %p -> %p, name %s",
			  smp->locks, smp->locks_end, smp->text, smp->text_end, smp->name);
	}
	/*
	 * alternatives_text_reserved walks the list under text_mutex alone:
	 * the list changes under both locks.
	 */
	MutexGuard text_guard(text_mutex);
	if (smp)
		list_add_tail(&smp->next, &smp_alt_modules);
	alternatives_smp_unlock((const s32 *)locks, (const s32 *)locks_end, (u8 *)text,
				(u8 *)text_end);
}

extern "C" void alternatives_smp_module_del(struct module *mod)
{
	MutexGuard guard(smp_alt);
	struct smp_alt_module *item;

	list_for_each_entry(item, &smp_alt_modules, next) {
		if (item->mod != mod)
			continue;
		{
			/* Not under the feet of alternatives_text_reserved. */
			MutexGuard text_guard(text_mutex);
			list_del(&item->next);
		}
		kfree(item);
		return;
	}
}

extern "C" void alternatives_enable_smp(void)
{
	struct smp_alt_module *mod;

	/* Why bother switching when no second processor can come? */
	BUG_ON(num_possible_cpus() == 1);

	MutexGuard guard(smp_alt);
	if (!uniproc_patched)
		return;

	pr_info("SMP alternatives: switching to SMP code\n");
	BUG_ON(num_online_cpus() > 1);
	clear_cpu_cap(&boot_cpu_data, X86_FEATURE_UP);
	clear_cpu_cap(&cpu_data(0), X86_FEATURE_UP);
	MutexGuard text_guard(text_mutex);
	list_for_each_entry(mod, &smp_alt_modules, next)
		alternatives_smp_lock(mod->locks, mod->locks_end, mod->text, mod->text_end);
	uniproc_patched = false;
}

/* Callers hold text_mutex, which keeps the list (changed under both locks) and the prefixes still. */
extern "C" int alternatives_text_reserved(void *start, void *end)
{
	struct smp_alt_module *mod;
	u8 *text_start = (u8 *)start;
	u8 *text_end = (u8 *)end;

	list_for_each_entry(mod, &smp_alt_modules, next) {
		if (mod->text > text_end || mod->text_end < text_start)
			continue;
		for (const s32 *poff = mod->locks; poff < mod->locks_end; poff++) {
			const u8 *ptr = (const u8 *)poff + *poff;

			if (*poff && text_start <= ptr && text_end > ptr)
				return 1;
		}
	}
	return 0;
}

extern "C" void __init alternative_instructions(void)
{
	/*
	 * An NMI handler may run the very code being rewritten; keep them out.
	 * Machine checks stay enabled: losing one is worse than running a
	 * half-patched site, which cannot happen for the sites patched here.
	 */
	stop_nmi();

	apply_alternatives(__alt_instructions, __alt_instructions_end);

	/* One processor, or only one allowed to start: the lock prefixes can go. */
	if (!noreplace_smp && (num_present_cpus() == 1 || setup_max_cpus <= 1)) {
		uniproc_patched = true;
		alternatives_smp_module_add(nullptr, (char *)"core kernel", __smp_locks,
					    __smp_locks_end, _text, _etext);
	}

	if (!uniproc_patched || num_possible_cpus() == 1)
		free_init_pages("SMP alternatives", (unsigned long)__smp_locks,
				(unsigned long)__smp_locks_end);

	apply_paravirt(__parainstructions, __parainstructions_end);

	restart_nmi();
	alternatives_patched = 1;
}

/* Image text, found without the virtual-memory map. */
static bool core_kernel_text_addr(unsigned long addr)
{
	return (addr >= (unsigned long)_text && addr < (unsigned long)_etext) ||
	       (addr >= (unsigned long)_sinittext && addr < (unsigned long)_einittext);
}

static inline void poke_map(enum fixed_addresses idx, struct page *page)
{
	(pv_mmu_ops.set_fixmap)(idx, page_to_pfn(page) << PAGE_SHIFT, PAGE_KERNEL);
}

static inline void poke_unmap(enum fixed_addresses idx)
{
	(pv_mmu_ops.set_fixmap)(idx, 0, __pgprot(0));
	/* The alias may be a global mapping, which a CR3 reload keeps. */
	__flush_tlb_one(fix_to_virt(idx));
}

extern "C" void *text_poke(void *addr, const void *opcode, size_t len)
{
	struct page *pages[2];
	unsigned long flags;
	unsigned long a = (unsigned long)addr;

	if (!core_kernel_text_addr(a)) {
		pages[0] = vmalloc_to_page(addr);
		pages[1] = vmalloc_to_page((const u8 *)addr + PAGE_SIZE);
	} else {
		pages[0] = virt_to_page(__pa_symbol(a) + PAGE_OFFSET);
		WARN_ON(!PageReserved(pages[0]));
		pages[1] = virt_to_page(__pa_symbol(a + PAGE_SIZE) + PAGE_OFFSET);
	}
	BUG_ON(!pages[0]);
	/* The bytes may reach into the next page, never further. */
	BUG_ON(len > PAGE_SIZE || ((a & ~PAGE_MASK) + len > PAGE_SIZE && !pages[1]));

	local_irq_save(flags);
	poke_map(FIX_TEXT_POKE0, pages[0]);
	if (pages[1])
		poke_map(FIX_TEXT_POKE1, pages[1]);
	u8 *vaddr = (u8 *)fix_to_virt(FIX_TEXT_POKE0);
	memcpy(vaddr + (a & ~PAGE_MASK), opcode, len);
	poke_unmap(FIX_TEXT_POKE0);
	if (pages[1])
		poke_unmap(FIX_TEXT_POKE1);
	local_flush_tlb();
	sync_core();
	/* The alias and addr must show the same bytes now. */
	for (size_t i = 0; i < len; i++)
		BUG_ON(((const u8 *)addr)[i] != ((const u8 *)opcode)[i]);
	local_irq_restore(flags);
	return addr;
}

static void do_sync_core(void *info)
{
	sync_core();
}

/* Serialise on every processor and wait. */
static void sync_core_everywhere(void)
{
	on_each_cpu(do_sync_core, nullptr, 1);
}

/*
 * Every processor serialises, the bytes at addr are written once more as
 * they are, and every processor serialises again. Real processors do not
 * need it; the emulator the tests run under does: a translation made on
 * another processor while a byte was being written may keep the bytes from
 * before the write (a processor looping on a breakpoint no longer in
 * memory). Once all have serialised any such translation is registered,
 * and writing the same bytes again drops it; one racing with the second
 * write can only see the final bytes. Callers hold text_mutex and may sleep.
 */
extern "C" void text_poke_settle(void *addr, size_t len)
{
	u8 cur[16];

	BUG_ON(len > sizeof(cur));
	sync_core_everywhere();
	memcpy(cur, addr, len);
	text_poke(addr, cur, len);
	sync_core_everywhere();
}

extern "C" int poke_int3_handler(struct pt_regs *regs)
{
	/* Pairs with the barrier in text_poke_bp before the breakpoint is written. */
	atomic_fence(MemoryOrder::Acquire);

	if (likely(!READ_ONCE(bp_patching_in_progress)))
		return 0;
	if (user_mode(regs) || regs->ip != (unsigned long)bp_int3_addr)
		return 0;
	regs->ip = (unsigned long)bp_int3_handler;
	return 1;
}

extern "C" void *text_poke_bp(void *addr, const void *opcode, size_t len, void *handler)
{
	static const u8 int3 = 0xcc;

	bp_int3_handler = handler;
	bp_int3_addr = (u8 *)addr + 1;
	bp_patching_in_progress = true;
	/* The handler must see the state before any processor can hit the breakpoint. */
	atomic_fence(MemoryOrder::Release);

	text_poke(addr, &int3, 1);
	sync_core_everywhere();

	if (len > 1) {
		text_poke((u8 *)addr + 1, (const u8 *)opcode + 1, len - 1);
		sync_core_everywhere();
	}

	text_poke(addr, opcode, 1);
	text_poke_settle(addr, len);

	bp_patching_in_progress = false;
	atomic_fence(MemoryOrder::Release);
	return addr;
}

/* On the way of a probe hit: never probed. */
NOKPROBE_SYMBOL(poke_int3_handler);
