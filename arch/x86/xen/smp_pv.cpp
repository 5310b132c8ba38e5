/*
 * Secondary vCPUs of a PV guest. There is no INIT/SIPI: the guest describes
 * a vCPU's whole starting state to Xen (registers, descriptor tables, trap
 * table, callbacks, page tables) once, and from then on asks Xen to start
 * or stop it. The HVM forms keep the native bring-up and only take the
 * event-channel IPIs.
 */
#include "xen-ops.h"
#include <varno/xen/xen_pmu.h>
#include "mmu.h"

#include <varno/xen/events.h>
#include <varno/xen/hypercall.h>
#include <varno/xen/interface_x86.h>
#include <varno/xen/page.h>
#include <varno/xen/xen.h>
#include <varno/bug.h>
#include <varno/cpu.h>
#include <varno/cpuhotplug.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/nmi.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/sched/idle.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/smpboot.h>
#include <varno/tick.h>
#include <varno/timer.h>
#include <asm/apic.h>
#include <asm/desc.h>
#include <asm/page.h>
#include <asm/paravirt.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/smp.h>
#include <asm/topology.h>

#ifdef __VARNO_HOST_TEST
/* Host tests give each simulated CPU its own offset. */
extern "C" unsigned long xen_host_per_cpu_offset(int cpu);
#define per_cpu_offset(cpu) xen_host_per_cpu_offset(cpu)
#endif

extern "C" {
/* vCPUs whose context Xen already has: a context is given once per vCPU. */
cpumask_var_t xen_cpu_initialized_map;
}

/* The saved register frame below a task's sp0. */
constexpr unsigned long SAVED_FRAME_SIZE = 168;
constexpr unsigned long USER_IOPL1_FLAGS = 0x1000;

static void cpu_bringup(void)
{
	cpu_init();
	touch_softlockup_watchdog();
	preempt_disable();

	/* A kernel Xen runs in ring 0 keeps the processor's own system-call entries. */
	if (!xen_feature(XENFEAT_supervisor_mode_kernel)) {
		xen_enable_sysenter();
		xen_enable_syscall();
	}
	int cpu = smp_processor_id();
	smp_store_cpu_info(cpu);
	cpu_data(cpu).x86_max_cores = 1;
	set_cpu_sibling_map(cpu);

	xen_setup_cpu_clockevents();
	notify_cpu_starting((unsigned int)cpu);
	set_cpu_online((unsigned int)cpu, true);
	cpu_set_state_online(cpu);	/* a full barrier: the starting CPU sees it online */

	/* The vCPU started with events masked: it is up now. */
	arch_local_irq_enable();
}

/* The first code a new PV vCPU runs. */
extern "C" void cpu_bringup_and_idle(int cpu)
{
	if (xen_feature(XENFEAT_auto_translated_physmap) && xen_feature(XENFEAT_supervisor_mode_kernel))
		xen_pvh_secondary_vcpu_init(cpu);
	cpu_bringup();
	cpu_startup_entry(CPUHP_AP_ONLINE_IDLE);
}

/* The context a vCPU starts from, handed to Xen the first time the vCPU comes up. */
static int cpu_initialize_context(unsigned int cpu, struct task_struct *idle)
{
	cpumask_set_cpu(cpu, cpu_callout_mask);
	if (cpumask_test_and_set_cpu(cpu, xen_cpu_initialized_map))
		return 0;

	auto *ctxt = static_cast<struct vcpu_guest_context *>(kzalloc(sizeof(struct vcpu_guest_context), GFP_KERNEL));
	if (!ctxt) {
		cpumask_clear_cpu(cpu, xen_cpu_initialized_map);
		return -ENOMEM;
	}

	struct desc_struct *gdt = per_cpu(gdt_page, cpu).gdt;
	if (!xen_feature(XENFEAT_auto_translated_physmap)) {
		ctxt->user_regs.rip = (unsigned long)cpu_bringup_and_idle;
		ctxt->flags = VGCF_in_kernel;
		ctxt->user_regs.rflags = USER_IOPL1_FLAGS;
		ctxt->user_regs.ds = __USER_DS;
		ctxt->user_regs.es = __USER_DS;
		ctxt->user_regs.ss = __KERNEL_DS;

		xen_copy_trap_info(ctxt->trap_ctxt);
		ctxt->ldt_ents = 0;

		BUG_ON((unsigned long)gdt & ~PAGE_MASK);
		unsigned long gdt_mfn = arbitrary_virt_to_mfn(gdt);
		/* Xen takes only a descriptor page nobody can write: the mapping used and the direct map's. */
		make_lowmem_page_readonly(gdt);
		make_lowmem_page_readonly(__va(mfn_to_pfn(gdt_mfn) << PAGE_SHIFT));
		ctxt->gdt_frames[0] = gdt_mfn;
		ctxt->gdt_ents = GDT_ENTRIES;

		ctxt->kernel_ss = __KERNEL_DS;
		ctxt->kernel_sp = idle->thread.sp0;
		ctxt->event_callback_eip = (unsigned long)xen_hypervisor_callback;
		ctxt->failsafe_callback_eip = (unsigned long)xen_failsafe_callback;
		ctxt->user_regs.cs = __KERNEL_CS;
		ctxt->gs_base_kernel = per_cpu_offset(cpu);
		per_cpu(xen_cr3, cpu) = __pa(swapper_pg_dir);
	} else {
		ctxt->user_regs.rip = (unsigned long)xen_pvh_early_cpu_init;
		ctxt->user_regs.rdi = cpu;
		ctxt->user_regs.rsi = 1;
	}
	ctxt->user_regs.rsp = idle->thread.sp0 - SAVED_FRAME_SIZE;
	/* CR3 of a 64-bit guest: the frame Xen knows the top-level table by, shifted. */
	ctxt->ctrlreg[3] = pfn_to_gfn(__pa(swapper_pg_dir) >> PAGE_SHIFT) << PAGE_SHIFT;

	if (HYPERVISOR_vcpu_op(VCPUOP_initialise, (int)xen_vcpu_nr((int)cpu), ctxt))
		BUG();
	kfree(ctxt);
	return 0;
}

static int xen_cpu_up(unsigned int cpu, struct task_struct *idle)
{
	common_cpu_up(cpu, idle);
	xen_setup_runstate_info((int)cpu);

	int rc = cpu_check_up_prepare((int)cpu);
	if (rc)
		return rc;

	/* The vCPU starts with events masked; it unmasks them as its last step. */
	per_cpu(xen_vcpu, cpu)->evtchn_upcall_mask = 1;

	rc = cpu_initialize_context(cpu, idle);
	if (rc) {
		/* The vCPU never ran: a later bring-up must find it ready to prepare again. */
		cpu_cancel_up_prepare((int)cpu);
		return rc;
	}

	xen_pmu_init((int)cpu);
	if (HYPERVISOR_vcpu_op(VCPUOP_up, (int)xen_vcpu_nr((int)cpu), nullptr))
		BUG();

	/* Give the new vCPU the physical CPU until it is online, rather than spin. */
	while (cpu_report_state((int)cpu) != CPU_ONLINE)
		HYPERVISOR_sched_op(SCHEDOP_yield, nullptr);
	return 0;
}

static void xen_smp_cpus_done(unsigned int max_cpus) {}

static int xen_cpu_disable(void)
{
	unsigned int cpu = smp_processor_id();
	if (cpu == 0)
		return -EBUSY;
	cpu_disable_common();
	pv_mmu_ops.write_cr3(__pa(swapper_pg_dir));
	return 0;
}

static void xen_cpu_die(unsigned int cpu)
{
	while (xen_pv_domain() && HYPERVISOR_vcpu_op(VCPUOP_is_up, (int)xen_vcpu_nr((int)cpu), nullptr) > 0)
		schedule_timeout_uninterruptible(HZ / 10);

	if (common_cpu_die(cpu) == 0) {
		xen_smp_intr_free(cpu);
		xen_uninit_lock_cpu((int)cpu);
		xen_teardown_timer((int)cpu);
		xen_pmu_finish((int)cpu);
	}
}

static void xen_play_dead(void)
{
	play_dead_common();
	HYPERVISOR_vcpu_op(VCPUOP_down, (int)xen_vcpu_nr((int)smp_processor_id()), nullptr);
	/* Xen brought the vCPU up again: it goes on from here, in its old context. */
	cpu_bringup();
	tick_nohz_idle_enter();
	cpu_startup_entry(CPUHP_AP_ONLINE_IDLE);
}

static void stop_self(void *)
{
	int cpu = smp_processor_id();
	pv_mmu_ops.write_cr3(__pa(swapper_pg_dir));
	set_cpu_online((unsigned int)cpu, false);
	HYPERVISOR_vcpu_op(VCPUOP_down, (int)xen_vcpu_nr(cpu), nullptr);
	BUG();
}

static void xen_stop_other_cpus(int wait)
{
	smp_call_function(stop_self, nullptr, wait);
}

static void __init xen_smp_prepare_boot_cpu(void)
{
	BUG_ON(smp_processor_id() != 0);
	native_smp_prepare_boot_cpu();

	if (xen_pv_domain()) {
		/* Xen let go of the start-up GDT page when CPU 0 switched to its own. */
		if (!xen_feature(XENFEAT_writable_page_tables))
			make_lowmem_page_readwrite(xen_initial_gdt);

		if (xen_initial_domain()) {
			/* The initial domain has as many vCPUs as Xen gave it, not as its ACPI tables say. */
			unsigned int subtract = 0;
			num_processors = 0;
			disabled_cpus = 0;
			for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
				if (HYPERVISOR_vcpu_op(VCPUOP_is_up, (int)cpu, nullptr) >= 0) {
					num_processors++;
					set_cpu_possible(cpu, true);
				} else {
					set_cpu_possible(cpu, false);
					set_cpu_present(cpu, false);
					subtract++;
				}
			}
			nr_cpu_ids -= subtract;
		}
		xen_setup_vcpu_info_placement();
	}
	if (xen_hvm_domain())
		xen_vcpu_setup(0);

	xen_init_spinlocks();
}

static void __init xen_smp_prepare_cpus(unsigned int max_cpus)
{
	if (skip_ioapic_setup) {
		const char *m = max_cpus ? "The noapic parameter is incompatible with Xen"
					 : "The nosmp parameter is incompatible with Xen; use Xen dom0_max_vcpus=1 parameter";
		xen_raw_printk("%s\n", m);
		panic("%s", m);
	}
	xen_init_lock_cpu(0);

	smp_store_boot_cpu_info();
	cpu_data(0).x86_max_cores = 1;

	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		cpumask_clear(per_cpu(cpu_sibling_map, cpu));
		cpumask_clear(per_cpu(cpu_core_map, cpu));
		cpumask_clear(per_cpu(cpu_llc_shared_map, cpu));
	}
	set_cpu_sibling_map(0);

	xen_pmu_init(0);
	if (xen_smp_intr_init(0))
		BUG();

	cpumask_clear(xen_cpu_initialized_map);
	cpumask_set_cpu(0, xen_cpu_initialized_map);

	/* No more than asked for, highest numbers first; the rest are present. */
	while (num_possible_cpus() > 1 && num_possible_cpus() > max_cpus) {
		unsigned int last = 0;
		for_each_possible_cpu(cpu)
			last = cpu;
		set_cpu_possible(last, false);
	}
	for_each_possible_cpu(cpu)
		set_cpu_present(cpu, true);
}

static const struct smp_ops xen_smp_ops __initconst = {
	.smp_prepare_boot_cpu = xen_smp_prepare_boot_cpu,
	.smp_prepare_cpus = xen_smp_prepare_cpus,
	.smp_cpus_done = xen_smp_cpus_done,
	.stop_other_cpus = xen_stop_other_cpus,
	.crash_stop_other_cpus = nullptr,
	.smp_send_reschedule = xen_smp_send_reschedule,
	.cpu_up = xen_cpu_up,
	.cpu_disable = xen_cpu_disable,
	.cpu_die = xen_cpu_die,
	.play_dead = xen_play_dead,
	.send_call_func_ipi = xen_smp_send_call_function_ipi,
	.send_call_func_single_ipi = xen_smp_send_call_function_single_ipi,
};

extern "C" void __init xen_smp_init(void)
{
	smp_ops = xen_smp_ops;

	/* An unprivileged guest has the vCPUs Xen says are there. */
	if (xen_initial_domain())
		return;
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		if (HYPERVISOR_vcpu_op(VCPUOP_is_up, (int)cpu, nullptr) >= 0) {
			num_processors++;
			set_cpu_possible(cpu, true);
		}
	}
}

/* HVM: the native bring-up, with event-channel IPIs when events come by vector. */

static void __init xen_hvm_smp_prepare_cpus(unsigned int max_cpus)
{
	native_smp_prepare_cpus(max_cpus);
	WARN_ON(xen_smp_intr_init(0));
	xen_init_lock_cpu(0);
}

extern "C" void __init xen_hvm_smp_init(void)
{
	if (!xen_have_vector_callback)
		return;
	smp_ops.smp_prepare_cpus = xen_hvm_smp_prepare_cpus;
	smp_ops.smp_send_reschedule = xen_smp_send_reschedule;
	smp_ops.cpu_die = xen_cpu_die;
	smp_ops.send_call_func_ipi = xen_smp_send_call_function_ipi;
	smp_ops.send_call_func_single_ipi = xen_smp_send_call_function_single_ipi;
	smp_ops.smp_prepare_boot_cpu = xen_smp_prepare_boot_cpu;
}

/* CPU hotplug: a CPU's Xen resources from its prepare state until it is dead. */

extern "C" int xen_cpu_up_prepare(unsigned int cpu)
{
	if (xen_hvm_domain()) {
		/* An earlier offlining timed out: what it left is freed first. */
		if (cpu_report_state((int)cpu) == CPU_DEAD_FROZEN) {
			xen_smp_intr_free(cpu);
			xen_uninit_lock_cpu((int)cpu);
		}
		/* FIXME: the vCPU number from the CPU's ACPI processor id, with ACPI under Xen. */
		per_cpu(xen_vcpu_id, cpu) = cpu;
		(void)xen_vcpu_setup((int)cpu);
	}
	if (xen_pv_domain() || (xen_have_vector_callback && xen_feature(XENFEAT_hvm_safe_pvclock)))
		xen_setup_timer((int)cpu);

	int rc = xen_smp_intr_init(cpu);
	if (rc) {
		WARN(1, "xen_smp_intr_init() for CPU %d failed: %d\n", cpu, rc);
		return rc;
	}
	return 0;
}

extern "C" int xen_cpu_dead(unsigned int cpu)
{
	xen_smp_intr_free(cpu);
	if (xen_pv_domain() || (xen_have_vector_callback && xen_feature(XENFEAT_hvm_safe_pvclock)))
		xen_teardown_timer((int)cpu);
	return 0;
}

extern "C" int xen_cpu_up_online(unsigned int cpu)
{
	xen_init_lock_cpu((int)cpu);
	return 0;
}

extern "C" int xen_cpuhp_setup(void)
{
	int rc = cpuhp_setup_state_nocalls(CPUHP_XEN_PREPARE, "XEN_HVM_GUEST_PREPARE", xen_cpu_up_prepare,
					   xen_cpu_dead);
	if (rc < 0)
		return rc;
	rc = cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "XEN_HVM_GUEST_ONLINE", xen_cpu_up_online, nullptr);
	if (rc < 0) {
		cpuhp_remove_state_nocalls(CPUHP_XEN_PREPARE);
		return rc;
	}
	return 0;
}
