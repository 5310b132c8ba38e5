/*
 * The initial domain's final ACPI sleep step: Xen, not the domain, runs the
 * physical processors, so the sleep-control values the ACPI core is about
 * to write go to Xen, which enters the sleep state itself.
 */
#include <varno/xen/hypercall.h>
#include <varno/xen/interface_x86.h>
#include <varno/xen/xen.h>
#include <varno/xen/acpi.h>
#include <varno/acpi_osl.h>
#include <varno/bug.h>
#include <varno/printk.h>

static int xen_acpi_notify_hypervisor_state(u8 sleep_state, u32 val_a, u32 val_b, bool extended)
{
	unsigned int bits = extended ? 8 : 16;

	/* Values Xen's record cannot carry are refused before anything is entered. */
	if (unlikely((val_a >> bits) || (val_b >> bits))) {
		WARN(1, "Using more than %u bits of sleep control values %#x/%#x!", bits, val_a, val_b);
		return -1;
	}

	struct xen_platform_op op = {};
	op.cmd = XENPF_enter_acpi_sleep;
	auto *sleep = reinterpret_cast<struct xenpf_enter_acpi_sleep *>(op.u.pad);
	sleep->val_a = (u16)val_a;
	sleep->val_b = (u16)val_b;
	sleep->sleep_state = sleep_state;
	sleep->flags = extended ? XENPF_ACPI_SLEEP_EXTENDED : 0;
	(void)HYPERVISOR_platform_op(&op);
	/* Positive: the platform handled the sleep, the ACPI core writes no register. */
	return 1;
}

extern "C" int xen_acpi_notify_hypervisor_sleep(u8 sleep_state, u32 pm1a_cnt, u32 pm1b_cnt)
{
	return xen_acpi_notify_hypervisor_state(sleep_state, pm1a_cnt, pm1b_cnt, false);
}

extern "C" int xen_acpi_notify_hypervisor_extended_sleep(u8 sleep_state, u32 val_a, u32 val_b)
{
	return xen_acpi_notify_hypervisor_state(sleep_state, val_a, val_b, true);
}
