/*
 * Instruction patching on real text: crafted alternative records over small
 * assembly functions (feature present or absent, replacements shorter and
 * longer than the site, relocated CALL and JMP), paravirtual sites patched to
 * native code and run, the entry code's sites (natively and under the Xen
 * operations), the feature-test sites, lock prefixes in
 * uniprocessor form (kprobes kept off them, their ranges dropped only
 * under text_mutex), and text_poke on write-protected text.
 */
#include <varno/ktest.h>
#include <varno/cpumask.h>
#include <varno/irqflags.h>
#include <varno/mutex.h>
#include <varno/errno.h>
#include <varno/kprobes.h>
#include <varno/kthread.h>
#include <varno/delay.h>
#include <varno/err.h>
#include <varno/string.h>
#include <varno/mm_tables.h>
#include <varno/preempt.h>
#include <varno/sched.h>
#include <asm/alternative.h>
#include <asm/cpufeature.h>
#include <asm/desc.h>
#include <asm/traps.h>
#include <asm/msr.h>
#include <asm/paravirt.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/text-patching.h>
#include <asm/entry_common.h>
#include "../../arch/x86/xen/xen-ops.h"

/*
 * Patch targets. Each function is a site followed by the rest of its body;
 * the replacements are never executed in place, only copied.
 */
asm(".pushsection .text,\"ax\"\n"
    /* Site: "mov $1, %eax" and five bytes of 0x90 padding. */
    "altkt_mov:\n"
    "altkt_mov_site:\n\tmovl $1, %eax\n\t.byte 0x90,0x90,0x90,0x90,0x90\n"
    "altkt_mov_site_end:\n\tret\n"
    /* A site that is only padding (an empty old instruction). */
    "altkt_pad:\n"
    "altkt_pad_site:\n\t.byte 0x90,0x90,0x90,0x90,0x90,0x90\n"
    "altkt_pad_site_end:\n\tmovl $5, %eax\n\tret\n"
    /* Site for a relocated JMP: the target follows within a short jump. */
    "altkt_jmp:\n"
    "altkt_jmp_site:\n\tmovl $1, %eax\n"
    "altkt_jmp_site_end:\n\tret\n"
    "\t.skip 40, 0xcc\n"
    "altkt_jmp_target:\n\tmovl $9, %eax\n\tret\n"
    /* Site for a relocated CALL. */
    "altkt_call:\n"
    "altkt_call_site:\n\tmovl $1, %eax\n"
    "altkt_call_site_end:\n\tret\n"
    "altkt_call_helper:\n\tmovl $42, %eax\n\tret\n"
    /* Replacements, laid out as the replacement section would hold them. */
    "altkt_repl_short:\n\tmovl $2, %eax\n"
    "altkt_repl_long:\n\tmovl $3, %eax\n\taddl $4, %eax\n"
    "altkt_repl_long_end:\n"
    "altkt_repl_jmp:\n\t.byte 0xe9\n\t.long altkt_jmp_target - . - 4\n"
    "altkt_repl_call:\n\t.byte 0xe8\n\t.long altkt_call_helper - . - 4\n"
    "altkt_repl_end:\n"
    ".popsection\n");

/*
 * Paravirtual sites: 7-byte indirect calls through table members, at the
 * offsets checked below.
 */
asm(".pushsection .text,\"ax\"\n"
    "pvkt_read_cr3:\n\tpushq %rbp\n\tmovq %rsp, %rbp\n"
    "pvkt_read_cr3_site:\n\tcall *pv_mmu_ops+16\n\tpopq %rbp\n\tret\n"
    "pvkt_save_fl:\n\tpushq %rbp\n\tmovq %rsp, %rbp\n"
    "pvkt_save_fl_site:\n\tcall *pv_irq_ops+0\n\tpopq %rbp\n\tret\n"
    "pvkt_read_msr:\n\tpushq %rbp\n\tmovq %rsp, %rbp\n"
    "pvkt_read_msr_site:\n\tcall *pv_cpu_ops+216\n\tpopq %rbp\n\tret\n"
    "pvkt_pte_val:\n\tpushq %rbp\n\tmovq %rsp, %rbp\n"
    "pvkt_pte_val_site:\n\tcall *pv_mmu_ops+208\n\tpopq %rbp\n\tret\n"
    "pvkt_nop:\n\tpushq %rbp\n\tmovq %rsp, %rbp\n\txorl %eax, %eax\n"
    "pvkt_nop_site:\n\tcall *pv_irq_ops+48\n\tpopq %rbp\n\tret\n"
    ".popsection\n");

/*
 * Sites in the image's own table, patched by the start-up pass: one whose
 * feature every processor has, one (only padding) whose bit is never set.
 */
asm(".pushsection .text,\"ax\"\n"
    "altkt_boot_always:\n"
    ALTERNATIVE("movl $1, %eax", "movl $2, %eax", ALT_FEATURE_ALWAYS)
    "\tret\n"
    "altkt_boot_pad:\n"
    ALTERNATIVE("", ".byte 0x0f, 0x1f, 0x44, 0x00, 0x00", X86_BUG(31))
    "\tret\n"
    ".popsection\n");

/* Lock prefixes and the text_poke target. */
asm(".pushsection .text,\"ax\"\n"
    "lockkt_inc:\n"
    "lockkt_inc_lock:\n\tlock incl (%rdi)\n\tret\n"
    "lockkt_inc_end:\n"
    /* A recorded prefix: start-up patching switches it on a uniprocessor boot. */
    "lockkt_boot:\n"
    ".pushsection .smp_locks,\"a\"\n.balign 4\n.long lockkt_boot_lock - .\n.popsection\n"
    "lockkt_boot_lock:\n\tlock incl (%rdi)\n\tret\n"
    "pokekt_fn:\n"
    "pokekt_fn_site:\n\tmovl $1, %eax\n\tret\n"
    "pokekt_detour:\n\tmovl $42, %eax\n\tret\n"
    ".popsection\n");

extern "C" {
int altkt_mov(void);
int altkt_pad(void);
int altkt_jmp(void);
int altkt_call(void);
int altkt_boot_always(void);
extern u8 altkt_boot_pad[];
extern u8 altkt_mov_site[], altkt_mov_site_end[], altkt_pad_site[], altkt_pad_site_end[];
extern u8 altkt_jmp_site[], altkt_jmp_site_end[], altkt_call_site[], altkt_call_site_end[];
extern u8 altkt_repl_short[], altkt_repl_long[], altkt_repl_long_end[];
extern u8 altkt_repl_jmp[], altkt_repl_call[], altkt_repl_end[];

unsigned long pvkt_read_cr3(void);
unsigned long pvkt_save_fl(void);
u64 pvkt_read_msr(u32 msr);
u64 pvkt_pte_val(u64 val);
unsigned long pvkt_nop(void);
extern u8 pvkt_read_cr3_site[], pvkt_save_fl_site[], pvkt_read_msr_site[], pvkt_pte_val_site[],
	pvkt_nop_site[];

void lockkt_inc(int *v);
void lockkt_boot(int *v);
extern u8 lockkt_boot_lock[];
extern u8 lockkt_inc_lock[], lockkt_inc_end[];
int pokekt_fn(void);
extern u8 pokekt_fn_site[];
extern u8 pokekt_detour[];
}

static_assert(__builtin_offsetof(struct pv_mmu_ops, read_cr3) == 16);
static_assert(__builtin_offsetof(struct pv_irq_ops, save_fl) == 0);
static_assert(__builtin_offsetof(struct pv_cpu_ops, read_msr) == 216);
static_assert(__builtin_offsetof(struct pv_mmu_ops, pte_val) == 208);
static_assert(__builtin_offsetof(struct pv_irq_ops, adjust_exception_frame) == 48);

/* Records must lie within reach of their 32-bit offsets: keep them in the image. */
static struct alt_instr altkt_rec;
static struct paravirt_patch_site pvkt_rec;

static int first_cap(bool set)
{
	for (int bit = 0; bit < NCAPINTS * 32; bit++)
		if (boot_cpu_has(bit) == set)
			return bit;
	return -1;
}

/* Saves a text range and writes it back when the case ends. */
class TextRestore {
public:
	TextRestore(u8 *start, size_t len) : start_(start), len_(len) { memcpy(saved_, start, len); }
	~TextRestore() { text_poke_early(start_, saved_, len_); }
	TextRestore(const TextRestore &) = delete;
	TextRestore &operator=(const TextRestore &) = delete;

private:
	u8 *start_;
	size_t len_;
	u8 saved_[32];
};

static void apply_one(u8 *site, u8 *site_end, u8 *repl, u8 *repl_end, int bit, u8 padlen)
{
	altkt_rec.instr_offset = (s32)((long)site - (long)&altkt_rec.instr_offset);
	altkt_rec.repl_offset = (s32)((long)repl - (long)&altkt_rec.repl_offset);
	altkt_rec.cpuid = (u16)bit;
	altkt_rec.instrlen = (u8)(site_end - site);
	altkt_rec.replacementlen = (u8)(repl_end - repl);
	altkt_rec.padlen = padlen;
	apply_alternatives(&altkt_rec, &altkt_rec + 1);
}

static bool is_ideal_nops(const u8 *p, unsigned len)
{
	u8 want[16];
	add_nops(want, len);
	return memcmp(p, want, len) == 0;
}

static void feature_present_takes_replacement(struct ktest *t)
{
	int bit = first_cap(true);
	if (bit < 0)
		KTEST_SKIP(t, "no capability bit set");
	TextRestore r(altkt_mov_site, 10);

	KTEST_EXPECT_EQ(t, altkt_mov(), 1);
	apply_one(altkt_mov_site, altkt_mov_site_end, altkt_repl_short, altkt_repl_long, bit, 5);
	KTEST_EXPECT_EQ(t, altkt_mov(), 2);
	KTEST_EXPECT_EQ(t, altkt_mov_site[1], 2);
	/* The rest of the site is the processor's preferred NOPs. */
	KTEST_EXPECT(t, is_ideal_nops(altkt_mov_site + 5, 5));
}

static void longer_replacement_fills_the_padding(struct ktest *t)
{
	int bit = first_cap(true);
	if (bit < 0)
		KTEST_SKIP(t, "no capability bit set");
	TextRestore r(altkt_mov_site, 10);

	apply_one(altkt_mov_site, altkt_mov_site_end, altkt_repl_long, altkt_repl_long_end, bit, 5);
	KTEST_EXPECT_EQ(t, altkt_mov(), 7);
	KTEST_EXPECT(t, is_ideal_nops(altkt_mov_site + 8, 2));
}

static void feature_absent_keeps_old_code(struct ktest *t)
{
	int bit = first_cap(false);
	if (bit < 0)
		KTEST_SKIP(t, "every capability bit set");
	TextRestore r(altkt_mov_site, 10);
	TextRestore r2(altkt_pad_site, 6);

	apply_one(altkt_mov_site, altkt_mov_site_end, altkt_repl_short, altkt_repl_long, bit, 5);
	KTEST_EXPECT_EQ(t, altkt_mov(), 1);
	/* Padding behind a real instruction stays as it is. */
	for (int i = 5; i < 10; i++)
		KTEST_EXPECT_EQ(t, altkt_mov_site[i], 0x90);

	/* A site that is all padding gets long NOPs. */
	apply_one(altkt_pad_site, altkt_pad_site_end, altkt_repl_short, altkt_repl_long, bit, 6);
	KTEST_EXPECT(t, is_ideal_nops(altkt_pad_site, 6));
	KTEST_EXPECT_EQ(t, altkt_pad(), 5);
}

static void empty_replacement_turns_site_into_nops(struct ktest *t)
{
	int bit = first_cap(true);
	if (bit < 0)
		KTEST_SKIP(t, "no capability bit set");
	TextRestore r(altkt_mov_site, 10);

	/* eax then holds whatever the caller left: only the bytes are checked. */
	apply_one(altkt_mov_site, altkt_mov_site_end, altkt_repl_short, altkt_repl_short, bit, 5);
	KTEST_EXPECT(t, is_ideal_nops(altkt_mov_site, 10));
}

static void jump_and_call_are_relocated(struct ktest *t)
{
	int bit = first_cap(true);
	if (bit < 0)
		KTEST_SKIP(t, "no capability bit set");
	TextRestore r(altkt_jmp_site, 5);
	TextRestore r2(altkt_call_site, 5);

	apply_one(altkt_jmp_site, altkt_jmp_site_end, altkt_repl_jmp, altkt_repl_call, bit, 0);
	KTEST_EXPECT_EQ(t, altkt_jmp_site[0], 0xeb); /* near enough for the short form */
	KTEST_EXPECT(t, is_ideal_nops(altkt_jmp_site + 2, 3));
	KTEST_EXPECT_EQ(t, altkt_jmp(), 9);

	apply_one(altkt_call_site, altkt_call_site_end, altkt_repl_call, altkt_repl_end, bit, 0);
	KTEST_EXPECT_EQ(t, altkt_call_site[0], 0xe8);
	KTEST_EXPECT_EQ(t, altkt_call(), 42);
}

static void later_record_overrides_earlier(struct ktest *t)
{
	int bit = first_cap(true);
	if (bit < 0)
		KTEST_SKIP(t, "no capability bit set");
	TextRestore r(altkt_mov_site, 10);
	static struct alt_instr recs[2];

	for (int i = 0; i < 2; i++) {
		u8 *repl = i ? altkt_repl_long : altkt_repl_short;
		u8 *repl_end = i ? altkt_repl_long_end : altkt_repl_long;
		recs[i].instr_offset = (s32)((long)altkt_mov_site - (long)&recs[i].instr_offset);
		recs[i].repl_offset = (s32)((long)repl - (long)&recs[i].repl_offset);
		recs[i].cpuid = (u16)bit;
		recs[i].instrlen = 10;
		recs[i].replacementlen = (u8)(repl_end - repl);
		recs[i].padlen = 5;
	}
	apply_alternatives(recs, recs + 2);
	KTEST_EXPECT_EQ(t, altkt_mov(), 7);
}

/* Before and after start-up patching alike, the test site answers like boot_cpu_has. */
static void feature_test_sites_agree(struct ktest *t)
{
	const void *caps = boot_cpu_data.x86_capability;

	KTEST_EXPECT(t, alt_feature_test<X86_FEATURE_ALWAYS>(caps));
	KTEST_EXPECT_EQ(t, alt_feature_test<X86_FEATURE_FPU>(caps), boot_cpu_has(X86_FEATURE_FPU));
	KTEST_EXPECT_EQ(t, alt_feature_test<X86_FEATURE_INVPCID>(caps),
			boot_cpu_has(X86_FEATURE_INVPCID));
	KTEST_EXPECT_EQ(t, alt_feature_test<X86_FEATURE_UP>(caps), boot_cpu_has(X86_FEATURE_UP));
}

static void image_sites_patched_at_startup(struct ktest *t)
{
	if (!alternatives_patched)
		KTEST_SKIP(t, "start-up patching has not run");
	KTEST_EXPECT_EQ(t, altkt_boot_always(), 2);
	KTEST_EXPECT(t, is_ideal_nops(altkt_boot_pad, 5));
}

KTEST_SUITE(alternative,
	    KTEST_CASE(image_sites_patched_at_startup),
	    KTEST_CASE(feature_present_takes_replacement),
	    KTEST_CASE(longer_replacement_fills_the_padding),
	    KTEST_CASE(feature_absent_keeps_old_code),
	    KTEST_CASE(empty_replacement_turns_site_into_nops),
	    KTEST_CASE(jump_and_call_are_relocated),
	    KTEST_CASE(later_record_overrides_earlier),
	    KTEST_CASE(feature_test_sites_agree));

/* Paravirtual sites. */

static void patch_pv(u8 *site, unsigned type, u16 clobbers)
{
	pvkt_rec.instr = site;
	pvkt_rec.instrtype = (u8)type;
	pvkt_rec.len = 7;
	pvkt_rec.clobbers = clobbers;
	apply_paravirt(&pvkt_rec, &pvkt_rec + 1);
}

static void sites_become_native_instructions(struct ktest *t)
{
	TextRestore r1(pvkt_read_cr3_site, 7);
	TextRestore r2(pvkt_save_fl_site, 7);
	static const u8 mov_cr3[] = { 0x0f, 0x20, 0xd8 };
	static const u8 pushf_pop[] = { 0x9c, 0x58 };

	/* Through the table first, then inline: the same values. */
	KTEST_EXPECT_EQ(t, pvkt_read_cr3(), native_read_cr3());
	KTEST_EXPECT_EQ(t, pvkt_save_fl(), native_save_fl());

	patch_pv(pvkt_read_cr3_site, PARAVIRT_PATCH(pv_mmu_ops.read_cr3), CLBR_ANY);
	KTEST_EXPECT(t, !memcmp(pvkt_read_cr3_site, mov_cr3, 3));
	KTEST_EXPECT(t, is_ideal_nops(pvkt_read_cr3_site + 3, 4));
	KTEST_EXPECT_EQ(t, pvkt_read_cr3(), native_read_cr3());

	patch_pv(pvkt_save_fl_site, PARAVIRT_PATCH(pv_irq_ops.save_fl), CLBR_RAX);
	KTEST_EXPECT(t, !memcmp(pvkt_save_fl_site, pushf_pop, 2));
	KTEST_EXPECT_EQ(t, pvkt_save_fl(), native_save_fl());
	unsigned long flags;
	local_irq_save(flags);
	KTEST_EXPECT(t, !(pvkt_save_fl() & X86_EFLAGS_IF));
	local_irq_restore(flags);
}

static void sites_become_calls_moves_and_nops(struct ktest *t)
{
	TextRestore r1(pvkt_read_msr_site, 7);
	TextRestore r2(pvkt_pte_val_site, 7);
	TextRestore r3(pvkt_nop_site, 7);
	static const u8 mov_rdi_rax[] = { 0x48, 0x89, 0xf8 };

	KTEST_EXPECT_EQ(t, pvkt_read_msr(MSR_GS_BASE), native_read_msr(MSR_GS_BASE));
	patch_pv(pvkt_read_msr_site, PARAVIRT_PATCH(pv_cpu_ops.read_msr), CLBR_ANY);
	KTEST_EXPECT_EQ(t, pvkt_read_msr_site[0], 0xe8);
	s32 d;
	memcpy(&d, pvkt_read_msr_site + 1, 4);
	KTEST_EXPECT(t, (void *)(pvkt_read_msr_site + 5 + d) == (void *)pv_cpu_ops.read_msr);
	KTEST_EXPECT(t, is_ideal_nops(pvkt_read_msr_site + 5, 2));
	KTEST_EXPECT_EQ(t, pvkt_read_msr(MSR_GS_BASE), native_read_msr(MSR_GS_BASE));

	patch_pv(pvkt_pte_val_site, PARAVIRT_PATCH(pv_mmu_ops.pte_val), CLBR_RAX);
	KTEST_EXPECT(t, !memcmp(pvkt_pte_val_site, mov_rdi_rax, 3));
	KTEST_EXPECT_EQ(t, pvkt_pte_val(0x8000000012345067ULL), 0x8000000012345067ULL);

	patch_pv(pvkt_nop_site, PARAVIRT_PATCH(pv_irq_ops.adjust_exception_frame), CLBR_ANY);
	KTEST_EXPECT(t, is_ideal_nops(pvkt_nop_site, 7));
	KTEST_EXPECT_EQ(t, pvkt_nop(), 0);
}

/* The image's own sites (patched at start-up or not) compute what the natives do. */
static void image_sites_match_natives(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, paravirt_read_cr3(), native_read_cr3());
	KTEST_EXPECT_EQ(t, paravirt_read_cr0(), native_read_cr0());
	KTEST_EXPECT_EQ(t, paravirt_read_cr4(), native_read_cr4());
	KTEST_EXPECT_EQ(t, paravirt_read_cr2(), native_read_cr2());
	KTEST_EXPECT_EQ(t, paravirt_read_msr(MSR_GS_BASE), native_read_msr(MSR_GS_BASE));
	KTEST_EXPECT_EQ(t, paravirt_pte_val(__pte(0x1234067)), 0x1234067);

	u32 a1 = 0, b1, c1 = 0, d1, a2 = 0, b2, c2 = 0, d2;
	paravirt_cpuid(&a1, &b1, &c1, &d1);
	native_cpuid(&a2, &b2, &c2, &d2);
	KTEST_EXPECT(t, a1 == a2 && b1 == b2 && c1 == c2 && d1 == d2);

	unsigned long before = paravirt_save_fl();
	paravirt_irq_disable();
	KTEST_EXPECT(t, !(native_save_fl() & X86_EFLAGS_IF));
	paravirt_irq_enable();
	KTEST_EXPECT(t, native_save_fl() & X86_EFLAGS_IF);
	paravirt_restore_fl(before);
	KTEST_EXPECT_EQ(t, native_save_fl(), before);

	int err = 1;
	u64 v = paravirt_read_msr_safe(MSR_GS_BASE, &err);
	KTEST_EXPECT_EQ(t, err, 0);
	KTEST_EXPECT_EQ(t, v, native_read_msr(MSR_GS_BASE));
	KTEST_EXPECT_EQ(t, paravirt_get_debugreg(7), native_get_debugreg(7));
	paravirt_flush_tlb_user();
	paravirt_flush_tlb_kernel();
	paravirt_flush_tlb_single((unsigned long)&before);
}

static void lazy_mode_nests_only_once(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, paravirt_get_lazy_mode(), PARAVIRT_LAZY_NONE);
	paravirt_enter_lazy_mmu();
	KTEST_EXPECT_EQ(t, paravirt_get_lazy_mode(), PARAVIRT_LAZY_MMU);
	paravirt_flush_lazy_mmu();
	KTEST_EXPECT_EQ(t, paravirt_get_lazy_mode(), PARAVIRT_LAZY_MMU);
	paravirt_leave_lazy_mmu();
	KTEST_EXPECT_EQ(t, paravirt_get_lazy_mode(), PARAVIRT_LAZY_NONE);
}

/*
 * A context switch batches processor changes; a task switched out while it
 * batched page-table updates has them flushed first and resumes batching
 * when it runs again. The hypervisor's batching hooks are put in the table
 * for the test, as a guest's start-up does.
 */
static void context_switch_batches_and_hands_back_the_page_table_batch(struct ktest *t)
{
	const auto saved = pv_mmu_ops.lazy_mode;
	pv_mmu_ops.lazy_mode.enter = paravirt_enter_lazy_mmu;
	pv_mmu_ops.lazy_mode.leave = paravirt_leave_lazy_mmu;
	struct task_struct *task = current;

	preempt_disable();
	paravirt_start_context_switch(task);
	KTEST_EXPECT_EQ(t, paravirt_get_lazy_mode(), PARAVIRT_LAZY_CPU);
	paravirt_end_context_switch(task);
	KTEST_EXPECT_EQ(t, paravirt_get_lazy_mode(), PARAVIRT_LAZY_NONE);
	KTEST_EXPECT(t, !test_tsk_thread_flag(task, TIF_LAZY_MMU_UPDATES));

	arch_enter_lazy_mmu_mode();
	paravirt_start_context_switch(task);
	KTEST_EXPECT_EQ(t, paravirt_get_lazy_mode(), PARAVIRT_LAZY_CPU);
	KTEST_EXPECT(t, test_tsk_thread_flag(task, TIF_LAZY_MMU_UPDATES));
	paravirt_end_context_switch(task);
	KTEST_EXPECT_EQ(t, paravirt_get_lazy_mode(), PARAVIRT_LAZY_MMU);
	KTEST_EXPECT(t, !test_tsk_thread_flag(task, TIF_LAZY_MMU_UPDATES));
	arch_leave_lazy_mmu_mode();
	KTEST_EXPECT_EQ(t, paravirt_get_lazy_mode(), PARAVIRT_LAZY_NONE);
	preempt_enable();
	pv_mmu_ops.lazy_mode = saved;
}

static struct {
	int calls;
	struct gate_desc *table;
	int entry;
} idt_writes;

static void recording_write_idt_entry(struct gate_desc *idt, int entry, const struct gate_desc *gate)
{
	idt_writes.calls++;
	idt_writes.table = idt;
	idt_writes.entry = entry;
	native_write_idt_entry(idt, entry, gate);
}

/* Gate writes go through the operations table's slot, which a hypervisor port may replace. */
static void gate_writes_go_through_the_slot(struct ktest *t)
{
	/* The debug table's breakpoint gate, rewritten with the handler it already has. */
	struct gate_desc before = debug_idt_table[X86_TRAP_BP];
	auto saved = pv_cpu_ops.write_idt_entry;

	idt_writes = {};
	pv_cpu_ops.write_idt_entry = recording_write_idt_entry;
	set_nmi_gate(X86_TRAP_BP, (const void *)gate_offset(&before));
	pv_cpu_ops.write_idt_entry = saved;
	KTEST_EXPECT_EQ(t, idt_writes.calls, 1);
	KTEST_EXPECT(t, idt_writes.table == debug_idt_table);
	KTEST_EXPECT_EQ(t, idt_writes.entry, X86_TRAP_BP);
	KTEST_EXPECT(t, !memcmp(&debug_idt_table[X86_TRAP_BP], &before, sizeof(before)));
}

/*
 * The register accessors the rest of the kernel uses are sites of the
 * processor operations, made direct calls of the members at start-up.
 */
static noinline u64 msr_site_read(u32 msr)
{
	u64 v;
	rdmsrl(msr, v);
	return v;
}
static noinline void msr_site_write(u32 msr, u64 v) { wrmsrl(msr, v); }
static noinline int msr_site_read_safe(u32 msr, u64 *v) { return rdmsrl_safe(msr, v); }
static noinline int msr_site_write_safe(u32 msr, u64 v) { return wrmsrl_safe(msr, v); }

/* The image's site of the given slot inside the first bytes of fn, or null. */
static const u8 *pv_site_in(const void *fn, unsigned type)
{
	const u8 *start = (const u8 *)fn;
	for (struct paravirt_patch_site *p = __parainstructions; p < __parainstructions_end; p++)
		if (p->instrtype == type && p->instr >= start && p->instr < start + 96)
			return p->instr;
	return nullptr;
}

static void msr_accessors_are_patched_operation_calls(struct ktest *t)
{
	const struct {
		const char *what;
		const void *fn;
		unsigned type;
		const void *member;
	} table[] = {
		{ "rdmsrl", (const void *)msr_site_read, PARAVIRT_PATCH(pv_cpu_ops.read_msr),
		  (const void *)pv_cpu_ops.read_msr },
		{ "wrmsrl", (const void *)msr_site_write, PARAVIRT_PATCH(pv_cpu_ops.write_msr),
		  (const void *)pv_cpu_ops.write_msr },
		{ "rdmsrl_safe", (const void *)msr_site_read_safe, PARAVIRT_PATCH(pv_cpu_ops.read_msr_safe),
		  (const void *)pv_cpu_ops.read_msr_safe },
		{ "wrmsrl_safe", (const void *)msr_site_write_safe, PARAVIRT_PATCH(pv_cpu_ops.write_msr_safe),
		  (const void *)pv_cpu_ops.write_msr_safe },
	};
	for (const auto &row : table) {
		const u8 *site = pv_site_in(row.fn, row.type);
		KTEST_CASE_EQ(t, row.what, site != nullptr, true);
		if (!site)
			continue;
		s32 d;
		memcpy(&d, site + 1, 4);
		KTEST_CASE_EQ(t, row.what, site[0], 0xe8);
		KTEST_CASE_EQ(t, row.what, (unsigned long)(site + 5 + d), (unsigned long)row.member);
	}

	/* Through the sites: a round trip of this task's FS base. */
	preempt_disable();
	u64 fs = msr_site_read(MSR_FS_BASE);
	msr_site_write(MSR_FS_BASE, 0x7f0000001000ULL);
	KTEST_EXPECT_EQ(t, msr_site_read(MSR_FS_BASE), 0x7f0000001000ULL);
	KTEST_EXPECT_EQ(t, msr_site_write_safe(MSR_FS_BASE, fs), 0);
	u64 v = 1;
	KTEST_EXPECT_EQ(t, msr_site_read_safe(MSR_FS_BASE, &v), 0);
	KTEST_EXPECT_EQ(t, v, fs);
	preempt_enable();
}


/*
 * The entry code's sites. Labels of the entry text, in the order each file
 * lays them out, bound the ranges that must hold a site.
 */
/* Bound by symbol name: some are declared as functions elsewhere. */
#define ENTRY_LABEL(name) extern u8 ek_##name[] asm(#name)
ENTRY_LABEL(__entry_text_start);
ENTRY_LABEL(__entry_text_end);
ENTRY_LABEL(error_entry);
ENTRY_LABEL(error_exit);
ENTRY_LABEL(paranoid_entry);
ENTRY_LABEL(paranoid_exit);
ENTRY_LABEL(ret_from_intr);
ENTRY_LABEL(retint_user);
ENTRY_LABEL(retint_kernel);
ENTRY_LABEL(restore_regs_and_iret);
ENTRY_LABEL(native_iret);
ENTRY_LABEL(native_load_gs_index);
ENTRY_LABEL(rewind_stack_do_exit);
ENTRY_LABEL(swapgs_restore_regs_and_return_to_usermode);
ENTRY_LABEL(native_usergs_sysret64);
ENTRY_LABEL(entry_SYSCALL_compat_after_swapgs);
ENTRY_LABEL(entry_SYSENTER_compat_after_swapgs);
extern "C" void __raw_callee_save_xen_irq_disable(void);

static unsigned count_sites(const void *from, const void *to, unsigned type)
{
	unsigned n = 0;
	for (struct paravirt_patch_site *p = __parainstructions; p < __parainstructions_end; p++)
		if (p->instrtype == type && p->instr >= (const u8 *)from && p->instr < (const u8 *)to)
			n++;
	return n;
}

static const unsigned PV_SWAPGS = PARAVIRT_PATCH(pv_cpu_ops.swapgs);
static const unsigned PV_SYSRET = PARAVIRT_PATCH(pv_cpu_ops.usergs_sysret64);
static const unsigned PV_IRET = PARAVIRT_PATCH(pv_cpu_ops.iret);
static const unsigned PV_ADJUST = PARAVIRT_PATCH(pv_irq_ops.adjust_exception_frame);
static const unsigned PV_CLI = PARAVIRT_PATCH(pv_irq_ops.irq_disable.func);

static void entry_code_sites_are_where_the_entries_need_them(struct ktest *t)
{
	const u8 *e = (const u8 *)entry_SYSCALL_64;
	const struct {
		const char *what;
		const void *from, *to;
		unsigned type, want;
	} table[] = {
		/* The first instruction of the fast entries; the stack is still the user's. */
		{ "SYSCALL swapgs", e, e + 1, PV_SWAPGS, 1 },
		{ "compat SYSCALL swapgs", (const void *)entry_SYSCALL_compat,
		  ek_entry_SYSCALL_compat_after_swapgs, PV_SWAPGS, 1 },
		{ "SYSENTER swapgs", (const void *)entry_SYSENTER_compat,
		  ek_entry_SYSENTER_compat_after_swapgs, PV_SWAPGS, 1 },
		{ "compat SYSRET swapgs", ek_entry_SYSCALL_compat_after_swapgs,
		  (const void *)entry_INT80_compat, PV_SWAPGS, 1 },
		{ "SYSRET", e, ek_swapgs_restore_regs_and_return_to_usermode, PV_SYSRET, 1 },
		{ "SYSCALL return swapgs", ek_swapgs_restore_regs_and_return_to_usermode,
		  ek_native_usergs_sysret64, PV_SWAPGS, 1 },
		/* Each exception entry adjusts the frame before it touches it. */
		{ "INT 0x80 adjust", (const void *)entry_INT80_compat, (const u8 *)entry_INT80_compat + 1,
		  PV_ADJUST, 1 },
		{ "INT 0x80 swapgs", (const void *)entry_INT80_compat, (const u8 *)entry_INT80_compat + 16,
		  PV_SWAPGS, 1 },
		{ "NMI adjust", (const void *)nmi, (const u8 *)nmi + 1, PV_ADJUST, 1 },
		{ "error_entry swapgs", ek_error_entry, ek_error_exit, PV_SWAPGS, 3 },
		{ "error_exit cli", ek_error_exit, ek_paranoid_entry, PV_CLI, 1 },
		{ "paranoid_entry swapgs", ek_paranoid_entry, ek_paranoid_exit, PV_SWAPGS, 1 },
		{ "paranoid_exit cli", ek_paranoid_exit, ek_paranoid_exit + 1, PV_CLI, 1 },
		{ "paranoid_exit swapgs", ek_paranoid_exit, ek_ret_from_intr, PV_SWAPGS, 1 },
		{ "ret_from_intr cli", ek_ret_from_intr, ek_ret_from_intr + 1, PV_CLI, 1 },
		{ "retint_user swapgs", ek_retint_user, ek_retint_kernel, PV_SWAPGS, 1 },
		{ "IRET", ek_restore_regs_and_iret, ek_native_iret, PV_IRET, 1 },
		/* The native members themselves hold no site. */
		{ "native_iret", ek_native_iret, ek_native_load_gs_index, PV_SWAPGS, 0 },
		{ "native_load_gs_index", ek_native_load_gs_index, ek_rewind_stack_do_exit, PV_SWAPGS, 0 },
		{ "native_usergs_sysret64", ek_native_usergs_sysret64, ek_native_usergs_sysret64 + 8,
		  PV_SWAPGS, 0 },
	};
	for (const auto &row : table)
		KTEST_CASE_EQ(t, row.what, count_sites(row.from, row.to, row.type), row.want);

	/* After the 3-byte CLAC site of every exception stub. */
	const struct {
		const char *what;
		void (*fn)(void);
	} stubs[] = {
		{ "divide_error", divide_error }, { "debug", debug }, { "int3", int3 },
		{ "overflow", overflow }, { "bounds", bounds }, { "invalid_op", invalid_op },
		{ "device_not_available", device_not_available }, { "double_fault", double_fault },
		{ "coprocessor_segment_overrun", coprocessor_segment_overrun },
		{ "invalid_TSS", invalid_TSS }, { "segment_not_present", segment_not_present },
		{ "stack_segment", stack_segment }, { "general_protection", general_protection },
		{ "page_fault", page_fault }, { "trace_page_fault", trace_page_fault },
		{ "async_page_fault", async_page_fault }, { "spurious_interrupt_bug", spurious_interrupt_bug },
		{ "coprocessor_error", coprocessor_error }, { "alignment_check", alignment_check },
		{ "machine_check", machine_check }, { "simd_coprocessor_error", simd_coprocessor_error },
	};
	for (const auto &row : stubs) {
		const u8 *fn = (const u8 *)row.fn;
		KTEST_CASE_EQ(t, row.what, count_sites(fn + 3, fn + 4, PV_ADJUST), 1u);
	}
}

/* What bare hardware runs at each entry-code site: what the code held before it had sites. */
static void entry_code_sites_hold_the_native_instructions(struct ktest *t)
{
	static const u8 swapgs[] = { 0x0f, 0x01, 0xf8 };
	static const u8 swapgs_sysret[] = { 0x0f, 0x01, 0xf8, 0x48, 0x0f, 0x07 };
	unsigned seen[91] = {};

	for (struct paravirt_patch_site *p = __parainstructions; p < __parainstructions_end; p++) {
		if (p->instr < ek___entry_text_start || p->instr >= ek___entry_text_end)
			continue;
		const u8 *b = p->instr;
		/* The entry code keeps every register live. */
		KTEST_EXPECT_EQ(t, p->clobbers, 0);
		switch (p->instrtype) {
		case PV_SWAPGS:
			KTEST_EXPECT_EQ(t, p->len, 3);
			KTEST_EXPECT(t, !memcmp(b, swapgs, 3));
			break;
		case PV_SYSRET:
			KTEST_EXPECT_EQ(t, p->len, 6);
			KTEST_EXPECT(t, !memcmp(b, swapgs_sysret, 6));
			break;
		case PV_IRET: {
			KTEST_EXPECT_EQ(t, p->len, 6);
			s32 d;
			memcpy(&d, b + 1, 4);
			KTEST_EXPECT_EQ(t, b[0], 0xe9);
			KTEST_EXPECT_EQ(t, (unsigned long)(b + 5 + d), (unsigned long)ek_native_iret);
			KTEST_EXPECT(t, is_ideal_nops(b + 5, 1));
			break;
		}
		case PV_ADJUST:
			KTEST_EXPECT_EQ(t, p->len, 6);
			KTEST_EXPECT(t, is_ideal_nops(b, 6));
			break;
		case PV_CLI:
			KTEST_EXPECT_EQ(t, p->len, 8);
			KTEST_EXPECT_EQ(t, b[0], 0xfa);
			KTEST_EXPECT(t, is_ideal_nops(b + 1, 7));
			break;
		default:
			KTEST_CASE_EQ(t, "unexpected operation in the entry code", p->instrtype, 0);
			continue;
		}
		seen[p->instrtype]++;
	}
	const unsigned types[] = { PV_SWAPGS, PV_SYSRET, PV_IRET, PV_ADJUST, PV_CLI };
	for (unsigned type : types)
		KTEST_CASE_EQ(t, "entry-code sites of each operation", seen[type] > 0, true);
}

/*
 * A Xen guest's operations over the entry code's sites. Each site's
 * unpatched form, as the emitters lay it out (a RIP-relative jump or call
 * through the member, the call wrapped in PUSH/POP rax for the
 * interrupt-disabling sites, SWAPGS itself), goes through xen_patch at the
 * site's own address with the Xen members in the tables; nothing runs a
 * site while they are.
 */
static void entry_code_sites_under_xen_operations(struct ktest *t)
{
	struct Row {
		const char *what;
		unsigned type;
		const void *member_slot;
		u8 len, opcode2;
	};
	const Row rows[] = {
		{ "swapgs", PV_SWAPGS, nullptr, 3, 0 },
		{ "usergs_sysret64", PV_SYSRET, &pv_cpu_ops.usergs_sysret64, 6, 0x25 },
		{ "iret", PV_IRET, &pv_cpu_ops.iret, 6, 0x25 },
		{ "adjust_exception_frame", PV_ADJUST, &pv_irq_ops.adjust_exception_frame, 6, 0x15 },
		{ "irq_disable", PV_CLI, &pv_irq_ops.irq_disable.func, 8, 0x15 },
	};
	const unsigned irq_disable_size = (unsigned)(xen_irq_disable_direct_end - xen_irq_disable_direct);

	for (const Row &row : rows) {
		const u8 *site = nullptr;
		for (struct paravirt_patch_site *p = __parainstructions; p < __parainstructions_end; p++)
			if (p->instrtype == row.type && p->instr >= ek___entry_text_start &&
			    p->instr < ek___entry_text_end) {
				site = p->instr;
				break;
			}
		KTEST_CASE_EQ(t, row.what, site != nullptr, true);
		if (!site)
			continue;

		u8 orig[16], buf[16];
		memset(orig, 0xcc, sizeof(orig));
		if (row.type == PV_SWAPGS) {
			orig[0] = 0x0f, orig[1] = 0x01, orig[2] = 0xf8;
		} else {
			unsigned at = row.type == PV_CLI ? 1 : 0;
			if (at)
				orig[0] = 0x50, orig[7] = 0x58;
			s32 d = (s32)((long)row.member_slot - (long)(site + at + 6));
			orig[at] = 0xff;
			orig[at + 1] = row.opcode2;
			memcpy(orig + at + 2, &d, 4);
		}
		memcpy(buf, orig, sizeof(buf));

		unsigned long flags;
		local_irq_save(flags);
		struct pv_cpu_ops cpu = pv_cpu_ops;
		struct pv_irq_ops irq = pv_irq_ops;
		int placement = have_vcpu_info_placement;
		pv_cpu_ops.usergs_sysret64 = xen_sysret64;
		pv_cpu_ops.iret = xen_iret;
		pv_cpu_ops.swapgs = _paravirt_nop;
		pv_irq_ops.adjust_exception_frame = xen_adjust_exception_frame;
		pv_irq_ops.irq_disable.func = (void *)__raw_callee_save_xen_irq_disable;
		have_vcpu_info_placement = 1;
		unsigned used = xen_patch((u8)row.type, 0, buf, (unsigned long)site, row.len);
		have_vcpu_info_placement = placement;
		pv_irq_ops = irq;
		pv_cpu_ops = cpu;
		local_irq_restore(flags);

		switch (row.type) {
		case PV_SWAPGS:
			/* Xen has swapped GS already: the site becomes NOPs. */
			KTEST_CASE_EQ(t, row.what, used, 0u);
			break;
		case PV_SYSRET:
		case PV_IRET: {
			/* A direct jump into the return through Xen. */
			KTEST_CASE_EQ(t, row.what, used, 5u);
			KTEST_CASE_EQ(t, row.what, buf[0], 0xe9);
			s32 d;
			memcpy(&d, buf + 1, 4);
			const void *want = row.type == PV_IRET ? (const void *)xen_iret : (const void *)xen_sysret64;
			KTEST_CASE_EQ(t, row.what, (unsigned long)(site + 5 + d), (unsigned long)want);
			break;
		}
		case PV_CLI:
			if (irq_disable_size <= row.len) {
				/* The direct routine copied in (it has no relative call). */
				KTEST_CASE_EQ(t, row.what, used, irq_disable_size);
				KTEST_CASE_EQ(t, row.what, memcmp(buf, xen_irq_disable_direct, used), 0);
				break;
			}
			[[fallthrough]];
		case PV_ADJUST:
			/*
			 * A site that may clobber nothing keeps its indirect call,
			 * which reaches the Xen member through the table.
			 */
			KTEST_CASE_EQ(t, row.what, used, (unsigned)row.len);
			KTEST_CASE_EQ(t, row.what, memcmp(buf, orig, sizeof(buf)), 0);
			break;
		}
	}
	KTEST_EXPECT_EQ(t, (unsigned long)pv_cpu_ops.iret, (unsigned long)ek_native_iret);
	KTEST_EXPECT(t, pv_irq_ops.adjust_exception_frame == _paravirt_nop);
}

KTEST_SUITE(paravirt,
	    KTEST_CASE(sites_become_native_instructions),
	    KTEST_CASE(sites_become_calls_moves_and_nops),
	    KTEST_CASE(image_sites_match_natives),
	    KTEST_CASE(lazy_mode_nests_only_once),
	    KTEST_CASE(context_switch_batches_and_hands_back_the_page_table_batch),
	    KTEST_CASE(gate_writes_go_through_the_slot),
	    KTEST_CASE(msr_accessors_are_patched_operation_calls),
	    KTEST_CASE(entry_code_sites_are_where_the_entries_need_them),
	    KTEST_CASE(entry_code_sites_hold_the_native_instructions),
	    KTEST_CASE(entry_code_sites_under_xen_operations));

/* After start-up: text is write-protected, lock prefixes may be in uniprocessor form. */

static void text_poke_writes_protected_text(struct ktest *t)
{
	unsigned int level;
	pte_t *pte = lookup_address((unsigned long)pokekt_fn_site, &level);

	KTEST_ASSERT(t, pte);
	KTEST_EXPECT(t, !(pte_flags(*pte) & _PAGE_RW));

	static const u8 seven = 7, one = 1;
	MutexGuard guard(text_mutex);
	KTEST_EXPECT_EQ(t, pokekt_fn(), 1);
	text_poke(pokekt_fn_site + 1, &seven, 1);
	KTEST_EXPECT_EQ(t, pokekt_fn(), 7);
	text_poke(pokekt_fn_site + 1, &one, 1);
	KTEST_EXPECT_EQ(t, pokekt_fn(), 1);
	KTEST_EXPECT(t, !(pte_flags(*pte) & _PAGE_RW));
}

static void text_poke_bp_rewrites_an_instruction(struct ktest *t)
{
	static const u8 mov9[] = { 0xb8, 9, 0, 0, 0 };
	static const u8 mov1[] = { 0xb8, 1, 0, 0, 0 };
	MutexGuard guard(text_mutex);

	text_poke_bp(pokekt_fn_site, mov9, 5, pokekt_fn_site + 5);
	KTEST_EXPECT(t, !bp_patching_in_progress);
	KTEST_EXPECT_EQ(t, pokekt_fn(), 9);
	text_poke_bp(pokekt_fn_site, mov1, 5, pokekt_fn_site + 5);
	KTEST_EXPECT_EQ(t, pokekt_fn(), 1);
}

static void int3_claimed_only_for_the_patched_site(struct ktest *t)
{
	u8 *addr = pokekt_fn_site;
	void *handler = addr + 5;
	struct Case {
		bool in_progress;
		unsigned long ip, cs;
		int want;
	};
	const Case cases[] = {
		{ true, (unsigned long)addr + 1, 0x10, 1 },
		{ true, (unsigned long)addr + 1, 0x33, 0 }, /* user mode */
		{ true, (unsigned long)addr + 2, 0x10, 0 }, /* another breakpoint */
		{ false, (unsigned long)addr + 1, 0x10, 0 },
	};
	MutexGuard guard(text_mutex);
	for (const Case &c : cases) {
		struct pt_regs regs = {};
		regs.ip = c.ip;
		regs.cs = c.cs;
		bp_int3_addr = addr + 1;
		bp_int3_handler = handler;
		bp_patching_in_progress = c.in_progress;
		KTEST_EXPECT_EQ(t, poke_int3_handler(&regs), c.want);
		KTEST_EXPECT_EQ(t, regs.ip, c.want ? (unsigned long)handler : c.ip);
	}
	bp_patching_in_progress = false;
}

/* A processor that runs into the breakpoint of a site being patched goes on at the patcher's handler. */
static void int3_on_the_patched_site_goes_to_the_handler(struct ktest *t)
{
	static const u8 int3 = 0xcc, mov = 0xb8;
	MutexGuard guard(text_mutex);

	bp_int3_addr = pokekt_fn_site + 1;
	bp_int3_handler = pokekt_detour;
	bp_patching_in_progress = true;
	text_poke(pokekt_fn_site, &int3, 1);
	int got = pokekt_fn();
	text_poke(pokekt_fn_site, &mov, 1);
	bp_patching_in_progress = false;
	KTEST_EXPECT_EQ(t, got, 42);
	KTEST_EXPECT_EQ(t, pokekt_fn(), 1);
}

static void lock_prefixes_in_uniprocessor_form(struct ktest *t)
{
	if (!uniproc_patched)
		KTEST_SKIP(t, "lock prefixes not in uniprocessor form");
	/* One entry for the lock byte, one empty entry that is skipped. */
	static s32 locks[2];
	locks[0] = (s32)((long)lockkt_inc_lock - (long)&locks[0]);
	locks[1] = 0;

	int v = 0;
	lockkt_inc(&v);
	KTEST_EXPECT_EQ(t, lockkt_inc_lock[0], 0xf0);
	/* Any distinct owner: the entry (kept only with several possible CPUs) is ours. */
	auto *owner = (struct module *)&locks;
	alternatives_smp_module_add(owner, (char *)"ktest", locks, locks + 2, (void *)lockkt_inc,
				    lockkt_inc_end);
	KTEST_EXPECT_EQ(t, lockkt_inc_lock[0], 0x3e);
	lockkt_inc(&v);
	KTEST_EXPECT_EQ(t, v, 2);
	/* A range that ends at the prefix does not hold it. */
	KTEST_EXPECT_EQ(t, alternatives_text_reserved((void *)lockkt_inc, lockkt_inc_lock), 0);

	static const u8 lock = 0xf0;
	alternatives_smp_module_del(owner);
	MutexGuard guard(text_mutex);
	text_poke(lockkt_inc_lock, &lock, 1);
}

/*
 * A recorded lock prefix is text kprobes stay off: a breakpoint there would
 * hide the prefix from the switch to SMP code.
 */
static void kprobes_refused_on_recorded_lock_prefixes(struct ktest *t)
{
	bool recorded;
	{
		MutexGuard guard(text_mutex);
		recorded = alternatives_text_reserved(lockkt_boot_lock, lockkt_boot_lock + 1);
	}
	if (!recorded)
		KTEST_SKIP(t, "no lock prefixes recorded (one possible processor, or noreplace-smp)");

	struct kprobe on_prefix = {};
	on_prefix.addr = (kprobe_opcode_t *)lockkt_boot_lock;
	int ret = register_kprobe(&on_prefix);
	KTEST_EXPECT_EQ(t, ret, -EINVAL);
	if (ret == 0)
		unregister_kprobe(&on_prefix);
	u8 prefix = lockkt_boot_lock[0];
	KTEST_EXPECT(t, prefix == 0xf0 || prefix == 0x3e);

	/* The instruction after it (its ret) is ordinary text. */
	struct kprobe after = {};
	after.addr = (kprobe_opcode_t *)(lockkt_boot_lock + 3);
	KTEST_EXPECT_EQ(t, register_kprobe(&after), 0);
	unregister_kprobe(&after);
}

/*
 * alternatives_text_reserved walks the recorded ranges under text_mutex
 * alone (kprobes call it so): a range leaves the list only once that is
 * free, never while a walker may stand on it.
 */
static struct module *const del_owner = (struct module *)&del_owner;
static int del_done;

static int del_range(void *)
{
	alternatives_smp_module_del(del_owner);
	__atomic_store_n(&del_done, 1, __ATOMIC_RELEASE);
	return 0;
}

static bool inc_lock_reserved(void)
{
	MutexGuard guard(text_mutex);
	return alternatives_text_reserved(lockkt_inc_lock, lockkt_inc_lock + 1);
}

static void recorded_range_leaves_only_under_text_mutex(struct ktest *t)
{
	if (!uniproc_patched || num_possible_cpus() == 1)
		KTEST_SKIP(t, "no lock-prefix ranges recorded");
	static s32 locks[1];
	locks[0] = (s32)((long)lockkt_inc_lock - (long)&locks[0]);
	del_done = 0;
	alternatives_smp_module_add(del_owner, (char *)"ktest-del", locks, locks + 1,
				    (void *)lockkt_inc, lockkt_inc_end);
	KTEST_EXPECT(t, inc_lock_reserved());

	mutex_lock(&text_mutex);
	struct task_struct *del = kthread_run(del_range, nullptr, "ktest-smp-alt-del");
	if (IS_ERR(del)) {
		mutex_unlock(&text_mutex);
		alternatives_smp_module_del(del_owner);
		KTEST_ASSERT(t, !IS_ERR(del));
	}
	msleep(200);
	KTEST_EXPECT_EQ(t, __atomic_load_n(&del_done, __ATOMIC_ACQUIRE), 0);
	KTEST_EXPECT_EQ(t, alternatives_text_reserved(lockkt_inc_lock, lockkt_inc_lock + 1), 1);
	mutex_unlock(&text_mutex);

	for (int i = 0; i < 500 && !__atomic_load_n(&del_done, __ATOMIC_ACQUIRE); i++)
		msleep(10);
	KTEST_EXPECT_EQ(t, __atomic_load_n(&del_done, __ATOMIC_ACQUIRE), 1);
	KTEST_EXPECT(t, !inc_lock_reserved());

	static const u8 lock = 0xf0;
	MutexGuard guard(text_mutex);
	text_poke(lockkt_inc_lock, &lock, 1);
}

static void startup_patching_done(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, alternatives_patched, 1);
	/* The image's own recorded prefix: switched unless "noreplace-smp". */
	KTEST_EXPECT_EQ(t, lockkt_boot_lock[0], uniproc_patched ? 0x3e : 0xf0);
	KTEST_EXPECT_EQ(t, uniproc_patched, !noreplace_smp && num_present_cpus() == 1);
	int v = 0;
	lockkt_boot(&v);
	KTEST_EXPECT_EQ(t, v, 1);
}

KTEST_FINAL_SUITE(text_poke,
		  KTEST_CASE(text_poke_writes_protected_text),
		  KTEST_CASE(text_poke_bp_rewrites_an_instruction),
		  KTEST_CASE(int3_claimed_only_for_the_patched_site),
	    KTEST_CASE(int3_on_the_patched_site_goes_to_the_handler),
		  KTEST_CASE(lock_prefixes_in_uniprocessor_form),
		  KTEST_CASE(kprobes_refused_on_recorded_lock_prefixes),
		  KTEST_CASE(recorded_range_leaves_only_under_text_mutex),
		  KTEST_CASE(startup_patching_done));

/*
 * Interrupt-flag save, disable and restore through the patched paravirtual
 * sites, against a site left as the unpatched indirect call.
 */
static constexpr int IRQ_ITERATIONS = 1000000;

static void bench_irq_save_restore(const struct kbench *b)
{
	u64 start = kbench_clock_ns();
	for (int i = 0; i < IRQ_ITERATIONS; i++) {
		unsigned long flags;
		local_irq_save(flags);
		local_irq_restore(flags);
	}
	kbench_report(b, "ns/1000", (kbench_clock_ns() - start) * 1000 / IRQ_ITERATIONS);
}
KBENCH(paravirt_irq_save_restore, bench_irq_save_restore);

static void bench_unpatched_save_fl(const struct kbench *b)
{
	TextRestore r(pvkt_save_fl_site, 7);
	u64 start = kbench_clock_ns();
	for (int i = 0; i < IRQ_ITERATIONS; i++)
		(void)pvkt_save_fl();
	u64 indirect = kbench_clock_ns() - start;

	patch_pv(pvkt_save_fl_site, PARAVIRT_PATCH(pv_irq_ops.save_fl), CLBR_RAX);
	start = kbench_clock_ns();
	for (int i = 0; i < IRQ_ITERATIONS; i++)
		(void)pvkt_save_fl();
	u64 inlined = kbench_clock_ns() - start;
	kbench_report(b, "ns/1000 indirect", indirect * 1000 / IRQ_ITERATIONS);
	kbench_report(b, "ns/1000 patched", inlined * 1000 / IRQ_ITERATIONS);
}
KBENCH(paravirt_save_fl_site, bench_unpatched_save_fl);
