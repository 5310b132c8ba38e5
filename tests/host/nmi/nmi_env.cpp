#include "nmi_env.h"
#include <varno/trace_hwlat.h>
#include <varno/irq_work.h>
#include <asm/hardirq.h>
#include <asm/x86_init.h>
#include <varno/cpumask.h>

namespace {
NmiEnv env;
}

NmiEnv &nmi_env() { return env; }
void nmi_env_reset() { env = NmiEnv{}; }

extern "C" {
/* No crash is ever in progress here: nothing asks this processor to stop while it waits. */
void run_crash_ipi_callback(struct pt_regs *regs) {}

unsigned long host_cr2;
irq_cpustat_t irq_stat;
int __preempt_count;
int cpu_number;
volatile unsigned long jiffies;
/* The one processor is online: the handlers' trace event (never enabled here) tests it. */
struct cpumask __cpu_online_mask = { { 1UL } };

/* rcu_host.cpp frees kfree_rcu() objects; nothing here allocates any. */
void kfree(const void *p) {}

u32 host_port_in(u16 port, int width)
{
	return port == 0x61 ? env.port61 : 0xff;
}

/* The platform's status-port reader: the PC default, over the modelled port. */
static unsigned char pc_get_nmi_reason(void)
{
	return (unsigned char)host_port_in(0x61, 1);
}

struct x86_platform_ops x86_platform = [] {
	struct x86_platform_ops ops = {};
	ops.get_nmi_reason = pc_get_nmi_reason;
	return ops;
}();

void host_port_out(u16 port, u32 value, int width)
{
	if (port == 0x61)
		env.port61_writes.push_back((u8)value);
}

void printk_nmi_enter(void) { env.printk_nmi_depth++; }
void printk_nmi_exit(void) { env.printk_nmi_depth--; }

bool irq_work_queue(struct irq_work *work)
{
	env.queued_work.push_back(work);
	return true;
}

void nmi_panic(struct pt_regs *regs, const char *msg) { env.panics.push_back(msg); }
void show_regs(struct pt_regs *regs) { env.show_regs_calls++; }
void touch_nmi_watchdog(void) { env.watchdog_touches++; }
void __udelay(unsigned long usecs) { env.udelay_total += usecs; }
u64 local_clock(void) { return env.clock_ns; }
/* nmi_handle times its handlers with the raw scheduler clock. */
u64 sched_clock(void) { return env.clock_ns; }

int is_debug_stack(unsigned long addr) { return env.on_debug_stack; }
void debug_stack_set_zero(void) { env.debug_idt_switches++; }
void debug_stack_reset(void) { env.debug_idt_switches--; }

} // extern "C"

/* The hardware latency detector samples nothing here. */
bool trace_hwlat_callback_enabled;
void trace_hwlat_callback(bool) {}
