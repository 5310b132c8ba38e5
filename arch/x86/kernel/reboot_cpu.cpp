/*
 * Processor primitives of the restart path: the BIOS warm-boot flag, VMX
 * off, the triple fault and the jump into the real-mode restart code.
 */
#include <varno/types.h>
#include <varno/smp.h>
#include <asm/cpufeature.h>
#include <asm/desc.h>
#include <asm/extable.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/realmode.h>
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

/* The far pointer of the jump below: in the image, which the trampoline's page table maps. */
static constinit struct {
	u32 ip;
	u32 cs;
} __packed real_restart_vector;

extern "C" void reboot_real_mode_jump(unsigned int type)
{
	struct desc_ptr gdt;

	/* The trampoline is copied and relocated by init_real_mode; before that there is none. */
	if (!trampoline_cr4_features)
		return;

	real_restart_vector.ip = real_mode_header->machine_real_restart_asm;
	real_restart_vector.cs = real_mode_header->machine_real_restart_seg;

	/*
	 * The trampoline's page table maps low memory one to one and the
	 * kernel image, not the direct map: the jump reads its code segment
	 * from this processor's GDT through the table's physical address.
	 */
	gdt.size = GDT_ENTRIES * 8 - 1;
	gdt.address = (unsigned long)slow_virt_to_phys(per_cpu(gdt_page, smp_processor_id()).gdt);

	/* Long mode cannot be left with PCIDE set. */
	if (boot_cpu_has(X86_FEATURE_PCID))
		cr4_clear_bits(X86_CR4_PCIDE);

	/* No stack from here on: the kernel's may not be mapped by the trampoline's table. */
	asm volatile("lgdt %0\n\t"
		     "mov %1, %%cr3\n\t"
		     "ljmpl *%2"
		     : : "m"(gdt), "r"((unsigned long)real_mode_header->trampoline_pgd),
		       "m"(real_restart_vector), "a"(type) : "memory");
	__builtin_unreachable();
}
