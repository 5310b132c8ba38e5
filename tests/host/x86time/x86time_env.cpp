/* The port model and recorders of x86time_env.h. */
#include "x86time_env.h"

#include <atomic>
#include <thread>

#include "host_prefix.h"
#include <varno/clockchips.h>
#include <varno/hpet.h>
#include <varno/clocksource.h>
#include <varno/completion.h>
#include <varno/cpuhotplug.h>
#include <varno/cpumask.h>
#include <varno/interrupt.h>
#include <varno/irq.h>
#include <varno/irqdomain.h>
#include <varno/workqueue.h>
#include <asm/cpufeature.h>
#include <asm/hpet.h>
#include <asm/processor.h>
#include <varno/delay.h>
#include <varno/mc146818rtc.h>
#include <varno/spinlock.h>
#include <varno/time64.h>
#include <asm/io.h>
#include <asm/x86_init.h>
#include <asm/time.h>
#include "host_unprefix.h"

#include "common/printk_host.h"

// Backs the timer and clock drivers with an in-memory machine, so host tests can run them without
// hardware. Port and MMIO accesses land in two shared singletons, one for the ports and recordings
// and one for the HPET registers. A test sets up inputs there, runs driver code, then checks what
// the registration stubs recorded. The remaining stubs do nothing or report a fixed result, so no
// interrupt, delay or hotplug callback ever happens. Call the reset before each case, as
// recordings otherwise accumulate.
HpetModel &hpet_model()
{
	static HpetModel m;
	return m;
}

static std::atomic<bool> hpet_running;
static std::thread hpet_thread;

void hpet_model_run(bool on)
{
	// Repeating the current state must do nothing: assigning over a joinable std::thread
	// terminates the process, and joining one that is not running throws.
	if (on == hpet_running.load())
		return;
	// Set before the thread starts, or its loop could see false and exit at once.
	hpet_running = on;
	if (on) {
		hpet_thread = std::thread([] {
			volatile uint32_t *counter = &hpet_model().reg(0xf0);
			while (hpet_running.load(std::memory_order_relaxed))
				*counter = *counter + 1;
		});
	} else {
		// After the join the counter holds still, so a test can rely on its value. A thread left
		// running at exit would terminate the process when the static std::thread is destroyed.
		hpet_thread.join();
	}
}

/*
 * While the model runs, every read of the main counter also advances it: a
 * driver watching it sees it move however little the counting thread is
 * scheduled on a loaded host.
 */
extern "C" u32 host_mmio_read32(const volatile void *addr)
{
	volatile uint32_t *counter = &hpet_model().reg(0xf0);
	if (addr == counter && hpet_running.load(std::memory_order_relaxed))
		*counter = *counter + 1;
	return *(const volatile u32 *)addr;
}

X86TimeEnv &x86time_env()
{
	static X86TimeEnv e;
	return e;
}

void x86time_env_reset()
{
	// Covers only the port model and recordings: the HPET registers, the mapped flag and a running
	// counter thread carry over to the next case.
	x86time_env() = X86TimeEnv();
	host_log_reset();
	acpi_fadt_century = 0;
	acpi_fadt_revision = 0;
}

extern "C" {
/* No PCI chipset fix-up runs on the host: no forced HPET to find or restore. */
unsigned long force_hpet_address;
void force_hpet_resume(void) {}

struct x86_platform_ops x86_platform;
int cpu_number;
int __preempt_count;

u32 host_port_in(u16 port, int width)
{
	X86TimeEnv &e = x86time_env();

	if (port == 0x71) {
		if (e.cmos_index == RTC_FREQ_SELECT) {
			e.status_a_reads++;
			// With uip_reads at 2, the first two reads show the update bit and the third shows it
			// clear.
			if (e.uip_reads > 0) {
				e.uip_reads--;
				return e.cmos[RTC_FREQ_SELECT] | RTC_UIP;
			}
			return e.cmos[RTC_FREQ_SELECT] & ~RTC_UIP;
		}
		return e.cmos[e.cmos_index & 0x7f];
	}
	if (port == e.pm_port && width == 4) {
		e.pm_reads++;
		// With values 5 and 9 queued, reads give 0xff000005, 0xff000009, then 0xff000009 again;
		// callers must mask to 24 bits.
		if (!e.pm_values.empty()) {
			e.pm_last = e.pm_values.front();
			e.pm_values.pop_front();
		}
		/* The bits above the 24-bit counter read as garbage on some chipsets. */
		return e.pm_last | 0xff000000u;
	}
	// Unclaimed ports read as all ones, as does the PM timer port at any width but 4.
	return 0xffffffffu;
}

void host_port_out(u16 port, u32 value, int width)
{
	X86TimeEnv &e = x86time_env();

	if (port == 0x70) {
		e.cmos_index = (uint8_t)value;
		return;
	}
	if (port == 0x71) {
		e.cmos[e.cmos_index & 0x7f] = (uint8_t)value;
		return;
	}
	if (port == 0x80)
		return;
	e.outs.push_back({ port, (uint8_t)value });
}

time64_t mktime64(unsigned int year, unsigned int mon, unsigned int day, unsigned int hour,
		  unsigned int min, unsigned int sec)
{
	x86time_env().mktime_calls.push_back({ year, mon, day, hour, min, sec });
	// A fixed result: tests check the decoded date through mktime_calls, not through the returned
	// time.
	return 1234567;
}

void __udelay(unsigned long usecs) {}
void __const_udelay(unsigned long xloops) {}
void __ndelay(unsigned long nsecs) {}
void __delay(unsigned long loops) {}

int __clocksource_register_scale(struct clocksource *cs, u32 scale, u32 freq)
{
	// The rate is stored in Hz: 14318 with a scale of 1000 is recorded as 14318000. The product is
	// 32 bits wide.
	x86time_env().clocksources.push_back({ cs->name, freq * scale, cs->rating });
	return 0;
}

struct clock_event_device *global_clock_event;

void *ioremap_nocache(resource_size_t offset, unsigned long size)
{
	hpet_model().mapped = true;
	return hpet_model().regs;
}

void iounmap(volatile void *addr)
{
	hpet_model().mapped = false;
}

int __printk_ratelimit(const char *func)
{
	return 1;
}

void clockevents_config_and_register(struct clock_event_device *dev, u32 freq,
				     unsigned long min_delta, unsigned long max_delta)
{
	X86TimeEnv &e = x86time_env();

	/* ticks = ns * mult >> 32, as the clock event layer would set it. */
	dev->shift = 32;
	// Widening before the shift keeps the high bits. 250 MHz gives 2^30, so 4 ns is one tick; freq
	// must stay below 1 GHz, where the quotient reaches 2^32 and truncates to 0.
	dev->mult = (u32)(((u64)freq << 32) / 1000000000ULL);

	e.clockevents.push_back({ dev->name, freq, dev->rating });
	e.ce_min_delta = min_delta;
	e.ce_max_delta = max_delta;
}

/* ---- the interrupt side of the HPET's per-CPU channels ---- */

struct cpumask __cpu_possible_mask;
struct cpuinfo_x86 boot_cpu_data;
struct workqueue_struct *system_wq;

int __bitmap_weight(const unsigned long *map, unsigned int bits)
{
	/* Only the possible mask is weighed here. */
	return (int)x86time_env().possible_cpus;
}

static struct irq_domain fake_hpet_domain;

struct irq_domain *hpet_create_irq_domain(int hpet_id)
{
	X86TimeEnv &e = x86time_env();
	e.hpet_domains_created++;
	// The attempt is counted even when it is told to fail.
	return e.hpet_domain_fails ? nullptr : &fake_hpet_domain;
}

int hpet_alloc(struct hpet_data *hd)
{
	X86TimeEnv &e = x86time_env();
	e.hpet_allocs++;
	e.hpet_alloc_state = hd->hd_state;
	// Copied, so the list outlives the caller's structure; a later call replaces it.
	e.hpet_alloc_irqs.assign(hd->hd_irq, hd->hd_irq + hd->hd_nirqs);
	return 0;
}

int hpet_assign_irq(struct irq_domain *domain, struct hpet_dev *dev, int dev_num)
{
	X86TimeEnv &e = x86time_env();
	e.hpet_msi_channels.push_back((unsigned int)dev_num);
	// Gives each channel its own nonzero interrupt: channel 2 gets 26.
	return 24 + dev_num;
}

int __cpuhp_setup_state(enum cpuhp_state state, const char *name, bool invoke,
			int (*startup)(unsigned int cpu), int (*teardown)(unsigned int cpu), bool multi_instance)
{
	x86time_env().cpuhp_states.push_back(name);
	return 0;
}

void __cpuhp_remove_state(enum cpuhp_state state, bool invoke) {}

/* The hotplug callbacks are not invoked here: nothing below runs. */
void __init_swait_queue_head(struct swait_queue_head *q, const char *name, void *key) {}
void complete(struct completion *x) {}
// Returns at once; queued work never runs here, so a real wait would hang.
void wait_for_completion(struct completion *x) {}
bool queue_work_on(int cpu, struct workqueue_struct *wq, struct work_struct *work) { return true; }
int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name, void *dev)
{
	return 0;
}
void free_irq(unsigned int irq, void *dev_id) {}
void disable_irq(unsigned int irq) {}
bool disable_hardirq(unsigned int irq) { return true; }
void enable_irq(unsigned int irq) {}
int __irq_set_affinity(unsigned int irq, const struct cpumask *mask, bool force) { return 0; }
struct irq_data *irq_get_irq_data(unsigned int irq) { return nullptr; }
void irq_domain_activate_irq(struct irq_data *irq_data) {}
void irq_domain_deactivate_irq(struct irq_data *irq_data) {}

} // extern "C"
