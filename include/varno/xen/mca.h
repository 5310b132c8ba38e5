/*
 * Xen's machine-check interface: the hypervisor takes the physical
 * processors' machine checks and hands the telemetry to the control domain
 * through the mca hypercall, one queue of urgent and one of other errors.
 */
#pragma once

#include <varno/types.h>

constexpr u32 XEN_MCA_INTERFACE_VERSION = 0x01ecc003;

constexpr u32 XEN_MC_fetch = 1;
constexpr u32 XEN_MC_physcpuinfo = 3;

/* Fetch flags: in, which queue and whether to acknowledge; out, the outcome. */
constexpr u32 XEN_MC_NONURGENT = 1;
constexpr u32 XEN_MC_URGENT = 2;
constexpr u32 XEN_MC_ACK = 4;
constexpr u32 XEN_MC_FETCHFAILED = 1;
constexpr u32 XEN_MC_NODATA = 2;

constexpr u16 MC_TYPE_GLOBAL = 0;
constexpr u16 MC_TYPE_BANK = 1;
constexpr u16 MC_TYPE_EXTENDED = 2;
constexpr u16 MC_TYPE_RECOVERY = 3;

/* The virtual interrupt that says telemetry is waiting. */
constexpr unsigned int VIRQ_MCA = 16;

struct mcinfo_common {
	u16 type;
	u16 size;	/* bytes of this entry, header included */
};

struct mcinfo_global {
	struct mcinfo_common common;
	u16 mc_domid;
	u16 mc_vcpuid;
	u32 mc_socketid;
	u16 mc_coreid;
	u16 mc_core_threadid;
	u32 mc_apicid;
	u32 mc_flags;
	u64 mc_gstatus;
};

struct mcinfo_bank {
	struct mcinfo_common common;
	u16 mc_bank;
	u16 mc_domid;
	u64 mc_status;
	u64 mc_addr;
	u64 mc_misc;
	u64 mc_ctrl2;
	u64 mc_tsc;
};

struct mcinfo_msr {
	u64 reg;
	u64 value;
};

constexpr unsigned int MCINFO_MAXSIZE = 768;
struct mc_info {
	u32 mi_nentries;
	u32 flags;
	u64 mi_data[(MCINFO_MAXSIZE - 1) / 8];
};

struct mcinfo_logical_cpu {
	u32 mc_cpunr;
	u32 mc_chipid;
	u16 mc_coreid;
	u16 mc_threadid;
	u32 mc_apicid;
	u32 mc_clusterid;
	u32 mc_ncores;
	u32 mc_ncores_active;
	u32 mc_nthreads;
	s32 mc_cpuid_level;
	u32 mc_family;
	u32 mc_vendor;
	u32 mc_model;
	u32 mc_step;
	char mc_vendorid[16];
	char mc_brandid[64];
	u32 mc_cpu_caps[7];
	u32 mc_cache_size;
	u32 mc_cache_alignment;
	s32 mc_nmsrvals;
	struct mcinfo_msr mc_msrvalues[8];
};

struct xen_mc_fetch {
	u32 flags;
	u32 _pad0;
	u64 fetch_id;
	struct mc_info *data;
};

struct xen_mc_physcpuinfo {
	u32 ncpus;
	u32 _pad0;
	struct mcinfo_logical_cpu *info;
};

struct xen_mc {
	u32 cmd;
	u32 interface_version;
	union {
		struct xen_mc_fetch mc_fetch;
		struct xen_mc_physcpuinfo mc_physcpuinfo;
		u8 pad[64];
	} u;
};

extern "C" {
long HYPERVISOR_mca(struct xen_mc *mc_op);
/* The control domain's /dev/mcelog over the hypervisor's telemetry. */
int xen_late_init_mcelog(void);
}
