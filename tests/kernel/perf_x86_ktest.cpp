/*
 * The x86 "cpu" PMU against simulated counter hardware. QEMU's processor
 * model has no performance counters, so this suite gives the driver a
 * register file of its own behind the driver's hardware access: CPUID
 * leaves 0, 1, 7 and 10 of an Intel processor with architectural
 * performance monitoring (leaf 1 names the model whose tables the driver
 * uses), the event-select, counter, fixed-counter and global control,
 * status and overflow registers, the off-core response, load-latency and
 * front-end registers, RDPMC, and the local APIC's counter entry.
 * The simulated processor runs only when a case says so (sim_execute: so
 * many cycles and instructions in kernel mode), so every count is known
 * exactly; a counter that overflows with its interrupt bit set raises a
 * real NMI on this processor, which the driver's handler serves.
 *
 * Each case starts the driver on a fresh simulated unit and takes the
 * "cpu" PMU away again at its end, leaving the boot as it found it.
 */
#include <varno/ktest.h>
#include <varno/completion.h>
#include <varno/kthread.h>
#include <varno/kstrtox.h>
#include <varno/perf_event.h>
#include <varno/cpumask.h>
#include <varno/cpuhotplug.h>
#include <varno/delay.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/kernel.h>
#include <varno/sched.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <varno/slab.h>
#include <asm/apic.h>
#include <asm/insn.h>
#include <varno/kallsyms.h>
#include <asm/apicdef.h>
#include <asm/hardirq.h>
#include <asm/irq_vectors.h>
#include <asm/tsc.h>
#include <asm/topology.h>
#include <varno/rcupdate.h>
#include <varno/sched/clock.h>
#include <varno/nmi.h>
#include "ktest_procfs.h"
#include "ktest_sysfs_files.h"
#include "ktest_log.h"
#include "../../arch/x86/events/perf_event.h"
#include "../../kernel/events/internal.h"

extern "C" {
DECLARE_PER_CPU(bool, watchdog_nmi_touch);
DECLARE_PER_CPU(unsigned long, hrtimer_interrupts);
DECLARE_PER_CPU(unsigned long, hrtimer_interrupts_saved);
}

namespace {

constexpr int SIM_GP = 4;
constexpr int SIM_GP_MAX = 6; /* AMD's core counter extensions */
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
	u32 signature = 0;           /* leaf 1 EAX: family, model, stepping */
	bool tsx = false;            /* leaf 7: transactional memory */
	bool extra_regs_fault = false; /* the extra registers are missing (as under some hypervisors) */
	bool amd = false;            /* AMD's registers and vendor instead of Intel's */
	bool perfctr_core = false;   /* AMD: six interleaved counters */
	u64 perf_capabilities = 0;   /* read through leaf 1's PDCM when not 0 (LBR format in bits 0-5) */
	bool lbr_missing = false;    /* the last-branch registers fault */
	bool debug_store = false;    /* leaf 1: DS and DTES64; PEBS and BTS available */
	/* A processor without transactions: its "from" registers read bits 61-62 as 0 and fault on a write
	   that does not extend bits 59-60 into them. */
	bool lbr_from_signext = false;
	u64 lbr_from_at_boot = 0;    /* what every "from" register holds when the driver starts */
};

/* The capability bit that makes every counter writable at full width (through 0x4c1 on). */
constexpr u64 SIM_FULL_WIDTH = 1ULL << 13;

/* Leaf 1's signature of a family-6 model. */
constexpr u32 intel_model(unsigned int model, unsigned int stepping = 1)
{
	return 6u << 8 | (model & 0xf) << 4 | (model >> 4) << 16 | stepping;
}

constexpr u32 MSR_RSP_0 = 0x1a6, MSR_RSP_1 = 0x1a7, MSR_LDLAT = 0x3f6, MSR_FRONTEND = 0x3f7;
constexpr u32 EXTRA_MSRS[] = { MSR_RSP_0, MSR_RSP_1, MSR_LDLAT, MSR_FRONTEND };

struct sim_regs {
	u64 evtsel[SIM_GP_MAX];
	u64 pmc[SIM_GP_MAX];
	u64 fixed[SIM_FIXED];
	u64 fixed_ctrl;
	u64 global_ctrl;
	u64 global_status;
	u32 lvtpc;
	int nmis_sent;
	u64 extra[ARRAY_SIZE(EXTRA_MSRS)];
	/* Last-branch records: the rings (one pair of registers per entry), their info, the top, the controls. */
	u64 lbr_from[32], lbr_to[32], lbr_info[32];
	u64 lbr_tos, lbr_select, debugctl;
	u64 ds_area, pebs_enable;
};


constinit sim_config cfg = {};
constinit sim_regs sim = {};

/* The last-branch registers, or nullptr for another register. */
u64 *sim_lbr_reg(u32 msr)
{
	if (cfg.lbr_missing || cfg.amd)
		return nullptr;
	if (msr >= 0x40 && msr < 0x48)
		return &sim.lbr_from[msr - 0x40];
	if (msr >= 0x60 && msr < 0x68)
		return &sim.lbr_to[msr - 0x60];
	if (msr >= 0x680 && msr < 0x6a0)
		return &sim.lbr_from[msr - 0x680];
	if (msr >= 0x6c0 && msr < 0x6e0)
		return &sim.lbr_to[msr - 0x6c0];
	if (msr >= 0xdc0 && msr < 0xde0)
		return &sim.lbr_info[msr - 0xdc0];
	switch (msr) {
	case 0x1c8:
		return &sim.lbr_select;
	case 0x1c9:
		return &sim.lbr_tos;
	case 0x1d9:
		return &sim.debugctl;
	}
	return nullptr;
}

u64 *sim_extra_reg(u32 msr)
{
	for (unsigned int i = 0; i < ARRAY_SIZE(EXTRA_MSRS); i++)
		if (EXTRA_MSRS[i] == msr)
			return cfg.extra_regs_fault ? nullptr : &sim.extra[i];
	return nullptr;
}

/* The general counter an event-select (or counter) register belongs to, or -1. */
int sim_gp_index(u32 msr, bool eventsel)
{
	u32 base, step = 1;
	if (!cfg.amd && !eventsel && (cfg.perf_capabilities & SIM_FULL_WIDTH) && msr >= 0x4c1 && msr < 0x4c1 + cfg.gp)
		return (int)(msr - 0x4c1); /* the full-width alias of a counter */
	if (!cfg.amd)
		base = eventsel ? MSR_ARCH_PERFMON_EVENTSEL0 : MSR_ARCH_PERFMON_PERFCTR0;
	else if (cfg.perfctr_core)
		base = eventsel ? 0xc0010200 : 0xc0010201, step = 2;
	else
		base = eventsel ? 0xc0010000 : 0xc0010004;
	if (msr < base || (msr - base) % step || (msr - base) / step >= cfg.gp)
		return -1;
	return (int)((msr - base) / step);
}

int sim_read_msr(u32 msr, u64 *val)
{
	if (u64 *r = sim_extra_reg(msr)) {
		*val = *r;
		return 0;
	}
	if (u64 *r = sim_lbr_reg(msr)) {
		*val = *r;
		return 0;
	}
	if (msr == 0x345 && cfg.perf_capabilities) {
		*val = cfg.perf_capabilities;
		return 0;
	}
	if (cfg.debug_store) {
		switch (msr) {
		case 0x1a0: /* misc enable: nothing marked unavailable */
			*val = 0;
			return 0;
		case 0x600:
			*val = sim.ds_area;
			return 0;
		case 0x3f1:
			*val = sim.pebs_enable;
			return 0;
		}
	}
	if (int i = sim_gp_index(msr, true); i >= 0) {
		*val = sim.evtsel[i];
		return 0;
	}
	if (int i = sim_gp_index(msr, false); i >= 0) {
		*val = cfg.counters_read_zero ? 0 : sim.pmc[i];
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
	if (u64 *r = sim_extra_reg(msr)) {
		*r = val;
		return 0;
	}
	if (u64 *r = sim_lbr_reg(msr)) {
		bool from = (msr >= 0x40 && msr < 0x48) || (msr >= 0x680 && msr < 0x6a0);
		if (from && cfg.lbr_from_signext) {
			if (((val >> 61) & 3) != ((val >> 59) & 3))
				return -EIO;
			val &= ~(3ULL << 61);
		}
		*r = val;
		return 0;
	}
	if (cfg.debug_store && msr == 0x600) {
		sim.ds_area = val;
		return 0;
	}
	if (cfg.debug_store && msr == 0x3f1) {
		sim.pebs_enable = val;
		return 0;
	}
	if (int i = sim_gp_index(msr, true); i >= 0) {
		sim.evtsel[i] = val;
		return 0;
	}
	if (int i = sim_gp_index(msr, false); i >= 0) {
		sim.pmc[i] = val & SIM_MASK;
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
	if (leaf == 0 && cfg.amd) {
		r[0] = 1;
		r[1] = 0x68747541; /* "Auth" */
		r[3] = 0x69746e65; /* "enti" */
		r[2] = 0x444d4163; /* "cAMD" */
	} else if (leaf == 0) {
		r[0] = 10;
		r[1] = 0x756e6547; /* "Genu" */
		r[3] = 0x49656e69; /* "ineI" */
		r[2] = 0x6c65746e; /* "ntel" */
	} else if (leaf == 0x80000000) {
		r[0] = 0x80000001;
	} else if (leaf == 0x80000001) {
		r[2] = cfg.perfctr_core ? 1u << 23 : 0;
	} else if (leaf == 1) {
		r[0] = cfg.signature;
		r[2] = (cfg.perf_capabilities ? 1u << 15 : 0) | (cfg.debug_store ? 1u << 2 : 0); /* PDCM, DTES64 */
		r[3] = cfg.debug_store ? 1u << 21 : 0;                                           /* DS */
	} else if (leaf == 7) {
		r[1] = cfg.tsx ? (1u << 4 | 1u << 11) : 0;
	} else if (leaf == 10 && !cfg.amd) {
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

/* Raises the counter interrupt when asked and the APIC entry lets it through; interrupts were saved in flags. */
void sim_deliver(bool pmi, unsigned long flags)
{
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
	sim_deliver(pmi, flags);
}

/*
 * The processor writes PEBS records into the debug store's buffer, as a
 * counter with PEBS on does at each overflow, and raises the buffer
 * interrupt once the threshold is reached.
 */
void sim_write_pebs(const struct pebs_record_skl *recs, int n)
{
	auto *ds = (struct debug_store *)sim.ds_area;
	unsigned long flags;
	if (!ds)
		return;
	local_irq_save(flags);
	for (int i = 0; i < n && ds->pebs_index + (u64)x86_pmu.pebs_record_size <= ds->pebs_absolute_maximum; i++) {
		memcpy((void *)ds->pebs_index, &recs[i], (size_t)x86_pmu.pebs_record_size);
		ds->pebs_index += (u64)x86_pmu.pebs_record_size;
	}
	bool pmi = ds->pebs_index >= ds->pebs_interrupt_threshold;
	if (pmi)
		sim.global_status |= 1ULL << 62;
	sim_deliver(pmi, flags);
}

/* The driver on a fresh simulated unit for one case. */
class SimUnit {
public:
	explicit SimUnit(const sim_config &c)
	{
		cfg = c;
		sim = {};
		for (auto &f : sim.lbr_from)
			f = c.lbr_from_at_boot;
		if (c.firmware_owns_counters)
			for (auto &e : sim.evtsel)
				e = ARCH_PERFMON_EVENTSEL_ENABLE | 0x3c;
		x86_pmu_hw = &sim_hw;
		saved_rate_ = sysctl_perf_event_sample_rate;
		char now[16];
		saved_percent_ = 0;
		if (kstrtoint(ktest_procfs::read(PERCENT_FILE, now, sizeof(now), true), 10, &saved_percent_))
			saved_percent_ = 0;
		/*
		 * An emulated sampling interrupt takes host time the simulated
		 * counters know nothing of: with the time check on, the first slow
		 * one would lower the rate and throttle the very samples counted
		 * here. The check is off while the unit stands, and a rate an
		 * earlier slow interrupt of the boot lowered is back at its
		 * default (which can only be written while the check is on).
		 */
		if (saved_rate_ < DEFAULT_RATE && saved_percent_)
			ktest_procfs::write(RATE_FILE, "100000");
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
		if (sysctl_perf_event_sample_rate != saved_rate_) {
			snprintf(text, sizeof(text), "%d", saved_rate_);
			ktest_procfs::write(RATE_FILE, text);
		}
		if (!list_empty(&x86_cpu_pmu.entry))
			perf_pmu_unregister(&x86_cpu_pmu);
		/* The model's per-CPU state goes with its processor states. */
		cpuhp_remove_state(CPUHP_AP_PERF_X86_ONLINE);
		cpuhp_remove_state(CPUHP_AP_PERF_X86_STARTING);
		cpuhp_remove_state(CPUHP_PERF_X86_PREPARE);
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
	static constexpr int DEFAULT_RATE = 100000;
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
	/*
	 * A counting event runs its counter over the longest period the
	 * hardware takes: the interrupt when that runs out only folds the
	 * count in. It is no sample.
	 */
	SimUnit unit(SIM_V2);
	if (!unit.driven()) {
		ktest_fail(t, __FILE__, __LINE__, "counting: no driver");
		return;
	}
	sample_log log = {};
	struct perf_event_attr a = hw_attr(PERF_TYPE_RAW, 0x003c);
	struct perf_event *e = open_on_cpu(&a, &log);
	KTEST_ASSERT(t, !IS_ERR(e));
	int nmis = sim.nmis_sent;
	u64 cycles = x86_pmu.max_period + CHUNK;
	sim_execute(cycles, cycles / 2);
	KTEST_EXPECT(t, sim.nmis_sent > nmis);
	KTEST_EXPECT_EQ(t, count_of(e), cycles);
	KTEST_EXPECT_EQ(t, log.samples, 0);
	release(e);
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


constexpr const char *CPU_DIR = "bus/event_source/devices/cpu";

/* An entry of the "cpu" PMU's directory as user space reads it: its text, or "" when it is not there. */
const char *cpu_file(const char *rel, char *buf, size_t len)
{
	char path[160];
	snprintf(path, sizeof(path), "%s/%s", CPU_DIR, rel);
	if (ktest_sysfs::read_at(path, buf, len) < 0)
		buf[0] = 0;
	return buf;
}

/*
 * Each model lists its own named events and raw-config fields: what the
 * "events" and "format" files say is what the model's tables encode, and
 * what a model lacks is not listed at all.
 */
void model_tables_name_their_events(struct ktest *t)
{
	KTEST_ASSERT(t, ktest_sysfs::mounted());
	const bool ht = topology_max_smt_threads() > 1;
	struct file_text {
		const char *file, *text; /* nullptr: the file must not exist */
	};
	struct row {
		const char *name;
		sim_config c;
		file_text files[6];
	};
	sim_config generic = SIM_V2, nehalem = SIM_V2, snb = SIM_V2, skl = SIM_V2, v1 = { 1, SIM_GP, 0, 0, false, false },
		   no_cycles = SIM_V2;
	nehalem.signature = intel_model(26);
	snb.signature = intel_model(42);
	skl.signature = intel_model(94);
	no_cycles.unavailable = 1; /* leaf 10: unhalted core cycles not counted */
	const row rows[] = {
		{ "generic",
		  generic,
		  { { "events/cpu-cycles", "event=0x3c\n" },
		    { "events/ref-cycles", "event=0x00,umask=0x03\n" },
		    { "events/stalled-cycles-frontend", nullptr },
		    { "events/mem-loads", nullptr },
		    { "format/offcore_rsp", "config1:0-63\n" },
		    { "format/frontend", nullptr } } },
		{ "Nehalem",
		  nehalem,
		  { { "events/mem-loads", "event=0x0b,umask=0x10,ldlat=3" },
		    { "events/stalled-cycles-frontend", "event=0x0e,umask=0x01,inv,cmask=0x01\n" },
		    { "events/stalled-cycles-backend", "event=0xb1,umask=0x3f,inv,cmask=0x01\n" },
		    { "events/mem-stores", nullptr },
		    { "events/instructions", "event=0xc0\n" },
		    { "format/ldlat", "config1:0-15\n" } } },
		{ "SandyBridge",
		  snb,
		  { { "events/mem-stores", "event=0xcd,umask=0x2" },
		    { "events/stalled-cycles-backend", "event=0xb1,umask=0x01,inv,cmask=0x01\n" },
		    { "events/topdown-total-slots", ht ? "event=0x3c,umask=0x0,any=1" : "event=0x3c,umask=0x0" },
		    { "events/topdown-recovery-bubbles.scale", ht ? "2" : "4" },
		    { "events/tx-start", nullptr },
		    { "format/in_tx", "config:32\n" } } },
		{ "Skylake",
		  skl,
		  { { "events/cycles-ct", "event=0x3c,in_tx=1,in_tx_cp=1" },
		    { "events/topdown-recovery-bubbles",
		      ht ? "event=0xd,umask=0x1,cmask=1,any=1" : "event=0xd,umask=0x1,cmask=1" },
		    { "events/mem-stores", "event=0xd0,umask=0x82" },
		    { "format/frontend", "config1:0-23\n" },
		    { "format/any", "config:21\n" },
		    { "events/cache-misses", "event=0x2e,umask=0x41\n" } } },
		{ "version 1",
		  v1,
		  { { "format/any", nullptr },
		    { "format/in_tx", nullptr },
		    { "format/cmask", "config:24-31\n" },
		    { "events/branch-misses", "event=0xc5\n" },
		    { "events/mem-loads", nullptr },
		    { "events/cpu-cycles", "event=0x3c\n" } } },
		{ "cycles marked unavailable",
		  no_cycles,
		  { { "events/cpu-cycles", nullptr },
		    { "events/instructions", "event=0xc0\n" },
		    { "events/bus-cycles", "event=0x3c,umask=0x01\n" },
		    { "events/ref-cycles", "event=0x00,umask=0x03\n" },
		    { "format/event", "config:0-7\n" },
		    { "format/umask", "config:8-15\n" } } },
	};
	char text[128], path[160];
	for (const row &r : rows) {
		SimUnit unit(r.c);
		if (!unit.driven()) {
			ktest_fail(t, __FILE__, __LINE__, "%s: no driver", r.name);
			continue;
		}
		for (const file_text &f : r.files) {
			snprintf(path, sizeof(path), "%s/%s", CPU_DIR, f.file);
			if (!f.text) {
				if (ktest_sysfs::exists(path))
					ktest_fail(t, __FILE__, __LINE__, "%s: %s is listed", r.name, f.file);
				continue;
			}
			const char *got = cpu_file(f.file, text, sizeof(text));
			if (strcmp(got, f.text))
				ktest_fail(t, __FILE__, __LINE__, "%s: %s reads \"%s\", want \"%s\"", r.name, f.file, got,
					   f.text);
		}
	}
}

struct perf_event *open_raw(u64 config, u64 config1 = 0, u64 period = 0)
{
	struct perf_event_attr a = hw_attr(PERF_TYPE_RAW, config);
	a.config1 = config1;
	a.sample_period = period;
	return open_on_cpu(&a);
}

bool active(struct perf_event *e) { return !IS_ERR_OR_NULL(e) && e->state == PERF_EVENT_STATE_ACTIVE; }

/*
 * While events wait for counters the rotation timer swaps them in turn;
 * a case that looks at which one waits slows the rotation down for as
 * long as it stands, and gives the "cpu" PMU its interval back.
 */
class SlowRotation {
public:
	SlowRotation()
	{
		if (ktest_sysfs::mounted() && ktest_sysfs::read_at(FILE, saved_, sizeof(saved_)) > 0)
			ktest_sysfs::write_at(FILE, "600000", 6);
		else
			saved_[0] = 0;
	}
	~SlowRotation()
	{
		if (saved_[0])
			ktest_sysfs::write_at(FILE, saved_, strlen(saved_));
	}
	SlowRotation(const SlowRotation &) = delete;
	SlowRotation &operator=(const SlowRotation &) = delete;

private:
	static constexpr const char *FILE = "bus/event_source/devices/cpu/perf_event_mux_interval_ms";
	char saved_[24];
};

/*
 * Events open one after another on this processor, each a raw config
 * (event and unit mask). An event the model allows only some counters
 * lands on one of them, the unconstrained ones moving aside; one that
 * finds its counters taken waits its turn (inactive) instead of
 * displacing a running one. Each open puts the processor's groups on
 * again in their order, and a pass tries no counting group after the
 * first that waits: the one that waits is opened last.
 */
void constrained_events_find_their_counter(struct ktest *t)
{
	constexpr int NONE = -1, WAITS = -2;
	struct row {
		const char *name;
		u32 model;
		u64 config[5];
		int idx[5]; /* counter, NONE past the list, WAITS for an inactive event */
	};
	const row rows[] = {
		/* SandyBridge: event 0x48 on counter 2 only, 0x01c0 on 1 only, 0xcd on 3 only. */
		{ "one-counter event among unconstrained ones",
		  42,
		  { 0x00c4, 0x00c5, 0x012e, 0x0148, 0 },
		  { 0, 1, 3, 2, NONE } },
		{ "three single-counter events", 42, { 0x01cd, 0x0148, 0x01c0, 0x00c4, 0 }, { 3, 2, 1, 0, NONE } },
		{ "two events for the same counter", 42, { 0x0148, 0x00c4, 0x0148, 0, 0 }, { 2, 0, WAITS, NONE, NONE } },
		/* Nehalem: 0x40-0x63 on counters 0 and 1. */
		{ "two-counter events", 26, { 0x0140, 0x0151, 0x00c4, 0x0163, 0 }, { 0, 1, 2, WAITS, NONE } },
		/* Core 2: 0x10 on counter 0 only, 0x12 on 1 only. */
		{ "Core 2", 23, { 0x0012, 0x0010, 0x00c4, 0, 0 }, { 1, 0, 2, NONE, NONE } },
		/* Without a model table nothing is constrained but the fixed-counter events. */
		{ "generic", 0, { 0x0148, 0x0148, 0x01c0, 0, 0 }, { 0, 1, 2, NONE, NONE } },
	};
	for (const row &r : rows) {
		sim_config c = SIM_V2;
		c.signature = r.model ? intel_model(r.model) : 0;
		SimUnit unit(c);
		if (!unit.driven()) {
			ktest_fail(t, __FILE__, __LINE__, "%s: no driver", r.name);
			continue;
		}
		SlowRotation slow;
		struct perf_event *ev[5] = {};
		for (int i = 0; i < 5 && r.idx[i] != NONE; i++) {
			ev[i] = open_raw(r.config[i]);
			if (IS_ERR(ev[i]))
				ktest_fail(t, __FILE__, __LINE__, "%s: event %d: %ld", r.name, i, PTR_ERR(ev[i]));
		}
		for (int i = 0; i < 5 && r.idx[i] != NONE; i++) {
			if (IS_ERR(ev[i]))
				continue;
			int got = active(ev[i]) ? ev[i]->hw.idx : WAITS;
			if (got != r.idx[i])
				ktest_fail(t, __FILE__, __LINE__, "%s: event %d (0x%llx) on %d, want %d", r.name, i,
					   (unsigned long long)r.config[i], got, r.idx[i]);
		}
		/* Each running event's select register holds its own code. */
		for (int i = 0; i < 5; i++)
			if (active(ev[i]) && ev[i]->hw.idx < SIM_GP)
				KTEST_CASE_EQ(t, r.name, sim.evtsel[ev[i]->hw.idx] & INTEL_ARCH_EVENT_MASK, r.config[i]);
		for (auto *e : ev)
			if (!IS_ERR_OR_NULL(e))
				release(e);
	}
}

/*
 * Off-core response events program their extra register with config1. Two
 * users of one register must agree on its value: a second value moves to
 * the model's second register (its event code rewritten to match) where
 * there is one, and otherwise waits (opened last: a pass tries no group
 * after the first that waits).
 */
void offcore_events_take_their_register(struct ktest *t)
{
	struct opened {
		u64 config, config1;
		long err;  /* from the open */
		bool runs; /* active once all are open */
		u32 msr;   /* the extra register it programs */
		u64 code;  /* the event code in its select register */
	};
	struct row {
		const char *name;
		u32 model;
		bool fault;
		opened ev[4];
	};
	const row rows[] = {
		{ "SandyBridge, two values, then a third",
		  42,
		  false,
		  { { 0x01b7, 0x10001, 0, true, MSR_RSP_0, 0x01b7 },
		    { 0x01b7, 0x20001, 0, true, MSR_RSP_1, 0x01bb },
		    /* Its own register is taken, the other holds its value: it moves there. */
		    { 0x01bb, 0x10001, 0, true, MSR_RSP_0, 0x01b7 },
		    { 0x01b7, 0x40001, 0, false, 0, 0 } } },
		{ "SandyBridge, one value shared",
		  42,
		  false,
		  { { 0x01b7, 0x10001, 0, true, MSR_RSP_0, 0x01b7 },
		    { 0x01b7, 0x10001, 0, true, MSR_RSP_0, 0x01b7 },
		    { 0x01bb, 0x20001, 0, true, MSR_RSP_1, 0x01bb },
		    { 0x01cd, 3, 0, true, MSR_LDLAT, 0x01cd } } },
		{ "Nehalem has one register",
		  26,
		  false,
		  { { 0x01b7, 0x1001, 0, true, MSR_RSP_0, 0x01b7 },
		    { 0x01b7, 0x1001, 0, true, MSR_RSP_0, 0x01b7 },
		    { 0x01b7, 0x2001, 0, false, 0, 0 },
		    { 0x01b7, 0x10000, -EINVAL, false, 0, 0 } } },
		{ "bits the register does not have",
		  42,
		  false,
		  { { 0x01b7, 1ULL << 63, -EINVAL, false, 0, 0 },
		    { 0x01bb, 0x4000, -EINVAL, false, 0, 0 },
		    { 0x01b7, 0x3f807f8fffULL, 0, true, MSR_RSP_0, 0x01b7 },
		    { 0x00c4, 1ULL << 63, 0, true, 0, 0x00c4 } } },
		{ "registers missing", 42, true, { { 0x01b7, 1, -ENXIO, false, 0, 0 }, { 0x00c4, 0, 0, true, 0, 0x00c4 } } },
	};
	for (const row &r : rows) {
		sim_config c = SIM_V2;
		c.signature = intel_model(r.model);
		c.extra_regs_fault = r.fault;
		SimUnit unit(c);
		if (!unit.driven()) {
			ktest_fail(t, __FILE__, __LINE__, "%s: no driver", r.name);
			continue;
		}
		SlowRotation slow;
		struct perf_event *ev[4] = {};
		for (int i = 0; i < 4 && r.ev[i].config; i++) {
			ev[i] = open_raw(r.ev[i].config, r.ev[i].config1);
			long err = IS_ERR(ev[i]) ? PTR_ERR(ev[i]) : 0;
			if (err != r.ev[i].err)
				ktest_fail(t, __FILE__, __LINE__, "%s: event %d opens with %ld, want %ld", r.name, i, err,
					   r.ev[i].err);
			if (IS_ERR(ev[i]))
				ev[i] = nullptr;
		}
		for (int i = 0; i < 4; i++) {
			if (!ev[i])
				continue;
			const opened &o = r.ev[i];
			if (active(ev[i]) != o.runs) {
				ktest_fail(t, __FILE__, __LINE__, "%s: event %d %s", r.name, i, o.runs ? "waits" : "runs");
				continue;
			}
			if (!o.runs)
				continue;
			int idx = ev[i]->hw.idx;
			KTEST_CASE_EQ(t, r.name, idx >= 0 && idx < SIM_GP, true);
			if (idx < 0 || idx >= SIM_GP)
				continue;
			KTEST_CASE_EQ(t, r.name, sim.evtsel[idx] & INTEL_ARCH_EVENT_MASK, o.code);
			KTEST_CASE_EQ(t, r.name, (u32)ev[i]->hw.extra_reg.reg, o.msr);
			if (o.msr)
				KTEST_CASE_EQ(t, r.name, *sim_extra_reg(o.msr), o.config1);
		}
		for (auto *e : ev)
			if (e)
				release(e);
		/* Every user gave its register back. */
		struct intel_shared_regs *regs = this_cpu_ptr(&cpu_hw_events)->shared_regs;
		KTEST_CASE_EQ(t, r.name, regs != nullptr, true);
		for (int i = 0; regs && i < EXTRA_REG_MAX; i++)
			KTEST_CASE_EQ(t, r.name, atomic_read(&regs->regs[i].ref), 0);
	}
}

/*
 * Haswell and later with transactional memory: counting inside
 * checkpointed transactions works on counter 2 alone and refuses the
 * sampling periods that could overflow inside a transaction; the
 * qualifiers do not go with any-thread counting, and a processor without
 * transactions ignores them.
 */
void transaction_qualifiers(struct ktest *t)
{
	constexpr u64 IN_TX = 1ULL << 32, IN_TX_CP = 1ULL << 33;
	struct row {
		const char *name;
		u32 model;
		bool tsx;
		u64 config, period;
		long err;
		int idx;  /* -1: not checked */
		u64 kept; /* qualifier bits in the event's config */
	};
	const row rows[] = {
		{ "checkpointed, counting", 60, true, 0x003c | IN_TX_CP, 0, 0, 2, IN_TX_CP },
		{ "checkpointed, period 1000", 60, true, 0x003c | IN_TX_CP, 1000, -EOPNOTSUPP, -1, 0 },
		{ "checkpointed, period 0x7fffffff", 94, true, 0x003c | IN_TX_CP, 0x7fffffff, 0, 2, IN_TX_CP },
		{ "in transaction", 60, true, 0x00c4 | IN_TX, 0, 0, 0, IN_TX },
		{ "in transaction, any thread", 60, true, 0x003c | IN_TX | ARCH_PERFMON_EVENTSEL_ANY, 0, -EOPNOTSUPP, -1,
		  0 },
		{ "no transactions", 60, false, 0x003c | IN_TX_CP, 1000, 0, -1, 0 },
	};
	for (const row &r : rows) {
		sim_config c = SIM_V2;
		c.version = 3;
		c.signature = intel_model(r.model);
		c.tsx = r.tsx;
		SimUnit unit(c);
		if (!unit.driven()) {
			ktest_fail(t, __FILE__, __LINE__, "%s: no driver", r.name);
			continue;
		}
		struct perf_event *e = open_raw(r.config, 0, r.period);
		KTEST_CASE_EQ(t, r.name, IS_ERR(e) ? PTR_ERR(e) : 0, r.err);
		if (IS_ERR(e))
			continue;
		KTEST_CASE_EQ(t, r.name, e->hw.config & (IN_TX | IN_TX_CP), r.kept);
		if (r.idx >= 0)
			KTEST_CASE_EQ(t, r.name, active(e) ? e->hw.idx : -1, r.idx);
		release(e);
	}
}

/*
 * The branch-trace store goes by the event's encoding: a raw or cache
 * encoding of branch instructions with period 1 gets it too, so it meets
 * the same conditions as the generic event (the store's buffers exist,
 * user mode only) and holds the same exclusion while it lives.
 */
void branch_trace_store_by_encoding(struct ktest *t)
{
	constexpr u64 BPU_READ_ACCESS = 5; /* cache 5, operation 0, result 0 */
	struct row {
		const char *name;
		unsigned int version;
		u32 model;
		bool store;
		u32 type;
		u64 config, period;
		bool exclude_kernel;
		long err;
		int idx; /* -1: a general counter */
	};
	const row rows[] = {
		{ "raw, kernel mode too", 2, 26, true, PERF_TYPE_RAW, 0x00c4, 1, false, -EOPNOTSUPP, 0 },
		{ "raw, no store", 2, 26, false, PERF_TYPE_RAW, 0x00c4, 1, true, -EOPNOTSUPP, 0 },
		{ "raw, version 1", 1, 26, false, PERF_TYPE_RAW, 0x00c4, 1, true, -EOPNOTSUPP, 0 },
		{ "cache, no store", 2, 94, false, PERF_TYPE_HW_CACHE, BPU_READ_ACCESS, 1, true, -EOPNOTSUPP, 0 },
		{ "raw, user mode", 2, 26, true, PERF_TYPE_RAW, 0x00c4, 1, true, 0, X86_IDX_FIXED_BTS },
		{ "raw, period 2", 2, 26, false, PERF_TYPE_RAW, 0x00c4, 2, false, 0, -1 },
	};
	for (const row &r : rows) {
		sim_config c = SIM_V2;
		c.version = r.version;
		c.fixed = r.version >= 2 ? SIM_FIXED : 0;
		c.signature = intel_model(r.model);
		c.debug_store = r.store;
		SimUnit unit(c);
		if (!unit.driven()) {
			ktest_fail(t, __FILE__, __LINE__, "%s: no driver", r.name);
			continue;
		}
		struct perf_event_attr a = hw_attr(r.type, r.config);
		a.sample_period = r.period;
		a.exclude_kernel = r.exclude_kernel;
		struct perf_event *e = open_on_cpu(&a);
		KTEST_CASE_EQ(t, r.name, IS_ERR(e) ? PTR_ERR(e) : 0, r.err);
		if (!IS_ERR(e)) {
			int idx = active(e) ? e->hw.idx : -2;
			if (r.idx == -1)
				KTEST_CASE_EQ(t, r.name, idx >= 0 && idx < SIM_GP, true);
			else
				KTEST_CASE_EQ(t, r.name, idx, r.idx);
			KTEST_CASE_EQ(t, r.name, atomic_read(&x86_pmu.lbr_exclusive[X86_EXCL_LBR]),
				      r.idx == X86_IDX_FIXED_BTS ? 1 : 0);
			release(e);
		}
		KTEST_CASE_EQ(t, r.name, atomic_read(&x86_pmu.lbr_exclusive[X86_EXCL_LBR]), 0);
		KTEST_CASE_EQ(t, r.name, atomic_read(&active_events), 0);
	}
}

/*
 * A branch-instructions event whose period becomes 1 after it was opened
 * (what the period ioctl does to an event that is off: attr and hw take
 * the new period) did not meet the store's conditions: it stays on a
 * general counter, and tracing stays off.
 */
void period_changed_to_one_keeps_its_counter(struct ktest *t)
{
	constexpr u64 TRACE_BITS = 0xc0; /* trace messages, store */
	struct row {
		const char *name;
		bool store, exclude_kernel;
	};
	const row rows[] = {
		{ "no store", false, true },
		{ "kernel mode", true, false },
	};
	for (const row &r : rows) {
		sim_config c = SIM_V2;
		c.signature = intel_model(26);
		c.debug_store = r.store;
		SimUnit unit(c);
		if (!unit.driven()) {
			ktest_fail(t, __FILE__, __LINE__, "%s: no driver", r.name);
			continue;
		}
		struct perf_event_attr a = hw_attr(PERF_TYPE_HARDWARE, PERF_COUNT_HW_BRANCH_INSTRUCTIONS);
		a.sample_period = 1000;
		a.exclude_kernel = r.exclude_kernel;
		struct perf_event *e = open_on_cpu(&a);
		KTEST_CASE_EQ(t, r.name, IS_ERR(e) ? PTR_ERR(e) : 0, 0);
		if (IS_ERR(e))
			continue;
		perf_event_disable(e);
		e->attr.sample_period = 1;
		e->hw.sample_period = 1;
		e->hw.last_period = 1;
		perf_event_enable(e);
		KTEST_CASE_EQ(t, r.name, active(e), true);
		KTEST_CASE_EQ(t, r.name, e->hw.idx >= 0 && e->hw.idx < SIM_GP, true);
		KTEST_CASE_EQ(t, r.name, sim.debugctl & TRACE_BITS, 0ULL);
		release(e);
		KTEST_CASE_EQ(t, r.name, atomic_read(&active_events), 0);
	}
}

/*
 * A processor whose bring-up stops after the prepare step never starts
 * nor dies: the teardown of the prepare step gives back what it
 * allocated. (Played on this processor's slot, its own state set aside
 * meanwhile; no event of the fresh unit uses it.)
 */
void prepared_state_freed_when_bring_up_stops(struct ktest *t)
{
	sim_config c = SIM_V2;
	c.signature = intel_model(42); /* extra registers and the sibling exclusion */
	SimUnit unit(c);
	KTEST_ASSERT(t, unit.driven());
	KTEST_ASSERT(t, x86_pmu.cpu_prepare && (x86_pmu.flags & X86_PMUF_EXCL_CNTRS));
	int cpu = (int)raw_smp_processor_id();
	struct cpu_hw_events *cpuc = per_cpu_ptr(&cpu_hw_events, cpu);
	struct intel_shared_regs *regs = cpuc->shared_regs;
	struct intel_excl_cntrs *excl = cpuc->excl_cntrs;
	struct event_constraint *list = cpuc->constraint_list;
	int tid = cpuc->excl_thread_id;
	cpuc->shared_regs = nullptr;
	cpuc->excl_cntrs = nullptr;
	cpuc->constraint_list = nullptr;
	KTEST_EXPECT_EQ(t, x86_pmu.cpu_prepare(cpu), 0);
	KTEST_EXPECT(t, cpuc->shared_regs && cpuc->excl_cntrs && cpuc->constraint_list);
	if (x86_pmu.cpu_dead)
		x86_pmu.cpu_dead(cpu);
	KTEST_EXPECT(t, !cpuc->shared_regs && !cpuc->excl_cntrs && !cpuc->constraint_list);
	/* Whatever stayed would be lost: free it here. */
	kfree(cpuc->shared_regs);
	kfree(cpuc->excl_cntrs);
	kfree(cpuc->constraint_list);
	cpuc->shared_regs = regs;
	cpuc->excl_cntrs = excl;
	cpuc->constraint_list = list;
	cpuc->excl_thread_id = tid;
}

/*
 * Broadwell's limit on retired-instruction periods (at least 128, a
 * multiple of 64) takes 32 bits, while full-width counters take periods
 * far longer: such a period is armed in the longest stretch the limit
 * allows, and the rest is kept for the next overflow, not cut to its
 * low 32 bits.
 */
void long_periods_pass_the_model_limit(struct ktest *t)
{
	struct row {
		const char *name;
		u64 period;
		u64 armed; /* events until the counter overflows */
	};
	const row rows[] = {
		{ "short period rounded down", 1000, 960 },
		{ "past 32 bits", (1ULL << 32) + 192, 0xffffffc0 },
		{ "far past 32 bits", 1ULL << 40, 0xffffffc0 },
	};
	for (const row &r : rows) {
		sim_config c = SIM_V2;
		c.version = 3;
		c.signature = intel_model(61);
		c.perf_capabilities = SIM_FULL_WIDTH;
		SimUnit unit(c);
		if (!unit.driven()) {
			ktest_fail(t, __FILE__, __LINE__, "%s: no driver", r.name);
			continue;
		}
		KTEST_CASE_EQ(t, r.name, x86_pmu.max_period, SIM_MASK >> 1);
		struct perf_event *e = open_raw(0x01c0, 0, r.period);
		KTEST_CASE_EQ(t, r.name, IS_ERR(e) ? PTR_ERR(e) : 0, 0);
		if (IS_ERR(e))
			continue;
		KTEST_CASE_EQ(t, r.name, active(e), true);
		if (active(e) && e->hw.idx < SIM_GP) {
			KTEST_CASE_EQ(t, r.name, (0 - sim.pmc[e->hw.idx]) & SIM_MASK, r.armed);
			KTEST_CASE_EQ(t, r.name, (u64)e->hw.period_left, r.period);
		}
		release(e);
	}
}

/* Leaf 1's signature of an AMD family (15h and later through the extended family). */
constexpr u32 amd_family(unsigned int family)
{
	return family >= 0xf ? (0xfu << 8 | (family - 0xf) << 20) : family << 8;
}

/*
 * AMD processors: the legacy four counters or the six interleaved ones
 * of the core extensions, the family-15h counter constraints and the AMD
 * event texts. Events open one after another as raw configs (a 12-bit
 * code has its bits 8-11 at config bits 32-35).
 */
void amd_core_counters(struct ktest *t)
{
	constexpr int NONE = -1;
	constexpr u64 HI = 1ULL << 32; /* event code bit 8 */
	struct row {
		const char *name;
		unsigned int family;
		bool core;
		bool driven;
		int counters;
		u64 config[4];
		long err[4];
		int idx[4];
		u32 select_msr; /* of the first event; 0: not checked */
	};
	const row rows[] = {
		{ "K8, legacy registers", 0xf, false, true, 4, { 0x0076, 0x00c0, 0x00c2, 0 }, { 0, 0, 0, 0 },
		  { 0, 1, 2, NONE }, 0xc0010000 },
		{ "family 15h: one-counter events first",
		  0x15,
		  true,
		  true,
		  6,
		  { 0x1100, 0x0100, 0x0087 | HI, 0x0131 },
		  { 0, 0, 0, 0 },
		  { 3, 4, 0, 1 },
		  0xc0010206 },
		{ "family 15h: refused encodings",
		  0x15,
		  true,
		  true,
		  6,
		  { 0x0331, 0x00e0, 0x0076, 0 },
		  { -EINVAL, -EINVAL, 0, 0 },
		  { NONE, NONE, 0, NONE },
		  0 },
		{ "family 17h: no constraints", 0x17, true, true, 6, { 0x0331, 0x00e0, 0x0187 | HI, 0 }, { 0, 0, 0, 0 },
		  { 0, 1, 2, NONE }, 0xc0010200 },
		{ "family 16h with core counters", 0x16, true, false, 0, {}, {}, { NONE, NONE, NONE, NONE }, 0 },
		{ "family 5", 5, false, false, 0, {}, {}, { NONE, NONE, NONE, NONE }, 0 },
	};
	for (const row &r : rows) {
		sim_config c = {};
		c.amd = true;
		c.perfctr_core = r.core;
		c.gp = r.core ? SIM_GP_MAX : SIM_GP;
		c.signature = amd_family(r.family);
		SimUnit unit(c);
		KTEST_CASE_EQ(t, r.name, unit.driven(), r.driven);
		if (!r.driven || !unit.driven())
			continue;
		KTEST_CASE_EQ(t, r.name, x86_pmu.num_counters, r.counters);
		KTEST_CASE_EQ(t, r.name, x86_pmu.cntval_mask, (1ULL << 48) - 1);
		struct perf_event *ev[4] = {};
		for (int i = 0; i < 4 && (r.config[i] || r.err[i]); i++) {
			ev[i] = open_raw(r.config[i]);
			long err = IS_ERR(ev[i]) ? PTR_ERR(ev[i]) : 0;
			if (err != r.err[i])
				ktest_fail(t, __FILE__, __LINE__, "%s: event %d opens with %ld, want %ld", r.name, i, err,
					   r.err[i]);
			if (IS_ERR(ev[i]))
				ev[i] = nullptr;
		}
		for (int i = 0; i < 4; i++) {
			if (r.idx[i] == NONE)
				continue;
			int got = active(ev[i]) ? ev[i]->hw.idx : NONE;
			if (got != r.idx[i])
				ktest_fail(t, __FILE__, __LINE__, "%s: event %d on %d, want %d", r.name, i, got, r.idx[i]);
			else if (got < SIM_GP_MAX)
				KTEST_CASE_EQ(t, r.name, sim.evtsel[got] & 0xf0000ffffULL, r.config[i]);
		}
		/* The first event's counter is programmed through this model's register layout. */
		if (r.select_msr && active(ev[0]))
			KTEST_CASE_EQ(t, r.name, (u32)ev[0]->hw.config_base, r.select_msr);
		for (auto *e : ev)
			if (e)
				release(e);
	}
}

/*
 * An event throttled when it was taken off starts afresh when it goes on
 * again: its next overflow is a sample, without waiting for a tick that
 * finds it running.
 */
void throttle_lifted_when_scheduled_in(struct ktest *t)
{
	constexpr u64 PERIOD = 100000;
	SimUnit unit(SIM_V2);
	KTEST_ASSERT(t, unit.driven());
	sample_log log = {};
	log.want_period = PERIOD;
	struct perf_event_attr a = hw_attr(PERF_TYPE_RAW, 0x003c);
	a.sample_period = PERIOD;
	struct perf_event *e = open_on_cpu(&a, &log);
	KTEST_ASSERT(t, !IS_ERR(e));
	KTEST_EXPECT(t, active(e));
	/* As the overflow that reached the rate leaves it. */
	unsigned long flags;
	local_irq_save(flags);
	e->hw.interrupts = ~0ULL;
	local_irq_restore(flags);
	perf_event_disable(e);
	perf_event_enable(e);
	KTEST_EXPECT(t, active(e));
	KTEST_EXPECT(t, e->hw.interrupts != ~0ULL);
	sim_execute(PERIOD + 7919, PERIOD / 2);
	KTEST_EXPECT_EQ(t, log.samples, 1);
	KTEST_EXPECT(t, active(e));
	release(e);
}

/*
 * Every overflow counts in the tick's share, also the first of a software
 * event's batch, which may not throttle: with one sample a tick, a single
 * overflow and then a batch of two in the same tick throttle the event at
 * the batch's second, after two samples.
 */
void software_overflows_count_against_the_rate(struct ktest *t)
{
	KTEST_ASSERT(t, ktest_procfs::write(SimUnit::RATE_FILE, "1") > 0);
	sample_log log = {};
	log.want_period = 1;
	struct perf_event_attr a = hw_attr(PERF_TYPE_SOFTWARE, PERF_COUNT_SW_EMULATION_FAULTS);
	a.sample_period = 1;
	struct perf_event *e = open_on_cpu(&a, &log);
	KTEST_CASE_EQ(t, "open", IS_ERR(e) ? PTR_ERR(e) : 0, 0);
	if (!IS_ERR(e)) {
		struct pt_regs regs = {};
		unsigned long flags;
		local_irq_save(flags);
		/* No tick comes between while interrupts are off: one tick's share. */
		if (e->cpu == (int)smp_processor_id()) {
			e->hw.interrupts = 0;
			e->hw.interrupts_seq = ~0ULL;
			__perf_sw_event(PERF_COUNT_SW_EMULATION_FAULTS, 1, &regs, 0);
			__perf_sw_event(PERF_COUNT_SW_EMULATION_FAULTS, 2, &regs, 0);
		}
		u64 interrupts = e->hw.interrupts;
		local_irq_restore(flags);
		KTEST_CASE_EQ(t, "samples", log.samples, 2);
		KTEST_CASE_EQ(t, "throttled", interrupts, ~0ULL);
		release(e);
	}
	ktest_procfs::write(SimUnit::RATE_FILE, "100000");
}

/* AMD's event texts and the bits a raw config may not reach, as user space sees them. */
void amd_event_files_and_raw_bits(struct ktest *t)
{
	KTEST_ASSERT(t, ktest_sysfs::mounted());
	sim_config c = {};
	c.amd = true;
	c.gp = SIM_GP;
	c.signature = amd_family(0x10);
	SimUnit unit(c);
	KTEST_ASSERT(t, unit.driven());
	struct file_text {
		const char *file, *text;
	};
	const file_text files[] = {
		{ "format/event", "config:0-7,32-35\n" },
		{ "format/cmask", "config:24-31\n" },
		{ "format/any", nullptr },
		{ "events/cpu-cycles", "event=0x76\n" },
		{ "events/cache-misses", "event=0x7e,umask=0x07\n" },
		{ "events/stalled-cycles-backend", "event=0xd1\n" },
		{ "events/bus-cycles", nullptr },
		{ "events/ref-cycles", nullptr },
	};
	char text[64], path[160];
	for (const file_text &f : files) {
		snprintf(path, sizeof(path), "%s/%s", CPU_DIR, f.file);
		if (!f.text) {
			KTEST_CASE_EQ(t, f.file, ktest_sysfs::exists(path), false);
			continue;
		}
		KTEST_EXPECT_STREQ(t, cpu_file(f.file, text, sizeof(text)), f.text);
	}
	/* Bit 21 is not an AMD field; bits 32-35 are the event code's high bits. */
	struct perf_event *e = open_raw(0x0076 | ARCH_PERFMON_EVENTSEL_ANY | (3ULL << 32) | (1ULL << 40));
	KTEST_ASSERT(t, !IS_ERR(e));
	KTEST_EXPECT_EQ(t, e->hw.config & (ARCH_PERFMON_EVENTSEL_ANY | (1ULL << 40)), 0);
	KTEST_EXPECT_EQ(t, e->hw.config & (0xfULL << 32), 3ULL << 32);
	release(e);
	/* Excluding the guest counts only the host: the select register's host-only bit, removed outside a guest. */
	struct perf_event_attr a = hw_attr(PERF_TYPE_HARDWARE, PERF_COUNT_HW_INSTRUCTIONS);
	a.exclude_guest = 1;
	e = open_on_cpu(&a);
	KTEST_ASSERT(t, !IS_ERR(e));
	KTEST_EXPECT_EQ(t, e->hw.config & (1ULL << 41), 1ULL << 41);
	if (active(e) && e->hw.idx < SIM_GP) {
		KTEST_EXPECT_EQ(t, sim.evtsel[e->hw.idx] & ((1ULL << 41) | 0xff), 0xc0ULL);
		/* A hypervisor running guests keeps the bit, and takes it away again when it stops. */
		unsigned long flags;
		local_irq_save(flags);
		amd_pmu_enable_virt();
		u64 in_virt = sim.evtsel[e->hw.idx];
		amd_pmu_disable_virt();
		u64 after = sim.evtsel[e->hw.idx];
		local_irq_restore(flags);
		KTEST_EXPECT_EQ(t, in_virt & ((1ULL << 41) | ARCH_PERFMON_EVENTSEL_ENABLE),
				(1ULL << 41) | ARCH_PERFMON_EVENTSEL_ENABLE);
		KTEST_EXPECT_EQ(t, after & ((1ULL << 41) | ARCH_PERFMON_EVENTSEL_ENABLE), ARCH_PERFMON_EVENTSEL_ENABLE);
	} else {
		ktest_fail(t, __FILE__, __LINE__, "instructions event not running");
	}
	release(e);
	/* Branch records are refused when asked for; a branch mask alone asks for none. */
	static const struct {
		const char *name;
		u64 sample_type;
		long want;
	} branch_rows[] = {
		{ "branch mask without branch records", 0, 0 },
		{ "branch records", PERF_SAMPLE_BRANCH_STACK, -EOPNOTSUPP },
	};
	for (const auto &r : branch_rows) {
		a = hw_attr(PERF_TYPE_HARDWARE, PERF_COUNT_HW_INSTRUCTIONS);
		a.sample_type = r.sample_type;
		a.branch_sample_type = PERF_SAMPLE_BRANCH_USER | PERF_SAMPLE_BRANCH_ANY;
		e = open_on_cpu(&a);
		KTEST_CASE_EQ(t, r.name, IS_ERR(e) ? PTR_ERR(e) : 0L, r.want);
		if (!IS_ERR(e))
			release(e);
	}
}

/* What a sampling event's overflow handler saw of the branch stack. */
struct branch_log {
	int samples;
	u64 nr;
	struct perf_branch_entry entries[4];
};

void log_branches(struct perf_event *event, struct perf_sample_data *data, struct pt_regs *)
{
	auto *log = (branch_log *)event->overflow_handler_context;
	log->samples++;
	log->nr = data->br_stack ? data->br_stack->nr : ~0ULL;
	for (unsigned int i = 0; data->br_stack && i < ARRAY_SIZE(log->entries) && i < data->br_stack->nr; i++)
		log->entries[i] = data->br_stack->entries[i];
}

struct perf_event *open_branch_sampler(u64 branch_type, branch_log *log)
{
	struct perf_event_attr a = hw_attr(PERF_TYPE_HARDWARE, PERF_COUNT_HW_CPU_CYCLES);
	a.sample_period = 100000;
	a.sample_type = PERF_SAMPLE_IP | PERF_SAMPLE_BRANCH_STACK;
	a.branch_sample_type = branch_type;
	a.size = sizeof(a);
	return perf_event_create_kernel_counter(&a, (int)smp_processor_id(), nullptr, log ? log_branches : nullptr,
						log);
}

/*
 * A sample of the branch stack holds the last-branch records as the
 * model's record format gives them, newest first from the top of the
 * stack: flags taken out of the addresses (which are sign-extended
 * again), or read from the info registers; a model that records an
 * abort twice shows it once. Recording runs, with the select register
 * set to the kinds asked for, only while such an event is on.
 */
void branch_records_in_samples(struct ktest *t)
{
	constexpr u64 K = 0xffffffff81000000ULL; /* kernel addresses */
	constexpr u64 LOW61 = (1ULL << 61) - 1;
	constexpr u64 MIS = 1ULL << 63, TX = 1ULL << 62, ABORT = 1ULL << 61;
	struct record {
		u64 from, to, info; /* as the registers hold them */
	};
	struct entry {
		u64 from, to;
		unsigned int mispred, in_tx, abort, cycles;
	};
	struct row {
		const char *name;
		u32 model;
		bool tsx;
		u64 caps;
		u64 branch_type;
		u64 tos;
		record rec[3]; /* at tos, tos - 1, tos - 2 */
		u64 nr;
		entry want[3];
		u64 select;
	};
	const u64 ANY_KU = PERF_SAMPLE_BRANCH_ANY | PERF_SAMPLE_BRANCH_KERNEL | PERF_SAMPLE_BRANCH_USER;
	const row rows[] = {
		{ "Skylake, flags in the addresses",
		  94,
		  true,
		  4,
		  ANY_KU,
		  1,
		  { { ((K + 0x1000) & LOW61) | MIS, K + 0x2000, 0 },
		    { 0x401000 | TX, 0x402000, 0 },
		    { ((K + 0x3000) & LOW61) | ABORT, 0x403000, 0 } },
		  32,
		  { { K + 0x1000, K + 0x2000, 1, 0, 0, 0 }, { 0x401000, 0x402000, 0, 1, 0, 0 },
		    { K + 0x3000, 0x403000, 0, 0, 1, 0 } },
		  0 },
		/* Every kind of both privileges: the records are not decoded (branch_kinds_filtered does that). */
		{ "Skylake, flags in the info registers",
		  94,
		  true,
		  5,
		  ANY_KU,
		  0,
		  { { 0x401000, 0x402000, MIS | 17 }, { K + 0x10, K + 0x20, TX | 300 }, { 0x405000, 0x406000, 0 } },
		  32,
		  { { 0x401000, 0x402000, 1, 0, 0, 17 }, { K + 0x10, K + 0x20, 0, 1, 0, 300 }, { 0x405000, 0x406000, 0, 0, 0, 0 } },
		  0 },
		{ "Haswell without transactions: the quirk hides bits 61-62",
		  60,
		  false,
		  4,
		  ANY_KU,
		  5,
		  { { 0x401000 | TX | ABORT, 0x402000, 0 }, { ((K + 0x40) & LOW61) | MIS, K + 0x80, 0 }, { 0x1000, 0x2000, 0 } },
		  16,
		  { { 0x401000, 0x402000, 0, 0, 0, 0 }, { K + 0x40, K + 0x80, 1, 0, 0, 0 }, { 0x1000, 0x2000, 0, 0, 0, 0 } },
		  0 },
		{ "Haswell: an abort recorded twice",
		  60,
		  true,
		  4,
		  ANY_KU,
		  2,
		  { { 0x401000 | ABORT, 0x402000, 0 }, { 0x401000 | ABORT, 0x402000, 0 }, { 0x1000, 0x2000, 0 } },
		  15,
		  { { 0x401000, 0x402000, 0, 0, 1, 0 }, { 0x1000, 0x2000, 0, 0, 0, 0 }, { 0, 0, 0, 0, 0, 0 } },
		  0 },
		{ "Core 2, one register per record",
		  23,
		  false,
		  0,
		  ANY_KU,
		  3,
		  { { 0x00402000'00401000ULL, 0, 0 }, { 0x00404000'00403000ULL, 0, 0 }, { 0x00406000'00405000ULL, 0, 0 } },
		  4,
		  { { 0x401000, 0x402000, 0, 0, 0, 0 }, { 0x403000, 0x404000, 0, 0, 0, 0 }, { 0x405000, 0x406000, 0, 0, 0, 0 } },
		  0 },
	};
	for (const row &r : rows) {
		sim_config c = SIM_V2;
		c.signature = intel_model(r.model);
		c.tsx = r.tsx;
		c.perf_capabilities = r.caps;
		SimUnit unit(c);
		if (!unit.driven()) {
			ktest_fail(t, __FILE__, __LINE__, "%s: no driver", r.name);
			continue;
		}
		branch_log log = {};
		struct perf_event *e = open_branch_sampler(r.branch_type, &log);
		if (IS_ERR(e)) {
			ktest_fail(t, __FILE__, __LINE__, "%s: open %ld", r.name, PTR_ERR(e));
			continue;
		}
		/* Recording is on, frozen at the counter interrupt (its records kept by the test's values). */
		KTEST_CASE_EQ(t, r.name, sim.debugctl & 0x801, 0x801ULL);
		if (r.model != 23)
			KTEST_CASE_EQ(t, r.name, sim.lbr_select, r.select);
		/*
		 * The processor records its branches (the first user found the
		 * stack emptied) and the counter interrupt comes, with no switch
		 * in between: a task switched in finds the stack emptied again.
		 */
		preempt_disable();
		const u64 mask = (u64)x86_pmu.lbr_nr - 1;
		for (int i = 0; i < 3; i++) {
			u64 idx = (r.tos - (u64)i) & mask;
			sim.lbr_from[idx] = r.rec[i].from;
			sim.lbr_to[idx] = r.rec[i].to;
			sim.lbr_info[idx] = r.rec[i].info;
		}
		sim.lbr_tos = r.tos;
		sim_execute(150000, 1000);
		preempt_enable();
		KTEST_CASE_EQ(t, r.name, log.samples, 1);
		KTEST_CASE_EQ(t, r.name, log.nr, r.nr);
		for (unsigned int i = 0; i < 3 && i < log.nr; i++) {
			const entry &w = r.want[i];
			const struct perf_branch_entry &g = log.entries[i];
			if (g.from != w.from || g.to != w.to || g.mispred != w.mispred || g.in_tx != w.in_tx ||
			    g.abort != w.abort || g.cycles != w.cycles)
				ktest_fail(t, __FILE__, __LINE__,
					   "%s: entry %u is %llx->%llx m%u t%u a%u c%u, want %llx->%llx m%u t%u a%u c%u",
					   r.name, i, (unsigned long long)g.from, (unsigned long long)g.to,
					   (unsigned int)g.mispred, (unsigned int)g.in_tx, (unsigned int)g.abort,
					   (unsigned int)g.cycles, (unsigned long long)w.from, (unsigned long long)w.to, w.mispred,
					   w.in_tx, w.abort, w.cycles);
		}
		release(e);
		KTEST_CASE_EQ(t, r.name, sim.debugctl & 0x801, 0ULL);
		KTEST_CASE_EQ(t, r.name, atomic_read(&active_events), 0);
	}
}

/* A function of kernel text with a call, a conditional jump and a return: the sources of the records below. */
notrace noinline __attribute__((__noclone__)) int lbr_kt_callee(int x)
{
	asm volatile("" ::: "memory");
	return x * 5;
}

notrace noinline __attribute__((__noclone__)) int lbr_kt_branches(int x)
{
	if (x > 3)
		x = lbr_kt_callee(x);
	asm volatile("" ::: "memory");
	return x + 1;
}

/* The address of the first instruction of fn whose first opcode byte is in [lo, hi], or 0. */
u64 lbr_kt_insn(void *fn, u8 lo, u8 hi)
{
	unsigned long size, offset, a = (unsigned long)fn;

	if (!kallsyms_lookup_size_offset(a, &size, &offset))
		return 0;
	for (unsigned long end = a + size; a < end;) {
		struct insn insn;

		insn_init(&insn, reinterpret_cast<const void *>(a), MAX_INSN_SIZE, 1);
		insn_get_length(&insn);
		if (!insn.length)
			return 0;
		if (insn.opcode.bytes[0] >= lo && insn.opcode.bytes[0] <= hi)
			return a;
		a += insn.length;
	}
	return 0;
}

/*
 * Branch kinds the select register cannot tell apart are filtered after
 * the stack is read: each record's source instruction is decoded, and
 * only records of the kinds (and target privilege) asked for stay, in
 * their order. Records whose source cannot be read are dropped.
 */
void branch_kinds_filtered(struct ktest *t)
{
	const u64 K = 0xffffffff81000000ULL;
	const u64 call = lbr_kt_insn((void *)lbr_kt_branches, 0xe8, 0xe8);
	const u64 jcc = lbr_kt_insn((void *)lbr_kt_branches, 0x70, 0x7f) ?: lbr_kt_insn((void *)lbr_kt_branches, 0x0f, 0x0f);
	const u64 ret = lbr_kt_insn((void *)lbr_kt_callee, 0xc3, 0xc3);
	KTEST_ASSERT(t, call && jcc && ret);
	/* Newest first: a call, a conditional jump, a return, and one from user space (no user memory here). */
	const u64 from[4] = { call, jcc, ret, 0x401000 };
	const u64 to[4] = { K + 0x100, K + 0x200, K + 0x300, 0x402000 };
	KTEST_EXPECT_EQ(t, branch_type(call, K + 0x100, 0), 0x4ULL | 0x2ULL);
	KTEST_EXPECT_EQ(t, branch_type(0, K, 0), 0ULL);
	KTEST_EXPECT_EQ(t, branch_type(call, 0x402000, 1), 0x1000ULL | 0x1ULL); /* an abort, to user space */
	static const struct {
		const char *name;
		u64 branch_type;
		u64 select;
		int nr;
		int kept[4]; /* indexes into from/to, in order */
	} rows[] = {
		{ "calls", PERF_SAMPLE_BRANCH_ANY_CALL | PERF_SAMPLE_BRANCH_KERNEL, 0xe6, 1, { 0 } },
		{ "conditional", PERF_SAMPLE_BRANCH_COND | PERF_SAMPLE_BRANCH_KERNEL, 0x1fa, 1, { 1 } },
		{ "returns", PERF_SAMPLE_BRANCH_ANY_RETURN | PERF_SAMPLE_BRANCH_KERNEL, 0xde, 1, { 2 } },
		{ "any kernel", PERF_SAMPLE_BRANCH_ANY | PERF_SAMPLE_BRANCH_KERNEL, 0x2, 3, { 0, 1, 2 } },
		{ "user calls", PERF_SAMPLE_BRANCH_ANY_CALL | PERF_SAMPLE_BRANCH_USER, 0xe5, 0, {} },
		/* Not decoded: the whole stack, its 28 unfilled records too; the first four are checked. */
		{ "everything, not decoded",
		  PERF_SAMPLE_BRANCH_ANY | PERF_SAMPLE_BRANCH_KERNEL | PERF_SAMPLE_BRANCH_USER, 0, 32, { 0, 1, 2, 3 } },
	};
	for (const auto &r : rows) {
		sim_config c = SIM_V2;
		c.signature = intel_model(94);
		c.tsx = true;
		c.perf_capabilities = 5;
		SimUnit unit(c);
		if (!unit.driven()) {
			ktest_fail(t, __FILE__, __LINE__, "%s: no driver", r.name);
			continue;
		}
		branch_log log = {};
		struct perf_event *e = open_branch_sampler(r.branch_type, &log);
		if (IS_ERR(e)) {
			ktest_fail(t, __FILE__, __LINE__, "%s: open %ld", r.name, PTR_ERR(e));
			continue;
		}
		KTEST_CASE_EQ(t, r.name, sim.lbr_select, r.select);
		/*
		 * Records and interrupt with no switch in between: a task
		 * switched in here (the boot is loaded) finds the stack emptied,
		 * as the driver keeps one task's branches from the next.
		 */
		preempt_disable();
		const u64 mask = (u64)x86_pmu.lbr_nr - 1, tos = 7;
		for (u64 i = 0; i < 32; i++)
			sim.lbr_from[i] = sim.lbr_to[i] = sim.lbr_info[i] = 0;
		for (int i = 0; i < 4; i++) {
			sim.lbr_from[(tos - (u64)i) & mask] = from[i];
			sim.lbr_to[(tos - (u64)i) & mask] = to[i];
		}
		sim.lbr_tos = tos;
		sim_execute(150000, 1000);
		preempt_enable();
		KTEST_CASE_EQ(t, r.name, log.samples, 1);
		KTEST_CASE_EQ(t, r.name, log.nr, (u64)r.nr);
		for (int i = 0; i < r.nr && i < 4 && (u64)i < log.nr; i++) {
			KTEST_CASE_EQ(t, r.name, log.entries[i].from, from[r.kept[i]]);
			KTEST_CASE_EQ(t, r.name, log.entries[i].to, to[r.kept[i]]);
		}
		release(e);
		KTEST_CASE_EQ(t, r.name, atomic_read(&active_events), 0);
	}
}

/* The length of the instruction at addr. */
int lbr_kt_len(u64 addr)
{
	struct insn insn;

	insn_init(&insn, reinterpret_cast<const void *>(addr), MAX_INSN_SIZE, 1);
	insn_get_length(&insn);
	return insn.length;
}

/*
 * A trap-style PEBS address (the instruction after the sampled one) is
 * moved back by decoding from the newest branch record's target; where
 * that cannot land exactly on the recorded address, the sample is not
 * exact.
 */
void pebs_trap_ip_fixed(struct ktest *t)
{
	const u64 start = (u64)(unsigned long)lbr_kt_branches;
	const u64 call = lbr_kt_insn((void *)lbr_kt_branches, 0xe8, 0xe8);
	const int l0 = lbr_kt_len(start), l1 = lbr_kt_len(start + (u64)l0);
	KTEST_ASSERT(t, call && l0 > 0 && l1 > 0 && lbr_kt_len(call) == 5);
	const u64 branch_from = 0xffffffff81234567ULL;
	const struct {
		const char *name;
		bool trap;
		u64 nr, from, to, ip;
		bool ok;
		u64 fixed;
	} rows[] = {
		{ "exact already", false, 0, 0, 0, start + 3, true, start + 3 },
		{ "the branch was sampled", true, 1, branch_from, start, start, true, branch_from },
		{ "one instruction on", true, 1, branch_from, start, start + (u64)l0, true, start },
		{ "two instructions on", true, 1, branch_from, start, start + (u64)(l0 + l1), true, start + (u64)l0 },
		{ "inside an instruction", true, 1, branch_from, call, call + 2, false, call + 2 },
		{ "more than a page on", true, 1, branch_from, start, start + PAGE_SIZE + 1, false, start + PAGE_SIZE + 1 },
		{ "across the kernel boundary", true, 1, branch_from, 0x401000, start, false, start },
		{ "no branch record", true, 0, branch_from, start, start + (u64)l0, false, start + (u64)l0 },
	};
	const auto saved_caps = x86_pmu.intel_cap;
	for (const auto &r : rows) {
		struct pt_regs regs = {};
		preempt_disable();
		struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
		const struct perf_branch_entry saved = cpuc->lbr_stack.entries[0];
		const u64 saved_nr = cpuc->lbr_stack.nr;
		x86_pmu.intel_cap.pebs_trap = r.trap;
		cpuc->lbr_stack.nr = r.nr;
		cpuc->lbr_stack.entries[0] = {};
		cpuc->lbr_stack.entries[0].from = r.from;
		cpuc->lbr_stack.entries[0].to = r.to;
		regs.ip = r.ip;
		bool ok = intel_pmu_pebs_fixup_ip(&regs);
		cpuc->lbr_stack.entries[0] = saved;
		cpuc->lbr_stack.nr = saved_nr;
		x86_pmu.intel_cap = saved_caps;
		preempt_enable();
		KTEST_CASE_EQ(t, r.name, ok, r.ok);
		KTEST_CASE_EQ(t, r.name, (u64)regs.ip, r.fixed);
	}
}

/*
 * While a branch-stack event is on a processor, the driver's switch
 * callback runs at every context switch there: the stack a task finds is
 * emptied, not another task's. Without such an event nothing is called.
 */
void branch_stack_reset_at_switch(struct ktest *t)
{
	sim_config c = SIM_V2;
	c.signature = intel_model(94);
	c.tsx = true;
	c.perf_capabilities = 5;
	SimUnit unit(c);
	KTEST_ASSERT(t, unit.driven());
	auto fill = [] {
		for (int i = 0; i < 32; i++)
			sim.lbr_from[i] = 0xffffffff81000000ULL + (u64)i;
	};
	auto filled = [] {
		int n = 0;
		for (int i = 0; i < 32; i++)
			n += sim.lbr_from[i] != 0;
		return n;
	};
	struct perf_event *e = open_branch_sampler(PERF_SAMPLE_BRANCH_ANY | PERF_SAMPLE_BRANCH_KERNEL, nullptr);
	KTEST_ASSERT(t, !IS_ERR(e));
	fill();
	/* Sleeping switches this processor to another task, which finds the stack reset. */
	msleep(5);
	KTEST_EXPECT_EQ(t, filled(), 0);
	release(e);
	fill();
	msleep(5);
	KTEST_EXPECT_EQ(t, filled(), 32);
}

/*
 * A task that samples its user call stack keeps it across context
 * switches: switched out, the stack's valid part (call-stack mode: as deep
 * as the top-of-stack says) goes into the task's perf context; switched
 * back in, it is written back in place, and a task with nothing saved
 * finds the stack reset. The switches are driven here, with interrupts
 * off, as the scheduler would drive them.
 */
/* What a thread of its own saw (its perf contexts are fresh: no other PMU's). */
struct call_stack_run {
	struct completion done;
	long err;
	bool has_task_ctx;
	int users, users_after, state_out, tos_out, state_in;
	u64 from0, to2, info1, tos_in, from3, from1, from0_reg, to1, info2, from5;
};

int call_stack_thread(void *arg)
{
	auto *r = static_cast<call_stack_run *>(arg);
	struct perf_event_attr a = hw_attr(PERF_TYPE_HARDWARE, PERF_COUNT_HW_CPU_CYCLES);
	a.sample_period = 100000;
	a.sample_type = PERF_SAMPLE_IP | PERF_SAMPLE_BRANCH_STACK;
	a.branch_sample_type = PERF_SAMPLE_BRANCH_USER | PERF_SAMPLE_BRANCH_CALL_STACK;
	a.exclude_kernel = 1;
	struct perf_event *e = perf_event_create_kernel_counter(&a, -1, current, nullptr, nullptr);
	r->err = IS_ERR(e) ? PTR_ERR(e) : 0;
	if (IS_ERR(e)) {
		complete(&r->done);
		return 0;
	}
	auto *task_ctx = static_cast<struct x86_perf_task_context *>(e->ctx->task_ctx_data);
	r->has_task_ctx = task_ctx != nullptr;
	if (task_ctx) {
		unsigned long flags;
		local_irq_save(flags);
		r->users = task_ctx->lbr_callstack_users;
		for (int i = 0; i < 32; i++) {
			sim.lbr_from[i] = 0x400000 + (u64)i;
			sim.lbr_to[i] = 0x500000 + (u64)i;
			sim.lbr_info[i] = (u64)i;
		}
		sim.lbr_tos = 3;
		intel_pmu_lbr_sched_task(e->ctx, false);
		r->state_out = task_ctx->lbr_stack_state;
		r->tos_out = task_ctx->tos;
		r->from0 = task_ctx->lbr_from[0];
		r->to2 = task_ctx->lbr_to[2];
		r->info1 = task_ctx->lbr_info[1];
		/* Another task ran and left its own stack. */
		for (int i = 0; i < 32; i++)
			sim.lbr_from[i] = sim.lbr_to[i] = sim.lbr_info[i] = 0;
		sim.lbr_tos = 7;
		intel_pmu_lbr_sched_task(e->ctx, true);
		r->state_in = task_ctx->lbr_stack_state;
		r->tos_in = sim.lbr_tos;
		r->from3 = sim.lbr_from[3];
		r->from1 = sim.lbr_from[1];
		r->from0_reg = sim.lbr_from[0];
		r->to1 = sim.lbr_to[1];
		r->info2 = sim.lbr_info[2];
		/* In again with nothing saved: the stack is emptied. */
		sim.lbr_from[5] = 0x400005;
		intel_pmu_lbr_sched_task(e->ctx, true);
		r->from5 = sim.lbr_from[5];
		local_irq_restore(flags);
	}
	perf_event_release_kernel_counter(e);
	if (task_ctx)
		r->users_after = task_ctx->lbr_callstack_users;
	complete(&r->done);
	return 0;
}

/*
 * A task that samples its user call stack keeps it across context
 * switches: switched out, the stack's valid part (in call-stack mode as
 * deep as the top-of-stack says) goes into the task's perf context;
 * switched back in, it is written back in place, and a task with nothing
 * saved finds the stack reset. The switches are driven by the thread
 * itself, with interrupts off, as the scheduler would drive them.
 */
void call_stack_kept_across_switches(struct ktest *t)
{
	sim_config c = SIM_V2;
	c.signature = intel_model(94);
	c.tsx = true;
	c.perf_capabilities = 5; /* records with info registers */
	SimUnit unit(c);
	KTEST_ASSERT(t, unit.driven());
	static call_stack_run r;
	r = {};
	init_completion(&r.done);
	struct task_struct *k = kthread_run(call_stack_thread, &r, "ktest_lbr_cs");
	KTEST_ASSERT(t, !IS_ERR(k));
	wait_for_completion(&r.done);
	KTEST_ASSERT(t, r.err == 0);
	KTEST_ASSERT(t, r.has_task_ctx);
	KTEST_EXPECT_EQ(t, r.users, 1);
	KTEST_EXPECT_EQ(t, r.users_after, 0);
	KTEST_EXPECT_EQ(t, r.state_out, (int)LBR_VALID);
	KTEST_EXPECT_EQ(t, r.tos_out, 3);
	/* Newest first. */
	KTEST_EXPECT_EQ(t, r.from0, 0x400003ULL);
	KTEST_EXPECT_EQ(t, r.to2, 0x500001ULL);
	KTEST_EXPECT_EQ(t, r.info1, 2ULL);
	KTEST_EXPECT_EQ(t, r.state_in, (int)LBR_NONE);
	KTEST_EXPECT_EQ(t, r.tos_in, 3ULL);
	KTEST_EXPECT_EQ(t, r.from3, 0x400003ULL);
	KTEST_EXPECT_EQ(t, r.from1, 0x400001ULL);
	KTEST_EXPECT_EQ(t, r.from0_reg, 0ULL);
	KTEST_EXPECT_EQ(t, r.to1, 0x500001ULL);
	KTEST_EXPECT_EQ(t, r.info2, 2ULL);
	KTEST_EXPECT_EQ(t, r.from5, 0ULL);
}

/*
 * Start-up probes the last-branch registers by writing a changed value
 * and reading it back. Where transactions are absent the "from" registers
 * need bits 61-62 written as the sign extension of bits 59-60 and read
 * them as 0: the probe writes and compares through that quirk, so such a
 * processor holding kernel addresses keeps its branch stack.
 */
void lbr_probe_follows_the_from_quirk(struct ktest *t)
{
	constexpr u64 K = 0xffffffff81000000ULL;
	struct row {
		const char *name;
		bool tsx;
		u64 from_at_boot;
		int lbr_nr;
	};
	const row rows[] = {
		{ "no transactions, kernel addresses", false, (K + 0x40) & ~(3ULL << 61), 16 },
		{ "no transactions, user addresses", false, 0x401000, 16 },
		{ "transactions", true, K + 0x40, 16 },
	};
	for (const row &r : rows) {
		sim_config c = SIM_V2;
		c.signature = intel_model(60);
		c.tsx = r.tsx;
		c.perf_capabilities = 4;
		c.lbr_from_signext = !r.tsx;
		c.lbr_from_at_boot = r.from_at_boot;
		SimUnit unit(c);
		KTEST_CASE_EQ(t, r.name, unit.driven(), true);
		KTEST_CASE_EQ(t, r.name, x86_pmu.lbr_nr, r.lbr_nr);
	}
}

/* Branch stacks the model cannot give are refused, with their errors. */
void branch_stack_refusals(struct ktest *t)
{
	struct row {
		const char *name;
		u32 model;
		bool lbr_missing;
		u64 branch_type;
		long err;
	};
	const u64 KU = PERF_SAMPLE_BRANCH_KERNEL | PERF_SAMPLE_BRANCH_USER;
	const row rows[] = {
		{ "no records on this model", 0, false, KU | PERF_SAMPLE_BRANCH_ANY, -EOPNOTSUPP },
		{ "records hidden by a hypervisor", 94, true, KU | PERF_SAMPLE_BRANCH_ANY, -EOPNOTSUPP },
		{ "call stack without call-stack mode", 42, false, KU | PERF_SAMPLE_BRANCH_CALL_STACK, -EOPNOTSUPP },
		{ "call stack with other kinds", 60, false,
		  KU | PERF_SAMPLE_BRANCH_CALL_STACK | PERF_SAMPLE_BRANCH_ANY, -EINVAL },
		{ "conditional branches", 60, false, KU | PERF_SAMPLE_BRANCH_COND, 0 },
	};
	for (const row &r : rows) {
		sim_config c = SIM_V2;
		c.signature = r.model ? intel_model(r.model) : 0;
		c.lbr_missing = r.lbr_missing;
		SimUnit unit(c);
		if (!unit.driven()) {
			ktest_fail(t, __FILE__, __LINE__, "%s: no driver", r.name);
			continue;
		}
		struct perf_event *e = open_branch_sampler(r.branch_type, nullptr);
		KTEST_CASE_EQ(t, r.name, IS_ERR(e) ? PTR_ERR(e) : 0, r.err);
		release(e);
		KTEST_CASE_EQ(t, r.name, atomic_read(&active_events), 0);
	}
}

/*
 * A precise event beyond level 1 on a unit whose PEBS records lack the
 * exact address has its instruction found from the last branch: it
 * records every branch of the levels it counts, and a branch stack it
 * samples itself must be of that kind. Recording is on while it runs.
 */
void precise_events_take_the_branch_records(struct ktest *t)
{
	const u64 U = PERF_SAMPLE_BRANCH_USER, K = PERF_SAMPLE_BRANCH_KERNEL, ANY = PERF_SAMPLE_BRANCH_ANY;
	struct row {
		const char *name;
		u32 model;
		u64 caps;
		unsigned int precise;
		bool exclude_kernel;
		bool stack;   /* samples the branch stack itself */
		u64 br_type;  /* asked for */
		long err;
		u64 br_want;  /* what the event records, 0: no branch records */
	};
	const row rows[] = {
		{ "level 2 records every branch", 26, 0x100, 2, false, false, 0, 0, ANY | U | K },
		{ "level 2 counting user only", 26, 0x100, 2, true, false, 0, 0, ANY | U },
		{ "level 2 sampling every branch itself", 26, 0x100, 2, false, true, ANY | U | K, 0, ANY | U | K },
		{ "level 2 sampling user branches only", 26, 0x100, 2, false, true, ANY | U, -EOPNOTSUPP, 0 },
		{ "level 2 sampling conditional branches", 26, 0x100, 2, false, true, PERF_SAMPLE_BRANCH_COND | U | K,
		  -EOPNOTSUPP, 0 },
		{ "level 1 needs no branches", 26, 0x100, 1, false, false, 0, 0, 0 },
		{ "exact addresses in the record", 94, 0x300, 2, false, false, 0, 0, 0 },
	};
	for (const row &r : rows) {
		sim_config c = SIM_V2;
		c.signature = intel_model(r.model);
		c.perf_capabilities = r.caps;
		c.debug_store = true;
		SimUnit unit(c);
		if (!unit.driven()) {
			ktest_fail(t, __FILE__, __LINE__, "%s: no driver", r.name);
			continue;
		}
		struct perf_event_attr a = hw_attr(PERF_TYPE_RAW, 0x00c0);
		a.precise_ip = r.precise;
		a.sample_period = 10000;
		a.exclude_kernel = r.exclude_kernel;
		a.sample_type = PERF_SAMPLE_IP | (r.stack ? PERF_SAMPLE_BRANCH_STACK : 0);
		a.branch_sample_type = r.br_type;
		struct perf_event *e = open_on_cpu(&a);
		KTEST_CASE_EQ(t, r.name, IS_ERR(e) ? PTR_ERR(e) : 0, r.err);
		if (!IS_ERR(e)) {
			u64 got = e->attr.branch_sample_type & ~(u64)PERF_SAMPLE_BRANCH_HV;
			KTEST_CASE_EQ(t, r.name, got, r.br_want);
			KTEST_CASE_EQ(t, r.name, atomic_read(&x86_pmu.lbr_exclusive[X86_EXCL_LBR]), r.br_want ? 1 : 0);
			KTEST_CASE_EQ(t, r.name, sim.debugctl & 1, r.br_want ? 1ULL : 0ULL);
		}
		release(e);
		KTEST_CASE_EQ(t, r.name, atomic_read(&active_events), 0);
	}
}

/* The records in an event's ring, as a reader of the mapping sees them. */
struct ring_record {
	u32 type;
	u16 misc;
	u64 body[6];
};

int read_records(struct perf_buffer *rb, ring_record *out, int max)
{
	u64 head = READ_ONCE(rb->user_page->data_head);
	const u8 *data = (const u8 *)rb->data_pages[0];
	int n = 0;
	for (u64 pos = 0; pos + sizeof(struct perf_event_header) <= head && pos < PAGE_SIZE && n < max;) {
		struct perf_event_header h;
		memcpy(&h, data + pos, sizeof(h));
		if (!h.size)
			break;
		out[n] = {};
		out[n].type = h.type;
		out[n].misc = h.misc;
		size_t body = min((size_t)h.size - sizeof(h), sizeof(out[n].body));
		memcpy(out[n].body, data + pos + sizeof(h), body);
		n++;
		pos += h.size;
	}
	return n;
}

/*
 * PEBS records become samples of the event whose counter wrote them: the
 * record's instruction pointer (the exact one where the format has it),
 * data address, load latency and data source. A record two PEBS counters
 * claim at once is a lost sample of each (another counter's bit beside the
 * one PEBS counter's takes nothing away); one with no status while a single
 * counter runs PEBS is that counter's. Events whose samples a record
 * supplies whole run free: the buffer interrupts only when nearly full,
 * and what it holds goes out when they stop.
 */
void pebs_records_become_samples(struct ktest *t)
{
	constexpr u64 K = 0xffffffff81000000ULL;
	constexpr u64 ST = PERF_SAMPLE_IP | PERF_SAMPLE_ADDR | PERF_SAMPLE_WEIGHT | PERF_SAMPLE_DATA_SRC;
	struct opened {
		u64 config, config1;
		unsigned int precise;
		u64 sample_type;
		int idx; /* the counter it lands on */
	};
	struct want {
		int event;
		u32 type; /* PERF_RECORD_SAMPLE or PERF_RECORD_LOST_SAMPLES */
		u64 body[4];
		bool exact;
	};
	struct row {
		const char *name;
		u32 model;
		u64 caps;
		bool free_running;
		opened ev[2];
		int nrec;
		struct pebs_record_skl rec[3];
		int nwant;
		want w[4];
	};
	auto rec = [](u64 status, u64 ip, u64 dla, u64 dse, u64 lat, u64 real_ip) {
		struct pebs_record_skl r = {};
		r.status = status, r.ip = ip, r.dla = dla, r.dse = dse, r.lat = lat, r.real_ip = real_ip;
		return r;
	};
	const row rows[] = {
		{ "Nehalem load latency",
		  26,
		  0x100,
		  false,
		  { { 0x100b, 3, 1, ST, 0 }, {} },
		  2,
		  { rec(1, K + 0x4567, 0x7f0000001000, 3, 120, 0), rec(0, K + 0x100, 0x2000, 1, 7, 0) },
		  2,
		  { { 0, PERF_RECORD_SAMPLE, { K + 0x4567, 0x7f0000001000, 120, 0x5100442 }, false },
		    { 0, PERF_RECORD_SAMPLE, { K + 0x100, 0x2000, 7, 0x5100142 }, false } } },
		{ "Nehalem, a record two counters claim",
		  26,
		  0x100,
		  true,
		  { { 0x00c0, 0, 1, PERF_SAMPLE_IP, 0 }, { 0x00c4, 0, 1, PERF_SAMPLE_IP, 1 } },
		  2,
		  { rec(3, K + 0x10, 0, 0, 0, 0), rec(2, K + 0x20, 0, 0, 0, 0) },
		  3,
		  { { 0, PERF_RECORD_LOST_SAMPLES, { 1 }, false },
		    { 1, PERF_RECORD_LOST_SAMPLES, { 1 }, false },
		    { 1, PERF_RECORD_SAMPLE, { K + 0x20 }, false } } },
		{ "Nehalem, a record with a counter that runs no PEBS",
		  26,
		  0x100,
		  true,
		  { { 0x00c0, 0, 1, PERF_SAMPLE_IP, 0 }, {} },
		  2,
		  { rec(3, K + 0x10, 0, 0, 0, 0), rec(1, K + 0x20, 0, 0, 0, 0) },
		  2,
		  { { 0, PERF_RECORD_SAMPLE, { K + 0x10 }, false }, { 0, PERF_RECORD_SAMPLE, { K + 0x20 }, false } } },
		{ "Haswell load latency: TLB and lock from the record",
		  60,
		  0x100,
		  false,
		  { { 0x01cd, 3, 1, ST, 0 }, {} },
		  2,
		  { rec(1, K + 0x40, 0x3000, 0x13, 50, 0), rec(1, K + 0x80, 0x4000, 0x21, 9, 0) },
		  2,
		  { { 0, PERF_RECORD_SAMPLE, { K + 0x40, 0x3000, 50, 0x50100442 }, false },
		    { 0, PERF_RECORD_SAMPLE, { K + 0x80, 0x4000, 9, 0x6a100142 }, false } } },
		{ "Skylake, the exact address of format 3",
		  94,
		  0x300,
		  true,
		  { { 0x01c0, 0, 2, PERF_SAMPLE_IP, 1 }, {} },
		  2,
		  { rec(2, K + 0x54, 0, 0, 0, K + 0x50), rec(3, K + 0x64, 0, 0, 0, K + 0x60) },
		  2,
		  { { 0, PERF_RECORD_SAMPLE, { K + 0x50 }, true }, { 0, PERF_RECORD_SAMPLE, { K + 0x60 }, true } } },
	};
	for (const row &r : rows) {
		sim_config c = SIM_V2;
		c.signature = intel_model(r.model);
		c.perf_capabilities = r.caps;
		c.debug_store = true;
		SimUnit unit(c);
		if (!unit.driven()) {
			ktest_fail(t, __FILE__, __LINE__, "%s: no driver", r.name);
			continue;
		}
		struct perf_event *ev[2] = {};
		struct perf_buffer *rb[2] = {};
		bool ok = true;
		for (int i = 0; i < 2 && r.ev[i].config; i++) {
			struct perf_event_attr a = hw_attr(PERF_TYPE_RAW, r.ev[i].config);
			a.config1 = r.ev[i].config1;
			a.precise_ip = r.ev[i].precise;
			a.sample_period = 10000;
			a.sample_type = r.ev[i].sample_type;
			ev[i] = open_on_cpu(&a);
			rb[i] = rb_alloc(1, 0, -1, 0);
			if (IS_ERR(ev[i]) || !rb[i]) {
				ktest_fail(t, __FILE__, __LINE__, "%s: event %d: %ld", r.name, i, PTR_ERR(ev[i]));
				ok = false;
				if (IS_ERR(ev[i]))
					ev[i] = nullptr;
				continue;
			}
			rcu_assign_pointer(ev[i]->rb, rb[i]);
			KTEST_CASE_EQ(t, r.name, active(ev[i]) ? ev[i]->hw.idx : -1, r.ev[i].idx);
			/* The counter writes records instead of interrupting. */
			KTEST_CASE_EQ(t, r.name, sim.pebs_enable & (1ULL << r.ev[i].idx), 1ULL << r.ev[i].idx);
		}
		if (ok) {
			struct debug_store *ds = this_cpu_ptr(&cpu_hw_events)->ds;
			KTEST_CASE_EQ(t, r.name, sim.ds_area, (u64)(unsigned long)ds);
			const u64 size = (u64)x86_pmu.pebs_record_size;
			KTEST_CASE_EQ(t, r.name, ds ? ds->pebs_interrupt_threshold : 0,
				      !ds ? 0 : r.free_running ? ds->pebs_absolute_maximum - 4 * size : ds->pebs_buffer_base + size);
			int nmis = sim.nmis_sent;
			sim_write_pebs(r.rec, r.nrec);
			KTEST_CASE_EQ(t, r.name, sim.nmis_sent - nmis, r.free_running ? 0 : 1);
			for (auto *e : ev)
				if (e)
					perf_event_disable(e);
			ring_record got[2][4];
			int n[2] = {}, seen[2] = {};
			for (int i = 0; i < 2; i++)
				if (rb[i])
					n[i] = read_records(rb[i], got[i], 4);
			for (int k = 0; k < r.nwant; k++) {
				const want &w = r.w[k];
				int i = w.event;
				if (seen[i] >= n[i]) {
					ktest_fail(t, __FILE__, __LINE__, "%s: event %d has %d records, want more", r.name, i,
						   n[i]);
					continue;
				}
				const ring_record &g = got[i][seen[i]++];
				int words = w.type == PERF_RECORD_LOST_SAMPLES ? 1 : __builtin_popcountll(r.ev[i].sample_type);
				bool same = g.type == w.type && !memcmp(g.body, w.body, (size_t)words * 8);
				if (w.type == PERF_RECORD_SAMPLE)
					same &= !!(g.misc & PERF_RECORD_MISC_EXACT_IP) == w.exact;
				if (!same)
					ktest_fail(t, __FILE__, __LINE__,
						   "%s: event %d record %d: type %u misc %#x %llx %llx %llx %llx, want type %u",
						   r.name, i, seen[i] - 1, g.type, g.misc, (unsigned long long)g.body[0],
						   (unsigned long long)g.body[1], (unsigned long long)g.body[2],
						   (unsigned long long)g.body[3], w.type);
			}
			for (int i = 0; i < 2; i++)
				KTEST_CASE_EQ(t, r.name, n[i], seen[i]);
		}
		for (int i = 0; i < 2; i++)
			if (ev[i])
				rcu_assign_pointer(ev[i]->rb, nullptr);
		synchronize_rcu();
		for (int i = 0; i < 2; i++) {
			if (rb[i])
				rb_free(rb[i]);
			release(ev[i]);
		}
		/* The last event gone, the store is given back. */
		KTEST_CASE_EQ(t, r.name, sim.pebs_enable, 0ULL);
		KTEST_CASE_EQ(t, r.name, sim.ds_area, 0ULL);
		KTEST_CASE_EQ(t, r.name, atomic_read(&active_events), 0);
	}
}

/*
 * A PEBS record two counters claim is lost to both, but it was an
 * interrupt of each all the same: it counts against the sample rate, and
 * an event whose records keep colliding is throttled like any other.
 * With one sample a tick allowed, the second colliding buffer within a
 * tick (interrupts stay off, so no tick comes between) stops both.
 */
void pebs_collisions_count_against_the_rate(struct ktest *t)
{
	constexpr u64 K = 0xffffffff81000000ULL;
	sim_config c = SIM_V2;
	c.signature = intel_model(26);
	c.perf_capabilities = 0x100;
	c.debug_store = true;
	SimUnit unit(c);
	KTEST_ASSERT(t, unit.driven());
	KTEST_ASSERT(t, ktest_procfs::write(SimUnit::PERCENT_FILE, "25") > 0);
	KTEST_ASSERT(t, ktest_procfs::write(SimUnit::RATE_FILE, "1") > 0);
	const u64 codes[2] = { 0x00c0, 0x00c4 };
	struct perf_event *ev[2] = {};
	for (int i = 0; i < 2; i++) {
		struct perf_event_attr a = hw_attr(PERF_TYPE_RAW, codes[i]);
		a.precise_ip = 1;
		a.sample_period = 10000;
		/* The period is not in a record: an interrupt after every record. */
		a.sample_type = PERF_SAMPLE_IP | PERF_SAMPLE_PERIOD;
		ev[i] = open_on_cpu(&a);
		KTEST_CASE_EQ(t, "open", IS_ERR(ev[i]) ? PTR_ERR(ev[i]) : 0, 0);
		if (IS_ERR(ev[i]))
			ev[i] = nullptr;
	}
	if (ev[0] && ev[1] && active(ev[0]) && active(ev[1])) {
		struct pebs_record_skl rec = {};
		rec.status = 3;
		rec.ip = K + 0x10;
		struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
		unsigned long flags;
		local_irq_save(flags);
		for (auto *e : ev) {
			e->hw.interrupts = 0;
			e->hw.interrupts_seq = ~0ULL;
		}
		int nmis = sim.nmis_sent;
		sim_write_pebs(&rec, 1);
		KTEST_CASE_EQ(t, "first", sim.nmis_sent - nmis, 1);
		for (auto *e : ev) {
			KTEST_CASE_EQ(t, "first: counted", e->hw.interrupts != 0, true);
			KTEST_CASE_EQ(t, "first: running", test_bit(e->hw.idx, cpuc->active_mask), true);
		}
		sim_write_pebs(&rec, 1);
		for (auto *e : ev) {
			KTEST_CASE_EQ(t, "second: throttled", e->hw.interrupts, ~0ULL);
			KTEST_CASE_EQ(t, "second: stopped", test_bit(e->hw.idx, cpuc->active_mask), false);
		}
		local_irq_restore(flags);
	}
	for (auto *e : ev)
		release(e);
	ktest_procfs::write(SimUnit::PERCENT_FILE, "0");
}

/*
 * The buffer interrupt and a fixed counter's overflow can come together.
 * A load-latency event sets bit 32 + its counter of the PEBS enable
 * value; in the status word that bit is fixed counter 0's overflow, which
 * must still become that event's sample (and its counter be re-armed)
 * rather than be taken for one of the counters the buffer answered for.
 */
void pebs_load_latency_leaves_fixed_overflows(struct ktest *t)
{
	constexpr u64 K = 0xffffffff81000000ULL;
	sim_config c = SIM_V2;
	c.signature = intel_model(26);
	c.perf_capabilities = 0x100;
	c.debug_store = true;
	SimUnit unit(c);
	KTEST_ASSERT(t, unit.driven());
	sample_log logs[2] = {};
	logs[0].want_period = 10000;
	logs[1].want_period = 1000;
	/* The period is not in a record: the load-latency event interrupts after every record. */
	struct perf_event_attr a = hw_attr(PERF_TYPE_RAW, 0x100b);
	a.config1 = 3;
	a.precise_ip = 1;
	a.sample_period = 10000;
	a.sample_type = PERF_SAMPLE_IP | PERF_SAMPLE_PERIOD;
	struct perf_event *ld = open_on_cpu(&a, &logs[0]);
	a = hw_attr(PERF_TYPE_HARDWARE, PERF_COUNT_HW_INSTRUCTIONS);
	a.sample_period = 1000;
	struct perf_event *fixed = open_on_cpu(&a, &logs[1]);
	KTEST_CASE_EQ(t, "open load latency", IS_ERR(ld) ? PTR_ERR(ld) : 0, 0);
	KTEST_CASE_EQ(t, "open instructions", IS_ERR(fixed) ? PTR_ERR(fixed) : 0, 0);
	if (!IS_ERR(ld) && !IS_ERR(fixed) && active(ld) && active(fixed)) {
		KTEST_EXPECT_EQ(t, ld->hw.idx, 0);
		KTEST_EXPECT_EQ(t, fixed->hw.idx, X86_IDX_FIXED);
		KTEST_EXPECT_EQ(t, sim.pebs_enable, (1ULL << 32) | 1);
		struct pebs_record_skl rec = {};
		rec.status = 1;
		rec.ip = K + 0x10;
		unsigned long flags;
		local_irq_save(flags);
		/* Fixed counter 0 wrapped just before the record made the buffer reach its threshold. */
		sim.fixed[0] = 5;
		sim.global_status |= 1ULL << 32;
		int nmis = sim.nmis_sent;
		sim_write_pebs(&rec, 1);
		local_irq_restore(flags);
		KTEST_EXPECT_EQ(t, sim.nmis_sent - nmis, 1);
		KTEST_EXPECT_EQ(t, logs[0].samples, 1);
		KTEST_EXPECT_EQ(t, logs[1].samples, 1);
		KTEST_EXPECT_EQ(t, logs[1].wrong_period, false);
		/* Re-armed for the next period, less the 5 counted past the wrap. */
		KTEST_EXPECT_EQ(t, (0 - sim.fixed[0]) & SIM_MASK, 1000ULL - 5);
		KTEST_EXPECT_EQ(t, sim.global_status, 0ULL);
	}
	release(ld);
	release(fixed);
	KTEST_EXPECT_EQ(t, atomic_read(&active_events), 0);
}

/*
 * A precise sample with the interrupted registers taken from its record
 * keeps its flags as recorded and its user call chain: bit 5 of the
 * flags word marks a virtual-8086 context, which has no chain, and comes
 * from the interrupted context, not from the record.
 */
void pebs_interrupt_registers_keep_the_user_chain(struct ktest *t)
{
	constexpr u64 USER_IP = 0x401000;
	sim_config c = SIM_V2;
	c.signature = intel_model(26);
	c.perf_capabilities = 0x100;
	c.debug_store = true;
	SimUnit unit(c);
	KTEST_ASSERT(t, unit.driven());
	struct perf_event_attr a = hw_attr(PERF_TYPE_RAW, 0x00c0);
	a.precise_ip = 1;
	a.sample_period = 10000;
	a.sample_type = PERF_SAMPLE_IP | PERF_SAMPLE_CALLCHAIN | PERF_SAMPLE_REGS_INTR;
	a.sample_regs_intr = 1ULL << 9; /* the flags word */
	a.sample_max_stack = 8;
	struct perf_event *e = open_on_cpu(&a);
	struct perf_buffer *rb = rb_alloc(1, 0, -1, 0);
	KTEST_CASE_EQ(t, "open", IS_ERR(e) ? PTR_ERR(e) : 0, 0);
	KTEST_ASSERT(t, rb != nullptr);
	if (!IS_ERR(e) && active(e)) {
		rcu_assign_pointer(e->rb, rb);
		struct pebs_record_skl rec = {};
		rec.status = 1;
		rec.ip = USER_IP;
		rec.flags = 0x246;
		rec.bp = 0; /* no frame to walk: the chain is the sampled address alone */
		sim_write_pebs(&rec, 1);
		ring_record got[2];
		int n = read_records(rb, got, 2);
		KTEST_EXPECT_EQ(t, n, 1);
		if (n == 1) {
			const ring_record &g = got[0];
			KTEST_EXPECT_EQ(t, g.type, (u32)PERF_RECORD_SAMPLE);
			KTEST_EXPECT_EQ(t, g.misc & PERF_RECORD_MISC_CPUMODE_MASK, (u16)PERF_RECORD_MISC_USER);
			KTEST_EXPECT_EQ(t, g.body[0], USER_IP);
			/* The chain: its length, the user marker and the sampled address. */
			KTEST_EXPECT_EQ(t, g.body[1], 2ULL);
			KTEST_EXPECT_EQ(t, g.body[2], (u64)PERF_CONTEXT_USER);
			KTEST_EXPECT_EQ(t, g.body[3], USER_IP);
			KTEST_EXPECT_EQ(t, g.body[4], (u64)PERF_SAMPLE_REGS_ABI_64);
			KTEST_EXPECT_EQ(t, g.body[5], 0x246ULL);
		}
		rcu_assign_pointer(e->rb, nullptr);
		synchronize_rcu();
	}
	rb_free(rb);
	release(e);
	KTEST_EXPECT_EQ(t, atomic_read(&active_events), 0);
}

/*
 * Format 3 stamps each record with the time-stamp counter: a free-running
 * event's samples, delivered together when it stops, are dated when each
 * record was written; an event on a clock of its own is dated by that
 * clock when its record is delivered, at once.
 */
void pebs_records_keep_their_time(struct ktest *t)
{
	constexpr u64 K = 0xffffffff81000000ULL;
	for (int own_clock = 0; own_clock < 2; own_clock++) {
		const char *name = own_clock ? "own clock" : "scheduler clock";
		sim_config c = SIM_V2;
		c.signature = intel_model(94);
		c.perf_capabilities = 0x300;
		c.debug_store = true;
		SimUnit unit(c);
		KTEST_ASSERT(t, unit.driven());
		struct perf_event_attr a = hw_attr(PERF_TYPE_RAW, 0x01c0);
		a.precise_ip = 2;
		a.sample_period = 10000;
		a.sample_type = PERF_SAMPLE_IP | PERF_SAMPLE_TIME;
		a.use_clockid = own_clock;
		struct perf_event *e = open_on_cpu(&a);
		struct perf_buffer *rb = rb_alloc(1, 0, -1, 0);
		KTEST_CASE_EQ(t, name, IS_ERR(e) ? PTR_ERR(e) : 0, 0);
		if (!IS_ERR(e) && rb && active(e)) {
			/* Its own clock is not in the record: the record interrupts at once, and is dated then. */
			KTEST_CASE_EQ(t, name, (e->hw.flags & X86_EVF_FREERUNNING) != 0, !own_clock);
			rcu_assign_pointer(e->rb, rb);
			/* Written well before they are drained. */
			const u64 tsc0 = rdtsc() - 50000000, tsc1 = tsc0 + 1000000;
			struct pebs_record_skl rec[2] = {};
			rec[0].status = rec[1].status = 1ULL << e->hw.idx;
			rec[0].ip = rec[0].real_ip = K + 0x10;
			rec[1].ip = rec[1].real_ip = K + 0x20;
			rec[0].tsc = tsc0;
			rec[1].tsc = tsc1;
			u64 before = e->clock();
			sim_write_pebs(rec, 2);
			u64 after = e->clock();
			mdelay(2);
			perf_event_disable(e);
			ring_record got[4];
			int n = read_records(rb, got, 4);
			KTEST_CASE_EQ(t, name, n, 2);
			for (int i = 0; i < n && i < 2; i++) {
				KTEST_CASE_EQ(t, name, got[i].type, (u32)PERF_RECORD_SAMPLE);
				KTEST_CASE_EQ(t, name, got[i].body[0], rec[i].real_ip);
				if (own_clock)
					KTEST_CASE_EQ(t, name, got[i].body[1] >= before && got[i].body[1] <= after, true);
				else
					KTEST_CASE_EQ(t, name, got[i].body[1], native_sched_clock_from_tsc(rec[i].tsc));
			}
			rcu_assign_pointer(e->rb, nullptr);
			synchronize_rcu();
		}
		if (rb)
			rb_free(rb);
		if (!IS_ERR(e))
			release(e);
	}
}

/*
 * The dump of this processor's unit (a stuck counter interrupt, the
 * system-request key): the global registers, the PEBS enables where the
 * model has PEBS, then each counter.
 */
void pmu_dump_shows_the_registers(struct ktest *t)
{
	struct row {
		const char *name;
		u32 model;
		bool pebs_line;
	};
	const row rows[] = {
		{ "Skylake", 94, true },
		{ "architectural only", 0, false },
	};
	static char text[8192], dict[64];
	for (const row &r : rows) {
		sim_config c = SIM_V2;
		c.signature = r.model ? intel_model(r.model) : 0;
		c.perf_capabilities = r.model ? 0x300 : 0;
		c.debug_store = r.model != 0;
		SimUnit unit(c);
		if (!unit.driven()) {
			ktest_fail(t, __FILE__, __LINE__, "%s: no driver", r.name);
			continue;
		}
		sim.global_ctrl = 0x70000000fULL;
		sim.pebs_enable = 0x5;
		preempt_disable();
		unsigned int cpu = smp_processor_id();
		u64 seq = ktest_log::seq_now();
		perf_event_print_debug();
		preempt_enable();
		ktest_log::since(seq, text, sizeof(text), dict, sizeof(dict));
		char want[64];
		snprintf(want, sizeof(want), "CPU#%u: ctrl:       %016llx", cpu, 0x70000000fULL);
		KTEST_CASE_EQ(t, r.name, strstr(text, want) != nullptr, true);
		snprintf(want, sizeof(want), "CPU#%u: pebs:       %016llx", cpu, 0x5ULL);
		KTEST_CASE_EQ(t, r.name, strstr(text, want) != nullptr, r.pebs_line);
		KTEST_CASE_EQ(t, r.name, strstr(text, "pebs:") != nullptr, r.pebs_line);
		snprintf(want, sizeof(want), "CPU#%u:   gen-PMC%d count: ", cpu, SIM_GP - 1);
		KTEST_CASE_EQ(t, r.name, strstr(text, want) != nullptr, true);
	}
}

/*
 * SandyBridge's counters corrupt each other between the two threads of a
 * core for some events: such an event owns its counter on both threads,
 * and while either thread has one each thread gets half of the general
 * counters. Two thread states sharing one core record stand for the
 * siblings (this machine runs one thread per core); the events are real
 * but never started.
 */
void sibling_threads_exclude_counters(struct ktest *t)
{
	sim_config c = SIM_V2;
	c.signature = intel_model(42);
	SimUnit unit(c);
	KTEST_ASSERT(t, unit.driven());
	KTEST_ASSERT(t, x86_pmu.flags & X86_PMUF_EXCL_ENABLED);
	auto make = [](u64 config) {
		struct perf_event_attr a = hw_attr(PERF_TYPE_RAW, config);
		a.disabled = 1;
		return open_on_cpu(&a);
	};
	struct perf_event *excl1 = make(0x01d0), *excl2 = make(0x01d1), *b = make(0x00c4), *cc = make(0x00c5),
			  *d = make(0x012e), *e = make(0x003c | 0x100), *f = make(0x00c2);
	struct perf_event *all[] = { excl1, excl2, b, cc, d, e, f };
	auto *core = (struct intel_excl_cntrs *)kzalloc(sizeof(struct intel_excl_cntrs), GFP_KERNEL);
	struct cpu_hw_events *th[2] = {};
	bool ok = core != nullptr;
	for (auto *ev : all)
		ok &= !IS_ERR(ev);
	for (int i = 0; i < 2 && ok; i++) {
		th[i] = (struct cpu_hw_events *)kzalloc(sizeof(struct cpu_hw_events), GFP_KERNEL);
		ok = th[i] && (th[i]->constraint_list = (struct event_constraint *)kzalloc(
				       sizeof(struct event_constraint) * X86_IDX_MAX, GFP_KERNEL));
		if (ok) {
			th[i]->excl_cntrs = core;
			th[i]->excl_thread_id = i;
		}
	}
	if (ok) {
		raw_spin_lock_init(&core->lock);
		int assign[X86_IDX_MAX];
		auto schedule = [&]<size_t N>(struct cpu_hw_events *cpuc, struct perf_event *const (&evs)[N]) {
			int n = 0;
			for (auto *ev : evs)
				cpuc->event_list[n++] = ev;
			cpuc->n_events = n;
			for (int i = 0; i < X86_IDX_MAX; i++)
				assign[i] = -1;
			int ret = x86_schedule_events(cpuc, n, assign);
			for (int i = 0; i < n && !ret; i++)
				cpuc->event_list[i]->hw.idx = assign[i];
			return ret;
		};
		/* Thread 0 takes counter 0 for itself. */
		KTEST_EXPECT_EQ(t, schedule(th[0], { excl1 }), 0);
		KTEST_EXPECT_EQ(t, assign[0], 0);
		KTEST_EXPECT_EQ(t, core->states[0].state[0], INTEL_EXCL_EXCLUSIVE);
		/* Thread 1 keeps off it, and has two general counters while the exclusive event lives. */
		KTEST_EXPECT_EQ(t, schedule(th[1], { b, cc }), 0);
		KTEST_EXPECT_EQ(t, assign[0], 1);
		KTEST_EXPECT_EQ(t, assign[1], 2);
		KTEST_EXPECT_EQ(t, schedule(th[1], { b, cc, d }), -EINVAL);
		KTEST_EXPECT_EQ(t, schedule(th[1], { b, cc }), 0);
		/* A second exclusive event of thread 0 avoids what thread 1 uses. */
		KTEST_EXPECT_EQ(t, schedule(th[0], { excl1, excl2 }), 0);
		KTEST_EXPECT_EQ(t, assign[0], 0);
		KTEST_EXPECT_EQ(t, assign[1], 3);
		/* Gone, they give both threads every counter back. */
		intel_put_event_constraints(th[0], excl1);
		intel_put_event_constraints(th[0], excl2);
		KTEST_EXPECT_EQ(t, core->has_exclusive[0], 0);
		KTEST_EXPECT_EQ(t, core->states[0].state[0], INTEL_EXCL_UNUSED);
		KTEST_EXPECT_EQ(t, core->states[0].state[3], INTEL_EXCL_UNUSED);
		KTEST_EXPECT_EQ(t, schedule(th[1], { b, cc, d, e }), 0);
		for (int i = 0; i < 4; i++)
			KTEST_EXPECT(t, assign[i] >= 0 && assign[i] < SIM_GP);
		/* Removal: released, no longer committed, the index kept. */
		auto remove = [&]<size_t N>(struct cpu_hw_events *cpuc, struct perf_event *const (&evs)[N]) {
			for (auto *ev : evs) {
				intel_put_event_constraints(cpuc, ev);
				ev->hw.flags &= ~X86_EVF_COMMITTED;
			}
		};
		remove(th[1], { b, cc, d, e });
		/*
		 * An exclusive event comes back (its old counter 0 still in its
		 * index, as removal leaves it) and finds no counter: its release
		 * leaves the state of counter 0, which another event of the thread
		 * holds now, as it is.
		 */
		KTEST_EXPECT_EQ(t, schedule(th[0], { excl1 }), 0);
		remove(th[0], { excl1 });
		KTEST_EXPECT_EQ(t, schedule(th[0], { b }), 0);
		KTEST_EXPECT_EQ(t, b->hw.idx, 0);
		KTEST_EXPECT_EQ(t, schedule(th[1], { cc, d, e, f }), 0);
		KTEST_EXPECT_EQ(t, core->states[0].state[0], INTEL_EXCL_SHARED);
		KTEST_EXPECT_EQ(t, excl1->hw.idx, 0);
		KTEST_EXPECT_EQ(t, schedule(th[0], { b, excl1 }), -EINVAL);
		KTEST_EXPECT_EQ(t, core->states[0].state[0], INTEL_EXCL_SHARED);
		KTEST_EXPECT_EQ(t, core->has_exclusive[0], 0);
		/* So an exclusive event of the other thread keeps off counter 0. */
		remove(th[1], { cc, d, e, f });
		excl2->hw.idx = -1; /* no earlier counter to keep: the lowest it may have */
		KTEST_EXPECT_EQ(t, schedule(th[1], { excl2 }), 0);
		KTEST_EXPECT_EQ(t, assign[0], 1);
	} else {
		ktest_fail(t, __FILE__, __LINE__, "fixture not set up");
	}
	for (auto *cpuc : th)
		if (cpuc) {
			kfree(cpuc->constraint_list);
			kfree(cpuc);
		}
	kfree(core);
	/* Never started: their counters were only chosen. */
	for (auto *ev : all)
		if (!IS_ERR(ev)) {
			ev->hw.idx = -1;
			release(ev);
		}
}

/*
 * The "msr" PMU, on this machine's own registers: the time-stamp counter
 * always, every other counter exactly when its events file is listed; a
 * count is what the register moved while the event ran, and sampling or
 * mode exclusions are refused.
 */
void msr_pmu_counts_free_running_registers(struct ktest *t)
{
	KTEST_ASSERT(t, ktest_sysfs::mounted());
	char text[64];
	KTEST_ASSERT(t, ktest_sysfs::read_at("bus/event_source/devices/msr/type", text, sizeof(text)) > 0);
	unsigned int type = 0;
	KTEST_ASSERT(t, kstrtouint(strim(text), 10, &type) == 0);
	KTEST_EXPECT(t, ktest_sysfs::read_at("bus/event_source/devices/msr/events/tsc", text, sizeof(text)) > 0);
	KTEST_EXPECT_STREQ(t, text, "event=0x00\n");
	KTEST_EXPECT(t, ktest_sysfs::read_at("bus/event_source/devices/msr/format/event", text, sizeof(text)) > 0);
	KTEST_EXPECT_STREQ(t, text, "config:0-63\n");

	auto open = [&](u64 config, auto fn) {
		struct perf_event_attr a = hw_attr(type, config);
		fn(a);
		return open_on_cpu(&a);
	};
	auto plain = [](struct perf_event_attr &) {};
	const char *const names[] = { "tsc", "aperf", "mperf", "pperf", "smi", "ptsc", "irperf" };
	for (unsigned int i = 0; i < ARRAY_SIZE(names); i++) {
		char path[96];
		snprintf(path, sizeof(path), "bus/event_source/devices/msr/events/%s", names[i]);
		struct perf_event *e = open(i, plain);
		KTEST_CASE_EQ(t, names[i], IS_ERR(e) ? PTR_ERR(e) : 0, ktest_sysfs::exists(path) ? 0 : -EINVAL);
		release(e);
	}

	u64 before = rdtsc_ordered();
	struct perf_event *e = open(0, plain);
	KTEST_ASSERT(t, !IS_ERR(e));
	udelay(200);
	u64 count = count_of(e);
	u64 after = rdtsc_ordered();
	KTEST_EXPECT(t, count > 0);
	KTEST_EXPECT(t, count <= after - before);
	release(e);

	struct row {
		const char *name;
		struct perf_event *e;
	};
	const row refused[] = {
		{ "sampling", open(0, [](struct perf_event_attr &a) { a.sample_period = 1000; }) },
		{ "user only", open(0, [](struct perf_event_attr &a) { a.exclude_kernel = 1; }) },
		{ "guest only", open(0, [](struct perf_event_attr &a) { a.exclude_host = 1; }) },
		{ "past the table", open(7, plain) },
	};
	for (const row &r : refused) {
		KTEST_CASE_EQ(t, r.name, IS_ERR(r.e) ? PTR_ERR(r.e) : 0, -EINVAL);
		release(r.e);
	}
}

/*
 * On guest entry and exit a hypervisor switches the MSRs this list names:
 * events that exclude the guest are off inside it, those that exclude the
 * host off outside, and PEBS never runs in a guest.
 */
void guest_switch_lists(struct ktest *t)
{
	struct row {
		const char *name;
		sim_config c;
	};
	const row rows[] = { { "global control", SIM_V2 }, { "version 1, per counter", { 1, SIM_GP, 0, 0, false, false } } };
	for (const row &r : rows) {
		SimUnit unit(r.c);
		if (!unit.driven()) {
			ktest_fail(t, __FILE__, __LINE__, "%s: no driver", r.name);
			continue;
		}
		struct perf_event_attr host_only = hw_attr(PERF_TYPE_RAW, 0x003c), guest_only = hw_attr(PERF_TYPE_RAW, 0x00c4);
		host_only.exclude_guest = 1;
		guest_only.exclude_host = 1;
		struct perf_event *h = open_on_cpu(&host_only), *g = open_on_cpu(&guest_only);
		if (IS_ERR(h) || IS_ERR(g) || !active(h) || !active(g)) {
			ktest_fail(t, __FILE__, __LINE__, "%s: events not running", r.name);
			release(IS_ERR(h) ? nullptr : h);
			release(IS_ERR(g) ? nullptr : g);
			continue;
		}
		int nr = -1;
		preempt_disable();
		struct perf_guest_switch_msr *m = perf_guest_get_msrs(&nr);
		preempt_enable();
		if (r.c.version >= 2) {
			KTEST_CASE_EQ(t, r.name, nr, 2);
			const u64 all = x86_pmu.intel_ctrl;
			KTEST_CASE_EQ(t, r.name, m[0].msr, MSR_CORE_PERF_GLOBAL_CTRL);
			KTEST_CASE_EQ(t, r.name, m[0].host, all & ~(1ULL << g->hw.idx));
			KTEST_CASE_EQ(t, r.name, m[0].guest, all & ~(1ULL << h->hw.idx));
			KTEST_CASE_EQ(t, r.name, m[1].msr, 0x3f1U);
			KTEST_CASE_EQ(t, r.name, m[1].host | m[1].guest, 0ULL);
		} else {
			KTEST_CASE_EQ(t, r.name, nr, SIM_GP);
			for (int i = 0; i < nr && i < SIM_GP; i++) {
				KTEST_CASE_EQ(t, r.name, m[i].msr, MSR_ARCH_PERFMON_EVENTSEL0 + (unsigned int)i);
				u64 en = ARCH_PERFMON_EVENTSEL_ENABLE;
				u64 want_host = i == h->hw.idx ? h->hw.config | en : i == g->hw.idx ? g->hw.config : 0;
				u64 want_guest = i == h->hw.idx ? h->hw.config : i == g->hw.idx ? g->hw.config | en : 0;
				KTEST_CASE_EQ(t, r.name, m[i].host, want_host);
				KTEST_CASE_EQ(t, r.name, m[i].guest, want_guest);
			}
			/* Without a global switch the host-excluding counter is never started on the host. */
			KTEST_CASE_EQ(t, r.name, sim.evtsel[g->hw.idx] & ARCH_PERFMON_EVENTSEL_ENABLE, 0);
		}
		release(h);
		release(g);
	}
}

} // namespace

namespace {

/*
 * Branch tracing: a branch-instructions event sampled at every branch runs
 * on the branch-trace store (the pseudo-counter X86_IDX_FIXED_BTS). The
 * processor writes one record per taken branch into the debug store's
 * branch buffer; a drain (the store's interrupt, or the event stopping)
 * makes each record a sample with the branch's source as its address and
 * its target as the data address, leaving out the branches that touch the
 * kernel for an event that excludes it.
 */
struct bts_rec {
	u64 from, to, flags;
};

void sim_write_bts(const bts_rec *recs, int n, bool interrupt)
{
	auto *ds = (struct debug_store *)sim.ds_area;
	unsigned long flags;
	if (!ds)
		return;
	local_irq_save(flags);
	for (int i = 0; i < n && ds->bts_index + sizeof(bts_rec) <= ds->bts_absolute_maximum; i++) {
		memcpy((void *)ds->bts_index, &recs[i], sizeof(bts_rec));
		ds->bts_index += sizeof(bts_rec);
	}
	/* The store interrupts when asked to (BTINT), as at its threshold. */
	sim_deliver(interrupt && (sim.debugctl & (1ULL << 8)), flags);
}

void branch_trace_store_samples(struct ktest *t)
{
	constexpr u64 K = 0xffffffff81000000ULL, U = 0x400000;
	constexpr u64 TRACE_BITS = 0x7c0; /* trace messages, store, interrupt, not-kernel, not-user */
	sim_config c = SIM_V2;
	c.signature = intel_model(26);
	c.debug_store = true;
	SimUnit unit(c);
	KTEST_ASSERT(t, unit.driven());
	KTEST_ASSERT(t, x86_pmu.bts);

	struct perf_event_attr a = hw_attr(PERF_TYPE_HARDWARE, PERF_COUNT_HW_BRANCH_INSTRUCTIONS);
	a.sample_period = 1;
	a.exclude_kernel = 1;
	a.sample_type = PERF_SAMPLE_IP | PERF_SAMPLE_ADDR;
	struct perf_event *e = open_on_cpu(&a);
	KTEST_ASSERT(t, !IS_ERR(e));
	struct perf_buffer *rb = rb_alloc(1, 0, -1, 0);
	KTEST_ASSERT(t, rb);
	rcu_assign_pointer(e->rb, rb);
	KTEST_EXPECT_EQ(t, e->hw.idx, X86_IDX_FIXED_BTS);
	struct debug_store *ds = this_cpu_ptr(&cpu_hw_events)->ds;
	KTEST_ASSERT(t, ds);
	KTEST_EXPECT_EQ(t, sim.ds_area, (u64)(unsigned long)ds);
	/* 2730 records of 24 bytes; the interrupt with 170 left. */
	KTEST_EXPECT_EQ(t, ds->bts_absolute_maximum - ds->bts_buffer_base, 65520ULL);
	KTEST_EXPECT_EQ(t, ds->bts_absolute_maximum - ds->bts_interrupt_threshold, 4080ULL);
	/* Tracing on with its interrupt, user mode only. */
	KTEST_EXPECT_EQ(t, sim.debugctl & TRACE_BITS, 0x3c0ULL);

	struct row {
		const char *name;
		bool interrupt; /* drained by the store's interrupt, else by the event stopping */
		int n;
		bts_rec rec[10];
		int nwant;
		u64 want[10][2];
	};
	const row rows[] = {
		{ "kernel branches left out",
		  true,
		  10,
		  { { U + 0x10, U + 0x20, 0 }, { U + 0x24, K + 0x100, 0 }, { K + 0x140, U + 0x28, 0 },
		    { U + 0x30, U + 0x40, 0 }, { U + 0x44, U + 0x50, 0 }, { K + 0x10, K + 0x20, 0 },
		    { U + 0x54, U + 0x60, 0 }, { U + 0x64, U + 0x70, 0 }, { U + 0x74, U + 0x80, 0 },
		    { U + 0x84, U + 0x90, 0 } },
		  7,
		  { { U + 0x10, U + 0x20 }, { U + 0x30, U + 0x40 }, { U + 0x44, U + 0x50 }, { U + 0x54, U + 0x60 },
		    { U + 0x64, U + 0x70 }, { U + 0x74, U + 0x80 }, { U + 0x84, U + 0x90 } } },
		{ "drained when the event stops", false, 2, { { U + 0x100, U + 0x200, 0 }, { U + 0x204, U + 0x300, 0 } }, 2,
		  { { U + 0x100, U + 0x200 }, { U + 0x204, U + 0x300 } } },
	};
	int seen = 0;
	for (const row &r : rows) {
		int nmis = sim.nmis_sent;
		sim_write_bts(r.rec, r.n, r.interrupt);
		KTEST_CASE_EQ(t, r.name, sim.nmis_sent - nmis, r.interrupt ? 1 : 0);
		if (!r.interrupt) {
			perf_event_disable(e);
			/* Off and drained. */
			KTEST_CASE_EQ(t, r.name, sim.debugctl & TRACE_BITS, 0ULL);
		} else {
			/* The handler turns tracing on again. */
			KTEST_CASE_EQ(t, r.name, sim.debugctl & TRACE_BITS, 0x3c0ULL);
		}
		KTEST_CASE_EQ(t, r.name, ds->bts_index, ds->bts_buffer_base);
		ring_record got[20];
		int n = read_records(rb, got, 20);
		KTEST_CASE_EQ(t, r.name, n - seen, r.nwant);
		for (int k = 0; k < r.nwant && seen + k < n; k++) {
			const ring_record &g = got[seen + k];
			if (g.type != PERF_RECORD_SAMPLE || g.body[0] != r.want[k][0] || g.body[1] != r.want[k][1])
				ktest_fail(t, __FILE__, __LINE__, "%s: sample %d: type %u ip %llx addr %llx", r.name, k, g.type,
					   (unsigned long long)g.body[0], (unsigned long long)g.body[1]);
		}
		seen = n;
	}
	rcu_assign_pointer(e->rb, nullptr);
	synchronize_rcu();
	rb_free(rb);
	release(e);
	KTEST_EXPECT_EQ(t, sim.ds_area, 0ULL);
	KTEST_EXPECT_EQ(t, atomic_read(&active_events), 0);
}

} // namespace

KTEST_SUITE(perf_x86, KTEST_CASE(startup_checks_the_hardware), KTEST_CASE(counts_match_the_work),
	    KTEST_CASE(overflow_interrupts_sample), KTEST_CASE(throttle_lifted_when_scheduled_in),
	    KTEST_CASE(software_overflows_count_against_the_rate),
	    KTEST_CASE(more_events_than_counters_rotate),
	    KTEST_CASE(refused_attributes), KTEST_CASE(hard_lockup_detector_counter), KTEST_CASE(sample_limit_settings),
	    KTEST_CASE(mmap_page_describes_counter_and_clock), KTEST_CASE(model_tables_name_their_events),
	    KTEST_CASE(constrained_events_find_their_counter), KTEST_CASE(offcore_events_take_their_register),
	    KTEST_CASE(transaction_qualifiers), KTEST_CASE(branch_trace_store_by_encoding),
	    KTEST_CASE(period_changed_to_one_keeps_its_counter),
	    KTEST_CASE(prepared_state_freed_when_bring_up_stops),
	    KTEST_CASE(long_periods_pass_the_model_limit), KTEST_CASE(amd_core_counters), KTEST_CASE(amd_event_files_and_raw_bits),
	    KTEST_CASE(branch_records_in_samples), KTEST_CASE(branch_kinds_filtered), KTEST_CASE(pebs_trap_ip_fixed),
	    KTEST_CASE(branch_stack_reset_at_switch), KTEST_CASE(call_stack_kept_across_switches),
	    KTEST_CASE(branch_stack_refusals), KTEST_CASE(precise_events_take_the_branch_records),
	    KTEST_CASE(lbr_probe_follows_the_from_quirk),
	    KTEST_CASE(pebs_records_become_samples), KTEST_CASE(pebs_collisions_count_against_the_rate),
	    KTEST_CASE(pebs_load_latency_leaves_fixed_overflows), KTEST_CASE(pebs_interrupt_registers_keep_the_user_chain),
	    KTEST_CASE(pebs_records_keep_their_time), KTEST_CASE(pmu_dump_shows_the_registers),
	    KTEST_CASE(branch_trace_store_samples),
	    KTEST_CASE(sibling_threads_exclude_counters),
	    KTEST_CASE(msr_pmu_counts_free_running_registers), KTEST_CASE(guest_switch_lists));
