// SPDX-License-Identifier: GPL-2.0
/*
 * The "intel_pt" PMU: processor trace written by the processor straight
 * into the AUX area of a perf ring buffer. The processor is given a Table
 * of Physical Addresses (ToPA): a chain of page-sized tables whose entries
 * each point at one physically contiguous region of the area and may ask
 * for an interrupt (INT) or a stop (STOP) when the region fills. On
 * processors with multiple-entry ToPA the chain is a ring; on the others
 * every table has one region and an END link to itself, and every region
 * interrupts and stops.
 *
 * One trace runs per processor. The interrupt comes through the core PMU's
 * handler; it hands what was written over as an AUX record and moves the
 * INT and STOP marks on to the reader's new room.
 */
#include "pt.h"
#include <varno/bug.h>
#include <varno/cpu.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/kernel.h>
#include <varno/mm.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <varno/sysfs.h>
#include <varno/topology.h>
#include <asm/cpufeature.h>
#include <asm/processor.h>

namespace {

struct pt_cap_desc {
	const char *name;
	u32 leaf;
	u8 reg;
	u32 mask;
};

#define PT_CAP(_n, _l, _r, _m) { #_n, _l, _r, _m }

constexpr pt_cap_desc pt_caps[PT_CAP_NR] = {
	PT_CAP(max_subleaf, 0, CPUID_EAX, 0xffffffff),
	PT_CAP(cr3_filtering, 0, CPUID_EBX, 1U << 0),
	PT_CAP(psb_cyc, 0, CPUID_EBX, 1U << 1),
	PT_CAP(ip_filtering, 0, CPUID_EBX, 1U << 2),
	PT_CAP(mtc, 0, CPUID_EBX, 1U << 3),
	PT_CAP(ptwrite, 0, CPUID_EBX, 1U << 4),
	PT_CAP(power_event_trace, 0, CPUID_EBX, 1U << 5),
	PT_CAP(topa_output, 0, CPUID_ECX, 1U << 0),
	PT_CAP(topa_multiple_entries, 0, CPUID_ECX, 1U << 1),
	PT_CAP(single_range_output, 0, CPUID_ECX, 1U << 2),
	PT_CAP(payloads_lip, 0, CPUID_ECX, 1U << 31),
	PT_CAP(num_address_ranges, 1, CPUID_EAX, 0x3),
	PT_CAP(mtc_periods, 1, CPUID_EAX, 0xffff0000),
	PT_CAP(cycle_thresholds, 1, CPUID_EBX, 0xffff),
	PT_CAP(psb_periods, 1, CPUID_EBX, 0xffff0000),
};

/* The range registers, and where each range's configuration sits in the control word. */
struct pt_address_range {
	u32 msr_a;
	u32 msr_b;
	unsigned int reg_off;
};

constexpr pt_address_range pt_address_ranges[PT_FILTERS_NUM] = {
	{ 0x580, 0x581, 32 },
	{ 0x582, 0x583, 36 },
	{ 0x584, 0x585, 40 },
	{ 0x586, 0x587, 44 },
};

} // namespace

extern "C" {

DEFINE_PER_CPU(struct pt, pt_ctx);

u32 pt_cap_get(enum pt_capabilities cap)
{
	const pt_cap_desc *cd = &pt_caps[cap];
	u32 c = pt_pmu.caps[cd->leaf * PT_CPUID_REGS_NUM + cd->reg];
	return (c & cd->mask) >> __ffs(cd->mask);
}

} // extern "C"

namespace {

inline bool pt_multi_entry(void) { return pt_cap_get(PT_CAP_topa_multiple_entries); }

/* A kernel filter's bound: mapped kernel memory (the top bit set). */
inline bool valid_kernel_ip(unsigned long ip) { return (ip & (1UL << 63)) && virt_addr_valid(ip); }

/* --- sysfs --- */

ssize_t pt_cap_show(struct device *, struct device_attribute *attr, char *buf)
{
	auto *ea = container_of(attr, struct dev_ext_attribute, attr);
	auto cap = (enum pt_capabilities)(long)ea->var;
	return snprintf(buf, PAGE_SIZE, "%x\n", pt_cap_get(cap));
}

struct attribute_group pt_cap_group = { .name = "caps", .attrs = nullptr };

PMU_FORMAT_ATTR(cyc, "config:1");
PMU_FORMAT_ATTR(pwr_evt, "config:4");
PMU_FORMAT_ATTR(fup_on_ptw, "config:5");
PMU_FORMAT_ATTR(mtc, "config:9");
PMU_FORMAT_ATTR(tsc, "config:10");
PMU_FORMAT_ATTR(noretcomp, "config:11");
PMU_FORMAT_ATTR(ptw, "config:12");
PMU_FORMAT_ATTR(mtc_period, "config:14-17");
PMU_FORMAT_ATTR(cyc_thresh, "config:19-22");
PMU_FORMAT_ATTR(psb_period, "config:24-27");

} // namespace

extern "C" {

struct attribute *pt_formats_attr[] = {
	&format_attr_cyc.attr.attr,	   &format_attr_pwr_evt.attr.attr,    &format_attr_fup_on_ptw.attr.attr,
	&format_attr_mtc.attr.attr,	   &format_attr_tsc.attr.attr,	      &format_attr_noretcomp.attr.attr,
	&format_attr_ptw.attr.attr,	   &format_attr_mtc_period.attr.attr, &format_attr_cyc_thresh.attr.attr,
	&format_attr_psb_period.attr.attr, nullptr,
};

} // extern "C"

namespace {

struct attribute_group pt_format_group = { .name = "format", .attrs = pt_formats_attr };

ssize_t pt_timing_attr_show(struct device *, struct device_attribute *attr, char *page)
{
	auto *ea = container_of(attr, struct dev_ext_attribute, attr);
	switch ((long)ea->var) {
	case 0:
		return snprintf(page, PAGE_SIZE, "%lu\n", pt_pmu.max_nonturbo_ratio);
	case 1:
		return snprintf(page, PAGE_SIZE, "%u:%u\n", pt_pmu.tsc_art_num, pt_pmu.tsc_art_den);
	default:
		return -EINVAL;
	}
}

struct dev_ext_attribute pt_attr_max_nonturbo_ratio = {
	__ATTR(max_nonturbo_ratio, 0444, pt_timing_attr_show, nullptr), (void *)0L
};
struct dev_ext_attribute pt_attr_tsc_art_ratio = { __ATTR(tsc_art_ratio, 0444, pt_timing_attr_show, nullptr),
						   (void *)1L };

struct attribute *pt_timing_attr[] = {
	&pt_attr_max_nonturbo_ratio.attr.attr,
	&pt_attr_tsc_art_ratio.attr.attr,
	nullptr,
};

struct attribute_group pt_timing_group = { .name = nullptr, .attrs = pt_timing_attr };

const struct attribute_group *pt_attr_groups[] = {
	&pt_cap_group,
	&pt_format_group,
	&pt_timing_group,
	nullptr,
};

/* The "caps" files, built from the table once the capabilities are known. */
struct attribute **pt_cap_attrs;
struct dev_ext_attribute *pt_cap_ext;

int pt_build_cap_attrs(void)
{
	pt_cap_attrs = static_cast<struct attribute **>(kcalloc(PT_CAP_NR + 1, sizeof(void *), GFP_KERNEL));
	pt_cap_ext = static_cast<struct dev_ext_attribute *>(
		kcalloc(PT_CAP_NR, sizeof(struct dev_ext_attribute), GFP_KERNEL));
	if (!pt_cap_attrs || !pt_cap_ext) {
		kfree(pt_cap_attrs);
		kfree(pt_cap_ext);
		pt_cap_attrs = nullptr;
		pt_cap_ext = nullptr;
		return -ENOMEM;
	}
	for (int i = 0; i < PT_CAP_NR; i++) {
		struct dev_ext_attribute *de = &pt_cap_ext[i];
		de->attr.attr.name = pt_caps[i].name;
		de->attr.attr.mode = 0444;
		de->attr.show = pt_cap_show;
		de->var = (void *)(long)i;
		pt_cap_attrs[i] = &de->attr.attr;
	}
	pt_cap_group.attrs = pt_cap_attrs;
	return 0;
}

void pt_free_cap_attrs(void)
{
	pt_cap_group.attrs = nullptr;
	kfree(pt_cap_attrs);
	kfree(pt_cap_ext);
	pt_cap_attrs = nullptr;
	pt_cap_ext = nullptr;
}

/* --- configuration --- */

bool pt_event_valid(struct perf_event *event)
{
	u64 config = event->attr.config;
	u64 allowed, requested;

	if (config & ~PT_CONFIG_MASK)
		return false;
	if (config & (RTIT_CTL_CYCLEACC | RTIT_CTL_CYC_THRESH | RTIT_CTL_PSB_FREQ)) {
		if (!pt_cap_get(PT_CAP_psb_cyc))
			return false;
		allowed = pt_cap_get(PT_CAP_psb_periods);
		requested = (config & RTIT_CTL_PSB_FREQ) >> 24;
		if (requested && !(allowed & (1ULL << requested)))
			return false;
		allowed = pt_cap_get(PT_CAP_cycle_thresholds);
		requested = (config & RTIT_CTL_CYC_THRESH) >> 19;
		if (requested && !(allowed & (1ULL << requested)))
			return false;
	}
	if (config & (RTIT_CTL_MTC_EN | RTIT_CTL_MTC_RANGE)) {
		/* The period is checked even when it is 0: not every processor has that one either. */
		if (!pt_cap_get(PT_CAP_mtc))
			return false;
		allowed = pt_cap_get(PT_CAP_mtc_periods);
		if (!allowed)
			return false;
		requested = (config & RTIT_CTL_MTC_RANGE) >> 14;
		if (!(allowed & (1ULL << requested)))
			return false;
	}
	if ((config & RTIT_CTL_PWR_EVT_EN) && !pt_cap_get(PT_CAP_power_event_trace))
		return false;
	if (config & (RTIT_CTL_PTW_EN | RTIT_CTL_FUP_ON_PTW)) {
		if (!pt_cap_get(PT_CAP_ptwrite))
			return false;
		/* A FUP after a PTWRITE that is not traced means nothing. */
		if ((config & RTIT_CTL_FUP_ON_PTW) && !(config & RTIT_CTL_PTW_EN))
			return false;
	}
	return true;
}

} // namespace

extern "C" u64 pt_config_filters(struct perf_event *event)
{
	auto *filters = static_cast<struct pt_filters *>(event->hw.addr_filters);
	struct pt *pt = this_cpu_ptr(&pt_ctx);
	u64 rtit_ctl = 0;

	if (!filters)
		return 0;
	perf_event_addr_filters_sync(event);
	for (unsigned int range = 0; range < filters->nr_filters; range++) {
		struct pt_filter *filter = &filters->filter[range];

		if (pt->filters.filter[range].msr_a != filter->msr_a) {
			x86_pmu_wrmsr(pt_address_ranges[range].msr_a, filter->msr_a);
			pt->filters.filter[range].msr_a = filter->msr_a;
		}
		if (pt->filters.filter[range].msr_b != filter->msr_b) {
			x86_pmu_wrmsr(pt_address_ranges[range].msr_b, filter->msr_b);
			pt->filters.filter[range].msr_b = filter->msr_b;
		}
		rtit_ctl |= (u64)filter->config << pt_address_ranges[range].reg_off;
	}
	return rtit_ctl;
}

namespace {

void pt_config(struct perf_event *event)
{
	u64 reg;

	/* The status of an earlier trace must not be taken for this one's. */
	if (!event->hw.itrace_started) {
		event->hw.itrace_started = 1;
		x86_pmu_wrmsr(MSR_IA32_RTIT_STATUS, 0);
	}
	reg = pt_config_filters(event);
	reg |= RTIT_CTL_TOPA | RTIT_CTL_BRANCH_EN | RTIT_CTL_TRACEEN;
	if (!event->attr.exclude_kernel)
		reg |= RTIT_CTL_OS;
	if (!event->attr.exclude_user)
		reg |= RTIT_CTL_USR;
	reg |= event->attr.config & PT_CONFIG_MASK;
	event->hw.config = reg;
	x86_pmu_wrmsr(MSR_IA32_RTIT_CTL, reg);
}

void pt_config_stop(struct perf_event *event)
{
	u64 ctl = READ_ONCE(event->hw.config);

	if (!(ctl & RTIT_CTL_TRACEEN))
		return;
	ctl &= ~RTIT_CTL_TRACEEN;
	x86_pmu_wrmsr(MSR_IA32_RTIT_CTL, ctl);
	WRITE_ONCE(event->hw.config, ctl);
	/* The trace data are seen before the head that covers them. */
	__atomic_thread_fence(__ATOMIC_RELEASE);
}

void pt_config_buffer(struct pt_buffer *buf)
{
	x86_pmu_wrmsr(MSR_IA32_RTIT_OUTPUT_BASE, buf->cur->phys);
	x86_pmu_wrmsr(MSR_IA32_RTIT_OUTPUT_MASK,
		      0x7fULL | ((u64)buf->cur_idx << 7) | ((u64)buf->output_off << 32));
}

/* --- ToPA tables --- */

inline struct topa *topa_of(struct topa_entry *te)
{
	return reinterpret_cast<struct topa *>((unsigned long)te & PAGE_MASK);
}

inline unsigned long topa_entry_size(const struct topa_entry *te) { return 1UL << (te->size + PAGE_SHIFT); }

inline struct topa *topa_next(struct pt_buffer *buf, struct topa *t)
{
	if (t == buf->last)
		return buf->first;
	return list_next_entry(t, list);
}

struct topa *topa_alloc(int cpu, gfp_t gfp)
{
	int node = cpu_to_node(cpu);
	struct page *p = alloc_pages_node(node, gfp | __GFP_ZERO, 0);

	if (!p)
		return nullptr;
	auto *topa = static_cast<struct topa *>(page_address(p));
	topa->phys = page_to_phys(p);
	topa->last = 0;
	/* A single-entry table ends with a link to itself: the processor stays on the region. */
	if (!pt_multi_entry()) {
		topa->table[1].base = topa->phys >> PAGE_SHIFT;
		topa->table[1].end = 1;
	}
	return topa;
}

void topa_free(struct topa *topa) { free_page((unsigned long)topa); }

void topa_insert_table(struct pt_buffer *buf, struct topa *topa)
{
	struct topa *last = buf->last;

	list_add_tail(&topa->list, &buf->tables);
	if (!buf->first) {
		buf->first = buf->last = buf->cur = topa;
		return;
	}
	topa->offset = last->offset + last->size;
	buf->last = topa;
	if (!pt_multi_entry())
		return;
	BUG_ON(last->last != TENTS_PER_PAGE - 1);
	last->table[TENTS_PER_PAGE - 1].base = topa->phys >> PAGE_SHIFT;
	last->table[TENTS_PER_PAGE - 1].end = 1;
}

bool topa_table_full(struct topa *topa)
{
	if (!pt_multi_entry())
		return !!topa->last;
	return topa->last == TENTS_PER_PAGE - 1;
}

int topa_insert_pages(struct pt_buffer *buf, gfp_t gfp)
{
	struct topa *topa = buf->last;
	struct page *p = virt_to_page(buf->data_pages[buf->nr_pages]);
	unsigned int order = PagePrivate(p) ? (unsigned int)page_private(p) : 0;

	if (topa_table_full(topa)) {
		topa = topa_alloc(buf->cpu, gfp);
		if (!topa)
			return -ENOMEM;
		topa_insert_table(buf, topa);
	}
	struct topa_entry *te = &topa->table[topa->last];
	te->base = page_to_phys(p) >> PAGE_SHIFT;
	te->size = order;
	if (!buf->snapshot && !pt_multi_entry()) {
		te->intr = 1;
		te->stop = 1;
	}
	topa->last++;
	topa->size += 1UL << (order + PAGE_SHIFT);
	buf->nr_pages += 1UL << order;
	return 0;
}

void pt_topa_dump(struct pt_buffer *buf)
{
	struct topa *topa;

	list_for_each_entry(topa, &buf->tables, list) {
		pr_debug("pt: # table @%p (%016llx), off %llx size %zx\n", topa->table, (unsigned long long)topa->phys,
			 (unsigned long long)topa->offset, topa->size);
		for (int i = 0; i < TENTS_PER_PAGE; i++) {
			struct topa_entry *te = &topa->table[i];
			u64 raw;
			memcpy(&raw, te, sizeof(raw));
			pr_debug("pt: # entry @%p (%lx sz %u %c%c%c) raw=%16llx\n", te, (unsigned long)te->base << PAGE_SHIFT,
				 (unsigned int)te->size, te->end ? 'E' : ' ', te->intr ? 'I' : ' ', te->stop ? 'S' : ' ',
				 (unsigned long long)raw);
			if (te->end)
				break;
			if (te->stop && pt_multi_entry())
				break;
		}
	}
}

void pt_buffer_fini_topa(struct pt_buffer *buf)
{
	struct topa *topa, *iter;

	list_for_each_entry_safe(topa, iter, &buf->tables, list) {
		list_del(&topa->list);
		topa_free(topa);
	}
	buf->first = buf->last = buf->cur = nullptr;
}

/* Every page points at the entry before the one whose region holds it, in ring order. */
void pt_buffer_setup_topa_index(struct pt_buffer *buf)
{
	struct topa *cur = buf->first, *prev = buf->last;
	struct topa_entry *te_cur = &cur->table[0], *te_prev = &prev->table[prev->last - 1];
	unsigned long pg = 0;
	int idx = 0;

	while (pg < buf->nr_pages) {
		unsigned long tidx, nr = 1UL << te_cur->size;
		for (tidx = 0; tidx < nr && pg + tidx < buf->nr_pages; tidx++)
			buf->topa_index[pg + tidx] = te_prev;
		pg += nr;
		te_prev = te_cur;
		if (++idx == cur->last) {
			if (cur == buf->last)
				break;
			cur = list_next_entry(cur, list);
			idx = 0;
		}
		te_cur = &cur->table[idx];
	}
}

int pt_buffer_init_topa(struct pt_buffer *buf, int cpu, unsigned long nr_pages, gfp_t gfp)
{
	struct topa *topa = topa_alloc(cpu, gfp);

	if (!topa)
		return -ENOMEM;
	topa_insert_table(buf, topa);
	while (buf->nr_pages < nr_pages) {
		int err = topa_insert_pages(buf, gfp);
		if (err) {
			pt_buffer_fini_topa(buf);
			return -ENOMEM;
		}
	}
	pt_buffer_setup_topa_index(buf);
	/* The last region leads back to the first: the chain is a ring. */
	if (pt_multi_entry()) {
		buf->last->table[buf->last->last].base = buf->first->phys >> PAGE_SHIFT;
		buf->last->table[buf->last->last].end = 1;
	}
	pt_topa_dump(buf);
	return 0;
}

inline unsigned long pt_buffer_region_size(struct pt_buffer *buf)
{
	return topa_entry_size(&buf->cur->table[buf->cur_idx]);
}

/* Onto the next region, across the end of the table and of the ring. */
void pt_buffer_advance(struct pt_buffer *buf)
{
	buf->output_off = 0;
	buf->cur_idx++;
	if ((int)buf->cur_idx == buf->cur->last) {
		buf->cur = topa_next(buf, buf->cur);
		buf->cur_idx = 0;
	}
}

inline bool pt_buffer_is_single_region(struct pt_buffer *buf)
{
	return buf->first == buf->last && buf->first->last == 1;
}

} // namespace

extern "C" {

void pt_read_offset(struct pt_buffer *buf)
{
	u64 base = x86_pmu_rdmsr(MSR_IA32_RTIT_OUTPUT_BASE);
	u64 mask = x86_pmu_rdmsr(MSR_IA32_RTIT_OUTPUT_MASK);

	buf->cur = static_cast<struct topa *>(__va(base));
	buf->output_off = (size_t)(mask >> 32);
	buf->cur_idx = (unsigned int)((mask & 0xffffff80ULL) >> 7);
}

void pt_update_head(struct pt *pt)
{
	auto *buf = static_cast<struct pt_buffer *>(perf_get_aux(&pt->handle));
	u64 topa_idx, base, old;
	u64 size = (u64)buf->nr_pages << PAGE_SHIFT;

	base = buf->cur->offset + buf->output_off;
	for (topa_idx = 0; topa_idx < buf->cur_idx; topa_idx++)
		base += topa_entry_size(&buf->cur->table[topa_idx]);
	if (buf->snapshot) {
		__atomic_store_n(&buf->data_size, (long)base, __ATOMIC_RELAXED);
		return;
	}
	old = __atomic_exchange_n(&buf->head, base, __ATOMIC_SEQ_CST);
	old &= size - 1;
	if (base < old)
		base += size;
	__atomic_add_fetch(&buf->data_size, (long)(base - old), __ATOMIC_RELAXED);
}

void pt_handle_status(struct pt *pt)
{
	auto *buf = static_cast<struct pt_buffer *>(perf_get_aux(&pt->handle));
	u64 status = x86_pmu_rdmsr(MSR_IA32_RTIT_STATUS);
	bool advance = false;

	if (status & RTIT_STATUS_ERROR) {
		if (printk_ratelimit())
			pr_err("pt: ToPA ERROR encountered, trying to recover\n");
		pt_topa_dump(buf);
		status &= ~RTIT_STATUS_ERROR;
	}
	if (status & RTIT_STATUS_STOPPED) {
		status &= ~RTIT_STATUS_STOPPED;
		/* The region filled: what came after it is lost. */
		if (!pt_multi_entry() || buf->output_off == pt_buffer_region_size(buf)) {
			__atomic_add_fetch(&buf->lost, 1, __ATOMIC_RELAXED);
			advance = true;
		}
	}
	/* A single-entry processor interrupts short of the end: the rest of the region is padding. */
	if (!pt_multi_entry() && !buf->snapshot && pt_buffer_region_size(buf) - buf->output_off <= 512) {
		struct topa_entry *te = &buf->cur->table[buf->cur_idx];
		char *region = static_cast<char *>(__va((u64)te->base << PAGE_SHIFT));
		memset(region + buf->output_off, 0, pt_buffer_region_size(buf) - buf->output_off);
		advance = true;
	}
	if (advance)
		pt_buffer_advance(buf);
	x86_pmu_wrmsr(MSR_IA32_RTIT_STATUS, status);
}

void pt_buffer_reset_offsets(struct pt_buffer *buf, unsigned long head)
{
	unsigned long pg;

	if (buf->snapshot)
		head &= (buf->nr_pages << PAGE_SHIFT) - 1;
	pg = (head >> PAGE_SHIFT) & (buf->nr_pages - 1);
	/* The next region's first page names the region that holds head. */
	if (!pt_buffer_is_single_region(buf)) {
		struct topa_entry *start = buf->topa_index[pg];
		do {
			pg = (pg + 1) & (buf->nr_pages - 1);
		} while (buf->topa_index[pg] == start);
	}
	struct topa_entry *te = buf->topa_index[pg];
	buf->cur = topa_of(te);
	buf->cur_idx = (unsigned int)(te - buf->cur->table);
	buf->output_off = head & (topa_entry_size(te) - 1);
	__atomic_store_n(&buf->head, (u64)head, __ATOMIC_RELAXED);
	__atomic_store_n(&buf->data_size, 0L, __ATOMIC_RELAXED);
}

int pt_buffer_reset_markers(struct pt_buffer *buf, struct perf_output_handle *handle)
{
	unsigned long head = handle->head;
	unsigned long npages, idx, wakeup;

	/* Trace can only be stopped at the end of a region. */
	if (buf->output_off + handle->size + 1 < pt_buffer_region_size(buf))
		return -EINVAL;
	if (!pt_multi_entry())
		return 0;

	buf->topa_index[buf->stop_pos]->stop = 0;
	buf->topa_index[buf->stop_pos]->intr = 0;
	buf->topa_index[buf->intr_pos]->intr = 0;

	npages = handle->size >> PAGE_SHIFT;
	if (!((head + handle->size + 1) & (PAGE_SIZE - 1)))
		npages++;
	idx = (head >> PAGE_SHIFT) + npages;
	idx &= buf->nr_pages - 1;
	buf->stop_pos = idx;

	wakeup = handle->wakeup >> PAGE_SHIFT;
	/* The reader is woken at worst one page before the hard stop. */
	idx = (head >> PAGE_SHIFT) + npages - 1;
	if (idx > wakeup)
		idx = wakeup;
	idx &= buf->nr_pages - 1;
	buf->intr_pos = idx;

	buf->topa_index[buf->stop_pos]->stop = 1;
	buf->topa_index[buf->stop_pos]->intr = 1;
	buf->topa_index[buf->intr_pos]->intr = 1;
	return 0;
}

void *pt_buffer_setup_aux(int cpu, void **pages, int nr_pages, bool snapshot)
{
	struct pt_buffer *buf;

	if (!nr_pages)
		return nullptr;
	if (cpu == -1)
		cpu = (int)raw_smp_processor_id();
	int node = cpu_to_node(cpu);
	buf = static_cast<struct pt_buffer *>(kzalloc_node(
		offsetof(struct pt_buffer, topa_index) + (size_t)nr_pages * sizeof(void *), GFP_KERNEL, node));
	if (!buf)
		return nullptr;
	buf->cpu = cpu;
	buf->snapshot = snapshot;
	buf->data_pages = pages;
	INIT_LIST_HEAD(&buf->tables);
	if (pt_buffer_init_topa(buf, cpu, (unsigned long)nr_pages, GFP_KERNEL)) {
		kfree(buf);
		return nullptr;
	}
	return buf;
}

void pt_buffer_free_aux(void *data)
{
	auto *buf = static_cast<struct pt_buffer *>(data);
	pt_buffer_fini_topa(buf);
	kfree(buf);
}

/* --- address filters --- */

int pt_event_addr_filters_validate(struct list_head *filters)
{
	struct perf_addr_filter *filter;
	unsigned int range = 0;

	list_for_each_entry(filter, filters, entry) {
		/* The processor traces ranges: a single address cannot be one. */
		if (!filter->range || !filter->size)
			return -EOPNOTSUPP;
		if (!filter->inode) {
			if (!valid_kernel_ip(filter->offset))
				return -EINVAL;
			if (!valid_kernel_ip(filter->offset + filter->size))
				return -EINVAL;
		}
		if (++range > pt_cap_get(PT_CAP_num_address_ranges))
			return -EOPNOTSUPP;
	}
	return 0;
}

void pt_event_addr_filters_sync(struct perf_event *event)
{
	struct perf_addr_filters_head *head = event->parent ? &event->parent->addr_filters : &event->addr_filters;
	unsigned long msr_a, msr_b, *offs = event->addr_filters_offs;
	auto *filters = static_cast<struct pt_filters *>(event->hw.addr_filters);
	struct perf_addr_filter *filter;
	unsigned int range = 0;

	if (!filters)
		return;
	list_for_each_entry(filter, &head->list, entry) {
		if (range >= PT_FILTERS_NUM)
			break;
		if (filter->inode && !offs[range]) {
			/* The object is not mapped: a range that traces nothing. */
			msr_a = msr_b = 0;
		} else {
			msr_a = filter->offset + offs[range];
			msr_b = filter->size + msr_a - 1;
		}
		filters->filter[range].msr_a = msr_a;
		filters->filter[range].msr_b = msr_b;
		filters->filter[range].config = filter->filter ? 1 : 2;
		range++;
	}
	filters->nr_filters = range;
}

} // extern "C"

namespace {

void pt_event_destroy(struct perf_event *event)
{
	kfree(event->hw.addr_filters);
	event->hw.addr_filters = nullptr;
	x86_del_exclusive(X86_EXCL_PT);
}

int pt_filters_init(struct perf_event *event)
{
	if (!pt_cap_get(PT_CAP_num_address_ranges))
		return 0;
	int node = event->cpu == -1 ? -1 : cpu_to_node(event->cpu);
	auto *filters = static_cast<struct pt_filters *>(kzalloc_node(sizeof(struct pt_filters), GFP_KERNEL, node));
	if (!filters)
		return -ENOMEM;
	if (event->parent && event->parent->hw.addr_filters)
		memcpy(filters, event->parent->hw.addr_filters, sizeof(*filters));
	event->hw.addr_filters = filters;
	return 0;
}

void pt_event_read(struct perf_event *) {}

} // namespace

extern "C" {

int pt_event_init(struct perf_event *event)
{
	if (event->attr.type != (u32)pt_pmu.pmu.type)
		return -ENOENT;
	if (!pt_event_valid(event))
		return -EINVAL;
	if (x86_add_exclusive(X86_EXCL_PT))
		return -EBUSY;
	if (pt_filters_init(event)) {
		x86_del_exclusive(X86_EXCL_PT);
		return -ENOMEM;
	}
	event->destroy = pt_event_destroy;
	return 0;
}

void pt_event_start(struct perf_event *event, int)
{
	struct hw_perf_event *hwc = &event->hw;
	struct pt *pt = this_cpu_ptr(&pt_ctx);
	struct pt_buffer *buf;

	if (READ_ONCE(pt->vmx_on))
		return;
	buf = static_cast<struct pt_buffer *>(perf_aux_output_begin(&pt->handle, event));
	if (!buf)
		goto fail_stop;
	pt_buffer_reset_offsets(buf, pt->handle.head);
	if (!buf->snapshot && pt_buffer_reset_markers(buf, &pt->handle))
		goto fail_end_stop;
	WRITE_ONCE(pt->handle_nmi, 1);
	hwc->state = 0;
	pt_config_buffer(buf);
	pt_config(event);
	return;

fail_end_stop:
	perf_aux_output_end(&pt->handle, 0, true);
fail_stop:
	hwc->state = PERF_HES_STOPPED;
}

void pt_event_stop(struct perf_event *event, int mode)
{
	struct pt *pt = this_cpu_ptr(&pt_ctx);

	/* First: an interrupt from here on must not turn trace on again. */
	WRITE_ONCE(pt->handle_nmi, 0);
	pt_config_stop(event);
	if (event->hw.state == PERF_HES_STOPPED)
		return;
	event->hw.state = PERF_HES_STOPPED;
	if (!(mode & PMU_FLAG_UPDATE))
		return;
	auto *buf = static_cast<struct pt_buffer *>(perf_get_aux(&pt->handle));
	if (!buf)
		return;
	if (WARN_ON_ONCE(pt->handle.event != event))
		return;
	pt_read_offset(buf);
	pt_handle_status(pt);
	pt_update_head(pt);
	if (buf->snapshot)
		pt->handle.head = (unsigned long)__atomic_exchange_n(&buf->data_size, (long)(buf->nr_pages << PAGE_SHIFT),
								     __ATOMIC_SEQ_CST);
	perf_aux_output_end(&pt->handle, (unsigned long)__atomic_exchange_n(&buf->data_size, 0L, __ATOMIC_SEQ_CST),
			    !!__atomic_exchange_n(&buf->lost, 0L, __ATOMIC_SEQ_CST));
}

int pt_event_add(struct perf_event *event, int mode)
{
	struct pt *pt = this_cpu_ptr(&pt_ctx);
	struct hw_perf_event *hwc = &event->hw;

	if (pt->handle.event)
		return -EBUSY;
	hwc->state = PERF_HES_STOPPED;
	if (mode & PMU_FLAG_START) {
		pt_event_start(event, 0);
		if (hwc->state == PERF_HES_STOPPED)
			return -EINVAL;
	}
	return 0;
}

void pt_event_del(struct perf_event *event, int) { pt_event_stop(event, PMU_FLAG_UPDATE); }

void intel_pt_interrupt(void)
{
	struct pt *pt = this_cpu_ptr(&pt_ctx);
	struct perf_event *event = pt->handle.event;
	struct pt_buffer *buf;

	/* Stop may have begun and the trace must stay off: nothing to do then. */
	if (!READ_ONCE(pt->handle_nmi))
		return;
	if (!event)
		return;
	if (READ_ONCE(pt->vmx_on))
		return;
	pt_config_stop(event);
	buf = static_cast<struct pt_buffer *>(perf_get_aux(&pt->handle));
	if (!buf)
		return;
	pt_read_offset(buf);
	pt_handle_status(pt);
	pt_update_head(pt);
	perf_aux_output_end(&pt->handle, (unsigned long)__atomic_exchange_n(&buf->data_size, 0L, __ATOMIC_SEQ_CST),
			    !!__atomic_exchange_n(&buf->lost, 0L, __ATOMIC_SEQ_CST));
	if (event->hw.state)
		return;
	buf = static_cast<struct pt_buffer *>(perf_aux_output_begin(&pt->handle, event));
	if (!buf) {
		event->hw.state = PERF_HES_STOPPED;
		return;
	}
	pt_buffer_reset_offsets(buf, pt->handle.head);
	if (!buf->snapshot && pt_buffer_reset_markers(buf, &pt->handle)) {
		perf_aux_output_end(&pt->handle, 0, true);
		return;
	}
	pt_config_buffer(buf);
	pt_config(event);
}

void intel_pt_handle_vmx(int on)
{
	struct pt *pt = this_cpu_ptr(&pt_ctx);
	unsigned long flags;

	/* The trace survives VMX operation on this processor. */
	if (pt_pmu.vmx)
		return;
	local_irq_save(flags);
	WRITE_ONCE(pt->vmx_on, on);
	/*
	 * VMXON cleared the control register: a later stop must not write it,
	 * and the next start clears the status again.
	 */
	if (on && pt->handle.event)
		pt->handle.event->hw.config = 0;
	local_irq_restore(flags);
}
EXPORT_SYMBOL_GPL(intel_pt_handle_vmx);

void cpu_emergency_stop_pt(void)
{
	struct pt *pt = this_cpu_ptr(&pt_ctx);

	if (pt->handle.event)
		pt_event_stop(pt->handle.event, PMU_FLAG_UPDATE);
}

constinit struct pt_pmu pt_pmu = {};

} // extern "C"

namespace {

void pt_read_ctl(void *info)
{
	u64 ctl = 0;
	if (!x86_pmu_hw->read_msr(MSR_IA32_RTIT_CTL, &ctl) && (ctl & RTIT_CTL_TRACEEN))
		__atomic_add_fetch(static_cast<int *>(info), 1, __ATOMIC_RELAXED);
}

void pt_pmu_hw_init(void)
{
	u32 r[4];

	pt_pmu.max_nonturbo_ratio = (unsigned long)((x86_pmu_rdmsr(MSR_PT_PLATFORM_INFO) >> 8) & 0xff);
	x86_pmu_hw->cpuid(0, 0, r);
	if (r[0] >= 0x15) {
		x86_pmu_hw->cpuid(0x15, 0, r);
		pt_pmu.tsc_art_num = r[1];
		pt_pmu.tsc_art_den = r[0];
	}
	pt_pmu.vmx = boot_cpu_has(X86_FEATURE_VMX) && (x86_pmu_rdmsr(MSR_PT_VMX_MISC) & (1ULL << 14));
	for (u32 i = 0; i < PT_CPUID_LEAVES; i++) {
		x86_pmu_hw->cpuid(0x14, i, r);
		pt_pmu.caps[CPUID_EAX + i * PT_CPUID_REGS_NUM] = r[0];
		pt_pmu.caps[CPUID_EBX + i * PT_CPUID_REGS_NUM] = r[1];
		pt_pmu.caps[CPUID_ECX + i * PT_CPUID_REGS_NUM] = r[2];
		pt_pmu.caps[CPUID_EDX + i * PT_CPUID_REGS_NUM] = r[3];
	}
}

} // namespace

extern "C" {

int pt_init(void)
{
	int prior_warn = 0;
	unsigned int cpu;
	int ret;

	if (!boot_cpu_has(X86_FEATURE_INTEL_PT))
		return -ENODEV;
	get_online_cpus();
	for_each_online_cpu(cpu)
		smp_call_function_single((int)cpu, pt_read_ctl, &prior_warn, 1);
	put_online_cpus();
	/* Someone (firmware, a debugger) traces already: stay out, and keep LBR and BTS users out too. */
	if (prior_warn) {
		x86_add_exclusive(X86_EXCL_PT);
		pr_warn("pt: PT is enabled at boot time, doing nothing\n");
		return -EBUSY;
	}
	pt_pmu.pmu = {};
	memset(pt_pmu.caps, 0, sizeof(pt_pmu.caps));
	pt_pmu_hw_init();
	ret = pt_build_cap_attrs();
	if (ret)
		return ret;
	if (!pt_cap_get(PT_CAP_topa_output)) {
		pr_warn("pt: ToPA output is not supported on this CPU\n");
		pt_free_cap_attrs();
		return -ENODEV;
	}
	INIT_LIST_HEAD(&pt_pmu.pmu.entry);
	if (!pt_multi_entry())
		pt_pmu.pmu.capabilities = PERF_PMU_CAP_AUX_NO_SG | PERF_PMU_CAP_AUX_SW_DOUBLEBUF;
	pt_pmu.pmu.capabilities |= PERF_PMU_CAP_EXCLUSIVE | PERF_PMU_CAP_ITRACE;
	pt_pmu.pmu.attr_groups = pt_attr_groups;
	pt_pmu.pmu.task_ctx_nr = perf_sw_context;
	pt_pmu.pmu.event_init = pt_event_init;
	pt_pmu.pmu.add = pt_event_add;
	pt_pmu.pmu.del = pt_event_del;
	pt_pmu.pmu.start = pt_event_start;
	pt_pmu.pmu.stop = pt_event_stop;
	pt_pmu.pmu.read = pt_event_read;
	pt_pmu.pmu.setup_aux = pt_buffer_setup_aux;
	pt_pmu.pmu.free_aux = pt_buffer_free_aux;
	pt_pmu.pmu.addr_filters_sync = pt_event_addr_filters_sync;
	pt_pmu.pmu.addr_filters_validate = pt_event_addr_filters_validate;
	pt_pmu.pmu.nr_addr_filters = (int)pt_cap_get(PT_CAP_num_address_ranges);
	ret = perf_pmu_register(&pt_pmu.pmu, "intel_pt", -1);
	if (ret)
		pt_free_cap_attrs();
	return ret;
}

void pt_exit(void)
{
	perf_pmu_unregister(&pt_pmu.pmu);
	pt_free_cap_attrs();
	pt_pmu.pmu = {};
	memset(pt_pmu.caps, 0, sizeof(pt_pmu.caps));
}

} // extern "C"

namespace {

int __init pt_initcall(void)
{
	int ret = pt_init();
	return ret == -ENODEV ? 0 : ret;
}
device_initcall(pt_initcall);

} // namespace
