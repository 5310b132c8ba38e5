/* The hypervisor platform the kernel runs on, chosen once at start-up. */
#pragma once
#include <varno/types.h>

struct cpuinfo_x86;
struct pt_regs;

struct hypervisor_x86 {
	const char *name;
	u32 (*detect)(void);                          /* priority; 0 = not this platform */
	void (*set_cpu_features)(struct cpuinfo_x86 *c);
	void (*init_platform)(void);
	bool (*x2apic_available)(void);
	void (*pin_vcpu)(int cpu);
};

/* Hyper-V feature leaves, read at platform set-up. */
struct ms_hyperv_info {
	u32 features;      /* CPUID 0x40000003 EAX */
	u32 misc_features; /* CPUID 0x40000003 EDX */
	u32 hints;         /* CPUID 0x40000004 EAX */
};

#ifdef __cplusplus
extern "C" {
#endif
extern const struct hypervisor_x86 *x86_hyper;
extern const struct hypervisor_x86 x86_hyper_xen;
extern const struct hypervisor_x86 x86_hyper_vmware;
extern const struct hypervisor_x86 x86_hyper_ms_hyperv;
extern const struct hypervisor_x86 x86_hyper_kvm;
extern struct ms_hyperv_info ms_hyperv;

void init_hypervisor_platform(void);
void init_hypervisor(struct cpuinfo_x86 *c);
bool hypervisor_x2apic_available(void);
void hypervisor_pin_vcpu(int cpu);

/* Hooks of the Hyper-V bus driver modules. */
void hv_setup_vmbus_irq(void (*handler)(void));
void hv_remove_vmbus_irq(void);
void hv_setup_kexec_handler(void (*handler)(void));
void hv_remove_kexec_handler(void);
void hv_setup_crash_handler(void (*handler)(struct pt_regs *regs));
void hv_remove_crash_handler(void);
/* Run by the hyperv_callback_vector entry stub. */
void hyperv_vector_handler(struct pt_regs *regs);
#ifdef __cplusplus
}
#endif
