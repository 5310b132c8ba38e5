/*
 * Xen's virtual PMU as a PV guest sees it: the page shared per vCPU (Xen's
 * published layout, 224 bytes at its start) and the operations that work
 * on it.
 */
#pragma once

#include <varno/types.h>
#include <varno/interrupt.h>

/* xenpmu_op operations beyond the mode and feature ones. */
constexpr unsigned int XENPMU_init = 4;
constexpr unsigned int XENPMU_finish = 5;
constexpr unsigned int XENPMU_lvtpc_set = 6;
constexpr unsigned int XENPMU_flush = 7;

/* pmu_flags of a sample. */
constexpr u64 PMU_SAMPLE_USER = 1 << 1;
constexpr u64 PMU_SAMPLE_PV = 1 << 3;

struct xen_pmu_regs {
	u64 ip;
	u64 sp;
	u64 flags;
	u16 cs;
	u16 ss;
	u8 cpl;
	u8 pad[3];
};

struct xen_pmu_cntr_pair {
	u64 counter;
	u64 control;
};

/* Offsets of the counter arrays count from the start of the context. */
struct xen_pmu_intel_ctxt {
	u32 fixed_counters;
	u32 arch_counters;
	u64 global_ctrl;
	u64 global_ovf_ctrl;
	u64 global_status;
	u64 fixed_ctrl;
	u64 ds_area;
	u64 pebs_enable;
	u64 debugctl;
	u64 regs[];
};

struct xen_pmu_amd_ctxt {
	u32 counters;
	u32 ctrls;
	u64 regs[];
};

struct xen_pmu_arch {
	union {
		struct xen_pmu_regs regs;
		u8 pad[64];
	} r;
	u64 pmu_flags;
	union {
		u32 lapic_lvtpc;
		u64 pad;
	} l;
	union {
		struct xen_pmu_amd_ctxt amd;
		struct xen_pmu_intel_ctxt intel;
		u8 pad[128];
	} c;
};

struct xen_pmu_data {
	u32 vcpu_id;
	u32 pcpu_id;
	u16 domain_id;
	u8 pad[6];
	struct xen_pmu_arch pmu;
};
static_assert(sizeof(struct xen_pmu_data) == 224);
static_assert(__builtin_offsetof(struct xen_pmu_data, pmu.pmu_flags) == 80);
static_assert(__builtin_offsetof(struct xen_pmu_data, pmu.l.lapic_lvtpc) == 88);
static_assert(__builtin_offsetof(struct xen_pmu_data, pmu.c.intel.global_ctrl) == 104);
static_assert(__builtin_offsetof(struct xen_pmu_data, pmu.r.regs.cpl) == 44);

extern "C" {
void xen_pmu_init(int cpu);
void xen_pmu_finish(int cpu);
bool is_xen_pmu(int cpu);
bool pmu_msr_read(unsigned int msr, uint64_t *val, int *err);
bool pmu_msr_write(unsigned int msr, uint32_t low, uint32_t high, int *err);
u64 xen_read_pmc(int counter);
int pmu_apic_update(u32 reg);
irqreturn_t xen_pmu_irq_handler(int irq, void *dev_id);
}
