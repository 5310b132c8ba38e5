/*
 * Host fakes of the services around the panic, warning and bug-table code:
 * printk records into a buffer, and every neighbouring call is logged as an
 * event so tests can check what the code under test did and in which order.
 * Compiled as kernel-side code (kernel headers, host_prefix.h).
 */
#include <varno/console.h>
#include <varno/debug_locks.h>
#include <varno/irqflags.h>
#include <varno/kernel.h>
#include <varno/ktest.h>
#include <varno/moduleparam.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/smp.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/delay.h>
#include <varno/kexec.h>
#include <varno/kmsg_dump.h>
#include <varno/module.h>
#include <varno/nmi.h>
#include <varno/reboot.h>
#include <varno/sched.h>
#include <asm/kdebug.h>
#include <asm/reboot.h>
#include <asm/smp.h>
#include "fake_api.h"

extern "C" long write(int fd, const void *buf, size_t count);

extern "C" {
DEFINE_PER_CPU(int, cpu_number);
DEFINE_PER_CPU(int, __preempt_count);
int oops_in_progress;
bool early_boot_irqs_disabled;
int debug_locks = 1;
int debug_locks_silent;
const struct kernel_param_ops param_ops_int = {};
const struct kernel_param_ops param_ops_bool = {};
void (*fake_on_restart)(void);
void (*fake_on_self_stop)(void);

}

/* The warning line's task: the host runs only its boot task, process 0. */
static struct task_struct boot_task;
extern "C" {
DEFINE_PER_CPU(struct task_struct *, current_task) = &boot_task;
}

static char log_buf[1 << 16];
static size_t log_len;
static char events_buf[1 << 12];
static size_t events_len;
static int mirror_fd = -1;
static unsigned long long delay_us;
static unsigned long nmi_touches;
static bool softlockup_touched;

static void mirror(const char *s, size_t n)
{
	if (mirror_fd >= 0)
		write(mirror_fd, s, n);
}

static void append_log(const char *s, size_t n)
{
	if (n > sizeof(log_buf) - 1 - log_len)
		n = sizeof(log_buf) - 1 - log_len;
	memcpy(log_buf + log_len, s, n);
	log_len += n;
	log_buf[log_len] = '\0';
	mirror(s, n);
}

extern "C" void fake_event(const char *fmt, ...)
{
	char one[128];
	va_list args;
	va_start(args, fmt);
	int n = vscnprintf(one, sizeof(one), fmt, args);
	va_end(args);
	events_len += scnprintf(events_buf + events_len, sizeof(events_buf) - events_len, "%s%s",
				events_len ? "," : "", one);
	char line[136];
	int m = scnprintf(line, sizeof(line), "@%.*s\n", n, one);
	mirror(line, m);
}

extern "C" void fake_reset(void)
{
	log_len = 0;
	log_buf[0] = '\0';
	events_len = 0;
	events_buf[0] = '\0';
	mirror_fd = -1;
	delay_us = 0;
	nmi_touches = 0;
	softlockup_touched = false;
	debug_locks = 1;
	oops_in_progress = 0;
	early_boot_irqs_disabled = false;
	cpu_number = 0;
	__preempt_count = 0;
	local_irq_enable();
	fake_on_restart = nullptr;
	fake_on_self_stop = nullptr;
	smp_ops.crash_stop_other_cpus = nullptr;
}

extern "C" const char *fake_log(void) { return log_buf; }
extern "C" const char *fake_events(void) { return events_buf; }
extern "C" void fake_mirror_to_fd(int fd) { mirror_fd = fd; }
extern "C" int fake_irqs_disabled(void) { return irqs_disabled(); }
extern "C" void fake_set_cpu(int cpu) { cpu_number = cpu; }
extern "C" void fake_set_debug_locks(int on) { debug_locks = on; }
extern "C" unsigned long long fake_delay_us(void) { return delay_us; }
extern "C" unsigned long fake_nmi_touches(void) { return nmi_touches; }

/* The log. */
extern "C" int vprintk(const char *fmt, va_list args)
{
	char text[1024];
	int n = vscnprintf(text, sizeof(text), fmt, args);
	append_log(text, n);
	return n;
}

extern "C" int printk(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int n = vprintk(fmt, args);
	va_end(args);
	return n;
}

extern "C" void console_verbose(void) { fake_event("console_verbose"); }
extern "C" void console_flush_on_panic(void) { fake_event("console_flush_on_panic"); }
extern "C" void dump_stack(void) { fake_event("dump_stack"); }
extern "C" void bust_spinlocks(int yes) { fake_event("bust_spinlocks %d", yes); }

extern "C" int debug_locks_off(void)
{
	fake_event("debug_locks_off");
	int was = debug_locks;
	debug_locks = 0;
	return was && !debug_locks_silent;
}

/* The test runner's hooks (<varno/ktest.h>): panic's call is recorded. */
static void fake_ktest_panic_hook(void) { fake_event("ktest_panic_hook"); }
static void fake_ktest_run_final(void) {}
[[gnu::used, gnu::retain, gnu::section("test_hooks"), gnu::aligned(8)]]
static const struct test_hooks fake_test_hooks = { fake_ktest_panic_hook, fake_ktest_run_final };

/* Services of other subsystems that the panic path calls. */
extern "C" void kmsg_dump(enum kmsg_dump_reason reason) { fake_event("kmsg_dump %d", reason); }
extern "C" void printk_nmi_flush_on_panic(void) { fake_event("printk_nmi_flush_on_panic"); }
extern "C" void __crash_kexec(struct pt_regs *regs) { fake_event("__crash_kexec"); }
/* The platform's stops of the other processors: any stop (smp_send_stop) and the crash-dump one. */
static void fake_stop_other_cpus(int wait) { fake_event("stop_other_cpus %d", wait); }
static void fake_crash_stop_other_cpus(void) { fake_event("crash_stop_other_cpus"); }
extern "C" {
struct smp_ops smp_ops = { .stop_other_cpus = fake_stop_other_cpus };
}
extern "C" void fake_set_crash_stop(int on)
{
	smp_ops.crash_stop_other_cpus = on ? fake_crash_stop_other_cpus : nullptr;
}
extern "C" void touch_nmi_watchdog(void) { nmi_touches++; }
/* Recorded once: the final loop touches it for ever. */
extern "C" void touch_softlockup_watchdog(void)
{
	if (!softlockup_touched)
		fake_event("touch_softlockup_watchdog");
	softlockup_touched = true;
}
extern "C" void print_modules(void) { fake_event("print_modules"); }
extern "C" const struct exception_table_entry *search_module_extables(unsigned long addr) { return nullptr; }
extern "C" void show_regs(struct pt_regs *regs) { fake_event("show_regs"); }
extern "C" void disable_trace_on_warning(void) { fake_event("disable_trace_on_warning"); }
extern "C" void tracing_off(void) { fake_event("tracing_off"); }
extern "C" void __udelay(unsigned long usecs) { delay_us += usecs; }

extern "C" void nmi_panic_self_stop(struct pt_regs *regs)
{
	fake_event("nmi_panic_self_stop");
	if (fake_on_self_stop)
		fake_on_self_stop();
}

extern "C" void emergency_restart(void)
{
	fake_event("emergency_restart");
	if (fake_on_restart)
		fake_on_restart();
}

extern "C" void machine_emergency_restart(void) { emergency_restart(); }

/*
 * The trap code's check of the trapping instruction. Its kernel version
 * reads through the fault-protected probe; every address a host test hands
 * in is readable.
 */
extern "C" int is_valid_bugaddr(unsigned long addr)
{
	const u8 *insn = (const u8 *)addr;
	return insn[0] == 0x0f && insn[1] == 0x0b;
}

/* Registering on the die chain syncs the kernel mappings: the host has one set of page tables. */
extern "C" void vmalloc_sync_all(void) {}
