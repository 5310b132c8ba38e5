/*
 * What kind of Xen domain the kernel runs in, and the pages the hypervisor
 * shares with it. All zero (native) unless the kernel was started by Xen or
 * found itself in a Xen HVM domain; every Xen driver checks xen_domain()
 * first, so on bare hardware and under other hypervisors none of it runs.
 */
#pragma once

#include <varno/types.h>
#include <varno/compiler.h>
#include <varno/percpu.h>
#include <varno/xen/interface.h>

enum xen_domain_type {
	XEN_NATIVE = 0,
	XEN_PV_DOMAIN = 1,
	XEN_HVM_DOMAIN = 2,
};

/* Feature bits of XENVER_get_features that this kernel reads. */
constexpr unsigned int XENFEAT_writable_page_tables = 0;
constexpr unsigned int XENFEAT_auto_translated_physmap = 2;
constexpr unsigned int XENFEAT_supervisor_mode_kernel = 3;
constexpr unsigned int XENFEAT_mmu_pt_update_preserve_ad = 5;
constexpr unsigned int XENFEAT_hvm_callback_vector = 8;
constexpr unsigned int XENFEAT_hvm_safe_pvclock = 9;
constexpr unsigned int XENFEAT_hvm_pirqs = 10;
constexpr unsigned int XENFEAT_NR_SUBMAPS = 1;

extern "C" {

extern enum xen_domain_type xen_domain_type;
extern struct start_info *xen_start_info;
extern struct shared_info *HYPERVISOR_shared_info;
extern struct shared_info xen_dummy_shared_info;
extern int xen_have_vector_callback;
extern u8 xen_features[XENFEAT_NR_SUBMAPS * 32];

void xen_setup_features(void);
/* The hypervisor's CPUID base leaf when it is Xen ("XenVMMXenVMM", two more leaves), else 0. */
u32 xen_cpuid_base(void);
/* The same scan with the given CPUID (the processor's own, or the paravirtual operation). */
u32 xen_cpuid_scan(void (*cpuid)(u32 *ax, u32 *bx, u32 *cx, u32 *dx));
bool xen_running_on_version_or_later(unsigned int major, unsigned int minor);
void xen_banner(void);

/* The emergency console: usable from the first instruction, before any other. */
void xen_raw_console_write(const char *str);
__printf(1, 2) void xen_raw_printk(const char *fmt, ...);
/* The consoles: start-up (console and device initcalls) and after a resume. */
int xen_cons_init(void);
int xen_hvc_init(void);
void xen_console_resume(void);
extern struct console xenboot_console;

/* Whether paravirtual devices are used (always in a PV guest; in HVM after the unplug). */
extern int xen_platform_pci_unplug;
bool xen_has_pv_devices(void);
bool xen_has_pv_disk_devices(void);
bool xen_has_pv_nic_devices(void);
bool xen_has_pv_and_legacy_disk_devices(void);
int boot_wait_for_devices(void);

/* vCPU availability from the store (PV guests). */
void xen_arch_register_cpu(int num);
void xen_arch_unregister_cpu(int num);
int setup_vcpu_hotplug_event(void);

/* The toolstack's control requests, and the chain called after every suspend attempt. */
int xen_setup_shutdown_event(void);
struct notifier_block;
void xen_resume_notifier_register(struct notifier_block *nb);
void xen_resume_notifier_unregister(struct notifier_block *nb);

struct boot_params;
/* Fills the boot block from the start-info page, as a boot loader would. */
void xen_fill_boot_params(const struct start_info *si, struct boot_params *bp);
void xen_start_kernel(void);

} // extern "C"

DECLARE_PER_CPU(struct vcpu_info *, xen_vcpu);
DECLARE_PER_CPU(u32, xen_vcpu_id);

static inline bool xen_domain(void) { return xen_domain_type != XEN_NATIVE; }
static inline bool xen_pv_domain(void) { return xen_domain_type == XEN_PV_DOMAIN; }
static inline bool xen_hvm_domain(void) { return xen_domain_type == XEN_HVM_DOMAIN; }
static inline bool xen_feature(unsigned int flag) { return xen_features[flag] != 0; }
static inline bool xen_initial_domain(void)
{
	return xen_domain() && xen_start_info && (xen_start_info->flags & SIF_INITDOMAIN);
}
static inline bool xen_pvh_domain(void)
{
	return xen_pv_domain() && xen_feature(XENFEAT_auto_translated_physmap) &&
	       xen_have_vector_callback;
}
static inline u32 xen_vcpu_nr(int cpu) { return per_cpu(xen_vcpu_id, cpu); }

struct bio_vec;
/* Whether two bio segments are neighbours in machine memory too (the block layer asks under Xen). */
extern "C" bool xen_biovec_phys_mergeable(const struct bio_vec *vec1, const struct bio_vec *vec2);
