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
#include <varno/cpumask.h>
#include <varno/dmi.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/notifier.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <asm/suspend.h>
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
#include <asm/x86_init.h>

namespace {

struct saved_context {
	u16 ds, es, fs, gs, ss;
	unsigned long gs_base, gs_kernel_base, fs_base;
	unsigned long cr0, cr2, cr3, cr4, cr8;
	u64 misc_enable;
	bool misc_enable_saved;
	struct saved_msrs saved_msrs;
	unsigned long efer;
	struct desc_ptr gdt_desc;
	u16 idt_limit; /* the IDT descriptor */
	unsigned long idt_base;
	u16 tr;
};

constinit struct saved_context saved_context;

/* The platform's extra MSRs, read where they can be; only those read are written back. */
void msr_save_context(struct saved_context *ctxt)
{
	struct saved_msr *msr = ctxt->saved_msrs.array;
	struct saved_msr *end = msr + ctxt->saved_msrs.num;
	for (; msr < end; msr++)
		msr->valid = !rdmsrl_safe(msr->info.msr_no, &msr->info.reg.q);
}

void msr_restore_context(struct saved_context *ctxt)
{
	struct saved_msr *msr = ctxt->saved_msrs.array;
	struct saved_msr *end = msr + ctxt->saved_msrs.num;
	for (; msr < end; msr++)
		if (msr->valid)
			wrmsrl(msr->info.msr_no, msr->info.reg.q);
}

} // namespace

extern "C" void save_processor_state(void)
{
	struct saved_context *ctxt = &saved_context;

	kernel_fpu_begin();
	struct desc_ptr idt;
	asm volatile("sidt %0" : "=m"(idt));
	ctxt->idt_limit = idt.size;
	ctxt->idt_base = idt.address;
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
	msr_save_context(ctxt);
	/* The scheduler clock goes on from here however the time stamp counter comes back. */
	x86_platform.save_sched_clock_state();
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
	const struct desc_ptr idt = {.size = ctxt->idt_limit, .address = ctxt->idt_base};
	asm volatile("lidt %0" : : "m"(idt));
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
	x86_platform.restore_sched_clock_state();
	mtrr_bp_restore();
	/* The debug-store address register lost its value with the processor's state. */
	perf_restore_debug_store();
	msr_restore_context(ctxt);
}

/* Neither suspend nor hibernation can bring processor 0 back if it is offline. */
extern "C" int bsp_pm_callback(struct notifier_block *nb, unsigned long action, void *ptr)
{
	int ret = 0;
	switch (action) {
	case PM_EV_SUSPEND_PREPARE:
	case PM_EV_HIBERNATE_PREPARE:
		if (!cpu_online(0)) {
			pr_warn("CPU0 is offline.\n");
			ret = -ENODEV;
		}
		break;
	default:
		break;
	}
	return notifier_from_errno(ret);
}

static int __init bsp_pm_check_init(void)
{
	/* After every other preparation: the veto is the last word. */
	static struct notifier_block bsp_pm_nb = {.notifier_call = bsp_pm_callback, .next = nullptr,
						  .priority = -INT_MAX};
	return register_pm_notifier(&bsp_pm_nb);
}
core_initcall(bsp_pm_check_init);

/* Makes the given MSRs the list saved across a sleep. */
static int msr_build_context(const u32 *msr_id, int num)
{
	struct saved_msrs *saved_msrs = &saved_context.saved_msrs;
	if (saved_msrs->array) {
		pr_warn("x86/pm: MSR quirk already applied, please check your DMI match table.\n");
		return -EINVAL;
	}
	auto *msr_array = static_cast<struct saved_msr *>(kmalloc_array(num, sizeof(struct saved_msr), GFP_KERNEL));
	if (!msr_array) {
		pr_err("x86/pm: Can not allocate memory to save/restore MSRs during suspend.\n");
		return -ENOMEM;
	}
	for (int i = 0; i < num; i++) {
		msr_array[i].info.msr_no = msr_id[i];
		msr_array[i].valid = false;
		msr_array[i].info.reg.q = 0;
	}
	saved_msrs->num = num;
	saved_msrs->array = msr_array;
	return 0;
}

/* Broadwell-EP firmware does not restore the clock-modulation MSR on resume. */
extern "C" int msr_initialize_bdw(const struct dmi_system_id *d)
{
	constexpr u32 MSR_IA32_THERM_CONTROL = 0x19a; /* on-demand clock modulation */
	static const u32 bdw_msr_id[] = {MSR_IA32_THERM_CONTROL};
	pr_info("x86/pm: %s detected, MSR saving is needed during suspending.\n", d->ident);
	return msr_build_context(bdw_msr_id, ARRAY_SIZE(bdw_msr_id));
}

extern "C" const struct dmi_system_id msr_save_dmi_table[] = {
	{
		.callback = msr_initialize_bdw,
		.ident = "BROADWELL BDX_EP",
		.matches = {DMI_MATCH(DMI_PRODUCT_NAME, "GRANTLEY")},
		.driver_data = nullptr,
	},
	{},
};

static int pm_check_save_msr(void)
{
	dmi_check_system(msr_save_dmi_table);
	return 0;
}
device_initcall(pm_check_save_msr);

extern "C" struct saved_msrs *pm_saved_msrs(void)
{
	return &saved_context.saved_msrs;
}
