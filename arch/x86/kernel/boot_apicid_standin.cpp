/* STAND-IN: see arch/x86/include/asm/boot_apicid_standin.h. */
#include <asm/boot_apicid_standin.h>
#include <asm/special_insns.h>

extern "C" unsigned int standin_boot_cpu_apicid(void) { return cpuid_ebx(1) >> 24; }
