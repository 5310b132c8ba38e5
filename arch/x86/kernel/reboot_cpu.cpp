/*
 * Processor primitives of the restart path: the BIOS warm-boot flag, VMX
 * off and the triple fault.
 */
#include <varno/types.h>
#include <asm/cpufeature.h>
#include <asm/extable.h>
#include <asm/page.h>
#include <asm/processor.h>
#include <asm/reboot.h>
#include <asm/special_insns.h>
#include <asm/tlbflush.h>

/* The BIOS data area word the firmware reads on reset: 0x1234 skips the memory test. */
#define BIOS_WARM_BOOT_FLAG 0x472

extern "C" void reboot_write_warm_flag(u16 value)
{
	*(volatile u16 *)__va(BIOS_WARM_BOOT_FLAG) = value;
}

extern "C" bool reboot_cpu_vmx_enabled(void)
{
	return boot_cpu_has(X86_FEATURE_VMX) && (__read_cr4() & X86_CR4_VMXE);
}

extern "C" void reboot_cpu_vmxoff(void)
{
	/* VMXOFF faults unless the processor is in VMX operation: the exception table catches that. */
	asm volatile("1: vmxoff\n"
		     "2:\n" _ASM_EXTABLE(1b, 2b) ::: "cc", "memory");
	cr4_clear_bits(X86_CR4_VMXE);
}

extern "C" void reboot_triple_fault(void)
{
	struct {
		u16 limit;
		u64 base;
	} __packed no_idt = { 0, 0 };

	/* With no descriptor table the breakpoint cannot be delivered: the processor shuts down. */
	asm volatile("lidt %0; int3" : : "m"(no_idt));
}
