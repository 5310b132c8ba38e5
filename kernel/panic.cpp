/*
 * The last line: panic, the oops bracket, warnings and the taint mask.
 *
 * panic() stops the system after a fatal error; an oops (framed by
 * oops_enter/oops_exit) kills only the current task; a warning prints its
 * report and carries on. The taint mask records events that make later
 * reports less trustworthy and is shown as a row of letters in every one.
 */
#include <varno/atomic.h>
#include <varno/bug.h>
#include <varno/console.h>
#include <varno/debug_locks.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/kernel.h>
#include <asm/smp.h>
#include <varno/ktest.h>
#include <varno/moduleparam.h>
#include <varno/notifier.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/smp.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/delay.h>
#include <varno/kexec.h>
#include <varno/kmsg_dump.h>
#include <varno/module.h>
#include <varno/nmi.h>
#include <varno/reboot.h>
#include <asm/reboot.h>
#include <asm/kdebug.h>

#define PANIC_TIMER_STEP   100 /* ms between watchdog touches and blink checks */
#define PANIC_BLINK_PERIOD 200 /* ms between blink toggles */

extern "C" {
int panic_timeout;
int panic_on_oops;
int panic_on_warn;
int pause_on_oops;
bool crash_kexec_post_notifiers;
ATOMIC_NOTIFIER_HEAD(panic_notifier_list);
int (*panic_blink)(int state);
atomic_t panic_cpu = ATOMIC_INIT(PANIC_CPU_INVALID);
unsigned long tainted_mask;

__noreturn void __stack_chk_fail(void);
int init_oops_id(void);
int oops_setup(char *s);
int no_blink(int state);
void do_oops_enter_exit(void);

u64 oops_id;
int pause_on_oops_flag;
/* The other processors were stopped for a crash (crash_smp_send_stop). */
bool crash_cpus_stopped;
}

core_param(panic, panic_timeout, int, 0644);
core_param(pause_on_oops, pause_on_oops, int, 0644);
core_param(panic_on_warn, panic_on_warn, int, 0644);
core_param(crash_kexec_post_notifiers, crash_kexec_post_notifiers, bool, 0644);

static DEFINE_SPINLOCK(pause_on_oops_lock);

extern "C" int no_blink(int state)
{
	return 0;
}

/* The panic path counts time in 1-ms busy waits; it cannot rely on timers. */
static void panic_mdelay(unsigned int ms)
{
	while (ms--)
		__udelay(1000);
}

/*
 * One step of the wait loops: touch the watchdog, toggle the indicator when
 * its time has come (the blink function's own time counts against the wait),
 * then wait one step.
 */
static void panic_wait_step(long *i, long *i_next, int *state, void (*touch)(void))
{
	touch();
	if (*i >= *i_next) {
		*state ^= 1;
		*i += panic_blink(*state);
		*i_next = *i + PANIC_BLINK_PERIOD;
	}
	panic_mdelay(PANIC_TIMER_STEP);
}

/*
 * Stops the other processors once, the crash-dump way when the platform has
 * one (it saves their registers for the crash kernel), else as any stop.
 */
extern "C" void crash_smp_send_stop(void)
{
	if (crash_cpus_stopped)
		return;
	if (smp_ops.crash_stop_other_cpus)
		smp_ops.crash_stop_other_cpus();
	else
		smp_ops.stop_other_cpus(0);
	crash_cpus_stopped = true;
}

extern "C" void panic_smp_self_stop(void)
{
	for (;;)
		cpu_relax();
}

extern "C" void panic(const char *fmt, ...)
{
	static char buf[1024];
	va_list args;
	long i = 0, i_next = 0;
	int state = 0;
	/* Read once: a notifier must not change the order half-way. */
	bool post_notifiers = crash_kexec_post_notifiers;

	local_irq_disable();

	/*
	 * Only one processor runs the panic path. The owner may already be this
	 * processor: a panic from a notifier, or nmi_panic() having claimed it.
	 */
	int this_cpu = raw_smp_processor_id();
	int old_cpu = atomic_cmpxchg(&panic_cpu, PANIC_CPU_INVALID, this_cpu);
	if (old_cpu != PANIC_CPU_INVALID && old_cpu != this_cpu)
		panic_smp_self_stop();

	console_verbose();
	bust_spinlocks(1);
	va_start(args, fmt);
	vsnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	pr_emerg("Kernel panic - not syncing: %s\n", buf);
	/* After an oops, or inside a nested one, the stack was shown already. */
	if (!test_taint(TAINT_DIE) && oops_in_progress <= 1)
		dump_stack();

	if (!post_notifiers) {
		printk_nmi_flush_on_panic();
		/* Returns only when no crash kernel is loaded. */
		__crash_kexec(nullptr);
		smp_send_stop();
	} else {
		crash_smp_send_stop();
	}

	atomic_notifier_call_chain(&panic_notifier_list, 0, buf);
	printk_nmi_flush_on_panic();
	kmsg_dump(KMSG_DUMP_PANIC);

	if (post_notifiers)
		__crash_kexec(nullptr);

	bust_spinlocks(0);
	debug_locks_off();
	console_flush_on_panic();

	if (!panic_blink)
		panic_blink = no_blink;

	/*
	 * printk leaves records for the next console unlock while interrupts
	 * are off, so each late message is pushed out explicitly; otherwise
	 * nobody would ever see it.
	 */
	if (panic_timeout > 0) {
		pr_emerg("Rebooting in %d seconds..\n", panic_timeout);
		console_flush_on_panic();
		for (i = 0; i < panic_timeout * 1000L; i += PANIC_TIMER_STEP)
			panic_wait_step(&i, &i_next, &state, touch_nmi_watchdog);
	}
	if (panic_timeout != 0) {
		/* A running in-kernel test suite reports the abort and ends the machine. */
		test_hooks_panic();
		emergency_restart();
	}

	pr_emerg("---[ end Kernel panic - not syncing: %s\n", buf);
	console_flush_on_panic();
	test_hooks_panic();
	/*
	 * Interrupts on again (the console and the keyboard may still serve),
	 * blinking for ever; but not before start-up first enabled them: the
	 * interrupt controllers are not set up yet (the firmware's 8259 still
	 * delivers its timer on an exception vector), and a stray interrupt
	 * would bury this panic's message under a report of its own.
	 */
	if (!early_boot_irqs_disabled)
		local_irq_enable();
	for (i = 0;; i += PANIC_TIMER_STEP)
		panic_wait_step(&i, &i_next, &state, touch_softlockup_watchdog);
}

extern "C" void nmi_panic(struct pt_regs *regs, const char *msg)
{
	int this_cpu = raw_smp_processor_id();
	int old_cpu = atomic_cmpxchg(&panic_cpu, PANIC_CPU_INVALID, this_cpu);

	if (old_cpu == PANIC_CPU_INVALID)
		panic("%s", msg);
	else if (old_cpu != this_cpu)
		nmi_panic_self_stop(regs);
	/* Else the panic on this processor is already under way. */
}

/*
 * Taint letters, in bit order: the first character when the bit is set, the
 * second when it is clear.
 */
struct tnt {
	u8 bit;
	char c_true;
	char c_false;
};

static constexpr tnt tnts[] = {
	{ TAINT_PROPRIETARY_MODULE, 'P', 'G' },
	{ TAINT_FORCED_MODULE, 'F', ' ' },
	{ TAINT_CPU_OUT_OF_SPEC, 'S', ' ' },
	{ TAINT_FORCED_RMMOD, 'R', ' ' },
	{ TAINT_MACHINE_CHECK, 'M', ' ' },
	{ TAINT_BAD_PAGE, 'B', ' ' },
	{ TAINT_USER, 'U', ' ' },
	{ TAINT_DIE, 'D', ' ' },
	{ TAINT_OVERRIDDEN_ACPI_TABLE, 'A', ' ' },
	{ TAINT_WARN, 'W', ' ' },
	{ TAINT_CRAP, 'C', ' ' },
	{ TAINT_FIRMWARE_WORKAROUND, 'I', ' ' },
	{ TAINT_OOT_MODULE, 'O', ' ' },
	{ TAINT_UNSIGNED_MODULE, 'E', ' ' },
	{ TAINT_SOFTLOCKUP, 'L', ' ' },
	{ TAINT_LIVEPATCH, 'K', ' ' },
};
static_assert(ARRAY_SIZE(tnts) == TAINT_FLAGS_COUNT);

/* The mask is one word: a taint number beyond it has no bit to land in. */
static constexpr unsigned int TAINT_MASK_BITS = sizeof(tainted_mask) * 8;

extern "C" const char *print_tainted(void)
{
	static char buf[sizeof("Tainted: ") + ARRAY_SIZE(tnts)];
	unsigned long mask = READ_ONCE(tainted_mask);

	if (!mask)
		return "Not tainted";

	char *s = buf;
	for (const char *p = "Tainted: "; *p; p++)
		*s++ = *p;
	for (const tnt &t : tnts)
		*s++ = (mask >> t.bit) & 1 ? t.c_true : t.c_false;
	*s = '\0';
	return buf;
}

extern "C" int test_taint(unsigned int flag)
{
	return flag < TAINT_MASK_BITS && test_bit(flag, &tainted_mask);
}

extern "C" unsigned long get_taint(void)
{
	return READ_ONCE(tainted_mask);
}

extern "C" void add_taint(unsigned int flag, int lockdep_ok)
{
	if (lockdep_ok == LOCKDEP_NOW_UNRELIABLE && debug_locks_off())
		pr_warn("Disabling lock debugging due to kernel taint\n");

	/* Taint numbers come from bug records too (8 bits); never write past the mask. */
	if (flag < TAINT_MASK_BITS)
		set_bit(flag, &tainted_mask);
}

/*
 * While one processor prints its oops, the others hold theirs back for
 * pause_on_oops seconds, so the reports do not interleave. The processor that
 * finds the flag clear takes it and prints at once; the next one to come
 * through counts the pause down and then clears it; any others wait for that
 * count to finish.
 */
extern "C" void do_oops_enter_exit(void)
{
	static int spin_counter;
	unsigned long flags;
	/*
	 * Read once: the parameter may change under us, and a count that
	 * starts at 0 or below would never come back down to 0 and would
	 * hold every later oops back for good. No positive pause, no pause.
	 */
	int pause = READ_ONCE(pause_on_oops);

	if (pause <= 0)
		return;

	spin_lock_irqsave(&pause_on_oops_lock, flags);
	if (pause_on_oops_flag == 0) {
		pause_on_oops_flag = 1;
	} else if (!spin_counter) {
		spin_counter = pause;
		do {
			spin_unlock(&pause_on_oops_lock);
			for (int ms = 0; ms < 1000; ms++) {
				touch_nmi_watchdog();
				panic_mdelay(1);
			}
			spin_lock(&pause_on_oops_lock);
		} while (--spin_counter);
		pause_on_oops_flag = 0;
	} else {
		while (spin_counter) {
			spin_unlock(&pause_on_oops_lock);
			touch_nmi_watchdog();
			panic_mdelay(1);
			spin_lock(&pause_on_oops_lock);
		}
	}
	spin_unlock_irqrestore(&pause_on_oops_lock, flags);
}

extern "C" bool oops_may_print(void)
{
	return READ_ONCE(pause_on_oops_flag) == 0;
}

extern "C" void oops_enter(void)
{
	tracing_off();
	debug_locks_off();
	do_oops_enter_exit();
}

extern "C" void print_oops_end_marker(void)
{
	u64 id = AtomicRef(oops_id).add_fetch(1, MemoryOrder::Relaxed);

	pr_warn("---[ end trace %016llx ]---\n", (unsigned long long)id);
}

extern "C" void oops_exit(void)
{
	do_oops_enter_exit();
	print_oops_end_marker();
	kmsg_dump(KMSG_DUMP_OOPS);
}

/* The identifier is not seeded randomly: the first end marker shows 2. */
extern "C" int __init init_oops_id(void)
{
	AtomicRef(oops_id).add_fetch(1, MemoryOrder::Relaxed);
	return 0;
}
late_initcall(init_oops_id);

extern "C" void __warn(const char *file, int line, void *caller, unsigned int taint,
		       struct pt_regs *regs, struct warn_args *args)
{
	disable_trace_on_warning();

	pr_warn("------------[ cut here ]------------\n");
	if (file)
		pr_warn("WARNING: CPU: %d PID: %d at %s:%d %pS\n", raw_smp_processor_id(),
			task_pid_nr(current), file, line, caller);
	else
		pr_warn("WARNING: CPU: %d PID: %d at %pS\n", raw_smp_processor_id(),
			task_pid_nr(current), caller);

	if (args)
		vprintk(args->fmt, args->args);

	if (panic_on_warn) {
		/* Cleared first, so that a warning on the panic path cannot recurse. */
		panic_on_warn = 0;
		panic("panic_on_warn set ...\n");
	}

	print_modules();
	if (regs)
		show_regs(regs);
	else
		dump_stack();

	print_oops_end_marker();
	add_taint(taint, LOCKDEP_STILL_OK);
}

extern "C" void warn_slowpath_fmt(const char *file, int line, const char *fmt, ...)
{
	struct warn_args args;

	args.fmt = fmt;
	va_start(args.args, fmt);
	__warn(file, line, __builtin_return_address(0), TAINT_WARN, nullptr, &args);
	va_end(args.args);
}

extern "C" void warn_slowpath_fmt_taint(const char *file, int line, unsigned int taint,
					const char *fmt, ...)
{
	struct warn_args args;

	args.fmt = fmt;
	va_start(args.args, fmt);
	__warn(file, line, __builtin_return_address(0), taint, nullptr, &args);
	va_end(args.args);
}

extern "C" void warn_slowpath_null(const char *file, int line)
{
	__warn(file, line, __builtin_return_address(0), TAINT_WARN, nullptr, nullptr);
}

extern "C" void __stack_chk_fail(void)
{
	panic("stack-protector: Kernel stack is corrupted in: %p\n", __builtin_return_address(0));
}

/* "oops=panic" turns every oops into a panic; other values change nothing. */
extern "C" int __init oops_setup(char *s)
{
	if (!s)
		return -EINVAL;
	if (!strcmp(s, "panic"))
		panic_on_oops = 1;
	return 0;
}
early_param("oops", oops_setup);
