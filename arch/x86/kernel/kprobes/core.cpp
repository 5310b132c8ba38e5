/*
 * What a kprobe does on x86-64: the probed instruction is copied into an
 * executable slot near kernel text (its instruction-pointer-relative
 * operand adjusted), a breakpoint byte replaces its first byte, and a hit
 * runs the handlers and single-steps the copy; the debug trap then moves
 * the registers back as if the instruction had run in place.
 *
 * The whole hit runs with preemption disabled, from the breakpoint trap
 * to the debug trap after the step, and with interrupts off while the
 * copy is stepped.
 */
#include <varno/kprobes.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/extable.h>
#include <varno/kallsyms.h>
#include <varno/kdebug.h>
#include <varno/kernel.h>
#include <varno/list.h>
#include <varno/moduleloader.h>
#include <varno/mutex.h>
#include <varno/notifier.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/ptrace.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/vmalloc.h>
#include <asm/alternative.h>
#include <varno/ftrace.h>
#include <asm/entry_common.h>
#include <asm/insn.h>
#include <asm/irqflags.h>
#include <asm/msr.h>
#include <asm/msr-index.h>
#include <asm/ptrace.h>
#include <asm/segment.h>
#include <asm/set_memory.h>
#include <asm/text-patching.h>
#include <asm/extable.h>
#include <varno/init.h>

extern "C" char __entry_text_start[], __entry_text_end[];
extern "C" char __kprobes_text_start[], __kprobes_text_end[];

namespace {

DEFINE_PER_CPU(struct kprobe *, current_kprobe);
DEFINE_PER_CPU(struct kprobe_ctlblk, kprobe_ctlblk_pcpu);

constexpr unsigned long TF_IF = X86_EFLAGS_TF | X86_EFLAGS_IF;
constexpr int INSN_SLOT_SIZE = MAX_INSN_SIZE_KPROBE;
constexpr int SLOTS_PER_PAGE = PAGE_SIZE / INSN_SLOT_SIZE;
constexpr int RELATIVEJUMP_SIZE = 5;

/* --- instruction slots: pages of the module area, within reach of kernel text --- */

enum { SLOT_CLEAN = 0, SLOT_DIRTY = 1, SLOT_USED = 2 };

struct kprobe_insn_page {
	struct list_head list;
	kprobe_opcode_t *insns;
	struct kprobe_insn_cache *cache;
	int nused;
	int ngarbage;
	char slot_used[SLOTS_PER_PAGE];
};

/* Executable, never writable: slots are filled through text_poke. */
void *alloc_insn_page(void)
{
	void *page = module_alloc(PAGE_SIZE);

	if (page)
		set_memory_ro((unsigned long)page, 1);
	return page;
}

void free_insn_page(void *page)
{
	set_memory_rw((unsigned long)page, 1);
	vfree(page);
}

inline int slots_per_page(const struct kprobe_insn_cache *c)
{
	return (int)(PAGE_SIZE / c->insn_size);
}

/* Returns true when the page went (its last slot was collected and it was not the only page). */
bool collect_one_slot(struct kprobe_insn_page *kip, int idx)
{
	kip->slot_used[idx] = SLOT_CLEAN;
	kip->nused--;
	if (kip->nused == 0 && !list_is_singular(&kip->list)) {
		list_del(&kip->list);
		kip->cache->free(kip->insns);
		kfree(kip);
		return true;
	}
	return false;
}

/* No CPU can still be running in a dirty slot after the grace period: they are clean again. */
void collect_garbage_slots(struct kprobe_insn_cache *c)
{
	struct kprobe_insn_page *kip, *next;

	synchronize_sched();
	list_for_each_entry_safe(kip, next, &c->pages, list) {
		if (kip->ngarbage == 0)
			continue;
		kip->ngarbage = 0;
		for (int i = 0; i < slots_per_page(c); i++)
			if (kip->slot_used[i] == SLOT_DIRTY && collect_one_slot(kip, i))
				break;
	}
	c->nr_garbage = 0;
}

} // namespace

constinit struct kprobe_insn_cache kprobe_insn_slots = {
	.mutex = __MUTEX_INITIALIZER(kprobe_insn_slots.mutex),
	.alloc = alloc_insn_page,
	.free = free_insn_page,
	.pages = LIST_HEAD_INIT(kprobe_insn_slots.pages),
	.insn_size = INSN_SLOT_SIZE,
	.nr_garbage = 0,
};

kprobe_opcode_t *__get_insn_slot(struct kprobe_insn_cache *c)
{
	struct kprobe_insn_page *kip;
	int per_page = slots_per_page(c);

	MutexGuard guard(c->mutex);
	for (;;) {
		list_for_each_entry(kip, &c->pages, list) {
			if (kip->nused >= per_page)
				continue;
			for (int i = 0; i < per_page; i++) {
				if (kip->slot_used[i] == SLOT_CLEAN) {
					kip->slot_used[i] = SLOT_USED;
					kip->nused++;
					return kip->insns + i * c->insn_size;
				}
			}
			/* nused said there was room. */
			kip->nused = per_page;
			WARN_ON(1);
		}
		if (!c->nr_garbage)
			break;
		collect_garbage_slots(c);
	}
	kip = static_cast<struct kprobe_insn_page *>(kzalloc(sizeof(*kip), GFP_KERNEL));
	if (!kip)
		return nullptr;
	kip->insns = static_cast<kprobe_opcode_t *>(c->alloc());
	if (!kip->insns) {
		kfree(kip);
		return nullptr;
	}
	kip->cache = c;
	kip->slot_used[0] = SLOT_USED;
	kip->nused = 1;
	list_add(&kip->list, &c->pages);
	return kip->insns;
}

void __free_insn_slot(struct kprobe_insn_cache *c, kprobe_opcode_t *slot, bool dirty)
{
	struct kprobe_insn_page *kip;
	int per_page = slots_per_page(c);

	MutexGuard guard(c->mutex);
	list_for_each_entry(kip, &c->pages, list) {
		long idx = (slot - kip->insns) / (long)c->insn_size;

		if (slot < kip->insns || idx >= per_page)
			continue;
		WARN_ON(kip->slot_used[idx] != SLOT_USED);
		if (dirty) {
			kip->slot_used[idx] = SLOT_DIRTY;
			kip->ngarbage++;
			if (++c->nr_garbage > per_page)
				collect_garbage_slots(c);
		} else {
			collect_one_slot(kip, (int)idx);
		}
		return;
	}
	WARN_ON(1);
}

namespace {

/* --- preparing --- */

/*
 * The bytes at addr as the image has them: a live probe's breakpoint gives
 * its saved opcode back, and a function-entry site (a call or a breakpoint
 * while the function tracer patches it) reads as the no-op it was built
 * with. Null for an address inside a site, which cannot be repaired.
 */
const kprobe_opcode_t *__recover_probed_insn(kprobe_opcode_t *buf, unsigned long addr)
{
	unsigned long faddr = ftrace_location(addr);

	if (faddr) {
		if (WARN_ON(faddr != addr))
			return nullptr;
		memcpy(buf, reinterpret_cast<const void *>(addr), MAX_INSN_SIZE_KPROBE);
		/* The function tracer's 5-byte no-op, what a site holds while nothing traces it. */
		static constexpr kprobe_opcode_t entry_site_nop[5] = { 0x0f, 0x1f, 0x44, 0x00, 0x00 };
		memcpy(buf, entry_site_nop, sizeof(entry_site_nop));
		return buf;
	}
	struct kprobe *kp = get_kprobe(reinterpret_cast<void *>(addr));

	/*
	 * A gone probe's text was freed: what is there now (a module loaded
	 * anew) is not what its saved opcode was taken from.
	 */
	if (!kp || kprobe_gone(kp))
		return reinterpret_cast<const kprobe_opcode_t *>(addr);
	memcpy(buf, reinterpret_cast<const void *>(addr), MAX_INSN_SIZE_KPROBE);
	buf[0] = kp->opcode;
	return buf;
}

/* Decodes from the start of the containing function: addr must be an instruction boundary. */
bool can_probe(unsigned long paddr)
{
	unsigned long addr, offset = 0, size;
	kprobe_opcode_t buf[MAX_INSN_SIZE_KPROBE];
	struct insn insn;

	if (!kallsyms_lookup_size_offset(paddr, &size, &offset))
		return false;
	addr = paddr - offset;
	while (addr < paddr) {
		const kprobe_opcode_t *bytes = __recover_probed_insn(buf, addr);

		if (!bytes)
			return false;
		insn_init(&insn, bytes, MAX_INSN_SIZE_KPROBE, 1);
		insn_get_length(&insn);
		/* Someone else's breakpoint hides the instruction. */
		if (!insn.length || insn.opcode.bytes[0] == BREAKPOINT_INSTRUCTION)
			return false;
		addr += insn.length;
	}
	return addr == paddr;
}

bool in_alternatives(unsigned long addr)
{
	for (struct alt_instr *a = __alt_instructions; a < __alt_instructions_end; a++) {
		unsigned long start = (unsigned long)&a->instr_offset + a->instr_offset;

		if (addr >= start && addr < start + a->instrlen)
			return true;
	}
	return false;
}

/* The first byte after the legacy and REX prefixes. */
const kprobe_opcode_t *skip_prefixes(const kprobe_opcode_t *insn)
{
	insn_attr_t attr = inat_get_opcode_attribute(*insn);

	while (inat_is_legacy_prefix(attr))
		attr = inat_get_opcode_attribute(*++insn);
	if (inat_is_rex_prefix(attr))
		insn++;
	return insn;
}

#define W(row, b0, b1, b2, b3, b4, b5, b6, b7, b8, b9, ba, bb, bc, bd, be, bf)                                \
	(((b0##UL << 0x0) | (b1##UL << 0x1) | (b2##UL << 0x2) | (b3##UL << 0x3) | (b4##UL << 0x4) |         \
	  (b5##UL << 0x5) | (b6##UL << 0x6) | (b7##UL << 0x7) | (b8##UL << 0x8) | (b9##UL << 0x9) |         \
	  (ba##UL << 0xa) | (bb##UL << 0xb) | (bc##UL << 0xc) | (bd##UL << 0xd) | (be##UL << 0xe) |         \
	  (bf##UL << 0xf))                                                                                   \
	 << (row % 32))

/* Second opcode bytes after 0x0f that may run from a copy without the trap. */
const u32 twobyte_is_boostable[256 / 32] = {
	W(0x00, 0, 0, 1, 1, 0, 0, 1, 0, 1, 1, 0, 0, 0, 0, 0, 0) | W(0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1),
	W(0x20, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0) | W(0x30, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0),
	W(0x40, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1) | W(0x50, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0),
	W(0x60, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 1, 1) | W(0x70, 0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 1),
	W(0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0) | W(0x90, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1),
	W(0xa0, 1, 1, 0, 1, 1, 1, 0, 0, 1, 1, 0, 1, 1, 1, 0, 1) | W(0xb0, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 1, 1, 1, 1, 1),
	W(0xc0, 1, 1, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1) | W(0xd0, 0, 1, 1, 1, 0, 1, 0, 0, 1, 1, 0, 1, 1, 1, 0, 1),
	W(0xe0, 0, 1, 1, 0, 0, 1, 0, 0, 1, 1, 0, 1, 1, 1, 0, 1) | W(0xf0, 0, 1, 1, 1, 0, 1, 0, 0, 1, 1, 1, 0, 1, 1, 1, 0),
};
#undef W

bool twobyte_boostable(kprobe_opcode_t op)
{
	return (twobyte_is_boostable[op / 32] >> (op % 32)) & 1;
}

bool can_boost(const kprobe_opcode_t *opcodes)
{
	for (int i = 0; i < MAX_INSN_SIZE_KPROBE; i++) {
		kprobe_opcode_t opcode = opcodes[i];

		if (opcode == 0x0f)
			return i + 1 < MAX_INSN_SIZE_KPROBE && twobyte_boostable(opcodes[i + 1]);
		if ((opcode >= 0x40 && opcode <= 0x4f) || (opcode >= 0x64 && opcode <= 0x66) || opcode == 0x26 ||
		    opcode == 0x36 || opcode == 0x3e || opcode == 0xf0 || opcode == 0xf2 || opcode == 0xf3)
			continue;
		switch (opcode & 0xf0) {
		case 0x60:
			return opcode != 0x62 && opcode != 0x67;
		case 0x70:
			return false;
		case 0xc0:
			return (opcode >= 0xc2 && opcode <= 0xcb) || opcode == 0xcf;
		case 0xd0:
			return opcode == 0xd4 || opcode == 0xd5 || opcode == 0xd7;
		case 0xe0:
			return (opcode & 0x04) || opcode == 0xea;
		case 0xf0:
			return opcode == 0xf5 || (opcode >= 0xf8 && opcode <= 0xfd);
		default:
			return opcode != 0x2e && opcode != 0x9a;
		}
	}
	return false;
}

/*
 * Copies the instruction at src into buf as it must be to run from slot
 * (its instruction-pointer-relative displacement moved); the length, or 0
 * when it cannot run from there.
 */
int __copy_instruction(kprobe_opcode_t *buf_out, kprobe_opcode_t *src, kprobe_opcode_t *slot)
{
	kprobe_opcode_t *dest = buf_out;
	kprobe_opcode_t buf[MAX_INSN_SIZE_KPROBE];
	const kprobe_opcode_t *bytes = __recover_probed_insn(buf, (unsigned long)src);
	struct insn insn;

	if (!bytes)
		return 0;
	insn_init(&insn, bytes, MAX_INSN_SIZE_KPROBE, 1);
	insn_get_length(&insn);
	if (!insn.length || insn.opcode.bytes[0] == BREAKPOINT_INSTRUCTION)
		return 0;
	memcpy(dest, bytes, insn.length);
	if (insn_rip_relative(&insn)) {
		struct insn copy;

		insn_init(&copy, dest, insn.length, 1);
		insn_get_displacement(&copy);
		s64 newdisp = (s64)((u8 *)src + (s32)copy.displacement.value - (u8 *)slot);
		if ((s64)(s32)newdisp != newdisp) {
			pr_err("Kprobes error: new displacement does not fit into s32 (%llx)\n",
			       (unsigned long long)newdisp);
			pr_err("\tSrc: %p, Dest: %p, old disp: %x\n", src, slot, copy.displacement.value);
			return 0;
		}
		s32 disp32 = (s32)newdisp;
		/* The displacement follows prefixes, opcode, ModRM and SIB. */
		int disp_at = copy.prefixes.nbytes + copy.rex_prefix.nbytes + copy.vex_prefix.nbytes + copy.opcode.nbytes +
			      copy.modrm.nbytes + copy.sib.nbytes;
		memcpy(dest + disp_at, &disp32, sizeof(disp32));
	}
	return insn.length;
}

/* --- single-stepping --- */

/* Block-stepping (the branch-trap bit of DEBUGCTL) would turn the one step into a branch search. */
constexpr u64 DEBUGCTLMSR_BTF = 2;

inline void restore_btf(void)
{
	u64 debugctl;

	if (test_thread_flag(TIF_BLOCKSTEP) && !rdmsrl_safe(MSR_IA32_DEBUGCTLMSR, &debugctl))
		wrmsrl_safe(MSR_IA32_DEBUGCTLMSR, debugctl | DEBUGCTLMSR_BTF);
}

inline void clear_btf(void)
{
	u64 debugctl;

	if (test_thread_flag(TIF_BLOCKSTEP) && !rdmsrl_safe(MSR_IA32_DEBUGCTLMSR, &debugctl))
		wrmsrl_safe(MSR_IA32_DEBUGCTLMSR, debugctl & ~DEBUGCTLMSR_BTF);
}

void save_previous_kprobe(struct kprobe_ctlblk *kcb)
{
	kcb->prev_kprobe.kp = __this_cpu_read(current_kprobe);
	kcb->prev_kprobe.status = kcb->kprobe_status;
	kcb->prev_kprobe.old_flags = kcb->kprobe_old_flags;
	kcb->prev_kprobe.saved_flags = kcb->kprobe_saved_flags;
}

void restore_previous_kprobe(struct kprobe_ctlblk *kcb)
{
	__this_cpu_write(current_kprobe, kcb->prev_kprobe.kp);
	kcb->kprobe_status = kcb->prev_kprobe.status;
	kcb->kprobe_old_flags = kcb->prev_kprobe.old_flags;
	kcb->kprobe_saved_flags = kcb->prev_kprobe.saved_flags;
}

void set_current_kprobe(struct kprobe *p, struct pt_regs *regs, struct kprobe_ctlblk *kcb)
{
	__this_cpu_write(current_kprobe, p);
	kcb->kprobe_saved_flags = kcb->kprobe_old_flags = regs->flags & TF_IF;
	if (p->ainsn.if_modifier)
		kcb->kprobe_saved_flags &= ~X86_EFLAGS_IF;
}

void setup_singlestep(struct kprobe *p, struct pt_regs *regs, struct kprobe_ctlblk *kcb, bool reenter)
{
	if (reenter) {
		save_previous_kprobe(kcb);
		set_current_kprobe(p, regs, kcb);
		kcb->kprobe_status = KPROBE_REENTER;
	} else {
		kcb->kprobe_status = KPROBE_HIT_SS;
	}
	clear_btf();
	regs->flags |= X86_EFLAGS_TF;
	regs->flags &= ~X86_EFLAGS_IF;
	/* A probed breakpoint is stepped where it is: its copy would trap in the slot. */
	if (p->opcode == BREAKPOINT_INSTRUCTION)
		regs->ip = (unsigned long)p->addr;
	else
		regs->ip = (unsigned long)p->ainsn.insn;
}

int reenter_kprobe(struct kprobe *p, struct pt_regs *regs, struct kprobe_ctlblk *kcb)
{
	switch (kcb->kprobe_status) {
	case KPROBE_HIT_SSDONE:
	case KPROBE_HIT_ACTIVE:
	case KPROBE_HIT_SS:
		kprobes_inc_nmissed_count(p);
		setup_singlestep(p, regs, kcb, true);
		break;
	case KPROBE_REENTER:
		pr_err("Unrecoverable kprobe detected at %p.\n", p->addr);
		dump_kprobe(p);
		BUG();
	default:
		WARN_ON(1);
		return 0;
	}
	return 1;
}

/* Moves the registers from the stepped copy back to the probed instruction. */
void resume_execution(struct kprobe *p, struct pt_regs *regs, struct kprobe_ctlblk *kcb)
{
	unsigned long *tos = reinterpret_cast<unsigned long *>(regs->sp);
	unsigned long copy_ip = (unsigned long)p->ainsn.insn;
	unsigned long orig_ip = (unsigned long)p->addr;
	const kprobe_opcode_t *insn = skip_prefixes(p->ainsn.insn);

	regs->flags &= ~X86_EFLAGS_TF;
	switch (*insn) {
	case 0x9c: /* pushf */
		*tos &= ~TF_IF;
		*tos |= kcb->kprobe_old_flags;
		break;
	case 0xc2: case 0xc3: case 0xca: case 0xcb: case 0xcf: case 0xea:
		/* Returns and far jumps went where they go. */
		p->ainsn.boostable = 1;
		goto no_change;
	case 0xe8: /* call relative: the return address points after the copy */
		*tos = orig_ip + (*tos - copy_ip);
		break;
	case 0xff:
		if ((insn[1] & 0x30) == 0x10) {
			/* Indirect calls. */
			*tos = orig_ip + (*tos - copy_ip);
			goto no_change;
		} else if (((insn[1] & 0x31) == 0x20) || ((insn[1] & 0x31) == 0x21)) {
			/* Indirect jumps. */
			p->ainsn.boostable = 1;
			goto no_change;
		}
		break;
	default:
		break;
	}
	if (p->ainsn.boostable == 0) {
		/* A copy that could end in a jump back; it never runs without the trap here. */
		if (regs->ip > copy_ip && (regs->ip - copy_ip) + RELATIVEJUMP_SIZE < MAX_INSN_SIZE_KPROBE)
			p->ainsn.boostable = 1;
		else
			p->ainsn.boostable = -1;
	}
	regs->ip += orig_ip - copy_ip;
no_change:
	restore_btf();
}

int kprobe_exceptions_notify(struct notifier_block *, unsigned long val, void *data)
{
	struct die_args *args = static_cast<struct die_args *>(data);

	if (user_mode(args->regs) || val != DIE_GPF)
		return NOTIFIER_RESULT_DONE;
	/* A preemptible context runs no probe. */
	if (!preempt_count() && (args->regs->flags & X86_EFLAGS_IF))
		return NOTIFIER_RESULT_DONE;
	if (kprobe_running() && kprobe_fault_handler(args->regs, args->trapnr))
		return NOTIFIER_RESULT_STOP;
	return NOTIFIER_RESULT_DONE;
}

struct notifier_block kprobe_exceptions_nb = {
	.notifier_call = kprobe_exceptions_notify,
	.next = nullptr,
	.priority = 0x7fffffff,
};

} // namespace

struct kprobe *kprobe_running(void)
{
	return __this_cpu_read(current_kprobe);
}

struct kprobe_ctlblk *get_kprobe_ctlblk(void)
{
	return this_cpu_ptr(&kprobe_ctlblk_pcpu);
}

bool arch_within_kprobe_blacklist(unsigned long addr)
{
	return (addr >= (unsigned long)__kprobes_text_start && addr < (unsigned long)__kprobes_text_end) ||
	       (addr >= (unsigned long)__entry_text_start && addr < (unsigned long)__entry_text_end);
}

int arch_prepare_kprobe(struct kprobe *p)
{
	if (in_alternatives((unsigned long)p->addr))
		return -EINVAL;
	/*
	 * A lock prefix kept in uniprocessor form: the switch back to SMP
	 * code would find the breakpoint instead of the DS prefix and leave
	 * it, and disarming would then put the prefix-less form back.
	 * Callers hold text_mutex, which keeps the recorded ranges still.
	 */
	if (alternatives_text_reserved(p->addr, p->addr + 1))
		return -EINVAL;
	if (!can_probe((unsigned long)p->addr))
		return -EILSEQ;
	p->ainsn.insn = __get_insn_slot(&kprobe_insn_slots);
	if (!p->ainsn.insn)
		return -ENOMEM;
	kprobe_opcode_t buf[MAX_INSN_SIZE_KPROBE] = {};
	int len = __copy_instruction(buf, p->addr, p->ainsn.insn);
	if (!len) {
		__free_insn_slot(&kprobe_insn_slots, p->ainsn.insn, false);
		p->ainsn.insn = nullptr;
		return -EINVAL;
	}
	text_poke(p->ainsn.insn, buf, (size_t)len);
	p->ainsn.boostable = (can_boost(buf) && !search_exception_tables((unsigned long)p->addr)) ? 0 : -1;
	switch (*skip_prefixes(buf)) {
	case 0xfa: case 0xfb: case 0xcf: case 0x9d:
		p->ainsn.if_modifier = true;
		break;
	default:
		p->ainsn.if_modifier = false;
		break;
	}
	p->opcode = buf[0];
	return 0;
}

/* No probe here is on a trampoline of its own, and entry points are plain addresses. */
int arch_trampoline_kprobe(struct kprobe *)
{
	return 0;
}

unsigned long arch_deref_entry_point(void *entry)
{
	return (unsigned long)entry;
}

int arch_prepare_kprobe_ftrace(struct kprobe *p)
{
	p->ainsn.insn = nullptr;
	p->ainsn.boostable = -1;
	return 0;
}

/*
 * The function tracer's callback for probes on entry sites: the handlers
 * see the registers as a breakpoint hit would show them, and the site is
 * "stepped" by moving past its 5 bytes.
 */
notrace void kprobe_ftrace_handler(unsigned long ip, unsigned long, struct ftrace_ops *, struct pt_regs *regs)
{
	unsigned long flags;

	local_irq_save(flags);
	struct kprobe *p = get_kprobe((void *)ip);
	if (unlikely(!p) || kprobe_disabled(p))
		goto end;
	if (kprobe_running()) {
		kprobes_inc_nmissed_count(p);
	} else {
		struct kprobe_ctlblk *kcb = get_kprobe_ctlblk();
		unsigned long orig_ip = regs->ip;

		regs->ip = ip + sizeof(kprobe_opcode_t);
		preempt_disable();
		__this_cpu_write(current_kprobe, p);
		kcb->kprobe_status = KPROBE_HIT_ACTIVE;
		/* A non-zero pre handler has set the instruction pointer itself and keeps preemption off. */
		if (!p->pre_handler || !p->pre_handler(p, regs)) {
			regs->ip = ip + 5; /* the length of an entry site */
			if (unlikely(p->post_handler)) {
				kcb->kprobe_status = KPROBE_HIT_SSDONE;
				p->post_handler(p, regs, 0);
			}
			__this_cpu_write(current_kprobe, nullptr);
			if (orig_ip)
				regs->ip = orig_ip;
			preempt_enable_no_resched();
		}
	}
end:
	local_irq_restore(flags);
}

void arch_arm_kprobe(struct kprobe *p)
{
	static const kprobe_opcode_t int3 = BREAKPOINT_INSTRUCTION;

	text_poke(p->addr, &int3, 1);
}

void arch_disarm_kprobe(struct kprobe *p)
{
	text_poke(p->addr, &p->opcode, 1);
	/* A processor still running the breakpoint would trap on it for good once the probe is gone. */
	text_poke_settle(p->addr, 1);
}

void arch_remove_kprobe(struct kprobe *p)
{
	if (p->ainsn.insn) {
		/* A copy that ends in a jump back may still be run by a CPU that has not got there yet. */
		__free_insn_slot(&kprobe_insn_slots, p->ainsn.insn, p->ainsn.boostable == 1);
		p->ainsn.insn = nullptr;
	}
}

extern "C" int kprobe_int3_handler(struct pt_regs *regs)
{
	kprobe_opcode_t *addr;
	struct kprobe *p;
	struct kprobe_ctlblk *kcb;

	if (user_mode(regs))
		return 0;
	addr = reinterpret_cast<kprobe_opcode_t *>(regs->ip - sizeof(kprobe_opcode_t));
	/* Until the debug trap after the step (or below, when it is not ours). */
	preempt_disable();
	kcb = get_kprobe_ctlblk();
	p = get_kprobe(addr);
	if (p) {
		if (kprobe_running()) {
			if (reenter_kprobe(p, regs, kcb))
				return 1;
		} else {
			set_current_kprobe(p, regs, kcb);
			kcb->kprobe_status = KPROBE_HIT_ACTIVE;
			/* A non-zero pre handler has set the instruction pointer itself. */
			if (!p->pre_handler || !p->pre_handler(p, regs))
				setup_singlestep(p, regs, kcb, false);
			return 1;
		}
	} else if (*addr != BREAKPOINT_INSTRUCTION) {
		/* Removed on another CPU after this one trapped: run the instruction unprobed. */
		regs->ip = (unsigned long)addr;
		preempt_enable_no_resched();
		return 1;
	} else if (kprobe_running()) {
		p = __this_cpu_read(current_kprobe);
		if (p->break_handler && p->break_handler(p, regs)) {
			if (!skip_singlestep(p, regs, kcb))
				setup_singlestep(p, regs, kcb, false);
			return 1;
		}
	}
	preempt_enable_no_resched();
	return 0;
}

/*
 * After a break handler, a probe on a function-entry site has no copy to
 * step: the site's 5 bytes are passed over, as the function tracer's
 * callback does for a plain hit.
 */
int skip_singlestep(struct kprobe *p, struct pt_regs *regs, struct kprobe_ctlblk *kcb)
{
	if (!(p->flags & KPROBE_FLAG_FTRACE))
		return 0;
	regs->ip = (unsigned long)p->addr + RELATIVEJUMP_SIZE;
	if (unlikely(p->post_handler)) {
		kcb->kprobe_status = KPROBE_HIT_SSDONE;
		p->post_handler(p, regs, 0);
	}
	__this_cpu_write(current_kprobe, static_cast<struct kprobe *>(nullptr));
	preempt_enable_no_resched();
	return 1;
}

namespace {

void synthesize_rel(void *at, void *target, kprobe_opcode_t op)
{
	auto *insn = static_cast<kprobe_opcode_t *>(at);
	s32 disp = (s32)((long)target - ((long)at + RELATIVEJUMP_SIZE));

	insn[0] = op;
	memcpy(insn + 1, &disp, sizeof(disp));
}

} // namespace

void synthesize_reljump(void *at, void *target)
{
	synthesize_rel(at, target, 0xe9);
}

void synthesize_relcall(void *at, void *target)
{
	synthesize_rel(at, target, 0xe8);
}

/* --- jprobes --- */

namespace {

/* What of the stack above sp the entry may overwrite: at most 64 bytes, never past the stack's top. */
size_t jprobe_stack_size(const unsigned long *sp)
{
	unsigned long top = (unsigned long)task_stack_page(current) + THREAD_SIZE;
	unsigned long room = top > (unsigned long)sp ? top - (unsigned long)sp : 0;

	return room < MAX_JPROBES_STACK_SIZE ? room : MAX_JPROBES_STACK_SIZE;
}

} // namespace

/*
 * The pre handler of every jprobe: the registers and the top of the
 * stack are saved, and the probed function's entry goes on in the
 * jprobe's entry, with its arguments, interrupts off and preemption
 * still disabled from the hit.
 */
int setjmp_pre_handler(struct kprobe *p, struct pt_regs *regs)
{
	struct jprobe *jp = container_of(p, struct jprobe, kp);
	struct kprobe_ctlblk *kcb = get_kprobe_ctlblk();
	auto *sp = reinterpret_cast<unsigned long *>(regs->sp);

	kcb->jprobe_saved_regs = *regs;
	kcb->jprobe_saved_sp = sp;
	memcpy(kcb->jprobes_stack, sp, jprobe_stack_size(sp));
	regs->flags &= ~X86_EFLAGS_IF;
	regs->ip = (unsigned long)jp->entry;
	/* The entry is no call the graph tracer could pair with a return. */
	current->tracing_graph_pause++;
	return 1;
}

/*
 * Back on the saved stack, a breakpoint the current jprobe's break
 * handler takes; it never returns from here. The saved stack pointer is
 * fetched by a call: only caller-saved registers are lost.
 */
asm(".text\n"
    ".globl jprobe_return\n"
    ".type jprobe_return, @function\n"
    "jprobe_return:\n"
    "	call jprobe_saved_sp_now\n"
    "	movq %rax, %rsp\n"
    "	int3\n"
    ".globl jprobe_return_end\n"
    "jprobe_return_end:\n"
    "	nop\n"
    ".size jprobe_return, . - jprobe_return\n");

extern "C" char jprobe_return_end[];

/* The stack the breakpoint in jprobe_return goes back to. */
extern "C" unsigned long *jprobe_saved_sp_now(void);
extern "C" notrace unsigned long *jprobe_saved_sp_now(void)
{
	return get_kprobe_ctlblk()->jprobe_saved_sp;
}

int longjmp_break_handler(struct kprobe *p, struct pt_regs *regs)
{
	struct kprobe_ctlblk *kcb = get_kprobe_ctlblk();
	auto *addr = reinterpret_cast<kprobe_opcode_t *>(regs->ip - sizeof(kprobe_opcode_t));
	unsigned long *saved_sp = kcb->jprobe_saved_sp;

	if (addr <= reinterpret_cast<kprobe_opcode_t *>(jprobe_return) ||
	    addr >= reinterpret_cast<kprobe_opcode_t *>(jprobe_return_end))
		return 0;
	if (reinterpret_cast<unsigned long *>(regs->sp) != saved_sp) {
		struct pt_regs *saved_regs = &kcb->jprobe_saved_regs;

		pr_err("current sp %p does not match saved sp %p\n", (void *)regs->sp, saved_sp);
		pr_err("Saved registers for jprobe %p\n", p);
		show_regs(saved_regs);
		pr_err("Current registers\n");
		show_regs(regs);
		BUG();
	}
	current->tracing_graph_pause--;
	*regs = kcb->jprobe_saved_regs;
	memcpy(saved_sp, kcb->jprobes_stack, jprobe_stack_size(saved_sp));
	preempt_enable_no_resched();
	return 1;
}

extern "C" int kprobe_debug_handler(struct pt_regs *regs)
{
	struct kprobe *cur = kprobe_running();
	struct kprobe_ctlblk *kcb = get_kprobe_ctlblk();

	if (!cur)
		return 0;
	resume_execution(cur, regs, kcb);
	regs->flags |= kcb->kprobe_saved_flags;
	if (kcb->kprobe_status != KPROBE_REENTER && cur->post_handler) {
		kcb->kprobe_status = KPROBE_HIT_SSDONE;
		cur->post_handler(cur, regs, 0);
	}
	if (kcb->kprobe_status == KPROBE_REENTER)
		restore_previous_kprobe(kcb);
	else
		__this_cpu_write(current_kprobe, static_cast<struct kprobe *>(nullptr));
	preempt_enable_no_resched();
	/* Someone else single-steps this code too: the trap goes on to them. */
	if (regs->flags & X86_EFLAGS_TF)
		return 0;
	return 1;
}

extern "C" int kprobe_fault_handler(struct pt_regs *regs, int trapnr)
{
	struct kprobe *cur = kprobe_running();
	struct kprobe_ctlblk *kcb = get_kprobe_ctlblk();

	if (!cur)
		return 0;
	if (regs->ip == (unsigned long)cur->ainsn.insn) {
		/* The stepped copy faulted: as if the instruction had faulted in place. */
		WARN_ON(kcb->kprobe_status != KPROBE_HIT_SS && kcb->kprobe_status != KPROBE_REENTER);
		regs->ip = (unsigned long)cur->addr;
		regs->flags &= ~X86_EFLAGS_TF;
		regs->flags |= kcb->kprobe_old_flags;
		if (kcb->kprobe_status == KPROBE_REENTER)
			restore_previous_kprobe(kcb);
		else
			__this_cpu_write(current_kprobe, static_cast<struct kprobe *>(nullptr));
		preempt_enable_no_resched();
	} else if (kcb->kprobe_status == KPROBE_HIT_ACTIVE || kcb->kprobe_status == KPROBE_HIT_SSDONE) {
		/* A handler faulted. */
		kprobes_inc_nmissed_count(cur);
		if (cur->fault_handler && cur->fault_handler(cur, regs, trapnr))
			return 1;
		if (fixup_exception(regs, trapnr))
			return 1;
	}
	return 0;
}

/* --- return probes --- */

namespace {

/* What the CPU runs while it is busy with return instances: no handler, and no copy to step. */
struct kprobe kprobe_busy = { .addr = reinterpret_cast<kprobe_opcode_t *>(&kprobe_busy_begin) };

} // namespace

/*
 * The return path and a dying task's release hold a task chain's lock
 * (interrupts off): a probe hit there (in the lock functions they call)
 * is counted as missed, as in a handler, instead of running its
 * handlers, which could take that lock again (a return probe's entry)
 * on this CPU.
 */
void kprobe_busy_begin(void)
{
	preempt_disable();
	__this_cpu_write(current_kprobe, &kprobe_busy);
	get_kprobe_ctlblk()->kprobe_status = KPROBE_HIT_ACTIVE;
}

void kprobe_busy_end(void)
{
	__this_cpu_write(current_kprobe, static_cast<struct kprobe *>(nullptr));
	preempt_enable();
}

void arch_prepare_kretprobe(struct kretprobe_instance *ri, struct pt_regs *regs)
{
	unsigned long *sara = reinterpret_cast<unsigned long *>(regs->sp);

	/* The probe sits on the first instruction: the stack top is the return address. */
	ri->ret_addr = reinterpret_cast<kprobe_opcode_t *>(*sara);
	*sara = reinterpret_cast<unsigned long>(&kretprobe_trampoline);
}

/*
 * Reached by the probed function's return: builds a register frame (no
 * stack segment), lets trampoline_handler run the handlers, and returns
 * to the address it gives back through the frame's stack-pointer slot.
 */
asm(".text\n"
    ".globl kretprobe_trampoline\n"
    ".type kretprobe_trampoline, @function\n"
    "kretprobe_trampoline:\n"
    "	pushq %rsp\n"
    "	pushfq\n"
    "	subq $24, %rsp\n"
    "	pushq %rdi\n"
    "	pushq %rsi\n"
    "	pushq %rdx\n"
    "	pushq %rcx\n"
    "	pushq %rax\n"
    "	pushq %r8\n"
    "	pushq %r9\n"
    "	pushq %r10\n"
    "	pushq %r11\n"
    "	pushq %rbx\n"
    "	pushq %rbp\n"
    "	pushq %r12\n"
    "	pushq %r13\n"
    "	pushq %r14\n"
    "	pushq %r15\n"
    "	movq %rsp, %rdi\n"
    "	call trampoline_handler\n"
    "	movq %rax, 152(%rsp)\n"
    "	popq %r15\n"
    "	popq %r14\n"
    "	popq %r13\n"
    "	popq %r12\n"
    "	popq %rbp\n"
    "	popq %rbx\n"
    "	popq %r11\n"
    "	popq %r10\n"
    "	popq %r9\n"
    "	popq %r8\n"
    "	popq %rax\n"
    "	popq %rcx\n"
    "	popq %rdx\n"
    "	popq %rsi\n"
    "	popq %rdi\n"
    "	addq $24, %rsp\n"
    "	popfq\n"
    "	ret\n"
    ".size kretprobe_trampoline, .-kretprobe_trampoline\n");

/* Runs the return handlers of the innermost watched call; the real return address. */
extern "C" unsigned long trampoline_handler(struct pt_regs *regs);
extern "C" unsigned long trampoline_handler(struct pt_regs *regs)
{
	struct kretprobe_instance *ri;
	struct hlist_head *head, empty_rp;
	struct hlist_node *tmp;
	unsigned long flags;
	const unsigned long trampoline_address = reinterpret_cast<unsigned long>(&kretprobe_trampoline);
	kprobe_opcode_t *correct_ret_addr = nullptr;

	INIT_HLIST_HEAD(&empty_rp);
	kretprobe_hash_lock(current, &head, &flags);
	kprobe_busy_begin();
	/* The handlers see a frame stopped at the trampoline. */
	regs->cs = __KERNEL_CS;
	regs->ip = trampoline_address;
	regs->orig_ax = ~0UL;
	/* Probes pushed after the first on one function saw the trampoline as their return address. */
	hlist_for_each_entry(ri, head, hlist) {
		if (ri->task != current)
			continue;
		if ((unsigned long)ri->ret_addr != trampoline_address) {
			correct_ret_addr = ri->ret_addr;
			break;
		}
	}
	if (!correct_ret_addr) {
		kprobe_busy_end();
		kretprobe_hash_unlock(current, &flags);
		pr_err("kretprobe BUG!: Processing kretprobe %p @ %p\n", nullptr, nullptr);
		BUG();
	}
	hlist_for_each_entry_safe(ri, tmp, head, hlist) {
		if (ri->task != current)
			continue;
		unsigned long orig_ret_address = (unsigned long)ri->ret_addr;
		if (ri->rp && ri->rp->handler) {
			__this_cpu_write(current_kprobe, &ri->rp->kp);
			get_kprobe_ctlblk()->kprobe_status = KPROBE_HIT_ACTIVE;
			ri->ret_addr = correct_ret_addr;
			ri->rp->handler(ri, regs);
			__this_cpu_write(current_kprobe, &kprobe_busy);
		}
		recycle_rp_inst(ri, &empty_rp);
		if (orig_ret_address != trampoline_address)
			break;
	}
	kprobe_busy_end();
	kretprobe_hash_unlock(current, &flags);
	hlist_for_each_entry_safe(ri, tmp, &empty_rp, hlist) {
		hlist_del(&ri->hlist);
		kfree(ri);
	}
	return (unsigned long)correct_ret_addr;
}

namespace {

int __init arch_init_kprobes(void)
{
	return register_die_notifier(&kprobe_exceptions_nb);
}
device_initcall(arch_init_kprobes);

} // namespace

/* On the way of a probe hit: never probed. */
NOKPROBE_SYMBOL(kprobe_int3_handler);
NOKPROBE_SYMBOL(kprobe_debug_handler);
NOKPROBE_SYMBOL(kprobe_fault_handler);
NOKPROBE_SYMBOL(trampoline_handler);
NOKPROBE_SYMBOL(kprobe_busy_begin);
NOKPROBE_SYMBOL(kprobe_busy_end);
NOKPROBE_SYMBOL(setjmp_pre_handler);
NOKPROBE_SYMBOL(longjmp_break_handler);
NOKPROBE_SYMBOL(jprobe_return);
NOKPROBE_SYMBOL(kretprobe_trampoline);
NOKPROBE_SYMBOL(skip_singlestep);
NOKPROBE_SYMBOL(synthesize_reljump);
NOKPROBE_SYMBOL(synthesize_relcall);
NOKPROBE_SYMBOL(jprobe_saved_sp_now);
NOKPROBE_SYMBOL(kprobe_exceptions_notify);
NOKPROBE_SYMBOL(resume_execution);
NOKPROBE_SYMBOL(reenter_kprobe);
NOKPROBE_SYMBOL(setup_singlestep);
NOKPROBE_SYMBOL(arch_prepare_kretprobe);
NOKPROBE_SYMBOL(skip_prefixes);
NOKPROBE_SYMBOL(kprobe_ftrace_handler);
