/*
 * The x86 "cpu" PMU against simulated counter hardware. QEMU's processor
 * model has no performance counters, so this suite gives the driver a
 * register file of its own behind the driver's hardware access: CPUID
 * leaves 0 and 10 of an Intel processor with architectural performance
 * monitoring, the event-select, counter, fixed-counter and global control,
 * status and overflow registers, RDPMC, and the local APIC's counter entry.
 * The simulated processor runs only when a case says so (sim_execute: so
 * many cycles and instructions in kernel mode), so every count is known
 * exactly; a counter that overflows with its interrupt bit set raises a
 * real NMI on this processor, which the driver's handler serves.
 *
 * Each case starts the driver on a fresh simulated unit and takes the
 * "cpu" PMU away again at its end, leaving the boot as it found it.
 */
#include <varno/ktest.h>
#include <varno/kstrtox.h>
#include <varno/perf_event.h>
#include <varno/cpumask.h>
#include <varno/delay.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/kernel.h>
#include <varno/sched.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <asm/apic.h>
#include <asm/apicdef.h>
#include <asm/hardirq.h>
#include <asm/irq_vectors.h>
#include <asm/tsc.h>
#include <varno/rcupdate.h>
#include <varno/sched/clock.h>
#include <varno/nmi.h>
#include "ktest_procfs.h"
#include "../../arch/x86/events/perf_event.h"
#include "../../kernel/events/internal.h"

extern "C" {
DECLARE_PER_CPU(bool, watchdog_nmi_touch);
DECLARE_PER_CPU(unsigned long, hrtimer_interrupts);
DECLARE_PER_CPU(unsigned long, hrtimer_interrupts_saved);
}

namespace {

constexpr int SIM_GP = 4;
constexpr int SIM_FIXED = 3;
constexpr int SIM_WIDTH = 48;
constexpr u64 SIM_MASK = (1ULL << SIM_WIDTH) - 1;

/* What the simulated processor answers in leaf 10, and how its registers misbehave. */
struct sim_config {
	unsigned int version;
	unsigned int gp;
	unsigned int fixed;
	unsigned int unavailable; /* leaf 10 EBX: architectural events missing */
	bool firmware_owns_counters; /* every event select has its enable bit set at boot */
	bool counters_read_zero;     /* an emulator's counters: writes are lost */
};

struct sim_regs {
	u64 evtsel[SIM_GP];
	u64 pmc[SIM_GP];
	u64 fixed[SIM_FIXED];
	u64 fixed_ctrl;
	u64 global_ctrl;
	u64 global_status;
	u32 lvtpc;
	int nmis_sent;
};

constinit sim_config cfg = {};
constinit sim_regs sim = {};

int sim_read_msr(u32 msr, u64 *val)
{
	if (msr >= MSR_ARCH_PERFMON_EVENTSEL0 && msr < MSR_ARCH_PERFMON_EVENTSEL0 + cfg.gp) {
		*val = sim.evtsel[msr - MSR_ARCH_PERFMON_EVENTSEL0];
		return 0;
	}
	if (msr >= MSR_ARCH_PERFMON_PERFCTR0 && msr < MSR_ARCH_PERFMON_PERFCTR0 + cfg.gp) {
		*val = cfg.counters_read_zero ? 0 : sim.pmc[msr - MSR_ARCH_PERFMON_PERFCTR0];
		return 0;
	}
	if (cfg.version >= 2) {
		if (msr >= MSR_ARCH_PERFMON_FIXED_CTR0 && msr < MSR_ARCH_PERFMON_FIXED_CTR0 + cfg.fixed) {
			*val = sim.fixed[msr - MSR_ARCH_PERFMON_FIXED_CTR0];
			return 0;
		}
		switch (msr) {
		case MSR_ARCH_PERFMON_FIXED_CTR_CTRL:
			*val = sim.fixed_ctrl;
			return 0;
		case MSR_CORE_PERF_GLOBAL_CTRL:
			*val = sim.global_ctrl;
			return 0;
		case MSR_CORE_PERF_GLOBAL_STATUS:
			*val = sim.global_status;
			return 0;
		case MSR_CORE_PERF_GLOBAL_OVF_CTRL:
			*val = 0;
			return 0;
		}
	}
	return -EIO; /* the processor's #GP */
}

int sim_write_msr(u32 msr, u64 val)
{
	if (msr >= MSR_ARCH_PERFMON_EVENTSEL0 && msr < MSR_ARCH_PERFMON_EVENTSEL0 + cfg.gp) {
		sim.evtsel[msr - MSR_ARCH_PERFMON_EVENTSEL0] = val;
		return 0;
	}
	if (msr >= MSR_ARCH_PERFMON_PERFCTR0 && msr < MSR_ARCH_PERFMON_PERFCTR0 + cfg.gp) {
		sim.pmc[msr - MSR_ARCH_PERFMON_PERFCTR0] = val & SIM_MASK;
		return 0;
	}
	if (cfg.version >= 2) {
		if (msr >= MSR_ARCH_PERFMON_FIXED_CTR0 && msr < MSR_ARCH_PERFMON_FIXED_CTR0 + cfg.fixed) {
			sim.fixed[msr - MSR_ARCH_PERFMON_FIXED_CTR0] = val & SIM_MASK;
			return 0;
		}
		switch (msr) {
		case MSR_ARCH_PERFMON_FIXED_CTR_CTRL:
			sim.fixed_ctrl = val;
			return 0;
		case MSR_CORE_PERF_GLOBAL_CTRL:
			sim.global_ctrl = val;
			return 0;
		case MSR_CORE_PERF_GLOBAL_OVF_CTRL:
			sim.global_status &= ~val;
					return 0;
		case MSR_CORE_PERF_GLOBAL_STATUS:
			return -EIO; /* read-only */
		}
	}
	return -EIO;
}

u64 sim_rdpmc(int counter)
{
	if (counter & (1 << 30))
		return sim.fixed[counter & 0xff];
	return cfg.counters_read_zero ? 0 : sim.pmc[counter];
}

void sim_cpuid(u32 leaf, u32, u32 r[4])
{
	r[0] = r[1] = r[2] = r[3] = 0;
	if (leaf == 0) {
		r[0] = 10;
		r[1] = 0x756e6547; /* "Genu" */
		r[3] = 0x49656e69; /* "ineI" */
		r[2] = 0x6c65746e; /* "ntel" */
	} else if (leaf == 10) {
		r[0] = cfg.version | cfg.gp << 8 | (u32)SIM_WIDTH << 16 | 7u << 24;
		r[1] = cfg.unavailable;
		r[3] = cfg.fixed | (u32)SIM_WIDTH << 5;
	}
}

void sim_write_lvtpc(u32 val) { sim.lvtpc = val; }

constinit const struct x86_pmu_hw_access sim_hw = {
	.read_msr = sim_read_msr,
	.write_msr = sim_write_msr,
	.rdpmc = sim_rdpmc,
	.cpuid = sim_cpuid,
	.write_lvtpc = sim_write_lvtpc,
};

/* Adds n to a counter; an overflow sets its status bit and says whether it asks for the interrupt. */
bool sim_count(u64 *counter, u64 n, int status_bit, bool pmi)
{
	u64 before = *counter;
	*counter = (before + n) & SIM_MASK;
	if (*counter >= before)
		return false;
	sim.global_status |= 1ULL << status_bit;
	return pmi;
}

bool gp_enabled(int i)
{
	if (!(sim.evtsel[i] & ARCH_PERFMON_EVENTSEL_ENABLE))
		return false;
	return cfg.version < 2 || (sim.global_ctrl & (1ULL << i));
}

/*
 * The processor runs `cycles` cycles retiring `instructions` instructions
 * in kernel mode. Counters count what their select and mode bits ask for;
 * an overflow with the interrupt bit set sends this processor an NMI and
 * waits until the handler has acknowledged it.
 */
void sim_execute(u64 cycles, u64 instructions)
{
	bool pmi = false;
	unsigned long flags;

	local_irq_save(flags);
	for (int i = 0; i < (int)cfg.gp; i++) {
		if (!gp_enabled(i) || !(sim.evtsel[i] & ARCH_PERFMON_EVENTSEL_OS))
			continue;
		u64 code = sim.evtsel[i] & INTEL_ARCH_EVENT_MASK;
		u64 n = code == 0x003c ? cycles : code == 0x00c0 ? instructions : 0;
		pmi |= sim_count(&sim.pmc[i], n, i, sim.evtsel[i] & ARCH_PERFMON_EVENTSEL_INT);
	}
	for (int j = 0; j < (int)cfg.fixed && cfg.version >= 2; j++) {
		u64 field = (sim.fixed_ctrl >> (4 * j)) & 0xf;
		if (!(field & 0x1) || !(sim.global_ctrl & (1ULL << (32 + j))))
			continue;
		u64 n = j == 0 ? instructions : cycles;
		pmi |= sim_count(&sim.fixed[j], n, 32 + j, field & 0x8);
	}
	unsigned int nmis = nmi_count(smp_processor_id());
	bool deliver = pmi && (sim.lvtpc & 0x700) == APIC_DM_NMI && !(sim.lvtpc & APIC_LVT_MASKED);
	if (deliver) {
		sim.nmis_sent++;
		apic->send_IPI_mask(cpumask_of(smp_processor_id()), NMI_VECTOR);
	}
	local_irq_restore(flags);
	/* The NMI comes at once; a bound keeps a lost one from hanging the case. */
	for (int spin = 0; deliver && spin < 10000000 && READ_ONCE(nmi_count(smp_processor_id())) == nmis; spin++)
		cpu_relax();
}

/* The driver on a fresh simulated unit for one case. */
class SimUnit {
public:
	explicit SimUnit(const sim_config &c)
	{
		cfg = c;
		sim = {};
		if (c.firmware_owns_counters)
			for (auto &e : sim.evtsel)
				e = ARCH_PERFMON_EVENTSEL_ENABLE | 0x3c;
		x86_pmu_hw = &sim_hw;
		saved_rate_ = sysctl_perf_event_max_sample_rate;
		char now[16];
		saved_percent_ = 0;
		if (kstrtoint(ktest_procfs::read(PERCENT_FILE, now, sizeof(now), true), 10, &saved_percent_))
			saved_percent_ = 0;
		/*
		 * An emulated sampling interrupt takes host time the simulated
		 * counters know nothing of: with the time check on, the first slow
		 * one would lower the rate and throttle the very samples counted
		 * here. The check is off while the unit stands.
		 */
		if (saved_percent_)
			ktest_procfs::write(PERCENT_FILE, "0");
		init_ret_ = init_hw_perf_events();
	}
	~SimUnit()
	{
		/*
		 * Under emulation a sampling interrupt is slow enough to lower
		 * the sample rate: later suites of the boot get the rate back.
		 */
		char text[16];
		if (saved_percent_) {
			snprintf(text, sizeof(text), "%d", saved_percent_);
			ktest_procfs::write(PERCENT_FILE, text);
		}
		if (sysctl_perf_event_max_sample_rate != saved_rate_) {
			snprintf(text, sizeof(text), "%d", saved_rate_);
			ktest_procfs::write(RATE_FILE, text);
		}
		if (!list_empty(&x86_cpu_pmu.entry))
			perf_pmu_unregister(&x86_cpu_pmu);
		x86_pmu = {};
		x86_pmu_hw = &x86_pmu_native_hw;
		for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
			*per_cpu_ptr(&cpu_hw_events, cpu) = {};
	}
	SimUnit(const SimUnit &) = delete;
	SimUnit &operator=(const SimUnit &) = delete;
	int init_ret() const { return init_ret_; }
	bool driven() const { return x86_pmu.handle_irq != nullptr && !list_empty(&x86_cpu_pmu.entry); }

	static constexpr const char *RATE_FILE = "sys/kernel/perf_event_max_sample_rate";
	static constexpr const char *PERCENT_FILE = "sys/kernel/perf_cpu_time_max_percent";

private:
	int init_ret_;
	int saved_rate_;
	int saved_percent_;
};

constexpr sim_config SIM_V2 = { .version = 2, .gp = SIM_GP, .fixed = SIM_FIXED, .unavailable = 0,
				 .firmware_owns_counters = false, .counters_read_zero = false };

struct sample_log {
	int samples;
	u64 period_sum;
	bool wrong_period;
	u64 want_period;
};

void log_overflow(struct perf_event *event, struct perf_sample_data *data, struct pt_regs *)
{
	auto *log = (sample_log *)event->overflow_handler_context;
	log->samples++;
	log->period_sum += data->period;
	if (data->period != log->want_period)
		log->wrong_period = true;
}

struct perf_event *open_on_cpu(struct perf_event_attr *attr, sample_log *log = nullptr)
{
	attr->size = sizeof(*attr);
	return perf_event_create_kernel_counter(attr, (int)smp_processor_id(), nullptr, log ? log_overflow : nullptr,
						log);
}

struct perf_event_attr hw_attr(u32 type, u64 config)
{
	struct perf_event_attr a = {};
	a.type = type;
	a.config = config;
	return a;
}

u64 count_of(struct perf_event *e)
{
	u64 enabled, running;
	return perf_event_read_value(e, &enabled, &running);
}

void release(struct perf_event *e)
{
	if (!IS_ERR_OR_NULL(e))
		perf_event_release_kernel_counter(e);
}

/* Start-up decides between the hardware and software events only. */
void startup_checks_the_hardware(struct ktest *t)
{
	struct row {
		const char *name;
		sim_config c;
		bool driven;
	};
	const row rows[] = {
		{ "version 2", SIM_V2, true },
		{ "version 1 (no global registers)", { 1, SIM_GP, 0, 0, false, false }, true },
		{ "no architectural monitoring", { 0, SIM_GP, 0, 0, false, false }, false },
		{ "firmware owns every counter", { 2, SIM_GP, SIM_FIXED, 0, true, false }, false },
		{ "counters that do not keep a value", { 2, SIM_GP, SIM_FIXED, 0, false, true }, false },
	};
	for (const row &r : rows) {
		SimUnit unit(r.c);
		KTEST_CASE_EQ(t, r.name, unit.init_ret(), 0);
		KTEST_CASE_EQ(t, r.name, unit.driven(), r.driven);
		struct perf_event_attr a = hw_attr(PERF_TYPE_HARDWARE, PERF_COUNT_HW_CPU_CYCLES);
		struct perf_event *e = open_on_cpu(&a);
		KTEST_CASE_EQ(t, r.name, IS_ERR(e) ? PTR_ERR(e) : 0, r.driven ? 0 : -ENOENT);
		release(e);
		if (!r.driven)
			continue;
		KTEST_CASE_EQ(t, r.name, x86_pmu.num_counters, SIM_GP);
		KTEST_CASE_EQ(t, r.name, x86_pmu.cntval_mask, SIM_MASK);
		KTEST_CASE_EQ(t, r.name, x86_pmu.num_counters_fixed, r.c.version >= 2 ? SIM_FIXED : 0);
		/* Counters left running by firmware would count from boot on: none runs before an event asks. */
		for (int i = 0; i < SIM_GP; i++)
			KTEST_CASE_EQ(t, r.name, sim.evtsel[i] & ARCH_PERFMON_EVENTSEL_ENABLE, 0);
		KTEST_CASE_EQ(t, r.name, sim.lvtpc, APIC_DM_NMI);
	}
}

/*
 * Cycles and instructions on their fixed counters, a second instructions
 * event on a general counter, a raw cycles event and one that excludes
 * the kernel: each count is exactly what the simulated processor did.
 */
void counts_match_the_work(struct ktest *t)
{
	SimUnit unit(SIM_V2);
	KTEST_ASSERT(t, unit.driven());
	struct perf_event_attr attrs[] = {
		hw_attr(PERF_TYPE_HARDWARE, PERF_COUNT_HW_CPU_CYCLES),
		hw_attr(PERF_TYPE_HARDWARE, PERF_COUNT_HW_INSTRUCTIONS),
		hw_attr(PERF_TYPE_HARDWARE, PERF_COUNT_HW_INSTRUCTIONS),
		hw_attr(PERF_TYPE_RAW, 0x003c),
		hw_attr(PERF_TYPE_HARDWARE, PERF_COUNT_HW_CPU_CYCLES),
	};
	attrs[4].exclude_kernel = 1;
	struct perf_event *ev[ARRAY_SIZE(attrs)];
	for (unsigned int i = 0; i < ARRAY_SIZE(attrs); i++) {
		ev[i] = open_on_cpu(&attrs[i]);
		if (IS_ERR(ev[i])) {
			ktest_fail(t, __FILE__, __LINE__, "event %u: %ld", i, PTR_ERR(ev[i]));
			for (unsigned int j = 0; j < i; j++)
				release(ev[j]);
			return;
		}
	}
	/* Fixed counters take what they can count; the rest go to general ones. */
	KTEST_EXPECT_EQ(t, ev[0]->hw.idx, X86_IDX_FIXED + 1);
	KTEST_EXPECT_EQ(t, ev[1]->hw.idx, X86_IDX_FIXED + 0);
	KTEST_EXPECT(t, ev[2]->hw.idx >= 0 && ev[2]->hw.idx < SIM_GP);
	KTEST_EXPECT(t, ev[3]->hw.idx >= 0 && ev[3]->hw.idx < SIM_GP);

	u64 cycles = 0, instructions = 0;
	for (u64 i = 1; i <= 50; i++) {
		sim_execute(1000 * i, 700 * i);
		cycles += 1000 * i;
		instructions += 700 * i;
	}
	const u64 want[] = { cycles, instructions, instructions, cycles, 0 };
	for (unsigned int i = 0; i < ARRAY_SIZE(attrs); i++) {
		u64 enabled, running;
		u64 count = perf_event_read_value(ev[i], &enabled, &running);
		if (count != want[i])
			ktest_fail(t, __FILE__, __LINE__, "event %u: count %llu, want %llu", i,
				   (unsigned long long)count, (unsigned long long)want[i]);
		KTEST_EXPECT(t, running == enabled);
	}
	/* Stopped, an event keeps its count while the processor goes on. */
	perf_event_disable(ev[0]);
	sim_execute(5000, 5000);
	KTEST_EXPECT_EQ(t, count_of(ev[0]), cycles);
	KTEST_EXPECT_EQ(t, count_of(ev[1]), instructions + 5000);
	for (auto *e : ev)
		release(e);
	/* Everything released: no counter is left enabled. */
	for (int i = 0; i < SIM_GP; i++)
		KTEST_EXPECT_EQ(t, sim.evtsel[i] & ARCH_PERFMON_EVENTSEL_ENABLE, 0);
	KTEST_EXPECT_EQ(t, sim.fixed_ctrl, 0);
}

/*
 * A sampling event overflows once per period: the overflow NMI reaches
 * the handler, which reports the period and re-arms the counter so that
 * samples stay one period apart however far the counter ran past.
 */
void overflow_interrupts_sample(struct ktest *t)
{
	struct row {
		const char *name;
		sim_config c;
		u32 type;
		u64 config;
	};
	const row rows[] = {
		{ "fixed cycles, global status", SIM_V2, PERF_TYPE_HARDWARE, PERF_COUNT_HW_CPU_CYCLES },
		{ "general counter, global status", SIM_V2, PERF_TYPE_RAW, 0x003c },
		{ "version 1, counter top bit", { 1, SIM_GP, 0, 0, false, false }, PERF_TYPE_HARDWARE,
		  PERF_COUNT_HW_CPU_CYCLES },
	};
	constexpr u64 PERIOD = 100000;
	constexpr u64 CHUNK = 7919; /* below the period, not a divisor of it */
	constexpr int CHUNKS = 300;
	for (const row &r : rows) {
		SimUnit unit(r.c);
		if (!unit.driven()) {
			ktest_fail(t, __FILE__, __LINE__, "%s: no driver", r.name);
			continue;
		}
		sample_log log = {};
		log.want_period = PERIOD;
		struct perf_event_attr a = hw_attr(r.type, r.config);
		a.sample_period = PERIOD;
		struct perf_event *e = open_on_cpu(&a, &log);
		if (IS_ERR(e)) {
			ktest_fail(t, __FILE__, __LINE__, "%s: open %ld", r.name, PTR_ERR(e));
			continue;
		}
		unsigned int pmis = this_cpu_read(irq_stat.apic_perf_irqs);
		for (int i = 0; i < CHUNKS; i++)
			sim_execute(CHUNK, CHUNK / 2);
		u64 count = count_of(e);
		KTEST_CASE_EQ(t, r.name, count, CHUNK * CHUNKS);
		KTEST_CASE_EQ(t, r.name, log.samples, (int)(CHUNK * CHUNKS / PERIOD));
		KTEST_CASE_EQ(t, r.name, log.samples, sim.nmis_sent);
		KTEST_CASE_EQ(t, r.name, log.wrong_period, false);
		KTEST_EXPECT(t, this_cpu_read(irq_stat.apic_perf_irqs) - pmis >= (unsigned int)log.samples);
		release(e);
	}
}

/* Six events for four general counters: at most four count at a time, and all get their turn. */
void more_events_than_counters_rotate(struct ktest *t)
{
	SimUnit unit(SIM_V2);
	KTEST_ASSERT(t, unit.driven());
	struct perf_event *ev[6];
	for (auto &e : ev) {
		struct perf_event_attr a = hw_attr(PERF_TYPE_RAW, 0x003c | 0x100); /* a cycles variant no fixed counter takes */
		e = open_on_cpu(&a);
		KTEST_ASSERT(t, !IS_ERR(e));
	}
	int active = 0;
	for (auto *e : ev)
		active += e->state == PERF_EVENT_STATE_ACTIVE;
	KTEST_EXPECT_EQ(t, active, SIM_GP);
	/* The rotation timer moves the groups on; wait (bounded) until every event has run. */
	bool all_ran = false;
	for (int i = 0; i < 2000 && !all_ran; i++) {
		sim_execute(1000, 1000);
		all_ran = true;
		for (auto *e : ev) {
			u64 enabled, running;
			perf_event_read_value(e, &enabled, &running);
			all_ran &= running > 0;
		}
		udelay(100);
	}
	KTEST_EXPECT(t, all_ran);
	for (auto *e : ev)
		release(e);
}

/* Attributes the driver refuses, with their errors. */
void refused_attributes(struct ktest *t)
{
	SimUnit unit(SIM_V2);
	KTEST_ASSERT(t, unit.driven());
	struct row {
		const char *name;
		struct perf_event_attr attr;
		long err;
	};
	auto with = [](u32 type, u64 config, auto fn) {
		struct perf_event_attr a = hw_attr(type, config);
		fn(a);
		return a;
	};
	const row rows[] = {
		{ "generic id past the table", hw_attr(PERF_TYPE_HARDWARE, PERF_COUNT_HW_MAX), -EINVAL },
		{ "generic event without encoding", hw_attr(PERF_TYPE_HARDWARE, PERF_COUNT_HW_STALLED_CYCLES_FRONTEND),
		  -ENOENT },
		{ "cache id out of range", hw_attr(PERF_TYPE_HW_CACHE, 7), -EINVAL },
		{ "cache result out of range", hw_attr(PERF_TYPE_HW_CACHE, 2 << 16), -EINVAL },
		{ "cache event the model has no table for", hw_attr(PERF_TYPE_HW_CACHE, 0), -ENOENT },
		{ "precise sampling without PEBS",
		  with(PERF_TYPE_HARDWARE, PERF_COUNT_HW_CPU_CYCLES,
		       [](struct perf_event_attr &a) { a.precise_ip = 1; a.sample_period = 1000; }),
		  -EOPNOTSUPP },
		{ "branch trace store",
		  with(PERF_TYPE_HARDWARE, PERF_COUNT_HW_BRANCH_INSTRUCTIONS,
		       [](struct perf_event_attr &a) { a.sample_period = 1; a.exclude_kernel = 1; }),
		  -EOPNOTSUPP },
		{ "any-thread before version 3", hw_attr(PERF_TYPE_RAW, 0x003c | ARCH_PERFMON_EVENTSEL_ANY), -EINVAL },
	};
	for (const row &r : rows) {
		struct perf_event_attr a = r.attr;
		struct perf_event *e = open_on_cpu(&a);
		KTEST_CASE_EQ(t, r.name, IS_ERR(e) ? PTR_ERR(e) : 0, r.err);
		release(e);
	}
	/* Refused events give their counter reservation back. */
	KTEST_EXPECT_EQ(t, atomic_read(&active_events), 0);
}

/*
 * The hard-lockup detector on hardware counters: enabling it takes a
 * pinned cycles counter of the processor, whose overflow NMI runs the
 * check, and disabling gives the counter back.
 */
void hard_lockup_detector_counter(struct ktest *t)
{
	SimUnit unit(SIM_V2);
	KTEST_ASSERT(t, unit.driven());
	unsigned int cpu = smp_processor_id();
	unsigned long saved = READ_ONCE(watchdog_enabled);
	__atomic_fetch_or(&watchdog_enabled, NMI_WATCHDOG_ENABLED, __ATOMIC_SEQ_CST);
	int err = watchdog_nmi_enable(cpu);
	KTEST_EXPECT_EQ(t, err, 0);
	if (!err) {
		/*
		 * Cycles go to their fixed counter. Run the processor past one
		 * period: the check sees timer interrupts since its last look
		 * (its saved count is made stale), so it records them and
		 * reports nothing.
		 */
		KTEST_EXPECT_EQ(t, sim.fixed_ctrl & 0xf0, 0xb0);
		u64 period = hw_nmi_get_sample_period(watchdog_thresh);
		int nmis = sim.nmis_sent;
		unsigned long flags;
		local_irq_save(flags);
		this_cpu_write(watchdog_nmi_touch, false);
		unsigned long hrint = this_cpu_read(hrtimer_interrupts);
		this_cpu_write(hrtimer_interrupts_saved, hrint + 12345);
		sim_execute(period + 1000, 0);
		unsigned long seen = this_cpu_read(hrtimer_interrupts_saved);
		local_irq_restore(flags);
		KTEST_EXPECT_EQ(t, sim.nmis_sent, nmis + 1);
		KTEST_EXPECT_EQ(t, seen, hrint);
		watchdog_nmi_disable(cpu);
		KTEST_EXPECT_EQ(t, sim.fixed_ctrl, 0);
		KTEST_EXPECT_EQ(t, atomic_read(&active_events), 0);
	}
	WRITE_ONCE(watchdog_enabled, saved);
}

/* The sample-rate and CPU-time settings: their ranges, and the rate's refusal while the time check is off. */
void sample_limit_settings(struct ktest *t)
{
	constexpr const char *RATE = SimUnit::RATE_FILE;
	constexpr const char *PERCENT = "sys/kernel/perf_cpu_time_max_percent";
	char saved_rate[16], saved_percent[16], now[16];
	ktest_procfs::read(RATE, saved_rate, sizeof(saved_rate), true);
	ktest_procfs::read(PERCENT, saved_percent, sizeof(saved_percent), true);
	struct row {
		const char *file, *text;
		long ret;
		const char *reads;
	};
	const row rows[] = {
		{ RATE, "0", -EINVAL, saved_rate },
		{ PERCENT, "101", -EINVAL, saved_percent },
		{ PERCENT, "-1", -EINVAL, saved_percent },
		{ RATE, "50000", 5, "50000" },
		{ PERCENT, "0", 1, "0" },
		/* Stored, but refused: with the check off the derived limits stay. */
		{ RATE, "60000", -EINVAL, "60000" },
		{ PERCENT, "25", 2, "25" },
	};
	for (const row &r : rows) {
		KTEST_CASE_EQ(t, r.text, ktest_procfs::write(r.file, r.text), r.ret);
		KTEST_EXPECT_STREQ(t, ktest_procfs::read(r.file, now, sizeof(now), true), r.reads);
	}
	ktest_procfs::write(PERCENT, saved_percent);
	ktest_procfs::write(RATE, saved_rate);
	KTEST_EXPECT_STREQ(t, ktest_procfs::read(RATE, now, sizeof(now), true), saved_rate);
}

/*
 * The mmap page tells a reader how to read the counter itself (RDPMC, its
 * width) and, with a stable scheduler clock, how to turn a TSC value into
 * that clock: the page's conversion gives exactly what the clock gives.
 * Only the counters' own events offer RDPMC.
 */
void mmap_page_describes_counter_and_clock(struct ktest *t)
{
	SimUnit unit(SIM_V2);
	KTEST_ASSERT(t, unit.driven());
	struct perf_event_attr hw = hw_attr(PERF_TYPE_HARDWARE, PERF_COUNT_HW_INSTRUCTIONS);
	struct perf_event_attr sw = hw_attr(PERF_TYPE_SOFTWARE, PERF_COUNT_SW_CPU_CLOCK);
	sw.sample_period = 1000000;
	struct perf_event *ev[2] = { open_on_cpu(&hw), open_on_cpu(&sw) };
	struct perf_buffer *rb[2] = { rb_alloc(1, 0, -1, 0), rb_alloc(1, 0, -1, 0) };

	for (int i = 0; i < 2; i++) {
		if (IS_ERR(ev[i]) || !rb[i]) {
			ktest_fail(t, __FILE__, __LINE__, "event %d: %ld", i, PTR_ERR(ev[i]));
			continue;
		}
		rcu_assign_pointer(ev[i]->rb, rb[i]);
		struct perf_event_mmap_page *up = rb[i]->user_page;
		preempt_disable();
		perf_event_update_userpage(ev[i]);
		const u64 tsc = rdtsc();
		const u64 clock_ns = native_sched_clock_from_tsc(tsc);
		preempt_enable();
		KTEST_CASE_EQ(t, i ? "software" : "hardware", up->cap_user_rdpmc, i == 0 ? 1U : 0U);
		KTEST_EXPECT_EQ(t, up->pmc_width, SIM_WIDTH);
		if (i == 0)
			KTEST_EXPECT(t, up->index != 0);
		KTEST_EXPECT_EQ(t, up->cap_user_time, sched_clock_stable() ? 1U : 0U);
		KTEST_EXPECT_EQ(t, up->cap_user_time_zero, up->cap_user_time);
		if (up->cap_user_time) {
			const u64 page_ns =
				up->time_zero + (u64)(((unsigned __int128)tsc * up->time_mult) >> up->time_shift);
			KTEST_EXPECT_EQ(t, page_ns, clock_ns);
		}
		rcu_assign_pointer(ev[i]->rb, nullptr);
	}
	synchronize_rcu();
	for (int i = 0; i < 2; i++) {
		if (rb[i])
			rb_free(rb[i]);
		release(ev[i]);
	}
}

} // namespace

KTEST_SUITE(perf_x86, KTEST_CASE(startup_checks_the_hardware), KTEST_CASE(counts_match_the_work),
	    KTEST_CASE(overflow_interrupts_sample), KTEST_CASE(more_events_than_counters_rotate),
	    KTEST_CASE(refused_attributes), KTEST_CASE(hard_lockup_detector_counter), KTEST_CASE(sample_limit_settings),
	    KTEST_CASE(mmap_page_describes_counter_and_clock));
