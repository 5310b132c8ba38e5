/*
 * The simulated hypervisor's timer, vm_assist and platform calls, and the
 * pieces of the generic time code the guest's Xen time support hands its
 * results to (clocksource and clock-event registration, the system time,
 * the timekeeping notifier chain), recorded in tsim.
 */
#include "xen_sim.h"

#include <cstring>

#include "host_prefix.h"
/* The kernel's time records under their own names: the host keeps its own. */
#define timespec varno_timespec
#define timeval varno_timeval
#define timezone varno_timezone
#define tm varno_tm
#define timex varno_timex
#include <varno/xen/xen.h>
#include <varno/xen/hypercall.h>
#include <varno/xen/interface.h>
#include <varno/clockchips.h>
#include <varno/clocksource.h>
#include <varno/errno.h>
#include <varno/jump_label.h>
#include <varno/nmi.h>
#include <varno/notifier.h>
#include <varno/percpu.h>
#include <varno/rcutree.h>
#include <varno/sched/sysctl.h>
#include <varno/smp.h>
#include <varno/time64.h>
#include <varno/timekeeping.h>
#include <varno/timekeeper_internal.h>
#include <asm/cpufeature.h>
#include <asm/paravirt.h>
#include <asm/x86_init.h>
#include "../../../arch/x86/xen/xen-ops.h"
#undef timespec
#undef timeval
#undef timezone
#undef tm
#undef timex
#include "host_unprefix.h"

namespace xensim {
TimeSim tsim;
}
using namespace xensim;

/* Xen raises VIRQ_TIMER of the vCPU at once when the expiry has passed. */
void xensim::time_timer_expired(int vcpu)
{
	for (uint32_t port = 1; port < hv.ports.size(); port++) {
		const Port &p = hv.ports[port];
		if (p.kind == Port::VIRQ && p.virq == VIRQ_TIMER && (int)p.vcpu == vcpu)
			hv.raise(port);
	}
}

std::pair<int64_t, long> xensim::time_wallclock()
{
	struct timespec64 ts = {};
	xen_get_wallclock(&ts);
	return { (int64_t)ts.tv_sec, ts.tv_nsec };
}

int xensim::time_set_wallclock()
{
	struct timespec64 ts = { 1, 2 };
	return xen_set_wallclock(&ts);
}

int xensim::time_push(int64_t sec, uint32_t nsec, unsigned long was_set)
{
	/* Shifted nanoseconds with a fraction below the shift, as the timekeeper keeps them. */
	struct timekeeper tk;
	memset(&tk, 0, sizeof(tk));
	tk.xtime_sec = (u64)sec;
	tk.tkr_mono.shift = 8;
	tk.tkr_mono.xtime_nsec = ((u64)nsec << 8) | 0x7f;
	return xen_pvclock_gtod_notify(nullptr, was_set, &tk);
}

extern "C" {

long HYPERVISOR_set_timer_op(u64 timeout)
{
	tsim.set_timer.push_back(timeout);
	int vcpu = (int)xen_vcpu_nr(smp_processor_id());
	if (tsim.set_timer_result == 0 && timeout != 0 && timeout <= shared->vcpu_info[vcpu].time.system_time)
		time_timer_expired(vcpu);
	return tsim.set_timer_result;
}

long HYPERVISOR_vm_assist(unsigned int cmd, unsigned int type)
{
	tsim.vm_assists.emplace_back(cmd, type);
	return tsim.vm_assist_result;
}

long HYPERVISOR_platform_op(struct xen_platform_op *op)
{
	long rc;
	if (platform_hook && platform_hook(op, &rc))
		return rc;
	SetTime t = { op->cmd, op->interface_version, 0, 0, 0 };
	if (op->cmd == XENPF_settime64) {
		t.secs = op->u.settime64.secs;
		t.nsecs = op->u.settime64.nsecs;
		t.system_time = op->u.settime64.system_time;
		if (op->u.settime64.mbz != 0)
			return -EINVAL;
	} else if (op->cmd == XENPF_settime32) {
		t.secs = op->u.settime32.secs;
		t.nsecs = op->u.settime32.nsecs;
		t.system_time = op->u.settime32.system_time;
	}
	tsim.settimes.push_back(t);
	auto it = tsim.platform_result.find(op->cmd);
	return it == tsim.platform_result.end() ? 0 : it->second;
}

/* The generic time code, as far as the guest's time support reaches it. */
int __clocksource_register_scale(struct clocksource *cs, u32 scale, u32 freq)
{
	tsim.clocksources.emplace_back(cs, scale * freq);
	return 0;
}
void clockevents_register_device(struct clock_event_device *dev)
{
	tsim.clockevents.push_back(dev);
}
int do_settimeofday64(const struct timespec64 *ts)
{
	tsim.settimeofday.emplace_back((int64_t)ts->tv_sec, ts->tv_nsec);
	return 0;
}
int pvclock_gtod_register_notifier(struct notifier_block *nb)
{
	tsim.gtod_notifiers.push_back(nb);
	return 0;
}
void setup_force_cpu_cap(unsigned int bit)
{
	tsim.forced_caps.push_back(bit);
}

struct pv_time_ops pv_time_ops;
struct x86_platform_ops x86_platform;
struct x86_cpuinit_ops x86_cpuinit;
void x86_init_noop(void) {}
struct static_key_false paravirt_steal_enabled;
struct static_key_false paravirt_steal_rq_enabled;

/* What the paravirtual clock pokes when Xen had the guest stopped. */
void touch_softlockup_watchdog_sync(void) {}
void clocksource_touch_watchdog(void) {}
void rcu_cpu_stall_reset(void) {}
void reset_hung_task_detector(void) {}

} // extern "C"
