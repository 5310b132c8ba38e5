/*
 * The KVM hypervisor's guest interface: how a guest finds the hypervisor, the
 * features it offers, the registers through which the guest hands it shared
 * areas, and the layout of those areas. The layouts are the hypervisor's ABI.
 */
#pragma once
#include <varno/types.h>
#include <asm/msr-index.h>

/* CPUID leaves, probed from the first base up in steps of 0x100. */
#define KVM_CPUID_SIGNATURE      0x40000000u
#define KVM_CPUID_SIGNATURE_END  0x40010000u
#define KVM_CPUID_FEATURES       0x00000001u /* offset from the base */

/* Feature bits of the features leaf's EAX. */
#define KVM_FEATURE_CLOCKSOURCE       0
#define KVM_FEATURE_NOP_IO_DELAY      1
#define KVM_FEATURE_CLOCKSOURCE2      3
#define KVM_FEATURE_ASYNC_PF          4
#define KVM_FEATURE_STEAL_TIME        5
#define KVM_FEATURE_PV_EOI            6
#define KVM_FEATURE_PV_UNHALT         7
#define KVM_FEATURE_CLOCKSOURCE_STABLE_BIT 24

/* Registration registers. */

#define KVM_MSR_ENABLED            1
#define KVM_ASYNC_PF_ENABLED       (1 << 0)
#define KVM_ASYNC_PF_SEND_ALWAYS   (1 << 1)
#define KVM_PV_EOI_ENABLED         KVM_MSR_ENABLED
#define KVM_PV_EOI_BIT             0

/* Hypercalls. */
#define KVM_HC_KICK_CPU 5

/* kvm_vcpu_pv_apf_data::reason */
#define KVM_PV_REASON_PAGE_NOT_PRESENT 1
#define KVM_PV_REASON_PAGE_READY       2

/* Steal time: nanoseconds this virtual CPU was runnable but not running. */
struct kvm_steal_time {
	u64 steal;
	u32 version; /* odd while the host updates */
	u32 flags;
	u32 pad[12];
};

/* The async page fault reason word; enabled is the guest's own. */
struct kvm_vcpu_pv_apf_data {
	u32 reason;
	u8 pad[60];
	u32 enabled;
} __attribute__((aligned(64)));

static_assert(sizeof(struct kvm_steal_time) == 64, "hypervisor ABI");
static_assert(__builtin_offsetof(struct kvm_vcpu_pv_apf_data, enabled) == 64, "hypervisor ABI");

struct pt_regs;

#ifdef __cplusplus
extern "C" {
#endif
/* The hypervisor base leaf, 0 when not running on KVM. */
u32 kvm_detect(void);
bool kvm_para_available(void);
unsigned int kvm_arch_para_features(void);
void kvm_guest_init(void);
void kvm_apf_trap_init(void);
u32 kvm_read_and_reset_pf_reason(void);
void kvm_async_pf_task_wait(u32 token);
void kvm_async_pf_task_wake(u32 token);
void do_async_page_fault(struct pt_regs *regs, unsigned long error_code);
u64 kvm_steal_clock(int cpu);
void kvm_disable_steal_time(void);
void kvm_spinlock_init(void);
#ifdef __cplusplus
}
#endif

static inline bool kvm_para_has_feature(unsigned int feature)
{
	return !!(kvm_arch_para_features() & (1u << feature));
}

/* Two-argument hypercall (VMCALL): nr in RAX, p1 in RBX, p2 in RCX. */
static inline long kvm_hypercall2(unsigned int nr, unsigned long p1, unsigned long p2)
{
	long ret;
	asm volatile("vmcall" : "=a"(ret) : "a"(nr), "b"(p1), "c"(p2) : "memory");
	return ret;
}
