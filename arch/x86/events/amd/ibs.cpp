// SPDX-License-Identifier: GPL-2.0
/*
 * AMD instruction-based sampling: the "ibs_fetch" and "ibs_op" PMUs, one
 * processor-bound event each per processor. The hardware tags one fetch
 * or one micro-op every N cycles (or ops) and leaves what it saw in a bank
 * of MSRs, then raises an NMI; the op PMU also serves the precise cycle
 * events the generic PMU declines while this feature is present.
 *
 * The hardware is reached through x86_pmu_hw, so that tests can put a
 * register file of their own behind it.
 */
#include "../perf_event.h"
#include <varno/atomic.h>
#include <varno/bitops.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/kernel.h>
#include <varno/percpu.h>
#include <varno/perf_event.h>
#include <varno/printk.h>
#include <varno/cpuhotplug.h>
#include <varno/init.h>
#include <varno/pci.h>
#include <varno/pm.h>
#include <varno/preempt.h>
#include <varno/sched/clock.h>
#include <varno/smp.h>
#include <asm/apic.h>
#include <asm/apicdef.h>
#include <asm/hardirq.h>
#include <asm/nmi.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/segment.h>
#include <varno/kprobes.h>

namespace {

constexpr u32 MSR_AMD64_IBSFETCHCTL = 0xc0011030;
constexpr u32 MSR_AMD64_IBSOPCTL = 0xc0011033;
constexpr u32 MSR_AMD64_IBSBRTARGET = 0xc001103b;
constexpr u32 MSR_AMD64_IBSOPDATA4 = 0xc001103d;

constexpr u32 IBS_CAPS_OPCNTEXT = 1U << 3; /* the current op count can be read and written */
constexpr u32 IBS_CAPS_BRNTRGT = 1U << 5;
constexpr u32 IBS_CAPS_RIPINVALIDCHK = 1U << 7;
constexpr u32 IBS_CAPS_OPDATA4 = 1U << 10;

constexpr u64 IBS_FETCH_RAND_EN = 1ULL << 57;
constexpr u64 IBS_FETCH_VAL = 1ULL << 49;
constexpr u64 IBS_FETCH_ENABLE = 1ULL << 48;
constexpr u64 IBS_FETCH_CNT = 0xffff0000ULL;
constexpr u64 IBS_FETCH_MAX_CNT = 0xffffULL;
constexpr u64 IBS_OP_CNT_CTL = 1ULL << 19;
constexpr u64 IBS_OP_VAL = 1ULL << 18;
constexpr u64 IBS_OP_ENABLE = 1ULL << 17;
constexpr u64 IBS_OP_MAX_CNT = 0xffffULL;
constexpr u64 IBS_RIP_INVALID = 1ULL << 38;
constexpr unsigned long X86_EFLAGS_EXACT = 1UL << 3; /* the sample's IP is the tagged instruction's */

constexpr int IBS_MIN_PERIOD = 0x10;

enum ibs_states { IBS_ENABLED = 0, IBS_STARTED = 1, IBS_STOPPING = 2, IBS_STOPPED = 3 };


constexpr int IBS_MAX_REGS = 8;

} // namespace

extern "C" {

/* The capability word (CPUID 0x8000001B EAX) as the start-up accepted it. */
constinit u32 ibs_caps;

u32 get_ibs_caps(void) { return ibs_caps; }

u64 get_ibs_fetch_count(u64 config) { return (config & IBS_FETCH_CNT) >> 12; }

u64 get_ibs_op_count(u64 config)
{
	u64 count = 0;
	if (config & IBS_OP_VAL)
		count += (config & IBS_OP_MAX_CNT) << 4;
	if (ibs_caps & IBS_CAPS_OPCNTEXT)
		count += (config >> 32) & 0xffff0ULL;
	return count;
}

int perf_ibs_init(struct perf_event *event);
int perf_ibs_add(struct perf_event *event, int flags);
void perf_ibs_del(struct perf_event *event, int flags);
void perf_ibs_start(struct perf_event *event, int flags);
void perf_ibs_stop(struct perf_event *event, int flags);
void perf_ibs_read(struct perf_event *event);


} // extern "C"

namespace {

PMU_FORMAT_ATTR(rand_en, "config:57");
PMU_FORMAT_ATTR(cnt_ctl, "config:19");

/* The op PMU's list gains "cnt_ctl" when the start-up finds the op-count capability. */
constinit struct attribute *ibs_fetch_format_attrs[] = { &format_attr_rand_en.attr.attr, nullptr };
constinit struct attribute *ibs_op_format_attrs[] = { nullptr, nullptr };

} // namespace

extern "C" {

#define PERF_IBS_PMU(ibs)                                                                              \
	{                                                                                                \
		.entry = LIST_HEAD_INIT(ibs.pmu.entry), .dev = nullptr, .name = nullptr, .type = -1,     \
		.capabilities = 0, .task_ctx_nr = perf_invalid_context, .event_init = perf_ibs_init,    \
		.add = perf_ibs_add, .del = perf_ibs_del, .start = perf_ibs_start, .stop = perf_ibs_stop, \
		.read = perf_ibs_read,                                                                   \
	}

constinit struct perf_ibs perf_ibs_fetch = {
	.pmu = PERF_IBS_PMU(perf_ibs_fetch),
	.msr = MSR_AMD64_IBSFETCHCTL,
	.config_mask = IBS_FETCH_RAND_EN | IBS_FETCH_MAX_CNT,
	.cnt_mask = IBS_FETCH_MAX_CNT,
	.enable_mask = IBS_FETCH_ENABLE,
	.valid_mask = IBS_FETCH_VAL,
	.max_period = IBS_FETCH_MAX_CNT << 4,
	.offset_mask = { 0x7 },
	.offset_max = 3,
	.pcpu = nullptr,
	.get_count = get_ibs_fetch_count,
	.format_attrs = ibs_fetch_format_attrs,
	.format_group = {},
	.attr_groups = {},
};

/* The op PMU's config mask gains the op-count bit when the start-up finds the capability. */
constinit struct perf_ibs perf_ibs_op = {
	.pmu = PERF_IBS_PMU(perf_ibs_op),
	.msr = MSR_AMD64_IBSOPCTL,
	.config_mask = IBS_OP_MAX_CNT,
	.cnt_mask = IBS_OP_MAX_CNT,
	.enable_mask = IBS_OP_ENABLE,
	.valid_mask = IBS_OP_VAL,
	.max_period = IBS_OP_MAX_CNT << 4,
	.offset_mask = { 0x7f },
	.offset_max = 7,
	.pcpu = nullptr,
	.get_count = get_ibs_op_count,
	.format_attrs = ibs_op_format_attrs,
	.format_group = {},
	.attr_groups = {},
};

} // extern "C"

namespace {

struct perf_ibs *get_ibs_pmu(int type)
{
	if (perf_ibs_fetch.pmu.type == type)
		return &perf_ibs_fetch;
	if (perf_ibs_op.pmu.type == type)
		return &perf_ibs_op;
	return nullptr;
}

/* A precise request to the generic PMU, as an op event's config: 0, or an error. */
int perf_ibs_precise_event(struct perf_event *event, u64 *config)
{
	switch (event->attr.precise_ip) {
	case 0:
		return -ENOENT;
	case 1:
	case 2:
		break;
	default:
		return -EOPNOTSUPP;
	}
	switch (event->attr.type) {
	case PERF_TYPE_HARDWARE:
		if (event->attr.config == PERF_COUNT_HW_CPU_CYCLES) {
			*config = 0;
			return 0;
		}
		break;
	case PERF_TYPE_RAW:
		switch (event->attr.config) {
		case 0x0076:
			*config = 0;
			return 0;
		case 0x00c1:
			*config = IBS_OP_CNT_CTL;
			return 0;
		}
		break;
	default:
		return -ENOENT;
	}
	return -EOPNOTSUPP;
}

} // namespace

extern "C" {

/*
 * The next chunk of the period: whether a sample is due (the period ran
 * out), and in *hw_period the hardware's next count, between the minimum
 * and the PMU's maximum.
 */
int perf_ibs_set_period(struct perf_ibs *perf_ibs, struct hw_perf_event *hwc, u64 *hw_period)
{
	s64 left = hwc->period_left;
	s64 period = (s64)hwc->sample_period;
	s64 max = (s64)perf_ibs->max_period;
	int overflow = 0;

	if (left <= -period) {
		left = period;
		hwc->period_left = left;
		hwc->last_period = (u64)period;
		overflow = 1;
	}
	if (left < IBS_MIN_PERIOD) {
		left += period;
		hwc->period_left = left;
		hwc->last_period = (u64)period;
		overflow = 1;
	}
	/* A long period runs in chunks of the maximum; the last one is never below the minimum. */
	if (left > max) {
		left -= max;
		if (left > max)
			left = max;
		else if (left < IBS_MIN_PERIOD)
			left = IBS_MIN_PERIOD;
	}
	/*
	 * A period overrun by more than its length less 16 (the op count can
	 * run past the maximum), or a frequency-mode period below 16, still
	 * gives the hardware the minimum: a max-count field of 0 never tags.
	 * period_left keeps the true remainder.
	 */
	if (left < IBS_MIN_PERIOD)
		left = IBS_MIN_PERIOD;
	hwc->prev_count = 0;
	*hw_period = (u64)left;
	return overflow;
}

int perf_ibs_init(struct perf_event *event)
{
	struct hw_perf_event *hwc = &event->hw;
	struct perf_ibs *perf_ibs = get_ibs_pmu((int)event->attr.type);
	u64 config;

	if (perf_ibs) {
		config = event->attr.config;
	} else {
		perf_ibs = &perf_ibs_op;
		int ret = perf_ibs_precise_event(event, &config);
		if (ret)
			return ret;
	}
	if (event->pmu != &perf_ibs->pmu)
		return -ENOENT;
	if (event->attr.exclude_user || event->attr.exclude_kernel || event->attr.exclude_hv ||
	    event->attr.exclude_idle || event->attr.exclude_host || event->attr.exclude_guest)
		return -EINVAL;
	if (config & ~perf_ibs->config_mask)
		return -EINVAL;
	if (hwc->sample_period) {
		if (config & perf_ibs->cnt_mask)
			return -EINVAL;
		/* The hardware counts in units of 16; its low bits are random. */
		hwc->sample_period &= ~0x0fULL;
		if (!hwc->sample_period)
			hwc->sample_period = 0x10;
	} else {
		u64 max_cnt = config & perf_ibs->cnt_mask;
		config &= ~perf_ibs->cnt_mask;
		event->attr.sample_period = max_cnt << 4;
		hwc->sample_period = event->attr.sample_period;
	}
	if (!hwc->sample_period)
		return -EINVAL;
	hwc->last_period = hwc->sample_period;
	hwc->period_left = (s64)hwc->sample_period;
	hwc->config_base = perf_ibs->msr;
	hwc->config = config;
	return 0;
}

} // extern "C"

namespace {

struct perf_ibs *ibs_of(struct perf_event *event) { return container_of(event->pmu, struct perf_ibs, pmu); }

/* Folds the count in the control value into the event; false when the NMI moved it meanwhile. */
bool perf_ibs_event_update(struct perf_ibs *perf_ibs, struct perf_event *event, u64 *config)
{
	u64 prev = __atomic_load_n(&event->hw.prev_count, __ATOMIC_RELAXED);
	u64 count = perf_ibs->get_count(*config);
	if (!__atomic_compare_exchange_n(&event->hw.prev_count, &prev, count, false, __ATOMIC_SEQ_CST,
					 __ATOMIC_RELAXED)) {
		*config = x86_pmu_rdmsr(perf_ibs->msr);
		return false;
	}
	s64 delta = (s64)(count - prev);
	atomic64_add(delta, &event->count);
	event->hw.period_left -= delta;
	return true;
}

void perf_ibs_enable_event(struct perf_ibs *perf_ibs, struct hw_perf_event *hwc, u64 config)
{
	x86_pmu_wrmsr((u32)hwc->config_base, hwc->config | config | perf_ibs->enable_mask);
}

void perf_ibs_disable_event(struct perf_ibs *perf_ibs, struct hw_perf_event *hwc, u64 config)
{
	config &= ~perf_ibs->cnt_mask;
	x86_pmu_wrmsr((u32)hwc->config_base, config);
	config &= ~perf_ibs->enable_mask;
	x86_pmu_wrmsr((u32)hwc->config_base, config);
}

struct cpu_perf_ibs *this_pcpu(struct perf_ibs *perf_ibs) { return this_cpu_ptr(perf_ibs->pcpu); }

} // namespace

extern "C" {

void perf_ibs_start(struct perf_event *event, int flags)
{
	struct hw_perf_event *hwc = &event->hw;
	struct perf_ibs *perf_ibs = ibs_of(event);
	struct cpu_perf_ibs *pcpu = this_pcpu(perf_ibs);
	u64 period;

	if (WARN_ON_ONCE(!(hwc->state & PERF_HES_STOPPED)))
		return;
	WARN_ON_ONCE(!(hwc->state & PERF_HES_UPTODATE));
	hwc->state = 0;
	perf_ibs_set_period(perf_ibs, hwc, &period);
	/* An NMI after the enabling write must find the hardware started. */
	set_bit(IBS_STARTED, &pcpu->state);
	clear_bit(IBS_STOPPING, &pcpu->state);
	perf_ibs_enable_event(perf_ibs, hwc, period >> 4);
	perf_event_update_userpage(event);
}

void perf_ibs_stop(struct perf_event *event, int flags)
{
	struct hw_perf_event *hwc = &event->hw;
	struct perf_ibs *perf_ibs = ibs_of(event);
	struct cpu_perf_ibs *pcpu = this_pcpu(perf_ibs);

	if (test_and_set_bit(IBS_STOPPING, &pcpu->state))
		return;
	bool stopping = test_bit(IBS_STARTED, &pcpu->state);
	if (!stopping && (hwc->state & PERF_HES_UPTODATE))
		return;
	u64 config = x86_pmu_rdmsr(perf_ibs->msr);
	if (stopping) {
		set_bit(IBS_STOPPED, &pcpu->state);
		perf_ibs_disable_event(perf_ibs, hwc, config);
		/* Cleared after disabling: an NMI in between is still claimed. */
		clear_bit(IBS_STARTED, &pcpu->state);
		WARN_ON_ONCE(hwc->state & PERF_HES_STOPPED);
		hwc->state |= PERF_HES_STOPPED;
	}
	if (hwc->state & PERF_HES_UPTODATE)
		return;
	/* Roll-overs are counted by the interrupt only. */
	config &= ~perf_ibs->valid_mask;
	while (!perf_ibs_event_update(perf_ibs, event, &config))
		config &= ~perf_ibs->valid_mask;
	hwc->state |= PERF_HES_UPTODATE;
}

int perf_ibs_add(struct perf_event *event, int flags)
{
	struct perf_ibs *perf_ibs = ibs_of(event);
	struct cpu_perf_ibs *pcpu = this_pcpu(perf_ibs);

	if (test_and_set_bit(IBS_ENABLED, &pcpu->state))
		return -ENOSPC;
	event->hw.state = PERF_HES_UPTODATE | PERF_HES_STOPPED;
	pcpu->event = event;
	if (flags & PMU_FLAG_START)
		perf_ibs_start(event, PMU_FLAG_RELOAD);
	return 0;
}

void perf_ibs_del(struct perf_event *event, int flags)
{
	struct perf_ibs *perf_ibs = ibs_of(event);
	struct cpu_perf_ibs *pcpu = this_pcpu(perf_ibs);

	if (!test_and_clear_bit(IBS_ENABLED, &pcpu->state))
		return;
	perf_ibs_stop(event, PMU_FLAG_UPDATE);
	pcpu->event = nullptr;
	perf_event_update_userpage(event);
}

/* Counts move only in stop and in the interrupt. */
void perf_ibs_read(struct perf_event *) {}

/* The sample of one PMU on this processor: 1 if the NMI was its own. */
int perf_ibs_handle_irq(struct perf_ibs *perf_ibs, struct pt_regs *iregs)
{
	struct cpu_perf_ibs *pcpu = this_pcpu(perf_ibs);
	struct perf_event *event = pcpu->event;
	struct perf_sample_data data;
	struct perf_ibs_data ibs_data;
	struct pt_regs regs;
	u64 period;

	if (!test_bit(IBS_STARTED, &pcpu->state)) {
		/* The late NMI of a just-stopped unit, claimed once. */
		return test_and_clear_bit(IBS_STOPPED, &pcpu->state) ? 1 : 0;
	}
	struct hw_perf_event *hwc = &event->hw;
	u32 msr = (u32)hwc->config_base;
	u64 *buf = ibs_data.regs;
	buf[0] = x86_pmu_rdmsr(msr);
	if (!(buf[0] & perf_ibs->valid_mask))
		return test_and_clear_bit(IBS_STOPPED, &pcpu->state) ? 1 : 0;

	perf_ibs_event_update(perf_ibs, event, buf);
	perf_sample_data_init(&data, 0, hwc->last_period);
	if (!perf_ibs_set_period(perf_ibs, hwc, &period))
		goto out;

	{
		ibs_data.caps = ibs_caps;
		bool check_rip = perf_ibs == &perf_ibs_op && (ibs_caps & IBS_CAPS_RIPINVALIDCHK);
		bool raw = event->attr.sample_type & PERF_SAMPLE_RAW;
		/* The control register is read; then the RIP, the op data too when its IP may be invalid, or all. */
		int want = raw ? perf_ibs->offset_max : check_rip ? 3 : 2;
		int nr = 1;
		for (int offset = 1; offset < want; offset++)
			if (test_bit(offset, perf_ibs->offset_mask))
				buf[nr++] = x86_pmu_rdmsr(msr + (u32)offset);
		if (raw && perf_ibs == &perf_ibs_op) {
			if (ibs_caps & IBS_CAPS_BRNTRGT)
				buf[nr++] = x86_pmu_rdmsr(MSR_AMD64_IBSBRTARGET);
			if (ibs_caps & IBS_CAPS_OPDATA4)
				buf[nr++] = x86_pmu_rdmsr(MSR_AMD64_IBSOPDATA4);
		}
		ibs_data.size = (u32)(sizeof(u64) * (unsigned)nr);

		regs = *iregs;
		if (check_rip && nr > 2 && (buf[2] & IBS_RIP_INVALID)) {
			regs.flags &= ~X86_EFLAGS_EXACT;
		} else if (nr > 1) {
			regs.ip = buf[1];
			regs.cs = (long)buf[1] < 0 ? __KERNEL_CS : __USER_CS;
			regs.flags |= X86_EFLAGS_EXACT;
		}
		struct perf_raw_record rec = { ibs_data.size + (u32)sizeof(u32), &ibs_data.caps, nullptr };
		if (raw)
			data.raw = &rec;
		if (perf_event_overflow(event, &data, &regs)) {
			perf_ibs_stop(event, 0);
			perf_event_update_userpage(event);
			return 1;
		}
	}
out:
	perf_ibs_enable_event(perf_ibs, hwc, period >> 4);
	perf_event_update_userpage(event);
	return 1;
}

/* One PMU registered under its name with a dynamic type; its per-processor state with it. */
int perf_ibs_pmu_init(struct perf_ibs *perf_ibs, const char *name)
{
	perf_ibs->pcpu = static_cast<struct cpu_perf_ibs *>(__alloc_percpu(sizeof(struct cpu_perf_ibs), 8));
	if (!perf_ibs->pcpu)
		return -ENOMEM;
	if (perf_ibs->format_attrs && perf_ibs->format_attrs[0]) {
		perf_ibs->format_group.name = "format";
		perf_ibs->format_group.attrs = perf_ibs->format_attrs;
		perf_ibs->attr_groups[0] = &perf_ibs->format_group;
		perf_ibs->attr_groups[1] = nullptr;
		perf_ibs->pmu.attr_groups = perf_ibs->attr_groups;
	}
	int ret = perf_pmu_register(&perf_ibs->pmu, name, -1);
	if (ret) {
		struct cpu_perf_ibs *pcpu = perf_ibs->pcpu;
		perf_ibs->pcpu = nullptr;
		free_percpu(pcpu);
	}
	return ret;
}

int perf_ibs_nmi_handler(unsigned int, struct pt_regs *regs)
{
	u64 stamp = sched_clock();
	int handled = 0;
	if (perf_ibs_fetch.pcpu)
		handled += perf_ibs_handle_irq(&perf_ibs_fetch, regs);
	if (perf_ibs_op.pcpu)
		handled += perf_ibs_handle_irq(&perf_ibs_op, regs);
	if (handled)
		inc_irq_stat(apic_perf_irqs);
	/* The time taken counts against the sampling budget like any PMU interrupt's. */
	perf_sample_event_took(sched_clock() - stamp);
	return handled;
}

} // extern "C"

namespace {

constexpr u32 MSR_AMD64_IBSCTL = 0xc001103a;
constexpr u64 IBSCTL_LVT_OFFSET_VALID = 1ULL << 8;
constexpr u64 IBSCTL_LVT_OFFSET_MASK = 0xf;
constexpr int IBSCTL = 0x1cc; /* the node's copy, in the northbridge's miscellaneous function */
constexpr unsigned int PCI_VENDOR_AMD = 0x1022;
constexpr unsigned int PCI_DEVICE_ID_AMD_10H_NB_MISC = 0x1203;
constexpr u32 IBS_CAPS_AVAIL = 1U << 0;
constexpr u32 IBS_CAPS_OPCNT = 1U << 4;
constexpr u32 IBS_CAPS_DEFAULT = IBS_CAPS_AVAIL | (1U << 1) | (1U << 2); /* fetch and op sampling */
constexpr u32 ECX_IBS = 1U << 10; /* CPUID 0x80000001 ECX */

unsigned int cpu_family()
{
	u32 r[4];
	x86_pmu_hw->cpuid(1, 0, r);
	unsigned int family = (r[0] >> 8) & 0xf;
	if (family == 0xf)
		family += (r[0] >> 20) & 0xff;
	return family;
}

u32 ibs_caps_of_cpu()
{
	u32 r[4];
	x86_pmu_hw->cpuid(0x80000000, 0, r);
	u32 max_level = r[0];
	if (max_level < 0x8000001b)
		return IBS_CAPS_DEFAULT;
	x86_pmu_hw->cpuid(0x8000001b, 0, r);
	if (!(r[0] & IBS_CAPS_AVAIL))
		return IBS_CAPS_DEFAULT;
	return r[0];
}

/* The interrupt offset this CPU's IBSCTL names, or -1 when it names none. */
int get_eilvt_offset(u64 *ctl)
{
	*ctl = x86_pmu_rdmsr(MSR_AMD64_IBSCTL);
	if (!(*ctl & IBSCTL_LVT_OFFSET_VALID))
		return -1;
	return (int)(*ctl & IBSCTL_LVT_OFFSET_MASK);
}

/* This CPU's IBS entry checked and reserved for NMI delivery, still masked: 0 or -EINVAL. */
int check_ibs_offset()
{
	u64 ctl;
	int offset = get_eilvt_offset(&ctl);
	int cpu = (int)smp_processor_id();
	if (offset < 0) {
		pr_err("[Firmware Bug]: cpu %d, invalid IBS interrupt offset %d (MSR%08X=0x%016llx)\n", cpu,
		       (int)(ctl & IBSCTL_LVT_OFFSET_MASK), MSR_AMD64_IBSCTL, (unsigned long long)ctl);
		return -EINVAL;
	}
	if (setup_APIC_eilvt((u8)offset, 0, APIC_EILVT_MSG_NMI, 1)) {
		pr_err("[Firmware Bug]: cpu %d, IBS interrupt offset %d not available (MSR%08X=0x%016llx)\n", cpu,
		       offset, MSR_AMD64_IBSCTL, (unsigned long long)ctl);
		return -EINVAL;
	}
	return 0;
}

/* Writes the offset to every node's IBSCTL and reads it back. */
int setup_ibs_ctl(int ibs_eilvt_off)
{
	struct pci_dev *cpu_cfg = nullptr;
	int nodes = 0;
	while ((cpu_cfg = pci_get_device(PCI_VENDOR_AMD, PCI_DEVICE_ID_AMD_10H_NB_MISC, cpu_cfg))) {
		u32 value = 0;
		nodes++;
		pci_write_config_dword(cpu_cfg, IBSCTL, (u32)ibs_eilvt_off | (u32)IBSCTL_LVT_OFFSET_VALID);
		pci_read_config_dword(cpu_cfg, IBSCTL, &value);
		if (value != ((u32)ibs_eilvt_off | (u32)IBSCTL_LVT_OFFSET_VALID)) {
			pci_dev_put(cpu_cfg);
			pr_debug("Failed to setup IBS LVT offset, IBSCTL = 0x%08x\n", value);
			return -EINVAL;
		}
	}
	if (!nodes) {
		pr_debug("No CPU node configured for IBS\n");
		return -ENODEV;
	}
	return 0;
}

constinit struct syscore_ops perf_ibs_syscore_ops = {
	.node = LIST_HEAD_INIT(perf_ibs_syscore_ops.node),
	.suspend = perf_ibs_suspend,
	.resume = perf_ibs_resume,
	.shutdown = nullptr,
};

} // namespace

extern "C" {

/*
 * Family 10h firmware assigns no interrupt offset: take the first free one
 * of 1-3 (0 belongs to the machine-check threshold) and tell every node.
 */
void force_ibs_eilvt_setup(void)
{
	int offset;
	int ret;

	preempt_disable();
	for (offset = 1; offset < APIC_EILVT_NR_MAX; offset++) {
		if (!setup_APIC_eilvt((u8)offset, 0, APIC_EILVT_MSG_NMI, 1))
			break;
	}
	preempt_enable();

	if (offset == APIC_EILVT_NR_MAX) {
		pr_debug("No EILVT entry available\n");
		return;
	}
	ret = setup_ibs_ctl(offset);
	if (ret)
		goto out;
	preempt_disable();
	ret = check_ibs_offset();
	preempt_enable();
	if (ret)
		goto out;
	pr_info("IBS: LVT offset %d assigned\n", offset);
	return;
out:
	preempt_disable();
	setup_APIC_eilvt((u8)offset, 0, APIC_EILVT_MSG_FIX, 1);
	preempt_enable();
}

void setup_APIC_ibs(void)
{
	u64 ctl;
	int offset = get_eilvt_offset(&ctl);
	if (offset < 0 || setup_APIC_eilvt((u8)offset, 0, APIC_EILVT_MSG_NMI, 0))
		pr_warn("perf: IBS APIC setup failed on cpu #%d\n", (int)smp_processor_id());
}

void clear_APIC_ibs(void)
{
	u64 ctl;
	int offset = get_eilvt_offset(&ctl);
	if (offset >= 0)
		setup_APIC_eilvt((u8)offset, 0, APIC_EILVT_MSG_FIX, 1);
}

int x86_pmu_amd_ibs_starting_cpu(unsigned int)
{
	setup_APIC_ibs();
	return 0;
}

int x86_pmu_amd_ibs_dying_cpu(unsigned int)
{
	clear_APIC_ibs();
	return 0;
}

int perf_ibs_suspend(void)
{
	clear_APIC_ibs();
	return 0;
}

void perf_ibs_resume(void)
{
	if (cpu_family() == 0x10)
		force_ibs_eilvt_setup();
	setup_APIC_ibs();
}

int amd_ibs_init(void)
{
	u32 r[4];
	x86_pmu_hw->cpuid(0x80000000, 0, r);
	u32 ecx = 0;
	if (r[0] >= 0x80000001) {
		x86_pmu_hw->cpuid(0x80000001, 0, r);
		ecx = r[2];
	}
	if (x86_pmu_vendor() != X86_VENDOR_AMD || !(ecx & ECX_IBS))
		return -ENODEV;
	u32 caps = ibs_caps_of_cpu();

	/* Family 10h firmware leaves the interrupt offset to the kernel. */
	if (cpu_family() == 0x10)
		force_ibs_eilvt_setup();

	preempt_disable();
	int ret = check_ibs_offset();
	preempt_enable();
	if (ret)
		return ret;

	register_syscore_ops(&perf_ibs_syscore_ops);
	ibs_caps = caps;
	smp_mb(); /* the capabilities before any CPU's starting step reads them */
	ret = cpuhp_setup_state(CPUHP_AP_PERF_X86_AMD_IBS_STARTING, "perf/x86/amd/ibs:starting",
				x86_pmu_amd_ibs_starting_cpu, x86_pmu_amd_ibs_dying_cpu);
	if (ret)
		return ret;

	ret = perf_ibs_pmu_init(&perf_ibs_fetch, "ibs_fetch");
	if (ret)
		return ret;
	if (ibs_caps & IBS_CAPS_OPCNT) {
		perf_ibs_op.config_mask |= IBS_OP_CNT_CTL;
		ibs_op_format_attrs[0] = &format_attr_cnt_ctl.attr.attr;
	}
	ret = perf_ibs_pmu_init(&perf_ibs_op, "ibs_op");
	if (ret)
		return ret;
	register_nmi_handler(NMI_LOCAL, perf_ibs_nmi_handler, 0, "perf_ibs");
	pr_info("perf: AMD IBS detected (0x%08x)\n", ibs_caps);
	return 0;
}

} // extern "C"

device_initcall(amd_ibs_init);

/* An NMI handler: a breakpoint in an NMI would end the NMI at its iret. */
NOKPROBE_SYMBOL(perf_ibs_nmi_handler);
