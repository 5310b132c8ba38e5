/*
 * The PMU of a PV guest. Xen owns the performance counters and virtualises
 * them per vCPU; each vCPU shares one page with it, in which Xen leaves the
 * state at a PMU interrupt (interrupted registers, domain, counters and
 * controls) and from which it takes the guest's changes back at the flush.
 * While the interrupt is handled, PMU MSR accesses and counter reads act on
 * that cached copy; otherwise they go to the (trapped) hardware.
 */
#include "xen-ops.h"
#include <varno/xen/hypercall.h>
#include <varno/xen/interface.h>
#include <varno/xen/page.h>
#include <varno/xen/xen.h>
#include <varno/xen/xen_pmu.h>
#include <asm/msr.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/interrupt.h>
#include <varno/mm.h>
#include <varno/percpu.h>
#include <varno/perf_event.h>
#include <varno/printk.h>
#include <varno/smp.h>
#include "../events/perf_event.h"

#undef pr_fmt
#define pr_fmt(fmt) "xen:pmu: " fmt

/* The processing bit: the PMU interrupt is being handled, MSR accesses go to the cached context. */
constexpr u8 XENPMU_IRQ_PROCESSING = 1;

struct xenpmu {
	struct xen_pmu_data *xenpmu_data;
	u8 flags;
};
DEFINE_PER_CPU(struct xenpmu, xenpmu_shared);

static struct xen_pmu_data *get_xenpmu_data(void)
{
	return this_cpu_read(xenpmu_shared.xenpmu_data);
}

static u8 get_xenpmu_flags(void)
{
	return this_cpu_read(xenpmu_shared.flags);
}

/* The PMU registers this file sorts accesses by. */
constexpr u32 MSR_K7_EVNTSEL0 = 0xc0010000, MSR_K7_EVNTSEL3 = 0xc0010003;
constexpr u32 MSR_K7_PERFCTR0 = 0xc0010004, MSR_K7_PERFCTR3 = 0xc0010007;
constexpr u32 MSR_F15H_PERF_CTL = 0xc0010200, MSR_F15H_PERF_CTR = 0xc0010201;
constexpr u32 MSR_IA32_DS_AREA = 0x600, MSR_IA32_PEBS_ENABLE = 0x3f1;
/* The full-width alias of a general counter (0x4c1 for 0xc1). */
constexpr u32 MSR_PMC_ALIAS_MASK = ~0x400u;
/* Bit of a counter number that selects the fixed counters (the counter-read instruction's). */
constexpr unsigned int INTEL_PMC_TYPE_SHIFT = 30;

/* The vendor's counters, as found on CPU 0. */
static u32 intel_num_arch_counters, intel_num_fixed_counters;
static u32 amd_counters_base, amd_ctrls_base, amd_num_counters;
static int amd_msr_step;
static bool k7_counters_mirrored;

constexpr u32 F15H_NUM_COUNTERS = 6, F10H_NUM_COUNTERS = 4;

static void xen_pmu_arch_init(void)
{
	if (boot_cpu_data.x86_vendor == X86_VENDOR_AMD) {
		if (boot_cpu_data.x86 == 0x15) {
			amd_num_counters = F15H_NUM_COUNTERS;
			amd_counters_base = MSR_F15H_PERF_CTR;
			amd_ctrls_base = MSR_F15H_PERF_CTL;
			amd_msr_step = 2;
			k7_counters_mirrored = true;
		} else {
			amd_num_counters = F10H_NUM_COUNTERS;
			amd_counters_base = MSR_K7_PERFCTR0;
			amd_ctrls_base = MSR_K7_EVNTSEL0;
			amd_msr_step = 1;
			k7_counters_mirrored = false;
		}
	} else {
		u32 eax, ebx, ecx, edx;
		cpuid(0xa, &eax, &ebx, &ecx, &edx);
		intel_num_arch_counters = (eax >> 8) & 0xff;
		intel_num_fixed_counters = edx & 0x1f;
	}
}

/* On a family-15h processor the legacy K7 addresses name the same registers. */
static u32 get_fam15h_addr(u32 addr)
{
	if (addr >= MSR_K7_PERFCTR0 && addr <= MSR_K7_PERFCTR3)
		return MSR_F15H_PERF_CTR + (addr - MSR_K7_PERFCTR0) * 2;
	if (addr >= MSR_K7_EVNTSEL0 && addr <= MSR_K7_EVNTSEL3)
		return MSR_F15H_PERF_CTL + (addr - MSR_K7_EVNTSEL0) * 2;
	return addr;
}

static bool is_amd_pmu_msr(unsigned int msr)
{
	return (msr >= MSR_F15H_PERF_CTL && msr < MSR_F15H_PERF_CTR + amd_num_counters * 2) ||
	       (msr >= MSR_K7_EVNTSEL0 && msr < MSR_K7_PERFCTR0 + amd_num_counters);
}

enum intel_msr_type {
	MSR_TYPE_COUNTER = 0,
	MSR_TYPE_CTRL = 1,
	MSR_TYPE_GLOBAL = 2,
	MSR_TYPE_ARCH_COUNTER = 3,
	MSR_TYPE_ARCH_CTRL = 4,
};

/* Whether msr is one of the PMU's, and which kind (index within its kind). */
static bool is_intel_pmu_msr(u32 msr_index, int *type, int *index)
{
	switch (msr_index) {
	case MSR_ARCH_PERFMON_FIXED_CTR_CTRL:
	case MSR_IA32_DS_AREA:
	case MSR_IA32_PEBS_ENABLE:
		*type = MSR_TYPE_CTRL;
		return true;
	case MSR_CORE_PERF_GLOBAL_CTRL:
	case MSR_CORE_PERF_GLOBAL_STATUS:
	case MSR_CORE_PERF_GLOBAL_OVF_CTRL:
		*type = MSR_TYPE_GLOBAL;
		return true;
	default:
		break;
	}
	if (msr_index >= MSR_ARCH_PERFMON_FIXED_CTR0 && msr_index < MSR_ARCH_PERFMON_FIXED_CTR0 + intel_num_fixed_counters) {
		*index = (int)(msr_index - MSR_ARCH_PERFMON_FIXED_CTR0);
		*type = MSR_TYPE_COUNTER;
		return true;
	}
	if (msr_index >= MSR_ARCH_PERFMON_EVENTSEL0 && msr_index < MSR_ARCH_PERFMON_EVENTSEL0 + intel_num_arch_counters) {
		*index = (int)(msr_index - MSR_ARCH_PERFMON_EVENTSEL0);
		*type = MSR_TYPE_ARCH_CTRL;
		return true;
	}
	const u32 counter = msr_index & MSR_PMC_ALIAS_MASK;
	if (counter >= MSR_ARCH_PERFMON_PERFCTR0 && counter < MSR_ARCH_PERFMON_PERFCTR0 + intel_num_arch_counters) {
		*type = MSR_TYPE_ARCH_COUNTER;
		*index = (int)(counter - MSR_ARCH_PERFMON_PERFCTR0);
		return true;
	}
	return false;
}

/*
 * Entry index of the array Xen placed offset bytes into the vendor context.
 * The offset is Xen's and the index the caller's: an entry that would lie
 * outside the shared page is none (nullptr), and the access goes to the
 * hardware instead.
 */
template <typename T>
static T *ctxt_entry(struct xen_pmu_data *xenpmu_data, const void *ctxt, u32 offset, u64 index)
{
	const u64 at = (u64)(static_cast<const u8 *>(ctxt) - reinterpret_cast<const u8 *>(xenpmu_data)) + offset +
		       index * sizeof(T);
	if (at + sizeof(T) > PAGE_SIZE)
		return nullptr;
	return reinterpret_cast<T *>(reinterpret_cast<u8 *>(xenpmu_data) + at);
}

static bool xen_intel_pmu_emulate(unsigned int msr, u64 *val, int type, int index, bool is_read)
{
	struct xen_pmu_data *xenpmu_data = get_xenpmu_data();
	if (!xenpmu_data || !(get_xenpmu_flags() & XENPMU_IRQ_PROCESSING))
		return false;

	struct xen_pmu_intel_ctxt *ctxt = &xenpmu_data->pmu.c.intel;
	u64 *reg = nullptr;

	switch (msr) {
	case MSR_CORE_PERF_GLOBAL_OVF_CTRL:
		reg = &ctxt->global_ovf_ctrl;
		break;
	case MSR_CORE_PERF_GLOBAL_STATUS:
		reg = &ctxt->global_status;
		break;
	case MSR_CORE_PERF_GLOBAL_CTRL:
		reg = &ctxt->global_ctrl;
		break;
	case MSR_ARCH_PERFMON_FIXED_CTR_CTRL:
		reg = &ctxt->fixed_ctrl;
		break;
	default:
		struct xen_pmu_cntr_pair *pair = nullptr;
		switch (type) {
		case MSR_TYPE_COUNTER:
			reg = ctxt_entry<u64>(xenpmu_data, ctxt, ctxt->fixed_counters, (u64)index);
			break;
		case MSR_TYPE_ARCH_COUNTER:
			pair = ctxt_entry<struct xen_pmu_cntr_pair>(xenpmu_data, ctxt, ctxt->arch_counters, (u64)index);
			reg = pair ? &pair->counter : nullptr;
			break;
		case MSR_TYPE_ARCH_CTRL:
			pair = ctxt_entry<struct xen_pmu_cntr_pair>(xenpmu_data, ctxt, ctxt->arch_counters, (u64)index);
			reg = pair ? &pair->control : nullptr;
			break;
		default:
			return false;
		}
		if (!reg)
			return false;
	}

	if (is_read) {
		*val = *reg;
	} else {
		*reg = *val;
		/* Clearing overflow bits clears them in the status too. */
		if (msr == MSR_CORE_PERF_GLOBAL_OVF_CTRL)
			ctxt->global_status &= ~*val;
	}
	return true;
}

static bool xen_amd_pmu_emulate(unsigned int msr, u64 *val, bool is_read)
{
	struct xen_pmu_data *xenpmu_data = get_xenpmu_data();
	if (!xenpmu_data || !(get_xenpmu_flags() & XENPMU_IRQ_PROCESSING))
		return false;

	if (k7_counters_mirrored && msr >= MSR_K7_EVNTSEL0 && msr <= MSR_K7_PERFCTR3)
		msr = get_fam15h_addr(msr);

	struct xen_pmu_amd_ctxt *ctxt = &xenpmu_data->pmu.c.amd;
	for (u32 i = 0; i < amd_num_counters; i++) {
		const u32 off = i * (u32)amd_msr_step;
		u64 *reg;
		if (msr == amd_ctrls_base + off)
			reg = ctxt_entry<u64>(xenpmu_data, ctxt, ctxt->ctrls, i);
		else if (msr == amd_counters_base + off)
			reg = ctxt_entry<u64>(xenpmu_data, ctxt, ctxt->counters, i);
		else
			continue;
		if (!reg)
			return false;
		if (is_read)
			*val = *reg;
		else
			*reg = *val;
		return true;
	}
	return false;
}

extern "C" bool pmu_msr_read(unsigned int msr, uint64_t *val, int *err)
{
	if (boot_cpu_data.x86_vendor == X86_VENDOR_AMD) {
		if (is_amd_pmu_msr(msr)) {
			if (!xen_amd_pmu_emulate(msr, val, true))
				*val = native_read_msr_safe(msr, err);
			return true;
		}
	} else {
		int type, index = 0;
		if (is_intel_pmu_msr(msr, &type, &index)) {
			if (!xen_intel_pmu_emulate(msr, val, type, index, true))
				*val = native_read_msr_safe(msr, err);
			return true;
		}
	}
	return false;
}

extern "C" bool pmu_msr_write(unsigned int msr, uint32_t low, uint32_t high, int *err)
{
	u64 val = ((u64)high << 32) | low;

	if (boot_cpu_data.x86_vendor == X86_VENDOR_AMD) {
		if (is_amd_pmu_msr(msr)) {
			if (!xen_amd_pmu_emulate(msr, &val, false))
				*err = native_write_msr_safe(msr, low, high);
			return true;
		}
	} else {
		int type, index = 0;
		if (is_intel_pmu_msr(msr, &type, &index)) {
			if (!xen_intel_pmu_emulate(msr, &val, type, index, false))
				*err = native_write_msr_safe(msr, low, high);
			return true;
		}
	}
	return false;
}

/* While the interrupt is handled, the counter's cached value if it lies in the page; else none. */
static const u64 *xen_amd_cached_pmc(int counter)
{
	struct xen_pmu_data *xenpmu_data = get_xenpmu_data();
	if (!xenpmu_data || !(get_xenpmu_flags() & XENPMU_IRQ_PROCESSING))
		return nullptr;
	struct xen_pmu_amd_ctxt *ctxt = &xenpmu_data->pmu.c.amd;
	return ctxt_entry<u64>(xenpmu_data, ctxt, ctxt->counters, (u32)counter);
}

static u64 xen_amd_read_pmc(int counter)
{
	if (const u64 *cached = xen_amd_cached_pmc(counter))
		return *cached;
	int err;
	return native_read_msr_safe(amd_counters_base + (u32)(counter * amd_msr_step), &err);
}

static const u64 *xen_intel_cached_pmc(int counter)
{
	struct xen_pmu_data *xenpmu_data = get_xenpmu_data();
	if (!xenpmu_data || !(get_xenpmu_flags() & XENPMU_IRQ_PROCESSING))
		return nullptr;
	struct xen_pmu_intel_ctxt *ctxt = &xenpmu_data->pmu.c.intel;
	if (counter & (1 << INTEL_PMC_TYPE_SHIFT))
		return ctxt_entry<u64>(xenpmu_data, ctxt, ctxt->fixed_counters, (u32)counter & 0xffff);
	const struct xen_pmu_cntr_pair *pair =
		ctxt_entry<struct xen_pmu_cntr_pair>(xenpmu_data, ctxt, ctxt->arch_counters, (u32)counter);
	return pair ? &pair->counter : nullptr;
}

static u64 xen_intel_read_pmc(int counter)
{
	if (const u64 *cached = xen_intel_cached_pmc(counter))
		return *cached;
	int err;
	const u32 msr = (counter & (1 << INTEL_PMC_TYPE_SHIFT)) ? MSR_ARCH_PERFMON_FIXED_CTR0 + (counter & 0xffff)
								: MSR_ARCH_PERFMON_PERFCTR0 + (u32)counter;
	return native_read_msr_safe(msr, &err);
}

extern "C" u64 xen_read_pmc(int counter)
{
	if (boot_cpu_data.x86_vendor == X86_VENDOR_AMD)
		return xen_amd_read_pmc(counter);
	return xen_intel_read_pmc(counter);
}

extern "C" int pmu_apic_update(u32 val)
{
	struct xen_pmu_data *xenpmu_data = get_xenpmu_data();
	if (!xenpmu_data) {
		pr_warn_once("%s: pmudata not initialized\n", __func__);
		return -EINVAL;
	}
	xenpmu_data->pmu.l.lapic_lvtpc = val;
	/* The flush at the end of the interrupt takes it to Xen. */
	if (get_xenpmu_flags() & XENPMU_IRQ_PROCESSING)
		return 0;
	return (int)HYPERVISOR_xenpmu_op(XENPMU_lvtpc_set, nullptr);
}

/* ---- what a sample says about the guest ---- */

static int xen_is_in_guest(void)
{
	const struct xen_pmu_data *xenpmu_data = get_xenpmu_data();
	if (!xenpmu_data) {
		pr_warn_once("%s: pmudata not initialized\n", __func__);
		return 0;
	}
	/* Only the control domain sees other domains' samples. */
	if (!xen_initial_domain() || xenpmu_data->domain_id >= DOMID_SELF)
		return 0;
	return 1;
}

static int xen_is_user_mode(void)
{
	const struct xen_pmu_data *xenpmu_data = get_xenpmu_data();
	if (!xenpmu_data) {
		pr_warn_once("%s: pmudata not initialized\n", __func__);
		return 0;
	}
	if (xenpmu_data->pmu.pmu_flags & PMU_SAMPLE_PV)
		return (xenpmu_data->pmu.pmu_flags & PMU_SAMPLE_USER) != 0;
	return (xenpmu_data->pmu.r.regs.cpl & 3) != 0;
}

static unsigned long xen_get_guest_ip(void)
{
	const struct xen_pmu_data *xenpmu_data = get_xenpmu_data();
	if (!xenpmu_data) {
		pr_warn_once("%s: pmudata not initialized\n", __func__);
		return 0;
	}
	return xenpmu_data->pmu.r.regs.ip;
}

static struct perf_guest_info_callbacks xen_guest_cbs = {
	.is_in_guest = xen_is_in_guest,
	.is_user_mode = xen_is_user_mode,
	.get_guest_ip = xen_get_guest_ip,
};

/* The interrupted state in the form the PMU's handler knows. */
static void xen_convert_regs(const struct xen_pmu_regs *xen_regs, struct pt_regs *regs, u64 pmu_flags)
{
	regs->ip = xen_regs->ip;
	regs->cs = xen_regs->cs;
	regs->sp = xen_regs->sp;

	if (pmu_flags & PMU_SAMPLE_PV) {
		if (pmu_flags & PMU_SAMPLE_USER)
			regs->cs |= 3;
		else
			regs->cs &= ~3UL;
	} else {
		if (xen_regs->cpl)
			regs->cs |= 3;
		else
			regs->cs &= ~3UL;
	}
}

extern "C" irqreturn_t xen_pmu_irq_handler(int irq, void *dev_id)
{
	struct xen_pmu_data *xenpmu_data = get_xenpmu_data();
	if (!xenpmu_data) {
		pr_warn_once("%s: pmudata not initialized\n", __func__);
		return IRQ_NONE;
	}

	const u8 xenpmu_flags = get_xenpmu_flags();
	this_cpu_write(xenpmu_shared.flags, xenpmu_flags | XENPMU_IRQ_PROCESSING);

	struct pt_regs regs = {};
	xen_convert_regs(&xenpmu_data->pmu.r.regs, &regs, xenpmu_data->pmu.pmu_flags);
	irqreturn_t ret = IRQ_NONE;
	if (x86_pmu.handle_irq && x86_pmu.handle_irq(&regs))
		ret = IRQ_HANDLED;

	/* Xen loads what the handler changed into the hardware. */
	const long err = HYPERVISOR_xenpmu_op(XENPMU_flush, nullptr);
	this_cpu_write(xenpmu_shared.flags, xenpmu_flags);
	if (err) {
		pr_warn_once("%s: failed hypercall, err: %ld\n", __func__, err);
		return IRQ_NONE;
	}
	return ret;
}

extern "C" bool is_xen_pmu(int cpu)
{
	return this_cpu_read(xenpmu_shared.xenpmu_data) != nullptr;
}

extern "C" void xen_pmu_init(int cpu)
{
	static bool reported;
	static_assert(sizeof(struct xen_pmu_data) <= PAGE_SIZE);

	if (xen_hvm_domain())
		return;

	auto *xenpmu_data = reinterpret_cast<struct xen_pmu_data *>(get_zeroed_page(GFP_KERNEL));
	if (!xenpmu_data) {
		pr_err("VPMU init: No memory\n");
		return;
	}
	const unsigned long pfn = virt_to_pfn(xenpmu_data);

	struct xen_pmu_params xp = {};
	xp.val = pfn_to_mfn(pfn);
	xp.version.maj = XENPMU_VER_MAJ;
	xp.version.min = XENPMU_VER_MIN;
	xp.vcpu = (u32)cpu;
	const long err = HYPERVISOR_xenpmu_op(XENPMU_init, &xp);
	if (err) {
		free_page((unsigned long)xenpmu_data);
		if (!reported) {
			reported = true;
			if (err == -EOPNOTSUPP || err == -ENOSYS)
				pr_info("VPMU disabled by hypervisor.\n");
			else
				pr_info("Could not initialize VPMU for cpu %d, error %ld\n", cpu, err);
		}
		return;
	}

	per_cpu(xenpmu_shared, cpu).xenpmu_data = xenpmu_data;
	per_cpu(xenpmu_shared, cpu).flags = 0;
	if (cpu == 0) {
		perf_register_guest_info_callbacks(&xen_guest_cbs);
		xen_pmu_arch_init();
	}
}

extern "C" void xen_pmu_finish(int cpu)
{
	if (xen_hvm_domain())
		return;

	struct xen_pmu_params xp = {};
	xp.vcpu = (u32)cpu;
	xp.version.maj = XENPMU_VER_MAJ;
	xp.version.min = XENPMU_VER_MIN;
	(void)HYPERVISOR_xenpmu_op(XENPMU_finish, &xp);

	free_page((unsigned long)per_cpu(xenpmu_shared, cpu).xenpmu_data);
	per_cpu(xenpmu_shared, cpu).xenpmu_data = nullptr;
}
