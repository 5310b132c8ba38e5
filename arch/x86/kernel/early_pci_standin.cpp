/* STAND-IN: see arch/x86/include/asm/pci_direct_standin.h. */
#include <asm/pci_direct_standin.h>
#include <asm/io.h>
#include <asm/special_insns.h>

extern "C" {

/* Type-1 access is what every machine this kernel boots on provides. */
bool early_pci_allowed(void) { return true; }

u32 read_pci_config(u8 bus, u8 slot, u8 func, u8 offset)
{
	outl(0x80000000u | (u32)bus << 16 | (u32)slot << 11 | (u32)func << 8 | offset, 0xcf8);
	return inl(0xcfc);
}

unsigned int standin_boot_cpu_apicid(void) { return cpuid_ebx(1) >> 24; }

} // extern "C"
