/*
 * The boot processor's state around a system sleep: what the firmware or a
 * restored image may leave differently (descriptor tables, segment bases,
 * control registers, MSRs) is saved before and written back after.
 */
#include <varno/percpu.h>
#include <varno/perf_event.h>
#include <varno/sched.h>
#include <varno/smp.h>
#include <varno/suspend.h>
#include <asm/desc.h>
#include <asm/fpu/api.h>
#include <asm/fpu/internal.h>
#include <asm/msr.h>
#include <asm/msr-index.h>
#include <asm/mtrr.h>
#include <asm/processor.h>
#include <asm/segment.h>
#include <asm/special_insns.h>
#include <asm/tls.h>

namespace {

struct saved_context {
	u16 ds, es, fs, gs, ss;
	unsigned long gs_base, gs_kernel_base, fs_base;
	unsigned long cr0, cr2, cr3, cr4, cr8;
	u64 misc_enable;
	bool misc_enable_saved;
	unsigned long efer;
	struct desc_ptr gdt_desc;
	struct desc_ptr idt;
	u16 tr;
};

constinit struct saved_context saved_context;

} // namespace

extern "C" void save_processor_state(void)
{
	struct saved_context *ctxt = &saved_context;

	kernel_fpu_begin();
	asm volatile("sidt %0" : "=m"(ctxt->idt));
	ctxt->gdt_desc.size = GDT_ENTRIES * 8 - 1;
	ctxt->gdt_desc.address = (unsigned long)this_cpu_ptr(&gdt_page)->gdt;
	asm volatile("str %0" : "=m"(ctxt->tr));

	asm volatile("movw %%ds, %0" : "=m"(ctxt->ds));
	asm volatile("movw %%es, %0" : "=m"(ctxt->es));
	asm volatile("movw %%fs, %0" : "=m"(ctxt->fs));
	asm volatile("movw %%gs, %0" : "=m"(ctxt->gs));
	asm volatile("movw %%ss, %0" : "=m"(ctxt->ss));
	rdmsrl(MSR_FS_BASE, ctxt->fs_base);
	rdmsrl(MSR_GS_BASE, ctxt->gs_base);
	rdmsrl(MSR_KERNEL_GS_BASE, ctxt->gs_kernel_base);
	mtrr_save_fixed_ranges(nullptr);

	rdmsrl(MSR_EFER, ctxt->efer);
	asm volatile("mov %%cr0, %0" : "=r"(ctxt->cr0));
	asm volatile("mov %%cr2, %0" : "=r"(ctxt->cr2));
	ctxt->cr3 = native_read_cr3();
	asm volatile("mov %%cr4, %0" : "=r"(ctxt->cr4));
	asm volatile("mov %%cr8, %0" : "=r"(ctxt->cr8));
	ctxt->misc_enable_saved = !rdmsrl_safe(MSR_MISC_ENABLE, &ctxt->misc_enable);
}

extern "C" void restore_processor_state(void)
{
	struct saved_context *ctxt = &saved_context;

	if (ctxt->misc_enable_saved)
		wrmsrl(MSR_MISC_ENABLE, ctxt->misc_enable);
	wrmsrl(MSR_EFER, ctxt->efer);
	asm volatile("mov %0, %%cr8" : : "r"(ctxt->cr8));
	asm volatile("mov %0, %%cr4" : : "r"(ctxt->cr4));
	asm volatile("mov %0, %%cr3" : : "r"(ctxt->cr3) : "memory");
	asm volatile("mov %0, %%cr2" : : "r"(ctxt->cr2));
	asm volatile("mov %0, %%cr0" : : "r"(ctxt->cr0));
	asm volatile("lidt %0" : : "m"(ctxt->idt));
	asm volatile("lgdt %0" : : "m"(ctxt->gdt_desc));

	asm volatile("movw %0, %%ds" : : "m"(ctxt->ds));
	asm volatile("movw %0, %%es" : : "m"(ctxt->es));
	asm volatile("movw %0, %%fs" : : "m"(ctxt->fs));
	native_load_gs_index(ctxt->gs);
	asm volatile("movw %0, %%ss" : : "m"(ctxt->ss));
	wrmsrl(MSR_FS_BASE, ctxt->fs_base);
	wrmsrl(MSR_GS_BASE, ctxt->gs_base);
	wrmsrl(MSR_KERNEL_GS_BASE, ctxt->gs_kernel_base);

	/* The task register wants an available TSS descriptor: the loaded one is marked busy. */
	const int cpu = smp_processor_id();
	set_tss_desc(cpu);
	syscall_init();
	asm volatile("ltr %w0" : : "r"(GDT_ENTRY_TSS * 8) : "memory");
	load_mm_ldt(current->active_mm);

	fpu__resume_cpu();
	kernel_fpu_end();
	mtrr_bp_restore();
	/* The debug-store address register lost its value with the processor's state. */
	perf_restore_debug_store();
}
