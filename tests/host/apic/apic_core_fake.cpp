/*
 * The local-APIC core's state and x2APIC decision as the driver tests set
 * them: the decision only turns x2APIC mode on when a test asks for it.
 */
#include "apic_env.h"

#include "host_prefix.h"
#include <asm/x86_init.h>
#include "host_unprefix.h"

extern "C" {
int disable_apic, x2apic_mode, x2apic_state;
unsigned int apic_verbosity;
int smp_found_config;
/* Only the platform's APIC step is read by the driver selection. */
struct x86_platform_ops x86_platform;

void enable_IR_x2apic(void)
{
	apic_fake().enable_ir_calls++;
	if (apic_fake().ir_sets_x2apic_mode)
		x2apic_mode = 1;
}
}
