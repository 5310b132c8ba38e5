/* The neighbours of the NMI dispatcher, as host fakes the tests steer and inspect. */
#pragma once
#include <string>
#include <vector>
#include <varno/types.h>

struct irq_work;

struct NmiEnv {
	u8 port61 = 0;                    /* what the status port reads */
	std::vector<u8> port61_writes;    /* what was written to it, in order */
	std::vector<std::string> panics;  /* nmi_panic messages */
	int show_regs_calls = 0;
	int watchdog_touches = 0;
	unsigned long udelay_total = 0;
	int printk_nmi_depth = 0;
	std::vector<irq_work *> queued_work;
	u64 clock_ns = 0;                 /* local_clock(); handlers advance it */
	bool on_debug_stack = false;      /* is_debug_stack() of every address */
	int debug_idt_switches = 0;       /* debug_stack_set_zero() not yet reset */
};

NmiEnv &nmi_env();
void nmi_env_reset();
