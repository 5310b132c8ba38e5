/*
 * The "intel_pt" PMU against a simulated trace unit. QEMU's processor has
 * no processor trace, so this suite presents one: what CPUID leaf 0x14
 * would report, and the trace registers (control, status, output base and
 * pointers, the address ranges) behind the driver's hardware access. The
 * "hardware writing" is the suite moving the output pointers and setting
 * status bits where the processor would. Each case starts the PMU on the
 * simulation and takes it away again; the per-CPU trace state a case
 * touches is given back at its end.
 */
#include <varno/ktest.h>
#include <varno/bug.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/irqflags.h>
#include <varno/kernel.h>
#include <varno/list.h>
#include <varno/mm.h>
#include <varno/percpu.h>
#include <varno/perf_event.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <asm/cpufeature.h>
#include <asm/processor.h>
#include "ktest_sysfs_files.h"
#include "../../arch/x86/events/intel/pt.h"
#include "../../kernel/events/internal.h"

namespace {

/* What the simulated processor reports in leaf 0x14, sub-leaves 0 and 1 (EAX, EBX, ECX). */
struct pt_sim_caps {
	u32 eax0, ebx0, ecx0;
	u32 eax1, ebx1;
};

/* psb_cyc, ip_filtering, mtc, ptwrite; ToPA with multiple entries; 3 ranges, MTC periods 0, 3, 6, 9. */
constexpr pt_sim_caps MULTI = { 1, 0x1e, 0x3, 0x02490003, 0x003f003f };
/* The same with single-entry ToPA only. */
constexpr pt_sim_caps SINGLE = { 1, 0x1e, 0x1, 0x02490003, 0x003f003f };

struct pt_sim {
	pt_sim_caps caps;
	u64 ctl, status, output_base, output_mask;
	u64 addr[8];
	int addr_writes;
	int status_writes;
};
constinit pt_sim psim = {};

int pt_sim_read(u32 msr, u64 *val)
{
	switch (msr) {
	case MSR_IA32_RTIT_CTL:
		*val = psim.ctl;
		return 0;
	case MSR_IA32_RTIT_STATUS:
		*val = psim.status;
		return 0;
	case MSR_IA32_RTIT_OUTPUT_BASE:
		*val = psim.output_base;
		return 0;
	case MSR_IA32_RTIT_OUTPUT_MASK:
		*val = psim.output_mask;
		return 0;
	case MSR_PT_PLATFORM_INFO:
		*val = 24ULL << 8;
		return 0;
	}
	if (msr >= 0x580 && msr <= 0x587) {
		*val = psim.addr[msr - 0x580];
		return 0;
	}
	return -EIO;
}

int pt_sim_write(u32 msr, u64 val)
{
	switch (msr) {
	case MSR_IA32_RTIT_CTL:
		psim.ctl = val;
		return 0;
	case MSR_IA32_RTIT_STATUS:
		psim.status = val;
		psim.status_writes++;
		return 0;
	case MSR_IA32_RTIT_OUTPUT_BASE:
		psim.output_base = val;
		return 0;
	case MSR_IA32_RTIT_OUTPUT_MASK:
		psim.output_mask = val;
		return 0;
	}
	if (msr >= 0x580 && msr <= 0x587) {
		psim.addr[msr - 0x580] = val;
		psim.addr_writes++;
		return 0;
	}
	return -EIO;
}

u64 pt_sim_rdpmc(int) { return 0; }

void pt_sim_cpuid(u32 leaf, u32 sub, u32 r[4])
{
	r[0] = r[1] = r[2] = r[3] = 0;
	if (leaf == 0) {
		r[0] = 0x15;
	} else if (leaf == 0x14 && sub == 0) {
		r[0] = psim.caps.eax0;
		r[1] = psim.caps.ebx0;
		r[2] = psim.caps.ecx0;
	} else if (leaf == 0x14 && sub == 1) {
		r[0] = psim.caps.eax1;
		r[1] = psim.caps.ebx1;
	} else if (leaf == 0x15) {
		r[0] = 2;   /* denominator */
		r[1] = 176; /* numerator */
	}
}

void pt_sim_lvtpc(u32) {}

const struct x86_pmu_hw_access pt_sim_hw = { pt_sim_read, pt_sim_write, pt_sim_rdpmc, pt_sim_cpuid, pt_sim_lvtpc };

/* The PMU started on the simulation; the feature bit and hardware access given back at the end. */
class PtUnit {
public:
	explicit PtUnit(const pt_sim_caps &caps, bool firmware_traces = false)
	{
		psim = {};
		psim.caps = caps;
		psim.ctl = firmware_traces ? RTIT_CTL_TRACEEN : 0;
		saved_hw_ = x86_pmu_hw;
		had_feature_ = boot_cpu_has(X86_FEATURE_INTEL_PT);
		set_cpu_cap(&boot_cpu_data, X86_FEATURE_INTEL_PT);
		x86_pmu_hw = &pt_sim_hw;
		ret_ = pt_init();
		psim.ctl = 0;
	}
	~PtUnit()
	{
		if (!ret_)
			pt_exit();
		x86_pmu_hw = saved_hw_;
		if (!had_feature_)
			clear_cpu_cap(&boot_cpu_data, X86_FEATURE_INTEL_PT);
	}
	PtUnit(const PtUnit &) = delete;
	PtUnit &operator=(const PtUnit &) = delete;
	int ret() const { return ret_; }

private:
	const struct x86_pmu_hw_access *saved_hw_;
	bool had_feature_;
	int ret_;
};

/* AUX pages as the ring buffer hands them over: chunks of 2^order pages, each first page marked. */
struct aux_pages {
	void **pages;
	int nr = 0;

	explicit aux_pages(int max) { pages = static_cast<void **>(kcalloc((size_t)max, sizeof(void *), GFP_KERNEL)); }
	bool add_chunk(unsigned int order)
	{
		struct page *page = pages ? alloc_pages(GFP_KERNEL | __GFP_ZERO, order) : nullptr;
		if (!page)
			return false;
		if (order)
			split_page(page, order);
		SetPagePrivate(page);
		set_page_private(page, order);
		for (unsigned int i = 0; i < (1U << order); i++)
			pages[nr++] = (char *)page_address(page) + ((unsigned long)i << PAGE_SHIFT);
		return true;
	}
	~aux_pages()
	{
		for (int i = 0; i < nr; i++) {
			struct page *page = virt_to_page(pages[i]);
			ClearPagePrivate(page);
			set_page_private(page, 0);
			__free_page(page);
		}
		kfree(pages);
	}
	aux_pages(const aux_pages &) = delete;
	aux_pages &operator=(const aux_pages &) = delete;
};

u64 phys_of(const void *p) { return (u64)page_to_phys(virt_to_page(p)); }

bool read_file(const char *rel, char *buf, size_t size)
{
	if (!ktest_sysfs::mounted())
		return false;
	ssize_t n = ktest_sysfs::read_at(rel, buf, size - 1);
	if (n < 0)
		return false;
	buf[n] = 0;
	return true;
}

/* What start-up finds, and what it shows in sysfs. */
void capabilities(struct ktest *t)
{
	{
		pt_sim_caps no_topa = MULTI;
		no_topa.ecx0 = 0x4; /* single-range output only */
		PtUnit unit(no_topa);
		KTEST_EXPECT_EQ(t, unit.ret(), -ENODEV);
	}
	{
		/* Someone traces already: the PMU stays away and so do LBR users. */
		PtUnit unit(MULTI, true);
		KTEST_EXPECT_EQ(t, unit.ret(), -EBUSY);
		KTEST_EXPECT_EQ(t, x86_add_exclusive(X86_EXCL_LBR), -EBUSY);
		x86_del_exclusive(X86_EXCL_PT);
	}
	PtUnit unit(MULTI);
	KTEST_ASSERT(t, unit.ret() == 0);
	KTEST_EXPECT_EQ(t, pt_pmu.pmu.nr_addr_filters, 3);
	KTEST_EXPECT(t, !(pt_pmu.pmu.capabilities & PERF_PMU_CAP_AUX_NO_SG));
	KTEST_EXPECT(t, pt_pmu.pmu.capabilities & PERF_PMU_CAP_ITRACE);
	struct row {
		const char *file, *text;
	};
	const row rows[] = {
		{ "caps/max_subleaf", "1\n" },
		{ "caps/psb_cyc", "1\n" },
		{ "caps/cr3_filtering", "0\n" },
		{ "caps/power_event_trace", "0\n" },
		{ "caps/topa_multiple_entries", "1\n" },
		{ "caps/num_address_ranges", "3\n" },
		{ "caps/mtc_periods", "249\n" },
		{ "caps/cycle_thresholds", "3f\n" },
		{ "caps/psb_periods", "3f\n" },
		{ "format/mtc_period", "config:14-17\n" },
		{ "format/fup_on_ptw", "config:5\n" },
		{ "max_nonturbo_ratio", "24\n" },
		{ "tsc_art_ratio", "176:2\n" },
	};
	for (const row &r : rows) {
		char path[96], buf[64];
		snprintf(path, sizeof(path), "bus/event_source/devices/intel_pt/%s", r.file);
		bool ok = read_file(path, buf, sizeof(buf));
		KTEST_CASE_EQ(t, r.file, ok, true);
		if (ok)
			KTEST_CASE_EQ(t, r.file, strcmp(buf, r.text), 0);
	}
}

int open_pt(u64 config, struct perf_event **out)
{
	struct perf_event_attr attr = {};
	attr.type = (u32)pt_pmu.pmu.type;
	attr.size = sizeof(attr);
	attr.config = config;
	attr.disabled = 1;
	struct perf_event *event =
		perf_event_create_kernel_counter(&attr, (int)raw_smp_processor_id(), nullptr, nullptr, nullptr);
	if (IS_ERR(event))
		return (int)PTR_ERR(event);
	if (out)
		*out = event;
	else
		perf_event_release_kernel_counter(event);
	return 0;
}

/* The control bits a user may ask for, against what the processor has. */
void config_checks(struct ktest *t)
{
	struct row {
		const char *name;
		bool mtc_period0; /* bit 0 of mtc_periods */
		u64 config;
		int want;
	};
	const row rows[] = {
		{ "nothing", true, 0, 0 },
		{ "TraceEn is the driver's", true, RTIT_CTL_TRACEEN, -EINVAL },
		{ "BranchEn is the driver's", true, RTIT_CTL_BRANCH_EN, -EINVAL },
		{ "OS is the driver's", true, RTIT_CTL_OS, -EINVAL },
		{ "a reserved bit", true, 1ULL << 30, -EINVAL },
		{ "cycle-accurate", true, RTIT_CTL_CYCLEACC, 0 },
		{ "cycle threshold 5", true, 5ULL << 19, 0 },
		{ "cycle threshold 7", true, 7ULL << 19, -EINVAL },
		{ "PSB period 3", true, 3ULL << 24, 0 },
		{ "PSB period 8", true, 8ULL << 24, -EINVAL },
		{ "MTC, period 0", true, RTIT_CTL_MTC_EN, 0 },
		{ "MTC, period 0 not offered", false, RTIT_CTL_MTC_EN, -EINVAL },
		{ "MTC, period 3", true, RTIT_CTL_MTC_EN | 3ULL << 14, 0 },
		{ "MTC, period 2", true, RTIT_CTL_MTC_EN | 2ULL << 14, -EINVAL },
		{ "power events not offered", true, RTIT_CTL_PWR_EVT_EN, -EINVAL },
		{ "PTWRITE", true, RTIT_CTL_PTW_EN, 0 },
		{ "FUP on PTWRITE alone", true, RTIT_CTL_FUP_ON_PTW, -EINVAL },
		{ "FUP on PTWRITE with PTWRITE", true, RTIT_CTL_FUP_ON_PTW | RTIT_CTL_PTW_EN, 0 },
		{ "TSC and no return compression", true, RTIT_CTL_TSC_EN | RTIT_CTL_DISRETC, 0 },
	};
	for (const row &r : rows) {
		pt_sim_caps caps = MULTI;
		if (!r.mtc_period0)
			caps.eax1 &= ~(1U << 16);
		PtUnit unit(caps);
		KTEST_ASSERT(t, unit.ret() == 0);
		KTEST_CASE_EQ(t, r.name, open_pt(r.config, nullptr), r.want);
	}
	/* The trace hardware is shared with LBR users. */
	PtUnit unit(MULTI);
	KTEST_ASSERT(t, unit.ret() == 0);
	KTEST_ASSERT(t, x86_add_exclusive(X86_EXCL_LBR) == 0);
	KTEST_EXPECT_EQ(t, open_pt(0, nullptr), -EBUSY);
	x86_del_exclusive(X86_EXCL_LBR);
	struct perf_event *event = nullptr;
	KTEST_ASSERT(t, open_pt(0, &event) == 0);
	KTEST_EXPECT(t, event->hw.addr_filters != nullptr);
	KTEST_EXPECT_EQ(t, x86_add_exclusive(X86_EXCL_LBR), -EBUSY);
	perf_event_release_kernel_counter(event);
	KTEST_ASSERT(t, x86_add_exclusive(X86_EXCL_LBR) == 0);
	x86_del_exclusive(X86_EXCL_LBR);
}

struct topa_entry *topa_at(struct topa *topa, int i) { return &topa->table[i]; }

/* How AUX chunks become ToPA tables, entries and the page index. */
void topa_layout(struct ktest *t)
{
	{
		PtUnit unit(MULTI);
		KTEST_ASSERT(t, unit.ret() == 0);
		aux_pages aux(8);
		KTEST_ASSERT(t, aux.add_chunk(2) && aux.add_chunk(1) && aux.add_chunk(0));
		auto *buf = static_cast<struct pt_buffer *>(pt_buffer_setup_aux(-1, aux.pages, aux.nr, false));
		KTEST_ASSERT(t, buf);
		struct topa *topa = buf->first;
		KTEST_EXPECT(t, buf->last == topa);
		KTEST_EXPECT_EQ(t, buf->nr_pages, 7UL);
		KTEST_EXPECT_EQ(t, topa->last, 3);
		KTEST_EXPECT_EQ(t, topa->size, 7UL * PAGE_SIZE);
		const unsigned int sizes[] = { 2, 1, 0 };
		const int first_page[] = { 0, 4, 6 };
		for (int i = 0; i < 3; i++) {
			struct topa_entry *te = topa_at(topa, i);
			KTEST_EXPECT_EQ(t, (unsigned int)te->size, sizes[i]);
			KTEST_EXPECT_EQ(t, (u64)te->base << PAGE_SHIFT, phys_of(aux.pages[first_page[i]]));
			KTEST_EXPECT(t, !te->intr && !te->stop && !te->end);
		}
		/* The ring closes behind the last region. */
		KTEST_EXPECT(t, topa_at(topa, 3)->end);
		KTEST_EXPECT_EQ(t, (u64)topa_at(topa, 3)->base << PAGE_SHIFT, topa->phys);
		const int index[] = { 2, 2, 2, 2, 0, 0, 1 };
		for (int pg = 0; pg < 7; pg++)
			KTEST_EXPECT(t, buf->topa_index[pg] == topa_at(topa, index[pg]));
		pt_buffer_free_aux(buf);
	}
	{
		/* A second table comes only when the first holds its 505 regions. */
		PtUnit unit(MULTI);
		KTEST_ASSERT(t, unit.ret() == 0);
		aux_pages aux(507);
		bool ok = true;
		for (int i = 0; i < 507 && ok; i++)
			ok = aux.add_chunk(0);
		KTEST_ASSERT(t, ok);
		auto *buf = static_cast<struct pt_buffer *>(pt_buffer_setup_aux(-1, aux.pages, aux.nr, false));
		KTEST_ASSERT(t, buf);
		struct topa *first = buf->first, *second = buf->last;
		KTEST_ASSERT(t, first != second);
		KTEST_EXPECT_EQ(t, first->last, TENTS_PER_PAGE - 1);
		KTEST_EXPECT_EQ(t, second->last, 2);
		KTEST_EXPECT_EQ(t, second->offset, 505ULL * PAGE_SIZE);
		KTEST_EXPECT(t, topa_at(first, TENTS_PER_PAGE - 1)->end);
		KTEST_EXPECT_EQ(t, (u64)topa_at(first, TENTS_PER_PAGE - 1)->base << PAGE_SHIFT, second->phys);
		KTEST_EXPECT(t, topa_at(second, 2)->end);
		KTEST_EXPECT_EQ(t, (u64)topa_at(second, 2)->base << PAGE_SHIFT, first->phys);
		KTEST_EXPECT(t, buf->topa_index[0] == topa_at(second, 1));
		KTEST_EXPECT(t, buf->topa_index[505] == topa_at(first, 504));
		KTEST_EXPECT(t, buf->topa_index[506] == topa_at(second, 0));
		pt_buffer_free_aux(buf);
	}
	/* Single-entry ToPA: one region per table, each table linked to itself. */
	const bool snapshots[] = { false, true };
	for (bool snapshot : snapshots) {
		PtUnit unit(SINGLE);
		KTEST_ASSERT(t, unit.ret() == 0);
		KTEST_EXPECT(t, pt_pmu.pmu.capabilities & PERF_PMU_CAP_AUX_NO_SG);
		aux_pages aux(4);
		KTEST_ASSERT(t, aux.add_chunk(1) && aux.add_chunk(0));
		auto *buf = static_cast<struct pt_buffer *>(pt_buffer_setup_aux(-1, aux.pages, aux.nr, snapshot));
		KTEST_ASSERT(t, buf);
		struct topa *a = buf->first, *b = buf->last;
		KTEST_ASSERT(t, a != b);
		struct topa *tables[] = { a, b };
		for (struct topa *topa : tables) {
			KTEST_EXPECT_EQ(t, topa->last, 1);
			KTEST_EXPECT_EQ(t, (bool)topa_at(topa, 0)->intr, !snapshot);
			KTEST_EXPECT_EQ(t, (bool)topa_at(topa, 0)->stop, !snapshot);
			KTEST_EXPECT(t, topa_at(topa, 1)->end);
			KTEST_EXPECT_EQ(t, (u64)topa_at(topa, 1)->base << PAGE_SHIFT, topa->phys);
		}
		KTEST_EXPECT_EQ(t, b->offset, 2ULL * PAGE_SIZE);
		KTEST_EXPECT(t, buf->topa_index[0] == topa_at(b, 0));
		KTEST_EXPECT(t, buf->topa_index[2] == topa_at(a, 0));
		pt_buffer_free_aux(buf);
	}
}

/* Where the processor goes on writing for a given head. */
void reset_offsets(struct ktest *t)
{
	PtUnit unit(MULTI);
	KTEST_ASSERT(t, unit.ret() == 0);
	aux_pages aux(4);
	KTEST_ASSERT(t, aux.add_chunk(1) && aux.add_chunk(0) && aux.add_chunk(0));
	auto *buf = static_cast<struct pt_buffer *>(pt_buffer_setup_aux(-1, aux.pages, aux.nr, false));
	KTEST_ASSERT(t, buf);
	struct row {
		const char *name;
		bool snapshot;
		unsigned long head;
		unsigned int idx;
		size_t off;
		u64 stored;
	};
	const row rows[] = {
		{ "the start", false, 0, 0, 0, 0 },
		{ "inside the two-page region", false, 5000, 0, 5000, 5000 },
		{ "the second region", false, 8192, 1, 0, 8192 },
		{ "inside the last region", false, 12300, 2, 12, 12300 },
		{ "past the end: the position wraps, the head does not", false, 16484, 0, 100, 16484 },
		{ "snapshot: the head wraps too", true, 16384 + 8292, 1, 100, 8292 },
	};
	for (const row &r : rows) {
		buf->snapshot = r.snapshot;
		buf->data_size = 77;
		pt_buffer_reset_offsets(buf, r.head);
		KTEST_CASE_EQ(t, r.name, buf->cur == buf->first, true);
		KTEST_CASE_EQ(t, r.name, buf->cur_idx, r.idx);
		KTEST_CASE_EQ(t, r.name, buf->output_off, r.off);
		KTEST_CASE_EQ(t, r.name, buf->head, r.stored);
		KTEST_CASE_EQ(t, r.name, buf->data_size, 0L);
	}
	buf->snapshot = false;
	pt_buffer_free_aux(buf);

	/* One region: every page is in it. */
	aux_pages one(4);
	KTEST_ASSERT(t, one.add_chunk(2));
	buf = static_cast<struct pt_buffer *>(pt_buffer_setup_aux(-1, one.pages, one.nr, false));
	KTEST_ASSERT(t, buf);
	pt_buffer_reset_offsets(buf, 9000);
	KTEST_EXPECT_EQ(t, buf->cur_idx, 0U);
	KTEST_EXPECT_EQ(t, buf->output_off, (size_t)9000);
	pt_buffer_free_aux(buf);
}

/* Where the STOP and INT marks go for the reader's room, one row after the other. */
void markers(struct ktest *t)
{
	PtUnit unit(MULTI);
	KTEST_ASSERT(t, unit.ret() == 0);
	aux_pages aux(4);
	KTEST_ASSERT(t, aux.add_chunk(0) && aux.add_chunk(0) && aux.add_chunk(0) && aux.add_chunk(0));
	auto *buf = static_cast<struct pt_buffer *>(pt_buffer_setup_aux(-1, aux.pages, aux.nr, false));
	KTEST_ASSERT(t, buf);
	struct row {
		const char *name;
		unsigned long head, size, wakeup;
		int ret;
		const char *marks; /* per region: '-', 'I' or 'S' (STOP and INT) */
	};
	const row rows[] = {
		{ "all of it, woken at the half", 0, 16383, 8192, 0, "-I-S" },
		{ "the second half, old marks cleared", 8192, 8191, 16384, 0, "--IS" },
		{ "room ends inside the region", 4196, 1000, 1UL << 20, -EINVAL, "--IS" },
		{ "from the last page, woken at once", 12288, 12287, 12288, 0, "-SI-" },
	};
	for (const row &r : rows) {
		struct perf_output_handle handle = {};
		handle.head = r.head;
		handle.size = r.size;
		handle.wakeup = r.wakeup;
		pt_buffer_reset_offsets(buf, r.head);
		KTEST_CASE_EQ(t, r.name, pt_buffer_reset_markers(buf, &handle), r.ret);
		for (int i = 0; i < 4; i++) {
			struct topa_entry *te = topa_at(buf->first, i);
			char got = te->stop ? (te->intr ? 'S' : '?') : (te->intr ? 'I' : '-');
			KTEST_CASE_EQ(t, r.name, got, r.marks[i]);
		}
	}
	pt_buffer_free_aux(buf);
}

/*
 * This CPU's trace context with a handle on the given buffer, interrupts
 * off; the context is given back at the end.
 */
class FakeHandle {
public:
	explicit FakeHandle(struct pt_buffer *buf)
	{
		rb_ = static_cast<struct perf_buffer *>(kzalloc(sizeof(*rb_), GFP_KERNEL));
		event_ = static_cast<struct perf_event *>(kzalloc(sizeof(*event_), GFP_KERNEL));
		BUG_ON(!rb_ || !event_);
		rb_->aux_priv = buf;
		local_irq_save(flags_);
		cpu_ = (int)smp_processor_id();
		saved_ = per_cpu(pt_ctx, cpu_);
		pt = &per_cpu(pt_ctx, cpu_);
		memset(pt, 0, sizeof(*pt));
		pt->handle.event = event_;
		pt->handle.rb = rb_;
	}
	~FakeHandle()
	{
		per_cpu(pt_ctx, cpu_) = saved_;
		local_irq_restore(flags_);
		kfree(event_);
		kfree(rb_);
	}
	FakeHandle(const FakeHandle &) = delete;
	FakeHandle &operator=(const FakeHandle &) = delete;
	struct pt *pt;
	struct perf_event *event() { return event_; }

private:
	unsigned long flags_;
	int cpu_;
	struct pt saved_;
	struct perf_buffer *rb_;
	struct perf_event *event_;
};

/* What the status register and the output pointers make of the buffer's position and head. */
void status_and_head(struct ktest *t)
{
	struct row {
		const char *name;
		bool single, snapshot;
		u64 status;
		unsigned int idx;
		u64 off;
		u64 old_head;
		long lost;
		unsigned int idx_after;
		size_t off_after;
		u64 status_after;
		long data_size;
	};
	const row rows[] = {
		{ "a few bytes", false, false, 0, 1, 100, 4096, 0, 1, 100, 0, 100 },
		{ "stopped at the end of the last region: wraps, one loss", false, false, RTIT_STATUS_STOPPED, 3, 4096,
		  8192, 1, 0, 0, 0, 8192 },
		{ "stopped inside a region: no loss", false, false, RTIT_STATUS_STOPPED, 1, 100, 4096, 0, 1, 100, 0,
		  100 },
		{ "an error is cleared, other bits kept", false, false, RTIT_STATUS_ERROR | 1, 2, 0, 4096, 0, 2, 0, 1,
		  4096 },
		{ "snapshot: the size is the position", false, true, 0, 2, 10, 0, 0, 2, 10, 0, 8202 },
		{ "single entry: near the end, the rest is padding", true, false, 0, 0, 3700, 0, 0, 0, 0, 0, 4096 },
		{ "single entry: stopped is always a loss", true, false, RTIT_STATUS_STOPPED, 0, 100, 0, 1, 0, 0, 0,
		  4096 },
	};
	for (const row &r : rows) {
		PtUnit unit(r.single ? SINGLE : MULTI);
		KTEST_ASSERT(t, unit.ret() == 0);
		aux_pages aux(4);
		KTEST_ASSERT(t, aux.add_chunk(0) && aux.add_chunk(0) && aux.add_chunk(0) && aux.add_chunk(0));
		memset(aux.pages[0], 0xff, PAGE_SIZE);
		auto *buf = static_cast<struct pt_buffer *>(pt_buffer_setup_aux(-1, aux.pages, aux.nr, r.snapshot));
		KTEST_ASSERT(t, buf);
		psim.output_base = buf->first->phys;
		psim.output_mask = 0x7f | (u64)r.idx << 7 | r.off << 32;
		psim.status = r.status;
		buf->head = r.old_head;
		{
			FakeHandle fake(buf);
			pt_read_offset(buf);
			pt_handle_status(fake.pt);
			pt_update_head(fake.pt);
		}
		KTEST_CASE_EQ(t, r.name, buf->lost, r.lost);
		KTEST_CASE_EQ(t, r.name, buf->cur_idx, r.idx_after);
		KTEST_CASE_EQ(t, r.name, buf->output_off, r.off_after);
		KTEST_CASE_EQ(t, r.name, psim.status, r.status_after);
		KTEST_CASE_EQ(t, r.name, buf->data_size, r.data_size);
		if (r.single) {
			/* On to the next table. */
			KTEST_CASE_EQ(t, r.name, buf->cur == buf->first, false);
			const unsigned char *p = static_cast<const unsigned char *>(aux.pages[0]);
			KTEST_CASE_EQ(t, r.name, p[3699], (unsigned char)0xff);
			KTEST_CASE_EQ(t, r.name, p[3700] | p[4095], r.status ? 0xff : 0);
		}
		pt_buffer_free_aux(buf);
	}
}

/* Filter lists the PMU takes and refuses, and what it makes of them. */
void address_filters(struct ktest *t)
{
	PtUnit unit(MULTI);
	KTEST_ASSERT(t, unit.ret() == 0);
	void *kbuf = kmalloc(64, GFP_KERNEL);
	KTEST_ASSERT(t, kbuf);
	const unsigned long kaddr = (unsigned long)kbuf;
	struct inode *file = reinterpret_cast<struct inode *>(kbuf); /* only compared with null */

	struct flt {
		bool file, range, filter;
		unsigned long offset, size;
	};
	struct row {
		const char *name;
		int nr;
		flt f[4];
		int want;
	};
	const row rows[] = {
		{ "a kernel range", 1, { { false, true, true, kaddr, 64 } }, 0 },
		{ "a single address", 1, { { false, false, true, kaddr, 0 } }, -EOPNOTSUPP },
		{ "an empty range", 1, { { true, true, true, 0x1000, 0 } }, -EOPNOTSUPP },
		{ "a kernel range in user space", 1, { { false, true, true, 0x400000, 64 } }, -EINVAL },
		{ "a kernel range running off the kernel", 1, { { false, true, true, kaddr, 1UL << 63 } }, -EINVAL },
		{ "three file ranges", 3,
		  { { true, true, true, 0, 16 }, { true, true, true, 32, 16 }, { true, true, false, 64, 16 } }, 0 },
		{ "four file ranges, three registers", 4,
		  { { true, true, true, 0, 16 }, { true, true, true, 32, 16 }, { true, true, true, 64, 16 },
		    { true, true, true, 96, 16 } },
		  -EOPNOTSUPP },
	};
	for (const row &r : rows) {
		struct perf_addr_filter f[4] = {};
		LIST_HEAD(list);
		for (int i = 0; i < r.nr; i++) {
			f[i].inode = r.f[i].file ? file : nullptr;
			f[i].range = r.f[i].range;
			f[i].filter = r.f[i].filter;
			f[i].offset = r.f[i].offset;
			f[i].size = r.f[i].size;
			list_add_tail(&f[i].entry, &list);
		}
		KTEST_CASE_EQ(t, r.name, pt_event_addr_filters_validate(&list), r.want);
	}

	/* Sync and programming on an event of the suite's: an unmapped file, a mapped one, a kernel stop. */
	auto *event = static_cast<struct perf_event *>(kzalloc(sizeof(struct perf_event), GFP_KERNEL));
	auto *filters = static_cast<struct pt_filters *>(kzalloc(sizeof(struct pt_filters), GFP_KERNEL));
	KTEST_ASSERT(t, event && filters);
	unsigned long offs[3] = { 0, 0x400000, 0 };
	struct perf_addr_filter f[3] = {};
	INIT_LIST_HEAD(&event->addr_filters.list);
	raw_spin_lock_init(&event->addr_filters.lock);
	f[0] = { {}, file, 0x1000, 0x100, 1, 1 };
	f[1] = { {}, file, 0x1000, 0x100, 1, 1 };
	f[2] = { {}, nullptr, kaddr, 0x10, 1, 0 };
	for (auto &x : f)
		list_add_tail(&x.entry, &event->addr_filters.list);
	event->addr_filters_offs = offs;
	event->hw.addr_filters = filters;
	event->pmu = &pt_pmu.pmu;
	pt_event_addr_filters_sync(event);
	KTEST_EXPECT_EQ(t, filters->nr_filters, 3U);
	const pt_filter want[3] = { { 0, 0, 1 }, { 0x401000, 0x4010ff, 1 }, { kaddr, kaddr + 0xf, 2 } };
	for (int i = 0; i < 3; i++) {
		KTEST_EXPECT_EQ(t, filters->filter[i].msr_a, want[i].msr_a);
		KTEST_EXPECT_EQ(t, filters->filter[i].msr_b, want[i].msr_b);
		KTEST_EXPECT_EQ(t, filters->filter[i].config, want[i].config);
	}

	/* Programming writes only the range registers whose value this CPU does not hold yet. */
	u64 bits, bits_again;
	int writes, writes_again;
	u64 regs[8];
	{
		FakeHandle fake(nullptr);
		psim.addr_writes = 0;
		event->addr_filters_gen = 1;
		bits = pt_config_filters(event);
		writes = psim.addr_writes;
		memcpy(regs, psim.addr, sizeof(regs));
		event->addr_filters_gen = 2;
		bits_again = pt_config_filters(event);
		writes_again = psim.addr_writes - writes;
	}
	KTEST_EXPECT_EQ(t, bits, 1ULL << 32 | 1ULL << 36 | 2ULL << 40);
	KTEST_EXPECT_EQ(t, bits_again, bits);
	/* The first range is 0-0, what the registers hold already. */
	KTEST_EXPECT_EQ(t, writes, 4);
	KTEST_EXPECT_EQ(t, writes_again, 0);
	KTEST_EXPECT_EQ(t, regs[2], 0x401000ULL);
	KTEST_EXPECT_EQ(t, regs[3], 0x4010ffULL);
	KTEST_EXPECT_EQ(t, regs[4], (u64)kaddr);
	KTEST_EXPECT_EQ(t, regs[5], (u64)kaddr + 0xf);
	kfree(filters);
	kfree(event);
	kfree(kbuf);
}

/* An intel_pt event with a ring buffer and an AUX area of 4 pages, as mapping them would leave it. */
class PtEvent {
public:
	PtEvent()
	{
		if (open_pt(0, &event))
			return;
		rb = rb_alloc(2, 0, event->cpu, 1);
		if (!rb)
			return;
		ring_buffer_attach(event, rb);
		if (rb_alloc_aux(rb, event, 3, 4, 0, 1))
			return;
		atomic_set(&rb->aux_mmap_count, 1);
		ready = true;
	}
	~PtEvent()
	{
		if (rb) {
			if (rb->aux_nr_pages)
				rb_free_aux(rb);
			ring_buffer_attach(event, nullptr);
			ring_buffer_put(rb);
		}
		if (event)
			perf_event_release_kernel_counter(event);
	}
	PtEvent(const PtEvent &) = delete;
	PtEvent &operator=(const PtEvent &) = delete;

	/* The AUX records since the last call: offset, size, flags. */
	int aux_records(u64 (*out)[3], int max)
	{
		struct perf_event_mmap_page *up = rb->user_page;
		u64 head = __atomic_load_n(&up->data_head, __ATOMIC_ACQUIRE);
		int n = 0;
		while (tail_ < head) {
			unsigned long off = tail_ & (up->data_size - 1);
			auto *h = (struct perf_event_header *)((char *)rb->data_pages[off >> PAGE_SHIFT] +
							       (off & (PAGE_SIZE - 1)));
			if (!h->size)
				break;
			if (h->type == PERF_RECORD_AUX && n < max)
				memcpy(out[n++], h + 1, sizeof(out[0]));
			tail_ += h->size;
		}
		up->data_tail = tail_;
		return n;
	}

	struct perf_event *event = nullptr;
	struct perf_buffer *rb = nullptr;
	bool ready = false;

private:
	u64 tail_ = 0;
};

/* The processor's position: region idx of the first table, off bytes into it. */
void hw_wrote(struct pt_buffer *buf, unsigned int idx, u64 off, u64 status)
{
	psim.output_base = buf->first->phys;
	psim.output_mask = 0x7f | (u64)idx << 7 | off << 32;
	psim.status = status;
}

/*
 * The interrupt hands what was written over as AUX records: at the wake-up
 * mark, then with the area full and trace stopped; after the reader has
 * drained the area, a crash shutdown hands the rest over.
 */
void interrupt_hands_over(struct ktest *t)
{
	PtUnit unit(MULTI);
	KTEST_ASSERT(t, unit.ret() == 0);
	PtEvent pe;
	KTEST_ASSERT(t, pe.ready);
	auto *buf = static_cast<struct pt_buffer *>(pe.rb->aux_priv);
	KTEST_ASSERT(t, buf && buf->nr_pages == 4);
	struct pt *pt = this_cpu_ptr(&pt_ctx);
	u64 rec[4][3] = {};
	unsigned long flags;
	int add, n1, n2, n3, n4;
	u64 ctl_running, mask_after_first, ctl_stopped, ctl_restarted;
	int state_full, state_emergency;
	bool handle_free;

	local_irq_save(flags);
	add = pt_event_add(pe.event, PMU_FLAG_START);
	ctl_running = psim.ctl;
	/* Two pages written: the INT mark at the reader's wake-up point fired. */
	hw_wrote(buf, 2, 0, 0);
	intel_pt_interrupt();
	n1 = pe.aux_records(rec, 4);
	mask_after_first = psim.output_mask;
	/* The rest written up to the STOP mark: the area is full. */
	hw_wrote(buf, 3, PAGE_SIZE, RTIT_STATUS_STOPPED);
	intel_pt_interrupt();
	n2 = pe.aux_records(rec + 1, 3);
	ctl_stopped = psim.ctl;
	state_full = pe.event->hw.state;
	handle_free = pt->handle.event == nullptr;
	pt_event_del(pe.event, 0);
	/* The reader took everything: trace runs again, then the machine crashes. */
	__atomic_store_n(&pe.rb->user_page->aux_tail, 16384ULL, __ATOMIC_RELEASE);
	WRITE_ONCE(pe.event->pending_disable, 0);
	n3 = pt_event_add(pe.event, PMU_FLAG_START);
	ctl_restarted = psim.ctl;
	hw_wrote(buf, 0, 300, 0);
	cpu_emergency_stop_pt();
	state_emergency = pe.event->hw.state;
	n4 = pe.aux_records(rec + 2, 2);
	pt_event_del(pe.event, 0);
	local_irq_restore(flags);

	KTEST_EXPECT_EQ(t, add, 0);
	KTEST_EXPECT_EQ(t, ctl_running & 0x210d, 0x210dULL); /* TraceEn, OS, User, ToPA, BranchEn */
	KTEST_EXPECT_EQ(t, n1, 1);
	KTEST_EXPECT_EQ(t, rec[0][0], 0ULL);
	KTEST_EXPECT_EQ(t, rec[0][1], 8192ULL);
	KTEST_EXPECT_EQ(t, rec[0][2], 0ULL);
	/* Trace went on where it was. */
	KTEST_EXPECT_EQ(t, mask_after_first, 0x7fULL | 2 << 7);
	KTEST_EXPECT_EQ(t, n2, 1);
	KTEST_EXPECT_EQ(t, rec[1][0], 8192ULL);
	KTEST_EXPECT_EQ(t, rec[1][1], 8192ULL);
	KTEST_EXPECT_EQ(t, rec[1][2], (u64)PERF_AUX_FLAG_TRUNCATED);
	KTEST_EXPECT_EQ(t, ctl_stopped & RTIT_CTL_TRACEEN, 0ULL);
	KTEST_EXPECT_EQ(t, state_full, PERF_HES_STOPPED);
	KTEST_EXPECT(t, handle_free);
	KTEST_EXPECT_EQ(t, n3, 0);
	KTEST_EXPECT_EQ(t, ctl_restarted & RTIT_CTL_TRACEEN, RTIT_CTL_TRACEEN);
	KTEST_EXPECT_EQ(t, n4, 1);
	KTEST_EXPECT_EQ(t, rec[2][0], 16384ULL);
	KTEST_EXPECT_EQ(t, rec[2][1], 300ULL);
	KTEST_EXPECT_EQ(t, rec[2][2], 0ULL);
	KTEST_EXPECT_EQ(t, state_emergency, PERF_HES_STOPPED);
	KTEST_EXPECT(t, pt->handle.event == nullptr);
	KTEST_EXPECT_EQ(t, pt->handle_nmi, 0);
}

/* VMX operation: the interrupt leaves trace alone, and the next start clears the status again. */
void vmx_operation(struct ktest *t)
{
	PtUnit unit(MULTI);
	KTEST_ASSERT(t, unit.ret() == 0);
	PtEvent pe;
	KTEST_ASSERT(t, pe.ready);
	auto *buf = static_cast<struct pt_buffer *>(pe.rb->aux_priv);
	u64 rec[2][3] = {};
	unsigned long flags;
	int add, n, status_writes_first, status_writes_again;
	u64 config_in_vmx, ctl_in_vmx;

	local_irq_save(flags);
	psim.status_writes = 0;
	add = pt_event_add(pe.event, PMU_FLAG_START);
	status_writes_first = psim.status_writes;
	intel_pt_handle_vmx(1);
	config_in_vmx = pe.event->hw.config;
	/* VMXON cleared the control register. */
	psim.ctl = 0x1234;
	hw_wrote(buf, 1, 0, 0);
	intel_pt_interrupt();
	pt_event_del(pe.event, 0);
	n = pe.aux_records(rec, 2);
	ctl_in_vmx = psim.ctl;
	intel_pt_handle_vmx(0);
	psim.status_writes = 0;
	int add2 = pt_event_add(pe.event, PMU_FLAG_START);
	status_writes_again = psim.status_writes;
	pt_event_del(pe.event, 0);
	local_irq_restore(flags);

	KTEST_EXPECT_EQ(t, add, 0);
	KTEST_EXPECT_EQ(t, status_writes_first, 1);
	KTEST_EXPECT_EQ(t, config_in_vmx, 0ULL);
	/* Nothing written by the interrupt, and stop left the register alone; del handed the data over. */
	KTEST_EXPECT_EQ(t, ctl_in_vmx, 0x1234ULL);
	KTEST_EXPECT_EQ(t, n, 1);
	KTEST_EXPECT_EQ(t, rec[0][1], 4096ULL);
	KTEST_EXPECT_EQ(t, add2, 0);
	KTEST_EXPECT_EQ(t, status_writes_again, 1);
}

} // namespace

KTEST_SUITE(perf_pt, KTEST_CASE(capabilities), KTEST_CASE(config_checks), KTEST_CASE(topa_layout),
	    KTEST_CASE(reset_offsets), KTEST_CASE(markers), KTEST_CASE(status_and_head), KTEST_CASE(address_filters),
	    KTEST_CASE(interrupt_hands_over), KTEST_CASE(vmx_operation));
