/*
 * The processor side of Xen's published x86-64 guest interface: the trap
 * table that stands in for the IDT, the context a new vCPU starts from, the
 * descriptor-table and segment-base calls, and the platform and physdev
 * records the processor code asks with. Layouts are the hypervisor's.
 */
#pragma once

#include <varno/types.h>
#include <varno/xen/interface.h>
#include <varno/xen/hypercall.h>
#include <varno/trace_events_xen.h>

/* One entry of the trap table; a list ends with an entry whose address is 0. */
struct trap_info {
	u8 vector;
	u8 flags;	/* bits 0-1: the gate's DPL; bit 2: mask events on entry */
	u16 cs;
	u32 pad;
	unsigned long address;
};
static_assert(sizeof(struct trap_info) == 16);

/* The registers of a vCPU as Xen saves and loads them. */
struct cpu_user_regs {
	u64 r15, r14, r13, r12, rbp, rbx, r11, r10, r9, r8, rax, rcx, rdx, rsi, rdi;
	u32 error_code;
	u32 entry_vector;
	u64 rip;
	u16 cs, pad0[1];
	u8 saved_upcall_mask;
	u8 pad1[3];
	u64 rflags;
	u64 rsp;
	u16 ss, pad2[3];
	u16 es, pad3[3];
	u16 ds, pad4[3];
	u16 fs, pad5[3];
	u16 gs, pad6[3];
};
static_assert(sizeof(struct cpu_user_regs) == 200);

/* vcpu_guest_context flags. */
constexpr unsigned long VGCF_in_kernel = 4;
constexpr unsigned long VGCF_in_syscall = 0x100;

/* The full context a vCPU is started from (VCPUOP_initialise). */
struct vcpu_guest_context {
	struct { char x[512]; } fpu_ctxt;
	unsigned long flags;
	struct cpu_user_regs user_regs;
	struct trap_info trap_ctxt[256];
	unsigned long ldt_base, ldt_ents;
	unsigned long gdt_frames[16], gdt_ents;
	unsigned long kernel_ss, kernel_sp;
	unsigned long ctrlreg[8];
	unsigned long debugreg[8];
	unsigned long event_callback_eip;
	unsigned long failsafe_callback_eip;
	unsigned long syscall_callback_eip;
	unsigned long vm_assist;
	u64 fs_base, gs_base_kernel, gs_base_user;
};
static_assert(sizeof(struct vcpu_guest_context) == 5168);
static_assert(__builtin_offsetof(struct vcpu_guest_context, trap_ctxt) == 720);
static_assert(__builtin_offsetof(struct vcpu_guest_context, gdt_frames) == 4832);

constexpr int VCPUOP_initialise = 0;

/* set_segment_base registers. */
constexpr int SEGBASE_FS = 0;
constexpr int SEGBASE_GS_USER = 1;
constexpr int SEGBASE_GS_KERNEL = 2;
constexpr int SEGBASE_GS_USER_SEL = 3;

/* sched_op: keep this vCPU on the physical CPU named (-1 ends it). */
constexpr int SCHEDOP_pin_override = 7;
struct sched_pin_override {
	s32 pcpu;
};

/* physdev_op: read an IO-APIC register. */
constexpr int PHYSDEVOP_apic_read = 8;
struct physdev_apic {
	unsigned long apic_physbase;
	u32 reg;
	u32 value;
};
static_assert(sizeof(struct physdev_apic) == 16);

/* platform_op commands and their records (inside xen_platform_op's union). */
constexpr u32 XENPF_firmware_info = 50;
constexpr u32 XENPF_enter_acpi_sleep = 51;
constexpr u32 XENPF_set_processor_pminfo = 54;
constexpr u32 XENPF_get_cpuinfo = 55;
constexpr u32 XENPF_core_parking = 60;
/* platform_op XENPF_core_parking: how many physical processors Xen keeps idle. */
constexpr u32 XEN_CORE_PARKING_SET = 1;
constexpr u32 XEN_CORE_PARKING_GET = 2;
struct xenpf_core_parking {
	u32 type;
	u32 idle_nums;
};

constexpr u32 XEN_PM_PDC = 3;
struct xenpf_set_processor_pminfo {
	u32 id;
	u32 type;
	u32 *pdc;	/* the guest handle of the PDC buffer */
};
struct xenpf_pcpuinfo {
	u32 xen_cpuid;
	u32 max_present;
	u32 flags;
	u32 apic_id;
	u32 acpi_id;
};
constexpr u32 XEN_PCPU_FLAGS_ONLINE = 1;
constexpr u32 XEN_PCPU_FLAGS_INVALID = 2;	/* not present */
/* Bring a physical CPU up or down. */
constexpr u32 XENPF_cpu_online = 56;
constexpr u32 XENPF_cpu_offline = 57;
struct xenpf_cpu_ol {
	u32 cpuid;
};

/* Hypercalls of the processor code, issued through their slots. */
static inline long HYPERVISOR_set_trap_table(const struct trap_info *table)
{
	return xen_single_call(__HYPERVISOR_set_trap_table, (unsigned long)table, 0, 0, 0, 0);
}
static inline long HYPERVISOR_set_gdt(unsigned long *frames, unsigned int entries)
{
	return xen_single_call(__HYPERVISOR_set_gdt, (unsigned long)frames, entries, 0, 0, 0);
}
static inline long HYPERVISOR_update_descriptor(u64 maddr, u64 desc)
{
	return xen_single_call(__HYPERVISOR_update_descriptor, maddr, desc, 0, 0, 0);
}
static inline long HYPERVISOR_set_segment_base(int reg, unsigned long value)
{
	return xen_single_call(__HYPERVISOR_set_segment_base, (unsigned long)reg, value, 0, 0, 0);
}
static inline long HYPERVISOR_get_debugreg(int reg)
{
	return xen_single_call(__HYPERVISOR_get_debugreg, (unsigned long)reg, 0, 0, 0, 0);
}
static inline long HYPERVISOR_set_debugreg(int reg, unsigned long value)
{
	return xen_single_call(__HYPERVISOR_set_debugreg, (unsigned long)reg, value, 0, 0, 0);
}

/* Batch entries, each announced once its op and arguments are in place. */
static inline void MULTI_fpu_taskswitch(struct multicall_entry *mc, int set)
{
	mc->op = __HYPERVISOR_fpu_taskswitch;
	mc->args[0] = (unsigned long)set;
	trace_xen_mc_entry(mc, 1);
}
static inline void MULTI_stack_switch(struct multicall_entry *mc, unsigned long ss, unsigned long sp)
{
	mc->op = __HYPERVISOR_stack_switch;
	mc->args[0] = ss;
	mc->args[1] = sp;
	trace_xen_mc_entry(mc, 2);
}
static inline void MULTI_update_descriptor(struct multicall_entry *mc, u64 maddr, u64 desc)
{
	mc->op = __HYPERVISOR_update_descriptor;
	mc->args[0] = maddr;
	mc->args[1] = desc;
	trace_xen_mc_entry(mc, 2);
}

/* The initial domain's console as Xen found it (at an offset of the start-info page). */
constexpr u8 XEN_VGATYPE_TEXT_MODE_3 = 0x03;
constexpr u8 XEN_VGATYPE_VESA_LFB = 0x23;
constexpr u8 XEN_VGATYPE_EFI_LFB = 0x70;
struct dom0_vga_console_info {
	u8 video_type;
	u8 pad[3];
	union {
		struct {
			u16 font_height;
			u16 cursor_x, cursor_y;
			u16 rows, columns;
		} __attribute__((packed)) text_mode_3;
		struct {
			u16 width, height;
			u16 bytes_per_line;
			u16 bits_per_pixel;
			u32 lfb_base;
			u32 lfb_size;
			u8 red_pos, red_size;
			u8 green_pos, green_size;
			u8 blue_pos, blue_size;
			u8 rsvd_pos, rsvd_size;
			u32 gbl_caps;
			u16 mode_attrs;
		} __attribute__((packed)) vesa_lfb;
	} u;
} __attribute__((packed));
static_assert(__builtin_offsetof(struct dom0_vga_console_info, u.text_mode_3.columns) == 12);
static_assert(__builtin_offsetof(struct dom0_vga_console_info, u.vesa_lfb.gbl_caps) == 28);
static_assert(__builtin_offsetof(struct dom0_vga_console_info, u.vesa_lfb.mode_attrs) == 32);

/* platform_op XENPF_firmware_info: what Xen learned from the firmware. */
constexpr u32 XEN_FW_DISK_INFO = 1;
constexpr u32 XEN_FW_DISK_MBR_SIGNATURE = 2;
constexpr u32 XEN_FW_EFI_INFO = 4;
constexpr u32 XEN_FW_KBD_SHIFT_FLAGS = 5;
constexpr u32 XEN_FW_EFI_VERSION = 0;
constexpr u32 XEN_FW_EFI_CONFIG_TABLE = 1;
constexpr u32 XEN_FW_EFI_VENDOR = 2;
constexpr u32 XEN_FW_EFI_RT_VERSION = 4;
struct xenpf_firmware_info {
	u32 type;
	u32 index;
	union {
		struct {
			u8 device;
			u8 version;
			u16 interface_support;
			u16 legacy_max_cylinder;
			u8 legacy_max_head;
			u8 legacy_sectors_per_track;
			void *edd_params;	/* the guest handle of the 74-byte block (its length first) */
		} disk_info;
		struct {
			u8 device;
			u32 mbr_signature;
		} disk_mbr_signature;
		u8 kbd_shift_flags;
		/* XEN_FW_EFI_INFO, by index */
		union {
			u32 version;	/* XEN_FW_EFI_VERSION, XEN_FW_EFI_RT_VERSION */
			struct {
				u64 addr;
				u32 nent;
			} cfg;		/* XEN_FW_EFI_CONFIG_TABLE */
			struct {
				u32 revision;
				u32 bufsz;
				void *name;	/* guest buffer of bufsz bytes for the UTF-16 name */
			} vendor;	/* XEN_FW_EFI_VENDOR */
		} efi_info;
	} u;
};
static_assert(__builtin_offsetof(struct xenpf_firmware_info, u.disk_info.edd_params) == 16);
static_assert(__builtin_offsetof(struct xenpf_firmware_info, u.efi_info.vendor.name) == 16);

/* platform_op XENPF_efi_runtime_call: one EFI run-time service, made by Xen for the initial domain. */
constexpr u32 XENPF_efi_runtime_call = 49;
constexpr u32 XEN_EFI_get_time = 1;
constexpr u32 XEN_EFI_set_time = 2;
constexpr u32 XEN_EFI_get_wakeup_time = 3;
constexpr u32 XEN_EFI_set_wakeup_time = 4;
constexpr u32 XEN_EFI_get_next_high_monotonic_count = 5;
constexpr u32 XEN_EFI_get_variable = 6;
constexpr u32 XEN_EFI_set_variable = 7;
constexpr u32 XEN_EFI_get_next_variable_name = 8;
constexpr u32 XEN_EFI_query_variable_info = 9;
constexpr u32 XEN_EFI_query_capsule_capabilities = 10;
constexpr u32 XEN_EFI_update_capsule = 11;
/* Bits of misc, by service. */
constexpr u32 XEN_EFI_GET_TIME_SET_CLEARS_NS = 1;
constexpr u32 XEN_EFI_GET_WAKEUP_TIME_ENABLED = 1;
constexpr u32 XEN_EFI_GET_WAKEUP_TIME_PENDING = 2;
constexpr u32 XEN_EFI_SET_WAKEUP_TIME_ENABLE = 1;
constexpr u32 XEN_EFI_SET_WAKEUP_TIME_ENABLE_ONLY = 2;
/* The EFI time and GUID records, laid out as the firmware's. */
struct xenpf_efi_time {
	u16 year;
	u8 month, day, hour, min, sec;
	u32 ns;
	s16 tz;
	u8 daylight;
};
static_assert(sizeof(struct xenpf_efi_time) == 16);
struct xenpf_efi_guid {
	u32 data1;
	u16 data2, data3;
	u8 data4[8];
};
struct xenpf_efi_runtime_call {
	u32 function;
	u32 misc;	/* flags in, or the single value out */
	u64 status;	/* the firmware's EFI status */
	union {
		struct {
			struct xenpf_efi_time time;
			u32 resolution;
			u32 accuracy;
		} get_time;
		struct xenpf_efi_time set_time;
		struct xenpf_efi_time get_wakeup_time;
		struct xenpf_efi_time set_wakeup_time;
		struct {
			void *name;	/* UTF-16, by reference */
			u64 size;
			void *data;
			struct xenpf_efi_guid vendor_guid;
		} get_variable, set_variable;
		struct {
			u64 size;
			void *name;
			struct xenpf_efi_guid vendor_guid;
		} get_next_variable_name;
		struct {
			u32 attr;
			u64 max_store_size;
			u64 remain_store_size;
			u64 max_size;
		} query_variable_info;
		struct {
			void *capsule_header_array;
			u64 capsule_count;
			u64 max_capsule_size;
			u32 reset_type;
		} query_capsule_capabilities;
		struct {
			void *capsule_header_array;
			u64 capsule_count;
			u64 sg_list;	/* machine address */
		} update_capsule;
	} u;
};
static_assert(__builtin_offsetof(struct xenpf_efi_runtime_call, u) == 16);
static_assert(sizeof(struct xenpf_efi_runtime_call) <= 128);

/* platform_op XENPF_enter_acpi_sleep. */
constexpr u32 XENPF_ACPI_SLEEP_EXTENDED = 1;
struct xenpf_enter_acpi_sleep {
	u16 val_a;
	u16 val_b;
	u32 sleep_state;
	u32 flags;
};

