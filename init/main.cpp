/*
 * The road from the architecture's hand-over to process 1: the fixed order
 * in which start_kernel brings up every core subsystem, the initcall
 * levels, and the search for the first user program.
 *
 * Steps whose subsystem is not built yet keep their place in the order as
 * FIXME lines, so filling them in never reorders anything.
 */
#include <varno/ftrace.h>
#include <varno/perf_event.h>
#include <varno/cgroup.h>
#include <varno/acpi_osl.h>
#include <varno/buffer_head.h>
#include <varno/tracing.h>
#include <varno/security.h>
#include <varno/key.h>
#include <varno/taskstats.h>
#include <varno/delayacct.h>
#include <varno/init.h>
#include <varno/integrity.h>
#include <varno/moduleparam.h>
#include <varno/nmi.h>
#include <varno/kernel.h>
#include <varno/string.h>
#include <varno/err.h>
#include <varno/bug.h>
#include <varno/irqflags.h>
#include <varno/irq.h>
#include <varno/preempt.h>
#include <varno/memblock.h>
#include <varno/mempolicy.h>
#include <varno/extable.h>
#include <varno/printk.h>
#include <varno/idr.h>
#include <varno/workqueue.h>
#include <varno/radix-tree.h>
#include <varno/gfp.h>
#include <varno/ktest.h>
#include <varno/kthread.h>
#include <varno/async.h>
#include <varno/cpu.h>
#include <varno/smp.h>
#include <varno/completion.h>
#include <varno/sched.h>
#include <varno/sched/idle.h>
#include <varno/pid.h>
#include <varno/cred.h>
#include <varno/reboot.h>
#include <varno/mminit.h>
#include <varno/slab.h>
#include <varno/vmalloc.h>
#include <varno/io.h>
#include <varno/page_ext.h>
#include <varno/percpu_alloc.h>
#include <varno/delay.h>
#include <varno/sched/clock.h>
#include <asm/espfix.h>
#include <asm/speculation.h>
#include <varno/interrupt.h>
#include <varno/profile.h>
#include <varno/timer.h>
#include <varno/timekeeping.h>
#include <varno/tick.h>
#include <varno/hrtimer.h>
#include <varno/rmap.h>
#include <varno/mm_space.h>
#include <varno/mm_tables.h>
#include <varno/device/bus.h>
#include <asm/setup.h>
#include <asm/irq.h>
#include <asm/traps.h>
#include <asm/apic.h>
#include <asm/pgtable.h>
#include <asm/page.h>
#include <asm/time.h>
#include <asm/smp.h>
#include <varno/sched/hotplug.h>
#include "internal.h"
#include <varno/cmdline.h>
#include <varno/kallsyms.h>
#include <varno/kstrtox.h>
#include <varno/slab.h>
#include <varno/uaccess.h>
#include <varno/fs.h>
#include <varno/namei.h>
#include <varno/umh.h>
#include <varno/fs_name_calls.h>
#include <varno/fdtable.h>
#include <varno/sched/task.h>
#include <varno/cpuset.h>
#include <varno/sched/affinity.h>
#include <asm/stackprotector.h>
#include <varno/pid_namespace.h>
#include <varno/signal.h>
#include <asm/kaiser.h>
#include <varno/dcache.h>
#include <varno/mount.h>
#include <varno/shmem_fs.h>
#include <varno/writeback.h>
#include <varno/binfmts.h>
#include <varno/namei.h>
#include <varno/root_dev.h>
#include <varno/proc_fs.h>
#include <varno/tty.h>
#include <varno/elevator.h>

extern "C" {
char boot_command_line[COMMAND_LINE_SIZE];
char *saved_command_line;
enum system_states system_state = SYSTEM_BOOTING;
bool early_boot_irqs_disabled;
bool static_key_initialized;
void (*late_time_init)(void);
int reset_devices;
bool rodata_enabled = true;
extern const char varno_banner[];
/* Architecture set-up (arch/x86/kernel/setup_percpu.cpp). */
void setup_nr_cpu_ids(void);
}

/* Cut in place by the main option pass; init's strings point into it, so it is kept. */
static char *static_command_line;
/* Refilled from saved_command_line before each level's option pass. */
static char *initcall_command_line;

extern "C" void smp_setup_processor_id(void)
{
	/* Nothing to do on this architecture. */
}

extern "C" void thread_stack_cache_init(void)
{
	/* Nothing to do on this architecture. */
}

/*
 * Keeps the command lines for the rest of the system's life. Lengths are
 * bounded: the boot loader's copy is not guaranteed to be terminated.
 */
static void __init setup_command_line(const char *command_line)
{
	size_t boot_len = strnlen(boot_command_line, COMMAND_LINE_SIZE - 1);
	size_t arch_len = strnlen(command_line, COMMAND_LINE_SIZE - 1);

	saved_command_line = (char *)memblock_virt_alloc_try_nid(boot_len + 1, 0, 0,
			MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE);
	initcall_command_line = (char *)memblock_virt_alloc_try_nid(boot_len + 1, 0, 0,
			MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE);
	static_command_line = (char *)memblock_virt_alloc_try_nid(arch_len + 1, 0, 0,
			MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE);
	memcpy(saved_command_line, boot_command_line, boot_len);
	saved_command_line[boot_len] = '\0';
	memcpy(static_command_line, command_line, arch_len);
	static_command_line[arch_len] = '\0';
}

static unsigned int __init num_builtin_params(void)
{
	return (unsigned int)(__stop___param - __start___param);
}

extern "C" __noreturn void __init start_kernel(void)
{
	char *command_line;
	char *after_dashes;

	set_task_stack_end_magic(&init_task);
	smp_setup_processor_id();
	boot_init_stack_canary();
	cgroup_init_early();

	local_irq_disable();
	early_boot_irqs_disabled = true;

	boot_cpu_init();
	pr_notice("%s", varno_banner);
	setup_arch(&command_line);
	cpumask_clear(mm_cpumask(&init_mm));
	setup_command_line(command_line);
	setup_nr_cpu_ids();
	setup_per_cpu_areas();
	softirq_early_init();
	boot_cpu_state_init();
	smp_prepare_boot_cpu();

	build_all_zonelists(nullptr, nullptr);
	page_alloc_init();

	/* The exact copy: printing boot_command_line itself could run past its end. */
	pr_notice("Kernel command line: %s\n", saved_command_line);
	parse_early_param();
	after_dashes = parse_args("Booting kernel", static_command_line, __start___param,
				  num_builtin_params(), -1, -1, nullptr, unknown_bootoption);
	if (!IS_ERR_OR_NULL(after_dashes))
		set_init_args(after_dashes);

	/* Static keys are plain counters here; this only records they may be used now. */
	static_key_initialized = true;

	setup_log_buf(0);
	pidhash_init();
	vfs_caches_init_early();
	sort_main_extable();
	trap_init();

	mem_init();
	kmem_cache_init();
	percpu_init_late();
	ptlock_cache_init();
	vmalloc_init();
	ioremap_huge_init();
	kaiser_init();

	sched_init();
	/* Held until the idle loop schedules for the first time. */
	preempt_disable();
	if (WARN(!irqs_disabled(), "Interrupts were enabled *very* early, fixing it\n"))
		local_irq_disable();

	idr_init_cache();
	/* Work may be queued from here on; it runs once init_workqueues has made workers. */
	workqueue_init_early();
	rcu_init();
	trace_init();
	radix_tree_init();
	early_irq_init();
	init_IRQ();
	tick_init();
	init_timers();
	hrtimers_init();
	softirq_init();
	timekeeping_init();
	time_init();
	printk_nmi_init();
	perf_event_init();
	profile_init();
	call_function_init();
	WARN(!irqs_disabled(), "Interrupts were enabled early\n");
	early_boot_irqs_disabled = false;
	local_irq_enable();

	kmem_cache_init_late();
	console_init();
	if (panic_later)
		panic("Too many boot %s vars at `%s'", panic_later, panic_param);

	if (initrd_start && !initrd_below_start_ok &&
	    (__pa(initrd_start) >> PAGE_SHIFT) < min_low_pfn) {
		pr_crit("initrd overwritten (0x%08lx < 0x%08lx) - disabling it.\n",
			(unsigned long)(__pa(initrd_start) >> PAGE_SHIFT), min_low_pfn);
		initrd_start = 0;
	}

	page_ext_init();
	setup_per_cpu_pageset();
	numa_policy_init();
	if (late_time_init)
		late_time_init();
	sched_clock_init();
	calibrate_delay();
	pidmap_init();
	anon_vma_init();
	acpi_early_init();
	/* if (efi_enabled(EFI_RUNTIME_SERVICES)) efi_enter_virtual_mode(); -- FIXME: EFI not built yet */
	init_espfix_bsp();
	thread_stack_cache_init();
	cred_init();
	fork_init();
	proc_caches_init();
	buffer_init();
	key_init();
	security_init();
	vfs_caches_init();
	signals_init();
	page_writeback_init();
	proc_root_init();
	nsfs_init();
	cpuset_init();
	cgroup_init();
	taskstats_init_early();
	delayacct_init();
	check_bugs();
	/* acpi_subsystem_init(); -- FIXME: ACPI not built yet */
	/* sfi_init_late(); -- FIXME: SFI not built yet */
	/* if (efi_enabled(EFI_RUNTIME_SERVICES)) { efi_late_init(); efi_free_boot_services(); } -- FIXME: EFI not built yet */
	ftrace_init();

	rest_init();
}

static constinit DECLARE_COMPLETION(kthreadd_done);

/* Lives outside the init sections: the boot processor ends up in its idle loop from here. */
extern "C" __noreturn void rest_init(void)
{
	rcu_scheduler_starting();
	kernel_thread(kernel_init, nullptr, CLONE_FS);
	numa_default_policy();
	pid_t pid = kernel_thread(kthreadd, nullptr, CLONE_FS | CLONE_FILES);
	rcu_read_lock();
	kthreadd_task = find_task_by_pid_ns(pid, &init_pid_ns);
	rcu_read_unlock();
	complete(&kthreadd_done);
	/* The boot task becomes this processor's idle task. */
	init_idle_bootup_task(current);
	schedule_preempt_disabled();
	cpu_startup_entry(CPUHP_ONLINE);
}

static initcall_t *initcall_levels[] __initdata = {
	__initcall0_start, __initcall1_start, __initcall2_start, __initcall3_start,
	__initcall4_start, __initcall5_start, __initcall6_start, __initcall7_start,
	__initcall_end,
};

/* Level 0 is named "early" although it is not the early list. */
static const char *initcall_level_names[] __initdata = {
	"early", "core", "postcore", "arch", "subsys", "fs", "device", "late",
};

static void __init do_initcall_level(int level)
{
	/* Each pass cuts its own fresh copy, and applies only this level's parameters. */
	strcpy(initcall_command_line, saved_command_line);
	parse_args(initcall_level_names[level], initcall_command_line, __start___param,
		   num_builtin_params(), level, level, nullptr, repair_env_string);

	/* Errors of initcalls do not stop the level. */
	for (initcall_t *fn = initcall_levels[level]; fn < initcall_levels[level + 1]; fn++)
		do_one_initcall(*fn);
}

static void __init do_initcalls(void)
{
	for (int level = 0; level < (int)ARRAY_SIZE(initcall_levels) - 1; level++)
		do_initcall_level(level);
}

static void __init do_basic_setup(void)
{
	cpuset_init_smp();
	shmem_init(); /* done already when the root is tmpfs */
	driver_init();
	init_irq_proc();
	/* do_ctors(); -- not needed: the image has no constructors */
	usermodehelper_enable();
	do_initcalls();
}

static void __init do_pre_smp_initcalls(void)
{
	for (initcall_t *fn = __initcall_start; fn < __initcall0_start; fn++)
		do_one_initcall(*fn);
}

extern "C" void __init kernel_init_freeable(void)
{
	/* Kernel threads are made by kthreadd: wait until it is known. */
	wait_for_completion(&kthreadd_done);
	gfp_allowed_mask = __GFP_BITS_MASK;
	/* Process 1 inherited the boot processor's pinning; it may run and allocate anywhere. */
	set_mems_allowed(node_states[N_MEMORY]);
	set_cpus_allowed_ptr(current, cpu_all_mask);
	/* The row that moves it releases what it names: it holds a reference of its own. */
	cad_pid = get_pid(task_pid(current));
	smp_prepare_cpus(setup_max_cpus);

	do_pre_smp_initcalls();
	lockup_detector_init();
	smp_init();
	sched_init_smp();
	page_alloc_init_late();

	do_basic_setup();

	/*
	 * Descriptors 0, 1 and 2 all refer to the console; without one they stay
	 * closed. The names are the kernel's own, so the calls take kernel addresses.
	 */
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	if (sys_open((const char __user *)"/dev/console", O_RDWR, 0) < 0)
		pr_err("Warning: unable to open an initial console.\n");
	(void)sys_dup(0);
	(void)sys_dup(0);

	if (!ramdisk_execute_command)
		ramdisk_execute_command = const_cast<char *>("/init");
	long no_init = sys_access((const char __user *)ramdisk_execute_command, 0);
	set_fs(old_fs);
	if (no_init != 0) {
		ramdisk_execute_command = nullptr;
		prepare_namespace();
	}

	integrity_load_keys();
	load_default_elevator_module();
}

extern "C" int run_init_process(const char *init_filename)
{
	argv_init[0] = init_filename;
	return do_execve(getname_kernel(init_filename), argv_init, envp_init);
}

extern "C" int try_to_run_init_process(const char *init_filename)
{
	int ret = run_init_process(init_filename);

	if (ret && ret != -ENOENT)
		pr_err("Starting init: %s exists but couldn't execute it (error %d)\n",
		       init_filename, ret);
	return ret;
}

/* Ordinary code: it runs on after the initialisation memory is gone. */
extern "C" int kernel_init(void *unused)
{
	int ret;

	kernel_init_freeable();
	async_synchronize_full();
	free_initmem();
	if (rodata_enabled) {
		mark_rodata_ro();
	} else {
		pr_info("Kernel memory protection disabled.\n");
	}
	system_state = SYSTEM_RUNNING;
	/* Suites that check the finished kernel (its protections, its freed init memory). */
	test_hooks_run_final();
	numa_default_policy();
	rcu_end_inkernel_boot();

	if (ramdisk_execute_command) {
		ret = run_init_process(ramdisk_execute_command);
		if (!ret)
			return 0;
		pr_err("Failed to execute %s (error %d)\n", ramdisk_execute_command, ret);
	}

	if (execute_command) {
		ret = run_init_process(execute_command);
		if (!ret)
			return 0;
		panic("Requested init %s failed (error %d).", execute_command, ret);
	}

	if (!try_to_run_init_process("/sbin/init") ||
	    !try_to_run_init_process("/etc/init") ||
	    !try_to_run_init_process("/bin/init") ||
	    !try_to_run_init_process("/bin/sh"))
		return 0;

	panic("No working init found.  Try passing init= option to kernel. "
	      "See Varno docs/init.txt for guidance.");
}
