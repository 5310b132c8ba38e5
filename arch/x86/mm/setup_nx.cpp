/*
 * Whether page-table entries may carry the no-execute bit, and the default
 * execute semantics of 32-bit programs.
 */
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <varno/errno.h>
#include <asm/pgtable.h>
#include <asm/special_insns.h>
#include <varno/personality.h>

extern "C" {
int disable_nx;
int force_personality32;
int noexec_setup(char *str);
int nonx32_setup(char *str);
}

static bool cpu_has_nx(void)
{
	if (cpuid_eax(0x80000000) < 0x80000001)
		return false;
	return (cpuid_edx(0x80000001) >> 20) & 1;
}

extern "C" void x86_configure_nx(void)
{
	if (cpu_has_nx() && !disable_nx)
		__supported_pte_mask |= _PAGE_NX;
	else
		__supported_pte_mask &= ~_PAGE_NX;
}

extern "C" void __init x86_report_nx(void)
{
	if (!cpu_has_nx())
		printk(KERN_NOTICE "Notice: NX (Execute Disable) protection missing in CPU!\n");
	else if (disable_nx)
		printk(KERN_INFO "NX (Execute Disable) protection: disabled by kernel command line option\n");
	else
		printk(KERN_INFO "NX (Execute Disable) protection: active\n");
}

/* "noexec=on" or "noexec=off". */
extern "C" int noexec_setup(char *str)
{
	if (!str)
		return -EINVAL;
	if (!strncmp(str, "on", 2))
		disable_nx = 0;
	else if (!strncmp(str, "off", 3))
		disable_nx = 1;
	x86_configure_nx();
	return 0;
}
early_param("noexec", noexec_setup);

/* "noexec32=on" or "noexec32=off": whether 32-bit programs get READ_IMPLIES_EXEC. */
extern "C" int nonx32_setup(char *str)
{
	if (!strcmp(str, "on"))
		force_personality32 &= ~READ_IMPLIES_EXEC;
	else if (!strcmp(str, "off"))
		force_personality32 |= READ_IMPLIES_EXEC;
	return 1;
}
__setup("noexec32=", nonx32_setup);
