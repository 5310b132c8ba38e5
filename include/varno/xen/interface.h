/*
 * Xen's published guest interface: hypercall numbers, sub-operations and
 * the records the guest shares with the hypervisor and with other domains.
 * The numbers and layouts are the hypervisor's; nothing here is ours to
 * change, so every record that crosses the boundary has its size checked.
 */
#pragma once

#include <varno/types.h>

/* Hypercall numbers: slot n of the hypercall page is 32 * n bytes in. */
#define XEN_HYPERCALL_LIST(X) \
	X(set_trap_table, 0) X(mmu_update, 1) X(set_gdt, 2) X(stack_switch, 3) \
	X(set_callbacks, 4) X(fpu_taskswitch, 5) X(sched_op_compat, 6) X(platform_op, 7) \
	X(set_debugreg, 8) X(get_debugreg, 9) X(update_descriptor, 10) X(memory_op, 12) \
	X(multicall, 13) X(update_va_mapping, 14) X(set_timer_op, 15) \
	X(event_channel_op_compat, 16) X(xen_version, 17) X(console_io, 18) \
	X(physdev_op_compat, 19) X(grant_table_op, 20) X(vm_assist, 21) \
	X(update_va_mapping_otherdomain, 22) X(iret, 23) X(vcpu_op, 24) \
	X(set_segment_base, 25) X(mmuext_op, 26) X(xsm_op, 27) X(nmi_op, 28) \
	X(sched_op, 29) X(callback_op, 30) X(xenoprof_op, 31) X(event_channel_op, 32) \
	X(physdev_op, 33) X(hvm_op, 34) X(sysctl, 35) X(domctl, 36) X(kexec_op, 37) \
	X(tmem_op, 38) X(xc_reserved_op, 39) X(xenpmu_op, 40) X(mca, 48) \
	X(arch_1, 49) X(arch_2, 50) X(arch_3, 51) X(arch_4, 52) X(arch_5, 53) \
	X(arch_6, 54) X(arch_7, 55)

enum : unsigned int {
#define XEN_HC_ENUM(name, nr) __HYPERVISOR_##name = nr,
	XEN_HYPERCALL_LIST(XEN_HC_ENUM)
#undef XEN_HC_ENUM
};

typedef u16 domid_t;
typedef u32 evtchn_port_t;
typedef u32 grant_ref_t;
typedef u32 grant_handle_t;
/* A frame number as the hypervisor takes it. */
typedef unsigned long xen_pfn_t;
typedef unsigned long xen_ulong_t;

constexpr domid_t DOMID_SELF = 0x7ff0;

/* A call of a multicall batch: each argument is one machine word. */
struct multicall_entry {
	unsigned long op;
	long result;
	unsigned long args[6];
};
static_assert(sizeof(struct multicall_entry) == 64);

/* mmu_update: the low two bits of ptr give the update type. */
constexpr u64 MMU_NORMAL_PT_UPDATE = 0;
constexpr u64 MMU_MACHPHYS_UPDATE = 1;
constexpr u64 MMU_PT_UPDATE_PRESERVE_AD = 2;
struct mmu_update {
	u64 ptr;
	u64 val;
};
static_assert(sizeof(struct mmu_update) == 16);

/* mmuext_op commands. */
constexpr unsigned int MMUEXT_PIN_L1_TABLE = 0;
constexpr unsigned int MMUEXT_PIN_L2_TABLE = 1;
constexpr unsigned int MMUEXT_PIN_L3_TABLE = 2;
constexpr unsigned int MMUEXT_PIN_L4_TABLE = 3;
constexpr unsigned int MMUEXT_UNPIN_TABLE = 4;
constexpr unsigned int MMUEXT_NEW_BASEPTR = 5;
constexpr unsigned int MMUEXT_TLB_FLUSH_LOCAL = 6;
constexpr unsigned int MMUEXT_INVLPG_LOCAL = 7;
constexpr unsigned int MMUEXT_TLB_FLUSH_MULTI = 8;
constexpr unsigned int MMUEXT_INVLPG_MULTI = 9;
constexpr unsigned int MMUEXT_TLB_FLUSH_ALL = 10;
constexpr unsigned int MMUEXT_INVLPG_ALL = 11;
constexpr unsigned int MMUEXT_FLUSH_CACHE = 12;
constexpr unsigned int MMUEXT_SET_LDT = 13;
constexpr unsigned int MMUEXT_NEW_USER_BASEPTR = 15;
struct mmuext_op {
	unsigned int cmd;
	union {
		unsigned long mfn;
		unsigned long linear_addr;
	} arg1;
	union {
		unsigned int nr_ents;
		const void *vcpumask;
		unsigned long src_mfn;
	} arg2;
};
static_assert(sizeof(struct mmuext_op) == 24);

/* physdev_op commands. */
constexpr int PHYSDEVOP_set_iopl = 6;
struct physdev_set_iopl {
	u32 iopl;
};
/* Physical interrupts: Xen's numbers for them (PIRQs) and their delivery. */
constexpr int PHYSDEVOP_irq_status_query = 5;
constexpr u32 XENIRQSTAT_needs_eoi = 1 << 0;
constexpr u32 XENIRQSTAT_shared = 1 << 1;
struct physdev_irq_status_query {
	u32 irq;
	u32 flags;	/* out */
};
constexpr int PHYSDEVOP_alloc_irq_vector = 10;
struct physdev_irq {
	u32 irq;
	u32 vector;	/* out */
};
constexpr int PHYSDEVOP_eoi = 12;
struct physdev_eoi {
	u32 irq;
};
constexpr int PHYSDEVOP_map_pirq = 13;
constexpr int MAP_PIRQ_TYPE_MSI = 0;
constexpr int MAP_PIRQ_TYPE_GSI = 1;
constexpr int MAP_PIRQ_TYPE_MSI_SEG = 3;
constexpr int MAP_PIRQ_TYPE_MULTI_MSI = 4;
struct physdev_map_pirq {
	domid_t domid;
	int type;
	int index;
	int pirq;	/* in: the one wanted or -1; out: the one given */
	int bus;	/* bus | segment << 16 for the segment form */
	int devfn;
	int entry_nr;
	u64 table_base;
};
constexpr int PHYSDEVOP_unmap_pirq = 14;
struct physdev_unmap_pirq {
	domid_t domid;
	int pirq;
};
constexpr int PHYSDEVOP_restore_msi = 19;
struct physdev_restore_msi {
	u8 bus;
	u8 devfn;
};
constexpr int PHYSDEVOP_setup_gsi = 21;
struct physdev_setup_gsi {
	int gsi;
	u8 triggering;	/* 0 edge, 1 level */
	u8 polarity;	/* 0 high, 1 low */
};
constexpr int PHYSDEVOP_get_free_pirq = 23;
struct physdev_get_free_pirq {
	int type;
	u32 pirq;	/* out */
};
constexpr int PHYSDEVOP_restore_msi_ext = 27;
struct physdev_pci_device {
	u16 seg;
	u8 bus;
	u8 devfn;
};
constexpr int PHYSDEVOP_pirq_eoi_gmfn_v2 = 28;
struct physdev_pirq_eoi_gmfn {
	unsigned long gmfn;
};

/* The older single-record physdev_op: a command and the call's argument. */
struct physdev_op {
	u32 cmd;
	union {
		unsigned long pad[2];
		u8 raw[16];
	} u;
};
static_assert(sizeof(struct physdev_op) == 24);

/* sched_op commands. */
constexpr int SCHEDOP_yield = 0;
constexpr int SCHEDOP_block = 1;
constexpr int SCHEDOP_shutdown = 2;
constexpr int SCHEDOP_poll = 3;
struct sched_poll {
	evtchn_port_t *ports;
	unsigned int nr_ports;
	u64 timeout;
};

/* vcpu_op commands. */
constexpr int VCPUOP_up = 1;
constexpr int VCPUOP_down = 2;
constexpr int VCPUOP_is_up = 3;
constexpr int VCPUOP_register_vcpu_info = 10;
constexpr int VCPUOP_register_runstate_memory_area = 5;
constexpr int VCPUOP_stop_periodic_timer = 7;
constexpr int VCPUOP_set_singleshot_timer = 8;
constexpr int VCPUOP_stop_singleshot_timer = 9;
struct vcpu_set_singleshot_timer {
	u64 timeout_abs_ns;	/* system time */
	u32 flags;
	u32 pad;
};
static_assert(sizeof(struct vcpu_set_singleshot_timer) == 16);

/* Where a vCPU has been, as Xen accounts it: nanoseconds in each state. */
constexpr int RUNSTATE_running = 0;
constexpr int RUNSTATE_runnable = 1;
constexpr int RUNSTATE_blocked = 2;
constexpr int RUNSTATE_offline = 3;
/* Set in state_entry_time while Xen rewrites the record. */
constexpr u64 XEN_RUNSTATE_UPDATE = 1ULL << 63;
struct vcpu_runstate_info {
	int state;
	u64 state_entry_time;
	u64 time[4];
};
static_assert(sizeof(struct vcpu_runstate_info) == 48);
struct vcpu_register_runstate_memory_area {
	union {
		struct vcpu_runstate_info *v;
		u64 p;
	} addr;
};

/* vm_assist commands and types. */
constexpr unsigned int VMASST_CMD_enable = 0;
constexpr unsigned int VMASST_CMD_disable = 1;
constexpr unsigned int VMASST_TYPE_4gb_segments = 0;
constexpr unsigned int VMASST_TYPE_writable_pagetables = 2;
constexpr unsigned int VMASST_TYPE_pae_extended_cr3 = 3;
constexpr unsigned int VMASST_TYPE_runstate_update_flag = 5;

/* callback_op: the entry points Xen enters the guest kernel at. */
constexpr int CALLBACKOP_register = 0;
constexpr u16 CALLBACKTYPE_event = 0;
constexpr u16 CALLBACKTYPE_failsafe = 1;
constexpr u16 CALLBACKTYPE_syscall = 2;
constexpr u16 CALLBACKTYPE_sysenter = 5;
constexpr u16 CALLBACKTYPE_syscall32 = 7;
constexpr u16 CALLBACKF_mask_events = 1;
struct callback_register {
	u16 type;
	u16 flags;
	unsigned long address;
};

/* platform_op: setting Xen's wall clock (initial domain). */
constexpr u32 XENPF_INTERFACE_VERSION = 0x03000001;
constexpr u32 XENPF_settime32 = 17;
constexpr u32 XENPF_settime64 = 62;
struct xenpf_settime32 {
	u32 secs;
	u32 nsecs;
	u64 system_time;
};
struct xenpf_settime64 {
	u64 secs;
	u32 nsecs;
	u32 mbz;
	u64 system_time;
};
struct xen_platform_op {
	u32 cmd;
	u32 interface_version;
	union {
		struct xenpf_settime32 settime32;
		struct xenpf_settime64 settime64;
		u8 pad[128];
	} u;
};
static_assert(sizeof(struct xen_platform_op) == 136);
/* A zeroed platform op for cmd, and its argument record (of type Args) in the op's union. */
template <typename Args>
inline Args *xen_platform_op_args(struct xen_platform_op *op, u32 cmd)
{
	static_assert(sizeof(Args) <= sizeof(op->u.pad));
	*op = {};
	op->cmd = cmd;
	op->interface_version = XENPF_INTERFACE_VERSION;
	return reinterpret_cast<Args *>(op->u.pad);
}
struct vcpu_register_vcpu_info {
	u64 mfn;
	u32 offset;
	u32 rsvd;
};
struct sched_shutdown {
	unsigned int reason;
};
constexpr unsigned int SHUTDOWN_poweroff = 0;
constexpr unsigned int SHUTDOWN_reboot = 1;
constexpr unsigned int SHUTDOWN_suspend = 2;
constexpr unsigned int SHUTDOWN_crash = 3;
constexpr unsigned int SHUTDOWN_soft_reset = 5;

/* console_io commands. */
constexpr int CONSOLEIO_write = 0;
constexpr int CONSOLEIO_read = 1;

/* The console ring page: the peer writes in, the guest writes out. */
typedef u32 XENCONS_RING_IDX;
struct xencons_interface {
	char in[1024];
	char out[2048];
	XENCONS_RING_IDX in_cons, in_prod;
	XENCONS_RING_IDX out_cons, out_prod;
};
static_assert(__builtin_offsetof(struct xencons_interface, in_cons) == 3072);

/* xen_version sub-operations. */
constexpr int XENVER_version = 0;
constexpr int XENVER_extraversion = 1;
constexpr int XENVER_compile_info = 2;
constexpr int XENVER_capabilities = 3;
constexpr int XENVER_changeset = 4;
constexpr int XENVER_platform_parameters = 5;
constexpr int XENVER_get_features = 6;
constexpr int XENVER_pagesize = 7;
constexpr int XENVER_guest_handle = 8;
typedef char xen_extraversion_t[16];
typedef char xen_capabilities_info_t[1024];
typedef char xen_changeset_info_t[64];
typedef u8 xen_domain_handle_t[16];
struct xen_compile_info {
	char compiler[64];
	char compile_by[16];
	char compile_domain[32];
	char compile_date[32];
};
struct xen_platform_parameters {
	unsigned long virt_start;
};
/* XENVER_get_features: one 32-bit submap of the feature bits. */
struct xen_feature_info {
	unsigned int submap_idx;
	u32 submap;
};

/* The hypervisor's performance-monitoring mode (xenpmu_op). */
constexpr u32 XENPMU_VER_MAJ = 0;
constexpr u32 XENPMU_VER_MIN = 1;
constexpr unsigned int XENPMU_mode_get = 0;
constexpr unsigned int XENPMU_mode_set = 1;
constexpr unsigned int XENPMU_feature_get = 2;
constexpr unsigned int XENPMU_feature_set = 3;
constexpr u64 XENPMU_MODE_OFF = 0, XENPMU_MODE_SELF = 1, XENPMU_MODE_HV = 2, XENPMU_MODE_ALL = 4;
struct xen_pmu_params {
	struct {
		u32 maj;
		u32 min;
	} version;
	u64 val;
	u32 vcpu;
	u32 pad;
};

/* Event-channel operations and their argument records. */
constexpr int EVTCHNOP_bind_interdomain = 0;
constexpr int EVTCHNOP_bind_virq = 1;
constexpr int EVTCHNOP_bind_pirq = 2;
constexpr int EVTCHNOP_close = 3;
constexpr int EVTCHNOP_send = 4;
constexpr int EVTCHNOP_status = 5;
constexpr int EVTCHNOP_alloc_unbound = 6;
constexpr int EVTCHNOP_bind_ipi = 7;
constexpr int EVTCHNOP_bind_vcpu = 8;
constexpr int EVTCHNOP_unmask = 9;
constexpr int EVTCHNOP_init_control = 11;
constexpr int EVTCHNOP_expand_array = 12;
constexpr int EVTCHNOP_set_priority = 13;

struct evtchn_alloc_unbound {
	domid_t dom, remote_dom;
	evtchn_port_t port;	/* out */
};
struct evtchn_bind_interdomain {
	domid_t remote_dom;
	evtchn_port_t remote_port;
	evtchn_port_t local_port;	/* out */
};
struct evtchn_bind_virq {
	u32 virq;
	u32 vcpu;
	evtchn_port_t port;	/* out */
};
constexpr u32 BIND_PIRQ__WILL_SHARE = 1;
struct evtchn_bind_pirq {
	u32 pirq;
	u32 flags;
	evtchn_port_t port;	/* out */
};
struct evtchn_bind_ipi {
	u32 vcpu;
	evtchn_port_t port;	/* out */
};
/* What a port of a domain is bound to. */
constexpr u32 EVTCHNSTAT_closed = 0;
constexpr u32 EVTCHNSTAT_unbound = 1;
constexpr u32 EVTCHNSTAT_interdomain = 2;
constexpr u32 EVTCHNSTAT_pirq = 3;
constexpr u32 EVTCHNSTAT_virq = 4;
constexpr u32 EVTCHNSTAT_ipi = 5;
struct evtchn_status {
	domid_t dom;
	evtchn_port_t port;
	u32 status;	/* out, and the rest */
	u32 vcpu;
	union {
		struct {
			domid_t dom;
		} unbound;
		struct {
			domid_t dom;
			evtchn_port_t port;
		} interdomain;
		u32 pirq;
		u32 virq;
	} u;
};
static_assert(sizeof(struct evtchn_status) == 24);
struct evtchn_close { evtchn_port_t port; };
struct evtchn_send { evtchn_port_t port; };
struct evtchn_unmask { evtchn_port_t port; };
/* The FIFO ABI: a control block per vCPU and donated pages of event words. */
struct evtchn_init_control {
	u64 control_gfn;
	u32 offset;
	u32 vcpu;
	u32 link_bits;	/* out */
	u8 _pad[4];
};
static_assert(sizeof(struct evtchn_init_control) == 24);
struct evtchn_expand_array {
	u64 array_gfn;
};
struct evtchn_set_priority {
	evtchn_port_t port;
	u32 priority;
};
typedef u32 event_word_t;
constexpr unsigned int EVTCHN_FIFO_PRIORITY_DEFAULT = 7;
constexpr unsigned int EVTCHN_FIFO_MAX_QUEUES = 16;
constexpr unsigned int EVTCHN_FIFO_PENDING = 31;
constexpr unsigned int EVTCHN_FIFO_MASKED = 30;
constexpr unsigned int EVTCHN_FIFO_LINKED = 29;
constexpr unsigned int EVTCHN_FIFO_BUSY = 28;
constexpr unsigned int EVTCHN_FIFO_LINK_BITS = 17;
constexpr u32 EVTCHN_FIFO_LINK_MASK = (1u << EVTCHN_FIFO_LINK_BITS) - 1;
constexpr unsigned int EVTCHN_FIFO_NR_CHANNELS = 1u << EVTCHN_FIFO_LINK_BITS;
struct evtchn_fifo_control_block {
	u32 ready;
	u32 _rsvd;
	u32 head[EVTCHN_FIFO_MAX_QUEUES];
};
static_assert(sizeof(struct evtchn_fifo_control_block) == 72);
struct evtchn_bind_vcpu {
	evtchn_port_t port;
	u32 vcpu;
};
/* The compatibility hypercall carries the command inside the record. */
struct evtchn_op {
	u32 cmd;
	union {
		struct evtchn_alloc_unbound alloc_unbound;
		struct evtchn_bind_interdomain bind_interdomain;
		struct evtchn_bind_virq bind_virq;
		struct evtchn_bind_ipi bind_ipi;
		struct evtchn_close close;
		struct evtchn_send send;
		struct evtchn_unmask unmask;
		struct evtchn_bind_vcpu bind_vcpu;
		/* The record is as long as its largest operation (the 24-byte status query). */
		u8 pad[24];
	} u;
};
static_assert(sizeof(struct evtchn_op) == 28);

constexpr unsigned int VIRQ_TIMER = 0;
constexpr unsigned int VIRQ_DEBUG = 1;
constexpr unsigned int VIRQ_CONSOLE = 2;
constexpr unsigned int VIRQ_PCPU_STATE = 9;	/* a physical CPU came, went or changed state */
constexpr unsigned int VIRQ_XENPMU = 13;	/* the virtual PMU interrupted */
constexpr unsigned int NR_VIRQS = 24;

/* Shared-info and vCPU-info pages (64-bit layout). */
constexpr unsigned int XEN_LEGACY_MAX_VCPUS = 32;

struct arch_vcpu_info {
	unsigned long cr2;
	unsigned long pad;
};
struct vcpu_time_info {
	u32 version, pad0;
	u64 tsc_timestamp, system_time;
	u32 tsc_to_system_mul;
	s8 tsc_shift;
	s8 pad1[3];
};
struct vcpu_info {
	u8 evtchn_upcall_pending;
	u8 evtchn_upcall_mask;
	unsigned long evtchn_pending_sel;
	struct arch_vcpu_info arch;
	struct vcpu_time_info time;
};
static_assert(sizeof(struct vcpu_info) == 64);

struct arch_shared_info {
	unsigned long max_pfn;
	unsigned long pfn_to_mfn_frame_list_list;
	unsigned long nmi_reason;
	/* The virtual p2m for tools that read it directly: its tables, address and change counter. */
	unsigned long p2m_cr3;
	unsigned long p2m_vaddr;
	unsigned long p2m_generation;
	u64 pad[29];
};
struct shared_info {
	struct vcpu_info vcpu_info[XEN_LEGACY_MAX_VCPUS];
	unsigned long evtchn_pending[64];
	unsigned long evtchn_mask[64];
	u32 wc_version, wc_sec, wc_nsec, wc_sec_hi;
	struct arch_shared_info arch;
};
static_assert(__builtin_offsetof(struct shared_info, evtchn_pending) == 2048);
static_assert(sizeof(struct shared_info) <= 4096);

/* Start-info page. */
constexpr unsigned long SIF_INITDOMAIN = 1UL << 1;
constexpr unsigned long SIF_MOD_START_PFN = 1UL << 3;
/* The tools read the virtual p2m itself: no frame list is published. */
constexpr unsigned long SIF_VIRT_P2M_4TOOLS = 1UL << 4;
constexpr unsigned int MAX_GUEST_CMDLINE = 1024;

struct start_info {
	char magic[32];
	unsigned long nr_pages;
	unsigned long shared_info;
	u32 flags;
	u64 store_mfn;
	u32 store_evtchn;
	union {
		struct { u64 mfn; u32 evtchn; } domU;
		struct { u32 info_off, info_size; } dom0;
	} console;
	unsigned long pt_base;
	unsigned long nr_pt_frames;
	unsigned long mfn_list;
	unsigned long mod_start;
	unsigned long mod_len;
	s8 cmd_line[MAX_GUEST_CMDLINE];
	unsigned long first_p2m_pfn;
	unsigned long nr_p2m_frames;
};

/* Grant tables. */
constexpr int GNTTABOP_map_grant_ref = 0;
constexpr int GNTTABOP_unmap_grant_ref = 1;
constexpr int GNTTABOP_setup_table = 2;
constexpr int GNTTABOP_copy = 5;
constexpr int GNTTABOP_query_size = 6;

constexpr u16 GTF_permit_access = 1;
constexpr u16 GTF_accept_transfer = 2;
constexpr u16 GTF_readonly = 4;
constexpr u16 GTF_transfer_committed = 4;
constexpr u16 GTF_reading = 8;
constexpr u16 GTF_transfer_completed = 8;
constexpr u16 GTF_writing = 16;

constexpr u32 GNTMAP_host_map = 2;
constexpr u32 GNTMAP_readonly = 4;
constexpr u32 GNTMAP_contains_pte = 16;

constexpr s16 GNTST_okay = 0;
constexpr s16 GNTST_general_error = -1;
constexpr s16 GNTST_bad_domain = -2;
constexpr s16 GNTST_bad_gntref = -3;
constexpr s16 GNTST_bad_handle = -4;
constexpr s16 GNTST_bad_virt_addr = -5;
constexpr s16 GNTST_bad_page = -9;
constexpr s16 GNTST_eagain = -12;

struct grant_entry_v1 {
	u16 flags;
	domid_t domid;
	u32 frame;
};
static_assert(sizeof(struct grant_entry_v1) == 8);

struct gnttab_setup_table {
	domid_t dom;
	u32 nr_frames;
	s16 status;		/* out */
	unsigned long *frame_list;	/* out: the table's machine frames */
};
struct gnttab_query_size {
	domid_t dom;
	u32 nr_frames, max_nr_frames;	/* out */
	s16 status;			/* out */
};
struct gnttab_map_grant_ref {
	u64 host_addr;
	u32 flags;
	grant_ref_t ref;
	domid_t dom;
	s16 status;		/* out */
	grant_handle_t handle;	/* out */
	u64 dev_bus_addr;	/* out */
};
struct gnttab_unmap_grant_ref {
	u64 host_addr;
	u64 dev_bus_addr;
	grant_handle_t handle;
	s16 status;		/* out */
};
/* A copy between grants and frames; the hypervisor checks both sides. */
constexpr u16 GNTCOPY_source_gref = 1;
constexpr u16 GNTCOPY_dest_gref = 2;
struct gnttab_copy {
	struct {
		union {
			grant_ref_t ref;
			unsigned long gmfn;
		} u;
		domid_t domid;
		u16 offset;
	} source, dest;
	u16 len;
	u16 flags;
	s16 status;		/* out */
};

/* Memory operations. */
constexpr int XENMEM_increase_reservation = 0;
constexpr int XENMEM_decrease_reservation = 1;
constexpr int XENMEM_maximum_reservation = 4;
constexpr int XENMEM_populate_physmap = 6;
/* The guest's memory map (E820 records), or the machine's for the initial domain. */
constexpr int XENMEM_memory_map = 9;
constexpr int XENMEM_machine_memory_map = 10;
struct xen_memory_map {
	unsigned int nr_entries;	/* in: capacity of buffer; out: records written */
	void *buffer;
};
constexpr int XENMEM_machphys_mapping = 12;
/* Where the hypervisor's machine-to-physical table sits in the guest's address space. */
struct xen_machphys_mapping {
	unsigned long v_start, v_end;
	unsigned long max_mfn;
};
struct xen_memory_reservation {
	unsigned long *extent_start;
	unsigned long nr_extents;
	unsigned int extent_order;
	unsigned int address_bits;
	domid_t domid;
};

/*
 * Trading frames: the extents of "in" go back to Xen, those of "out" come in
 * their place; nr_exchanged counts the input extents done.
 */
constexpr int XENMEM_exchange = 11;
struct xen_memory_exchange {
	struct xen_memory_reservation in;
	struct xen_memory_reservation out;
	unsigned long nr_exchanged;
};

constexpr int XENMEM_add_to_physmap = 7;
constexpr unsigned int XENMAPSPACE_shared_info = 0;
constexpr unsigned int XENMAPSPACE_grant_table = 1;
struct xen_add_to_physmap {
	domid_t domid;
	u16 size;
	u32 space;
	unsigned long idx;
	unsigned long gpfn;
};

/* Frames of another domain placed into this one's physical address space. */
constexpr int XENMEM_add_to_physmap_range = 23;
constexpr unsigned int XENMAPSPACE_gmfn_foreign = 4;
struct xen_add_to_physmap_range {
	domid_t domid;
	u16 space;
	u16 size;
	domid_t foreign_domid;
	xen_ulong_t *idxs;
	xen_pfn_t *gpfns;
	int *errs;
};

constexpr int XENMEM_remove_from_physmap = 15;
struct xen_remove_from_physmap {
	domid_t domid;
	xen_pfn_t gpfn;
};

/* HVM parameters. */
constexpr int HVMOP_set_param = 0;
constexpr int HVMOP_get_param = 1;
struct xen_hvm_param {
	domid_t domid;
	u32 index;
	u64 value;
};
/* An address space goes away: Xen may stop shadowing its tables. */
constexpr int HVMOP_pagetable_dying = 9;
struct xen_hvm_pagetable_dying {
	domid_t domid;
	u16 pad[3];
	u64 gpa;	/* the top-level table */
};
/* What backs a guest frame. */
constexpr int HVMOP_get_mem_type = 15;
constexpr u16 HVMMEM_mmio_dm = 2;
struct xen_hvm_get_mem_type {
	domid_t domid;
	u16 mem_type;
	u16 pad[2];
	u64 pfn;
};
constexpr u32 HVM_PARAM_CALLBACK_IRQ = 0;
constexpr u32 HVM_PARAM_STORE_PFN = 1;
constexpr u32 HVM_PARAM_STORE_EVTCHN = 2;
constexpr u32 HVM_PARAM_CONSOLE_PFN = 17;
constexpr u32 HVM_PARAM_CONSOLE_EVTCHN = 18;

/* The xenstore ring page. */
constexpr unsigned int XENSTORE_RING_SIZE = 1024;
typedef u32 XENSTORE_RING_IDX;

struct xenstore_domain_interface {
	char req[XENSTORE_RING_SIZE];	/* guest to store */
	char rsp[XENSTORE_RING_SIZE];	/* store to guest */
	XENSTORE_RING_IDX req_cons, req_prod;
	XENSTORE_RING_IDX rsp_cons, rsp_prod;
};
static_assert(sizeof(struct xenstore_domain_interface) == 2064);

/* The xenstore wire message. */
enum xsd_sockmsg_type : u32 {
	XS_DEBUG = 0, XS_DIRECTORY = 1, XS_READ = 2, XS_GET_PERMS = 3, XS_WATCH = 4,
	XS_UNWATCH = 5, XS_TRANSACTION_START = 6, XS_TRANSACTION_END = 7,
	XS_INTRODUCE = 8, XS_RELEASE = 9, XS_GET_DOMAIN_PATH = 10, XS_WRITE = 11,
	XS_MKDIR = 12, XS_RM = 13, XS_SET_PERMS = 14, XS_WATCH_EVENT = 15,
	XS_ERROR = 16, XS_IS_DOMAIN_INTRODUCED = 17, XS_RESUME = 18,
	XS_SET_TARGET = 19, XS_RESTRICT = 20, XS_RESET_WATCHES = 21,
};

struct xsd_sockmsg {
	u32 type;
	u32 req_id;
	u32 tx_id;
	u32 len;
};
static_assert(sizeof(struct xsd_sockmsg) == 16);

constexpr unsigned int XENSTORE_PAYLOAD_MAX = 4096;
constexpr unsigned int XS_WATCH_PATH = 0;
constexpr unsigned int XS_WATCH_TOKEN = 1;

/* The device-state protocol kept in every end's "state" node. */
enum xenbus_state {
	XenbusStateUnknown = 0,
	XenbusStateInitialising = 1,
	XenbusStateInitWait = 2,
	XenbusStateInitialised = 3,
	XenbusStateConnected = 4,
	XenbusStateClosing = 5,
	XenbusStateClosed = 6,
	XenbusStateReconfiguring = 7,
	XenbusStateReconfigured = 8,
};
