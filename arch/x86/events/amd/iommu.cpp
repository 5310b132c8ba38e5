/*
 * The AMD IOMMU's performance counters as the "amd_iommu" PMU: banks of
 * 48-bit counters of DMA translation and table-walk events, filtered by
 * device id, PASID and domain id, each with a mask. The counters belong to
 * the IOMMU, not to a processor: events are system-wide counting events
 * (opened on the CPU the "cpumask" file names), and every register access
 * goes through the IOMMU driver.
 */
#include <varno/amd-iommu.h>
#include <varno/bug.h>
#include <varno/cpumask.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/perf_event.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include "../perf_event.h"
#include "iommu.h"

namespace {

/* Register offsets of one counter in the IOMMU's counter window. */
constexpr u8 IOMMU_PC_COUNTER_REG = 0x00;
constexpr u8 IOMMU_PC_COUNTER_SRC_REG = 0x08;
constexpr u8 IOMMU_PC_PASID_MATCH_REG = 0x10;
constexpr u8 IOMMU_PC_DOMID_MATCH_REG = 0x18;
constexpr u8 IOMMU_PC_DEVID_MATCH_REG = 0x20;
// Bit 31 lies between the 16-bit match value in the low bits and the mask that match_reg places
// from bit 32 up, so the three parts never overlap.
constexpr u64 IOMMU_PC_MATCH_EN = 1ULL << 31;
// Applied to raw reads and to differences alike, which keeps deltas right when the 48-bit counter
// wraps.
constexpr u64 COUNTER_MASK = (1ULL << 48) - 1;
constexpr u16 IOMMU_BASE_DEVID = 0;

/* Fields of an event's config and config1. */
u64 get_csource(const struct perf_event *e) { return e->hw.config & 0xffULL; }
// The shifts here must agree with the format strings declared below, which tell user space where
// each field goes. For example, config 0x1005 gives csource 0x05 and devid 0x10.
u16 get_devid(const struct perf_event *e) { return (u16)((e->hw.config >> 8) & 0xffff); }
u64 get_pasid(const struct perf_event *e) { return (e->hw.config >> 24) & 0xffff; }
u64 get_domid(const struct perf_event *e) { return (e->hw.config >> 40) & 0xffff; }
// The masks come from config1, which perf_iommu_event_init copies into extra_reg.config;
// extra_reg.reg beside it holds the assigned counter instead.
u64 get_devid_mask(const struct perf_event *e) { return e->hw.extra_reg.config & 0xffff; }
u64 get_pasid_mask(const struct perf_event *e) { return (e->hw.extra_reg.config >> 16) & 0xffff; }
u64 get_domid_mask(const struct perf_event *e) { return (e->hw.extra_reg.config >> 32) & 0xffff; }

// Ties a sysfs file to the event string it prints. The attribute is embedded, so that the show
// function can get from the attribute back to the string.
struct amd_iommu_event_desc {
	struct device_attribute attr;
	const char *event;
};

// Source table for the "events" directory: amd_iommu_pc_init turns each pair into a read-only file
// of that name whose content is the csource term.
constinit const struct {
	const char *name, *event;
} amd_iommu_v2_event_descs[] = {
	{ "mem_pass_untrans", "csource=0x01" },	  { "mem_pass_pretrans", "csource=0x02" },
	{ "mem_pass_excl", "csource=0x03" },	  { "mem_target_abort", "csource=0x04" },
	{ "mem_trans_total", "csource=0x05" },	  { "mem_iommu_tlb_pte_hit", "csource=0x06" },
	{ "mem_iommu_tlb_pte_mis", "csource=0x07" }, { "mem_iommu_tlb_pde_hit", "csource=0x08" },
	{ "mem_iommu_tlb_pde_mis", "csource=0x09" }, { "mem_dte_hit", "csource=0x0a" },
	{ "mem_dte_mis", "csource=0x0b" },	  { "page_tbl_read_tot", "csource=0x0c" },
	{ "page_tbl_read_nst", "csource=0x0d" },  { "page_tbl_read_gst", "csource=0x0e" },
	{ "int_dte_hit", "csource=0x0f" },	  { "int_dte_mis", "csource=0x10" },
	{ "cmd_processed", "csource=0x11" },	  { "cmd_processed_inv", "csource=0x12" },
	{ "tlb_inv", "csource=0x13" },		  { "ign_rd_wr_mmio_1ff8h", "csource=0x14" },
	{ "vapic_int_non_guest", "csource=0x15" }, { "vapic_int_guest", "csource=0x16" },
	{ "smi_recv", "csource=0x17" },		  { "smi_blk", "csource=0x18" },
};

} // namespace

extern "C" {

/* The one IOMMU counter PMU. */
constinit struct perf_amd_iommu __perf_iommu = {};

ssize_t _iommu_event_show(struct device *, struct device_attribute *attr, char *buf)
{
	// Valid only for attributes embedded in an amd_iommu_event_desc; with any other
	// device_attribute, container_of would yield a wrong address.
	return sprintf(buf, "%s\n", container_of(attr, struct amd_iommu_event_desc, attr)->event);
}

/* The CPU that events are opened on. */
constinit struct cpumask iommu_cpumask = {};

ssize_t _iommu_cpumask_show(struct device *, struct device_attribute *, char *buf)
{
	return cpumap_print_to_pagebuf(true, buf, &iommu_cpumask);
}

} // extern "C"

namespace {

PMU_FORMAT_ATTR(csource, "config:0-7");
PMU_FORMAT_ATTR(devid, "config:8-23");
PMU_FORMAT_ATTR(pasid, "config:24-39");
PMU_FORMAT_ATTR(domid, "config:40-55");
PMU_FORMAT_ATTR(devid_mask, "config1:0-15");
PMU_FORMAT_ATTR(pasid_mask, "config1:16-31");
PMU_FORMAT_ATTR(domid_mask, "config1:32-47");

constinit struct attribute *iommu_format_attrs[] = {
	&format_attr_csource.attr.attr,	   &format_attr_devid.attr.attr,      &format_attr_pasid.attr.attr,
	&format_attr_domid.attr.attr,	   &format_attr_devid_mask.attr.attr, &format_attr_pasid_mask.attr.attr,
	&format_attr_domid_mask.attr.attr, nullptr,
};
constinit struct attribute_group amd_iommu_format_group = { .name = "format", .attrs = iommu_format_attrs };

constinit struct device_attribute dev_attr_cpumask = __ATTR(cpumask, 0444, _iommu_cpumask_show, nullptr);
constinit struct attribute *iommu_cpumask_attrs[] = { &dev_attr_cpumask.attr, nullptr };
// A group without a name puts its files straight into the device's own directory, not into a
// subdirectory.
constinit struct attribute_group amd_iommu_cpumask_group = { .name = nullptr, .attrs = iommu_cpumask_attrs };

// The attribute list stays null until amd_iommu_pc_init has built it, and the group is published
// only if that succeeds.
constinit struct attribute_group amd_iommu_events_group = { .name = "events", .attrs = nullptr };
// Kept so that the descriptors can be freed if registration fails; after a successful one they
// must stay allocated, since the sysfs files read from them.
constinit struct amd_iommu_event_desc *iommu_event_descs;

struct perf_amd_iommu *iommu_of(struct perf_event *event)
{
	return container_of(event->pmu, struct perf_amd_iommu, pmu);
}

/* A match register: value, mask and the enable bit, or nothing when neither is given. */
u64 match_reg(u64 value, u64 mask)
{
	// An id of 0 with no mask means "no filter", so matching id 0 itself takes a nonzero mask.
	if (!value && !mask)
		return 0;
	// Value 0x10 with mask 0xffff gives 0x0000ffff80000010: mask in bits 32-47, enable in bit 31,
	// value in bits 0-15.
	return value | (mask << 32) | IOMMU_PC_MATCH_EN;
}

// Reads or writes one register of the event's counter through the IOMMU driver. The event must
// have been through perf_iommu_add, which stores the bank and counter unpacked here: 0x0203 is
// bank 2, counter 3.
void iommu_reg(struct perf_event *event, u8 reg, u64 *val, bool write)
{
	u16 bank_cntr = (u16)event->hw.extra_reg.reg;
	amd_iommu_pc_get_set_reg_val(get_devid(event), (u8)(bank_cntr >> 8), (u8)(bank_cntr & 0xff), reg, val,
				     write);
}

/*
 * The allocation mask has four bits per bank in one u64: the hardware may
 * report up to 63 banks of 15 counters, but only counters 0-3 of banks
 * 0-15 have a bit of their own. Others are never handed out (a wider
 * counter number would share its bit with the next bank's counters, and a
 * bank past 15 would shift past the mask).
 */
constexpr int IOMMU_CNTRS_PER_BANK_BITS = 4;
// 64 bits at four per bank make 16 banks.
constexpr int IOMMU_MASK_BANKS = 64 / IOMMU_CNTRS_PER_BANK_BITS;

bool iommu_cntr_has_bit(int bank, int cntr)
{
	return bank >= 0 && bank < IOMMU_MASK_BANKS && cntr >= 0 && cntr < IOMMU_CNTRS_PER_BANK_BITS;
}

// Bank 2, counter 3 is bit 2 * 4 + 3 = 11. Callers check iommu_cntr_has_bit first, as a larger
// bank would shift by 64 or more.
u64 iommu_cntr_bit(int bank, int cntr) { return 1ULL << (bank * IOMMU_CNTRS_PER_BANK_BITS + cntr); }

/* The first free counter, bank by bank: bank << 8 | counter, or -ENOSPC. */
int get_next_avail_iommu_bnk_cntr(struct perf_amd_iommu *perf_iommu)
{
	unsigned long flags;
	int ret = -ENOSPC;

	// The search and the setting of the bit share one hold of the lock; otherwise two CPUs adding
	// events could both pick the same counter.
	raw_spin_lock_irqsave(&perf_iommu->lock, flags);
	// ret doubles as the loop's end condition: it stays negative until a counter is found, and
	// -ENOSPC is what remains if none is.
	for (int bank = 0; bank < perf_iommu->max_banks && ret < 0; bank++) {
		for (int cntr = 0; cntr < perf_iommu->max_counters; cntr++) {
			// Higher counters of this bank have no bit either, so the search goes on with the next
			// bank.
			if (!iommu_cntr_has_bit(bank, cntr))
				break;
			u64 bit = iommu_cntr_bit(bank, cntr);
			if (perf_iommu->cntr_assign_mask & bit)
				continue;
			perf_iommu->cntr_assign_mask |= bit;
			ret = bank << 8 | cntr;
			break;
		}
	}
	raw_spin_unlock_irqrestore(&perf_iommu->lock, flags);
	return ret;
}

void clear_avail_iommu_bnk_cntr(struct perf_amd_iommu *perf_iommu, u8 bank, u8 cntr)
{
	unsigned long flags;

	if (bank > perf_iommu->max_banks || cntr > perf_iommu->max_counters || !iommu_cntr_has_bit(bank, cntr))
		return;
	raw_spin_lock_irqsave(&perf_iommu->lock, flags);
	perf_iommu->cntr_assign_mask &= ~iommu_cntr_bit(bank, cntr);
	raw_spin_unlock_irqrestore(&perf_iommu->lock, flags);
}

// Shared by all events of the PMU: each message is printed for the first offender and then stays
// silent, while the checks themselves still run.
bool start_warned, uptodate_warned, stopped_warned;

} // namespace

extern "C" {

int perf_iommu_event_init(struct perf_event *event)
{
	// -ENOENT tells the perf core that the event is not this PMU's, so that it may try another;
	// the -EINVAL returns below reject an event that is.
	if ((int)event->attr.type != event->pmu->type)
		return -ENOENT;
	/* Counting only, system-wide, every privilege level. */
	if (event->attr.sample_period || event->hw.target)
		return -EINVAL;
	if (event->attr.exclude_user || event->attr.exclude_kernel || event->attr.exclude_host ||
	    event->attr.exclude_guest)
		return -EINVAL;
	if (event->cpu < 0)
		return -EINVAL;
	struct perf_amd_iommu *perf_iommu = iommu_of(event);
	if (perf_iommu != &__perf_iommu)
		return -ENOENT;
	// The allocator takes its search limits from these two fields, so they must be set before any
	// event is added, and an IOMMU reporting none cannot host an event.
	perf_iommu->max_banks = amd_iommu_pc_get_max_banks(IOMMU_BASE_DEVID);
	perf_iommu->max_counters = amd_iommu_pc_get_max_counters(IOMMU_BASE_DEVID);
	if (!perf_iommu->max_banks || !perf_iommu->max_counters)
		return -EINVAL;
	event->hw.config = event->attr.config;
	event->hw.extra_reg.config = event->attr.config1;
	return 0;
}

void perf_iommu_read(struct perf_event *event)
{
	struct hw_perf_event *hwc = &event->hw;
	u64 count = 0;

	pr_debug("perf: amd_iommu:perf_iommu_read\n");
	iommu_reg(event, IOMMU_PC_COUNTER_REG, &count, false);
	count &= COUNTER_MASK;
	// prev_count is the raw value of the last read. The exchange moves it to the new value in one
	// step, so two concurrent readers cannot both add the same stretch.
	u64 prev = __atomic_load_n(&hwc->prev_count, __ATOMIC_RELAXED);
	/* Someone else read it meanwhile: theirs counts. */
	if (!__atomic_compare_exchange_n(&hwc->prev_count, &prev, count, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
		return;
	// The mask absorbs a wrap: from 0xfffffffffff0 to 0x10 the difference is 0x20. This holds as
	// long as fewer than 2^48 events pass between reads.
	atomic64_add((long)((count - prev) & COUNTER_MASK), &event->count);
}

void perf_iommu_start(struct perf_event *event, int flags)
{
	struct hw_perf_event *hwc = &event->hw;

	pr_debug("perf: amd_iommu:perf_iommu_start\n");
	// A running counter is left untouched, as reprogramming it would disturb the count in
	// progress.
	if (!(hwc->state & PERF_HES_STOPPED)) {
		if (!start_warned) {
			start_warned = true;
			WARN(1, "perf: amd_iommu: start of a running counter\n");
		}
		return;
	}
	if (!(hwc->state & PERF_HES_UPTODATE) && !uptodate_warned) {
		uptodate_warned = true;
		WARN(1, "perf: amd_iommu: start of a counter not brought up to date\n");
	}
	hwc->state = 0;
	// The counter may have served another event since. Writing back prev_count makes the register
	// and the saved value agree, so the next read adds only what was counted from here on.
	if (flags & PMU_FLAG_RELOAD) {
		u64 prev = hwc->prev_count;
		iommu_reg(event, IOMMU_PC_COUNTER_REG, &prev, true);
	}
	u64 reg = get_csource(event);
	iommu_reg(event, IOMMU_PC_COUNTER_SRC_REG, &reg, true);
	// The match registers are written even when a filter is empty: the 0 clears a match that the
	// counter's previous event may have left.
	reg = match_reg(get_devid(event), get_devid_mask(event));
	iommu_reg(event, IOMMU_PC_DEVID_MATCH_REG, &reg, true);
	reg = match_reg(get_pasid(event), get_pasid_mask(event));
	iommu_reg(event, IOMMU_PC_PASID_MATCH_REG, &reg, true);
	reg = match_reg(get_domid(event), get_domid_mask(event));
	iommu_reg(event, IOMMU_PC_DOMID_MATCH_REG, &reg, true);
	perf_event_update_userpage(event);
}

void perf_iommu_stop(struct perf_event *event, int)
{
	struct hw_perf_event *hwc = &event->hw;

	pr_debug("perf: amd_iommu:perf_iommu_stop\n");
	// An event already stopped and read has nothing left to do, so perf_iommu_del can call this
	// whether or not a stop came before.
	if (hwc->state & PERF_HES_UPTODATE)
		return;
	u64 off = 0;
	// Clearing the source ahead of the final read keeps events from slipping in after the value is
	// taken.
	iommu_reg(event, IOMMU_PC_COUNTER_SRC_REG, &off, true);
	if ((hwc->state & PERF_HES_STOPPED) && !stopped_warned) {
		stopped_warned = true;
		WARN(1, "perf: amd_iommu: stop of a stopped counter\n");
	}
	hwc->state |= PERF_HES_STOPPED;
	perf_iommu_read(event);
	// Set after the read, when event->count includes everything the counter saw.
	hwc->state |= PERF_HES_UPTODATE;
}

int perf_iommu_add(struct perf_event *event, int flags)
{
	struct perf_amd_iommu *perf_iommu = iommu_of(event);

	pr_debug("perf: amd_iommu:perf_iommu_add\n");
	// perf_iommu_start refuses an event that is not marked stopped, so the state must be set
	// before it is called.
	event->hw.state = PERF_HES_UPTODATE | PERF_HES_STOPPED;
	int retval = get_next_avail_iommu_bnk_cntr(perf_iommu);
	if (retval < 0)
		return retval;
	event->hw.extra_reg.reg = (unsigned int)retval;
	if (flags & PMU_FLAG_START)
		perf_iommu_start(event, PMU_FLAG_RELOAD);
	return 0;
}

void perf_iommu_del(struct perf_event *event, int)
{
	struct perf_amd_iommu *perf_iommu = iommu_of(event);
	u16 bank_cntr = (u16)event->hw.extra_reg.reg;

	pr_debug("perf: amd_iommu:perf_iommu_del\n");
	// Stop and the final read come before the counter is given back; in the other order a new
	// event could claim it while this one still used its registers.
	perf_iommu_stop(event, PMU_FLAG_UPDATE);
	clear_avail_iommu_bnk_cntr(perf_iommu, (u8)(bank_cntr >> 8), (u8)(bank_cntr & 0xff));
	perf_event_update_userpage(event);
}

/* Registers "amd_iommu" when the IOMMU driver found counters; 0 also when the registration fails. */
int __init amd_iommu_pc_init(void)
{
	if (!amd_iommu_pc_present)
		return -ENODEV;
	struct perf_amd_iommu *perf_iommu = &__perf_iommu;
	raw_spin_lock_init(&perf_iommu->lock);
	perf_iommu->pmu = {};
	perf_iommu->pmu.task_ctx_nr = perf_invalid_context;
	perf_iommu->pmu.event_init = perf_iommu_event_init;
	perf_iommu->pmu.add = perf_iommu_add;
	perf_iommu->pmu.del = perf_iommu_del;
	perf_iommu->pmu.start = perf_iommu_start;
	perf_iommu->pmu.stop = perf_iommu_stop;
	perf_iommu->pmu.read = perf_iommu_read;
	cpumask_set_cpu(0, &iommu_cpumask);

	constexpr size_t n = ARRAY_SIZE(amd_iommu_v2_event_descs);
	auto *descs = (struct amd_iommu_event_desc *)kcalloc(n, sizeof(struct amd_iommu_event_desc), GFP_KERNEL);
	// One slot more than there are events: kcalloc zeroes it, and it serves as the list's null
	// terminator.
	auto **attrs = (struct attribute **)kcalloc(n + 1, sizeof(struct attribute *), GFP_KERNEL);
	int g = 0;
	perf_iommu->attr_groups[g++] = &amd_iommu_format_group;
	perf_iommu->attr_groups[g++] = &amd_iommu_cpumask_group;
	if (descs && attrs) {
		for (size_t i = 0; i < n; i++) {
			descs[i].attr.attr.name = amd_iommu_v2_event_descs[i].name;
			descs[i].attr.attr.mode = 0444;
			descs[i].attr.show = _iommu_event_show;
			descs[i].event = amd_iommu_v2_event_descs[i].event;
			attrs[i] = &descs[i].attr.attr;
		}
		amd_iommu_events_group.attrs = attrs;
		perf_iommu->attr_groups[g++] = &amd_iommu_events_group;
		iommu_event_descs = descs;
	} else {
		// Either allocation may have succeeded; kfree accepts null for the other. The PMU still
		// registers with its format and cpumask files, so events can be given by raw config.
		kfree(descs);
		kfree(attrs);
		pr_err("perf: amd_iommu: Only support raw events.\n");
	}
	perf_iommu->attr_groups[g] = nullptr;
	perf_iommu->pmu.attr_groups = perf_iommu->attr_groups;

	if (perf_pmu_register(&perf_iommu->pmu, "amd_iommu", -1)) {
		pr_err("perf: amd_iommu: Failed to initialized.\n");
		// Both pointers are reset after freeing so that no static keeps a stale address; they are
		// null already if the event list was never built.
		kfree(amd_iommu_events_group.attrs);
		amd_iommu_events_group.attrs = nullptr;
		kfree(iommu_event_descs);
		iommu_event_descs = nullptr;
		return 0;
	}
	pr_info("perf: amd_iommu: Detected. (%d banks, %d counters/bank)\n",
		amd_iommu_pc_get_max_banks(IOMMU_BASE_DEVID), amd_iommu_pc_get_max_counters(IOMMU_BASE_DEVID));
	return 0;
}

} // extern "C"

device_initcall(amd_iommu_pc_init);
