/*
 * Time under Xen against the simulated hypervisor: the clock read from the
 * vCPU time records, timers programmed through either interface reaching
 * Xen with the right absolute expiry (and raising the timer event when it
 * has passed), steal time from the run-state records across a suspend, and
 * the initial domain's time push to Xen.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "xen_sim.h"
#include "common/printk_host.h"

#include "host_prefix.h"
/* The kernel's time records under their own names: the host keeps its own. */
#define timespec varno_timespec
#define timeval varno_timeval
#define timezone varno_timezone
#define tm varno_tm
#define timex varno_timex
#include <varno/xen/xen.h>
#include <varno/xen/events.h>
#include <varno/xen/interface.h>
#include <varno/clockchips.h>
#include <varno/clocksource.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/interrupt.h>
#include <varno/notifier.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/smp.h>
#include <asm/cpufeature.h>
#include <asm/paravirt.h>
#include <asm/pvclock.h>
#include <asm/x86_init.h>
#include "../../../arch/x86/xen/xen-ops.h"
#undef timespec
#undef timeval
#undef timezone
#undef tm
#undef timex
#include "host_unprefix.h"

using namespace xensim;

namespace {

/* Xen's time record of a vCPU reading system_time exactly (no TSC scaling). */
void set_time(int vcpu, uint64_t system_time)
{
	struct vcpu_time_info &t = shared->vcpu_info[vcpu].time;
	t.version += 2;
	t.system_time = system_time;
	t.tsc_to_system_mul = 0;
	t.tsc_shift = 0;
	/* The stable flag, so that reads follow the record down as well as up. */
	reinterpret_cast<struct pvclock_vcpu_time_info *>(&t)->flags = PVCLOCK_TSC_STABLE_BIT;
}

struct XenTime : ::testing::Test {
	void SetUp() override
	{
		reset(false);
		host_log_reset();
		tsim = TimeSim{};
		pvclock_set_flags(PVCLOCK_TSC_STABLE_BIT);
		saved_start_info = xen_start_info;
	}
	void TearDown() override
	{
		pvclock_set_flags(0);
		xen_start_info = saved_start_info;
		host_cpu = 0;
	}
	struct start_info *saved_start_info;
};

TEST_F(XenTime, ClockAndWallClockReadTheVcpuRecords)
{
	for (int cpu = 0; cpu < NR_VCPUS; cpu++)
		set_time(cpu, 1000000000ULL * (uint64_t)(cpu + 1) + 17);
	for (int cpu = 0; cpu < NR_VCPUS; cpu++) {
		host_cpu = cpu;
		EXPECT_EQ(xen_clocksource_read(), 1000000000ULL * (uint64_t)(cpu + 1) + 17) << cpu;
		EXPECT_EQ(xen_clocksource_get_cycles(nullptr), xen_clocksource_read()) << cpu;
	}

	/* Wall clock = Xen's wall clock at system time 0 + this vCPU's system time. */
	host_cpu = 1;
	shared->wc_version = 2;
	shared->wc_sec = 1700000000;
	shared->wc_nsec = 900000000;
	set_time(1, 2500000000ULL);
	EXPECT_EQ(time_wallclock(), std::make_pair((int64_t)1700000003, 400000000L));
	EXPECT_EQ(time_set_wallclock(), -1);

	/* The TSC rate from vCPU 0's record: 2^31 / 2^32 ns per tick is 2 GHz. */
	shared->vcpu_info[0].time.tsc_to_system_mul = 0x80000000u;
	shared->vcpu_info[0].time.tsc_shift = 0;
	EXPECT_EQ(xen_tsc_khz(), 2000000UL);
	shared->vcpu_info[0].time.tsc_shift = -1;
	EXPECT_EQ(xen_tsc_khz(), 4000000UL);
}

/* Where a timer went: set_timer_op or the vCPU's single-shot timer. */
struct TimerVariant {
	const char *what;
	long stop_periodic;	/* what VCPUOP_stop_periodic_timer answers */
	int cpu;
	bool vcpuop;
};

unsigned int timer_events;
void count_event(struct clock_event_device *evt)
{
	timer_events++;
}

size_t timer_events_of(const std::vector<std::pair<int, int>> &ops, int cmd, int vcpu)
{
	size_t n = 0;
	for (const auto &op : ops)
		n += op.first == cmd && op.second == vcpu;
	return n;
}

TEST_F(XenTime, TimerInitChoosesTheInterfaceAndProgramsAbsoluteExpiries)
{
	const TimerVariant variants[] = {
		{ "no vcpu_op timers", -ENOSYS, 1, false },
		{ "vcpu_op timers", 0, 2, true },
	};
	for (const TimerVariant &v : variants) {
		SCOPED_TRACE(v.what);
		tsim = TimeSim{};
		hv.vcpu_ops.clear();
		hv.vcpu_op_result.clear();
		hv.vcpu_op_result[VCPUOP_stop_periodic_timer] = v.stop_periodic;
		host_cpu = v.cpu;
		set_time(v.cpu, 5000000000ULL);
		shared->wc_sec = 100;

		xen_time_init();
		hv.vcpu_op_result.clear();

		/* The clocksource counts nanoseconds; an unprivileged guest ranks it above the TSC. */
		ASSERT_EQ(tsim.clocksources.size(), 1u);
		EXPECT_STREQ(tsim.clocksources[0].first->name, "xen");
		EXPECT_EQ(tsim.clocksources[0].first->rating, 400);
		EXPECT_EQ(tsim.clocksources[0].second, 1000000000u);
		ASSERT_EQ(tsim.settimeofday.size(), 1u);
		EXPECT_EQ(tsim.settimeofday[0], std::make_pair((int64_t)105, 0L));
		EXPECT_EQ(tsim.forced_caps, std::vector<unsigned int>{ X86_FEATURE_TSC });
		EXPECT_TRUE(tsim.runstate_area[v.cpu] != nullptr);
		EXPECT_EQ(tsim.vm_assists, (std::vector<std::pair<unsigned int, unsigned int>>{
						   { VMASST_CMD_enable, VMASST_TYPE_runstate_update_flag } }));
		EXPECT_EQ(pv_time_ops.steal_clock, &xen_steal_clock);
		EXPECT_TRUE(tsim.gtod_notifiers.empty());

		ASSERT_EQ(tsim.clockevents.size(), 1u);
		struct clock_event_device *evt = tsim.clockevents[0];
		EXPECT_STREQ(evt->name, "xen");
		EXPECT_EQ(evt->features, (unsigned int)CLOCK_EVT_FEAT_ONESHOT);
		EXPECT_EQ(evt->rating, 500);
		EXPECT_EQ(evt->min_delta_ns, 100000u);
		EXPECT_EQ(evt->max_delta_ns, 0xffffffffu);
		EXPECT_EQ(evt->mult, 1u);
		EXPECT_EQ(evt->shift, 0u);
		EXPECT_TRUE(cpumask_equal(evt->cpumask, cpumask_of((unsigned int)v.cpu)));
		ASSERT_GE(evt->irq, 0);
		EXPECT_EQ(evt->set_state_oneshot != nullptr, v.vcpuop);
		EXPECT_EQ(evt->set_next_event, v.vcpuop ? &xen_vcpuop_set_next_event : &xen_timerop_set_next_event);

		if (v.vcpuop) {
			evt->set_state_oneshot(evt);
			EXPECT_EQ(hv.vcpu_ops.back(), std::make_pair(VCPUOP_stop_periodic_timer, v.cpu));
		}
		clockevent_set_state(evt, CLOCK_EVT_STATE_ONESHOT);
		evt->event_handler = count_event;
		timer_events = 0;

		/* Each delta lands at now + delta; 0 (now) has passed, so Xen raises the event at once. */
		const struct { unsigned long delta; bool fires; } deltas[] = {
			{ 0, true }, { 100000, false }, { 0xffffffffUL, false },
		};
		for (const auto &d : deltas) {
			SCOPED_TRACE(d.delta);
			unsigned int before = timer_events;
			EXPECT_EQ(evt->set_next_event(d.delta, evt), 0);
			uint64_t expect = 5000000000ULL + d.delta;
			if (v.vcpuop) {
				ASSERT_FALSE(tsim.singleshot.empty());
				EXPECT_EQ(tsim.singleshot.back().vcpu, v.cpu);
				EXPECT_EQ(tsim.singleshot.back().timeout_abs_ns, expect);
				EXPECT_EQ(tsim.singleshot.back().flags, 0u);
				EXPECT_TRUE(tsim.set_timer.empty());
			} else {
				ASSERT_FALSE(tsim.set_timer.empty());
				EXPECT_EQ(tsim.set_timer.back(), expect);
				EXPECT_TRUE(tsim.singleshot.empty());
			}
			deliver(v.cpu);
			EXPECT_EQ(timer_events - before, d.fires ? 1u : 0u);
		}

		/* Programmed outside the one-shot state: a warning, and the timer is still set. */
		clockevent_set_state(evt, CLOCK_EVT_STATE_SHUTDOWN);
		size_t warned = host_warnings().size();
		size_t programmed = tsim.set_timer.size() + tsim.singleshot.size();
		EXPECT_EQ(evt->set_next_event(1000000, evt), 0);
		EXPECT_EQ(host_warnings().size(), warned + 1);
		EXPECT_EQ(tsim.set_timer.size() + tsim.singleshot.size(), programmed + 1);

		/* Shutting down cancels: a zero timeout, or both vCPU timers stopped. */
		hv.vcpu_ops.clear();
		EXPECT_EQ(evt->set_state_shutdown(evt), 0);
		if (v.vcpuop) {
			EXPECT_EQ(hv.vcpu_ops, (std::vector<std::pair<int, int>>{
						       { VCPUOP_stop_singleshot_timer, v.cpu },
						       { VCPUOP_stop_periodic_timer, v.cpu } }));
		} else {
			EXPECT_EQ(tsim.set_timer.back(), 0u);
			EXPECT_TRUE(hv.vcpu_ops.empty());
		}

		/* Resume stops Xen's periodic tick again on every online CPU, only with vcpu_op timers. */
		hv.vcpu_ops.clear();
		xen_timer_resume();
		EXPECT_EQ(timer_events_of(hv.vcpu_ops, VCPUOP_stop_periodic_timer, 0), v.vcpuop ? 1u : 0u);
		EXPECT_EQ(hv.vcpu_ops.size(), v.vcpuop ? (size_t)num_online_cpus() : 0u);

		/* Without a handler the interrupt is not ours; then the binding goes. */
		evt->event_handler = nullptr;
		EXPECT_EQ(xen_timer_interrupt(evt->irq, nullptr), IRQ_NONE);
		xen_teardown_timer(v.cpu);
		EXPECT_EQ(evt->irq, -1);
	}
}

TEST_F(XenTime, SetupTimerTwiceWarnsAndRebinds)
{
	host_cpu = 3;
	xen_setup_timer(3);
	host_log_reset();
	xen_setup_timer(3);
	std::vector<std::string> &w = host_warnings();
	ASSERT_EQ(w.size(), 1u);
	EXPECT_NE(w[0].find("for CPU3 is already allocated"), std::string::npos) << w[0];
	bool installing = false;
	for (const std::string &line : host_log_texts())
		installing |= line.find("installing Xen timer for CPU 3") != std::string::npos;
	EXPECT_TRUE(installing);
	xen_setup_timer(3);
	xen_teardown_timer(3);
	EXPECT_DEATH(xen_teardown_timer(0), "BUG");
}

TEST_F(XenTime, InitialDomainRanksBelowTscAndPushesTime)
{
	static struct start_info si;
	si.flags = SIF_INITDOMAIN;
	xen_start_info = &si;
	host_cpu = 1;
	hv.vcpu_op_result[VCPUOP_stop_periodic_timer] = -ENOSYS;
	xen_time_init();
	ASSERT_EQ(tsim.clocksources.size(), 1u);
	EXPECT_EQ(tsim.clocksources[0].first->rating, 275);
	ASSERT_EQ(tsim.gtod_notifiers.size(), 1u);
	EXPECT_EQ(tsim.gtod_notifiers[0]->notifier_call, &xen_pvclock_gtod_notify);
	tsim.clocksources[0].first->rating = 400;
	xen_teardown_timer(1);
}

TEST_F(XenTime, InitTimeOpsInstallsTheHooks)
{
	static struct start_info si;
	const struct { const char *what; unsigned long flags; bool set_wallclock; } rows[] = {
		{ "unprivileged", 0, true },
		{ "initial domain", SIF_INITDOMAIN, false },
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.what);
		si.flags = row.flags;
		xen_start_info = &si;
		x86_platform = {};
		x86_init.timers = {};
		x86_cpuinit = {};
		xen_init_time_ops();
		EXPECT_EQ(pv_time_ops.sched_clock, &xen_clocksource_read);
		EXPECT_EQ(pv_time_ops.steal_clock, &xen_steal_clock);
		EXPECT_EQ(x86_init.timers.timer_init, &xen_time_init);
		EXPECT_EQ(x86_init.timers.setup_percpu_clockev, &x86_init_noop);
		EXPECT_EQ(x86_cpuinit.setup_percpu_clockev, &x86_init_noop);
		EXPECT_EQ(x86_platform.calibrate_tsc, &xen_tsc_khz);
		EXPECT_EQ(x86_platform.get_wallclock, &xen_get_wallclock);
		EXPECT_EQ(x86_platform.set_wallclock == &xen_set_wallclock, row.set_wallclock);
	}
	x86_platform = {};
	x86_init.timers = {};
	x86_cpuinit = {};
}

/* Run-state records as Xen writes them: registered, then filled in place. */
struct vcpu_runstate_info *runstate_of(int cpu)
{
	if (!tsim.runstate_area[cpu])
		xen_setup_runstate_info(cpu);
	return static_cast<struct vcpu_runstate_info *>(tsim.runstate_area[cpu]);
}

void write_runstate(int cpu, int state, uint64_t running, uint64_t runnable, uint64_t blocked, uint64_t offline)
{
	struct vcpu_runstate_info *rs = runstate_of(cpu);
	rs->state = state;
	rs->state_entry_time = running + runnable + blocked + offline;
	rs->time[RUNSTATE_running] = running;
	rs->time[RUNSTATE_runnable] = runnable;
	rs->time[RUNSTATE_blocked] = blocked;
	rs->time[RUNSTATE_offline] = offline;
}

uint64_t steal(int cpu)
{
	preempt_disable();
	uint64_t s = xen_steal_clock(cpu);
	preempt_enable();
	return s;
}

TEST_F(XenTime, StealIsRunnablePlusOfflineTime)
{
	const struct { int state; uint64_t t[4]; bool stolen; } rows[] = {
		{ RUNSTATE_running, { 500, 0, 0, 0 }, false },
		{ RUNSTATE_runnable, { 500, 70, 30, 0 }, true },
		{ RUNSTATE_blocked, { 500, 70, 3000, 11 }, false },
		{ RUNSTATE_offline, { 1, 2, 4, 8 }, false },
	};
	for (int cpu = 0; cpu < NR_VCPUS; cpu++) {
		write_runstate(cpu, RUNSTATE_running, 0, 0, 0, 0);
		/* Earlier domains' time comes on top of what this record holds. */
		uint64_t base = steal(cpu);
		for (const auto &row : rows) {
			SCOPED_TRACE(testing::Message() << "cpu " << cpu << " state " << row.state);
			write_runstate(cpu, row.state, row.t[0], row.t[1], row.t[2], row.t[3]);
			EXPECT_EQ(steal(cpu), base + row.t[1] + row.t[3]);
			EXPECT_EQ(xen_vcpu_stolen(cpu), row.stolen);
		}
	}
	EXPECT_EQ(hv.vcpu_ops.front(), std::make_pair(VCPUOP_register_runstate_memory_area, 0));
}

TEST_F(XenTime, SnapshotWaitsOutXenRewritingTheRecord)
{
	write_runstate(2, RUNSTATE_running, 0, 0, 0, 0);
	uint64_t base = steal(2);
	struct vcpu_runstate_info *rs = runstate_of(2);
	/* Xen is half-way through: the update bit is set and the times are torn. */
	__atomic_store_n(&rs->state_entry_time, 100 | XEN_RUNSTATE_UPDATE, __ATOMIC_RELEASE);
	rs->time[RUNSTATE_runnable] = 999999;
	std::thread xen([rs] {
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
		rs->time[RUNSTATE_runnable] = 40;
		rs->time[RUNSTATE_offline] = 2;
		__atomic_store_n(&rs->state_entry_time, 200, __ATOMIC_RELEASE);
	});
	uint64_t s = steal(2);
	xen.join();
	EXPECT_EQ(s, base + 42);
}

/* As the suspend path calls it: on one CPU, not preemptible. */
void manage(int action)
{
	preempt_disable();
	xen_manage_runstate_time(action);
	preempt_enable();
}

TEST_F(XenTime, StealNeverDecreasesOverSuspendAndResume)
{
	for (int cpu = 0; cpu < NR_VCPUS; cpu++)
		write_runstate(cpu, RUNSTATE_running, 0, 0, 0, 0);
	uint64_t base[NR_VCPUS];
	for (int cpu = 0; cpu < NR_VCPUS; cpu++)
		base[cpu] = steal(cpu);
	for (int cpu = 0; cpu < NR_VCPUS; cpu++)
		write_runstate(cpu, RUNSTATE_running, 1000, 100 * (uint64_t)(cpu + 1), 50, 7);

	const char *fn = "xen_manage_runstate_time";
	/* A cancelled suspend (1) after -1 keeps nothing twice. */
	manage(-1);
	manage(1);
	for (int cpu = 0; cpu < NR_VCPUS; cpu++)
		EXPECT_EQ(steal(cpu), base[cpu] + 100 * (uint64_t)(cpu + 1) + 7);

	/* Suspend, then the new domain's records start from zero. */
	manage(-1);
	for (int cpu = 0; cpu < NR_VCPUS; cpu++) {
		tsim.runstate_area[cpu] = nullptr;
		xen_setup_runstate_info(cpu);
		write_runstate(cpu, RUNSTATE_running, 0, 0, 0, 0);
	}
	host_log_reset();
	manage(0);
	EXPECT_TRUE(host_log_texts().empty());
	for (int cpu = 0; cpu < NR_VCPUS; cpu++) {
		EXPECT_EQ(steal(cpu), base[cpu] + 100 * (uint64_t)(cpu + 1) + 7) << cpu;
		write_runstate(cpu, RUNSTATE_running, 10, 3, 0, 1);
		EXPECT_EQ(steal(cpu), base[cpu] + 100 * (uint64_t)(cpu + 1) + 7 + 4) << cpu;
	}

	/* Another migration: what earlier domains left is kept as well. */
	manage(-1);
	for (int cpu = 0; cpu < NR_VCPUS; cpu++)
		write_runstate(cpu, RUNSTATE_running, 0, 0, 0, 0);
	manage(0);
	for (int cpu = 0; cpu < NR_VCPUS; cpu++)
		EXPECT_EQ(steal(cpu), base[cpu] + 100 * (uint64_t)(cpu + 1) + 7 + 4) << cpu;

	/* A second resume has nothing saved: a warning, nothing added. */
	manage(0);
	std::vector<std::string> log = host_log_texts();
	ASSERT_EQ(log.size(), 1u);
	EXPECT_EQ(log[0], std::string(fn) + ": cannot accumulate runstate time as runstate_delta is NULL");
	for (int cpu = 0; cpu < NR_VCPUS; cpu++)
		EXPECT_EQ(steal(cpu), base[cpu] + 100 * (uint64_t)(cpu + 1) + 7 + 4) << cpu;

	/* Suspends without a resume: reported once, and the older array is freed, not leaked. */
	host_log_reset();
	manage(-1);
	manage(-1);
	manage(-1);
	log = host_log_texts();
	size_t leaks = 0;
	for (const std::string &line : log)
		leaks += line == std::string(fn) + ": memory leak as runstate_delta is not NULL";
	EXPECT_EQ(leaks, 1u);
	manage(1);
}

TEST_F(XenTime, InitialDomainPushesTimeAtMostEveryElevenMinutes)
{
	set_time(0, 123456789);
	const int64_t t0 = 4000000000LL;	/* beyond 32 bits of seconds */
	struct Step {
		const char *what;
		int64_t sec;
		unsigned long was_set;
		long result64;	/* what the 64-bit form answers */
		std::vector<uint32_t> cmds;	/* platform_op commands Xen sees */
		int ret;
	};
	const Step steps[] = {
		{ "clock set", t0, 1, 0, { XENPF_settime64 }, NOTIFIER_RESULT_OK },
		{ "659 s later", t0 + 659, 0, 0, {}, NOTIFIER_RESULT_OK },
		{ "660 s later", t0 + 660, 0, 0, { XENPF_settime64 }, NOTIFIER_RESULT_OK },
		{ "set again at once", t0 + 661, 1, 0, { XENPF_settime64 }, NOTIFIER_RESULT_OK },
		{ "due, but refused", t0 + 661 + 660, 0, -EIO, { XENPF_settime64 }, 0x8002 },
		{ "retried at the next update", t0 + 661 + 661, 0, 0, { XENPF_settime64 }, NOTIFIER_RESULT_OK },
		{ "within the interval", t0 + 661 + 700, 0, 0, {}, NOTIFIER_RESULT_OK },
		{ "old Xen: 32-bit form", t0 + 5000, 1, -ENOSYS, { XENPF_settime64, XENPF_settime32 }, NOTIFIER_RESULT_OK },
		{ "32-bit form kept", t0 + 5001, 1, 0, { XENPF_settime32 }, NOTIFIER_RESULT_OK },
	};
	for (const Step &s : steps) {
		SCOPED_TRACE(s.what);
		tsim.settimes.clear();
		tsim.platform_result.clear();
		tsim.platform_result[XENPF_settime64] = s.result64;
		EXPECT_EQ(time_push(s.sec, 250000000, s.was_set), s.ret);
		std::vector<uint32_t> cmds;
		for (const SetTime &t : tsim.settimes) {
			cmds.push_back(t.cmd);
			EXPECT_EQ(t.version, XENPF_INTERFACE_VERSION);
			EXPECT_EQ(t.nsecs, 250000000u);
			EXPECT_EQ(t.system_time, 123456789u);
			EXPECT_EQ(t.secs, t.cmd == XENPF_settime64 ? (uint64_t)s.sec : (uint64_t)(uint32_t)s.sec);
		}
		EXPECT_EQ(cmds, s.cmds);
	}
}

} // namespace

namespace {

TEST_F(XenTime, HvmTimeOpsNeedVectorCallbackAndSafePvclock)
{
	const int saved_callback = xen_have_vector_callback;
	const auto saved_feature = xen_features[XENFEAT_hvm_safe_pvclock];
	const struct { const char *what; int callback; bool safe; bool installed; bool message; } rows[] = {
		{ "no vector callback", 0, true, false, false },
		{ "no safe pvclock", 1, false, false, true },
		{ "both", 1, true, true, false },
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.what);
		host_log_reset();
		xen_have_vector_callback = row.callback;
		xen_features[XENFEAT_hvm_safe_pvclock] = row.safe;
		pv_time_ops = {};
		x86_platform = {};
		x86_init.timers = {};
		x86_cpuinit = {};
		xen_hvm_init_time_ops();
		EXPECT_EQ(pv_time_ops.sched_clock == &xen_clocksource_read, row.installed);
		EXPECT_EQ(x86_init.timers.setup_percpu_clockev == &xen_time_init, row.installed);
		EXPECT_EQ(x86_cpuinit.setup_percpu_clockev == &xen_hvm_setup_cpu_clockevents, row.installed);
		EXPECT_EQ(x86_platform.set_wallclock == &xen_set_wallclock, row.installed);
		EXPECT_EQ(x86_platform.calibrate_tsc == &xen_tsc_khz, row.installed);
		bool said = false;
		for (const std::string &line : host_log_texts())
			said |= line == "Xen doesn't support pvclock on HVM,disable pv timer";
		EXPECT_EQ(said, row.message);
	}
	xen_have_vector_callback = saved_callback;
	xen_features[XENFEAT_hvm_safe_pvclock] = saved_feature;
	pv_time_ops = {};
	x86_platform = {};
	x86_init.timers = {};
	x86_cpuinit = {};

	/* A secondary CPU of an HVM guest: its run-state area, then its device. */
	host_cpu = 2;
	xen_hvm_setup_cpu_clockevents();
	EXPECT_TRUE(tsim.runstate_area[2] != nullptr);
	ASSERT_EQ(tsim.clockevents.size(), 1u);
	EXPECT_EQ(hv.vcpu_ops.back(), std::make_pair(VCPUOP_register_runstate_memory_area, 2));
}

} // namespace
