/*
 * Host environment of the interrupt core (irq_env_host.cpp): records of the
 * calls it makes into neighbouring subsystems, the interrupt threads the
 * test runs itself, and a software interrupt chip with counters.
 */
#pragma once
#include <cstddef>

#include "host_prefix.h"
#include <varno/irq.h>
#include <varno/irqdesc.h>
#include <varno/interrupt.h>
#include "../../../kernel/irq/internals.h"
#include "host_unprefix.h"

struct IrqHostCalls {
	int note_interrupt = 0;
	int last_note_ret = -1;
	int check_irq_resend = 0;
	int setup_affinity = 0;
	int activate = 0;
	int deactivate = 0;
	int ack_bad_irq = 0;
	int bh_disable = 0;
	int bh_enable = 0;     /* runs softirqs */
	int bh_enable_nosoftirq = 0;
	int system_wakeups = 0;  /* a line armed for wakeup fired while suspended */
};

IrqHostCalls &irq_host_calls();
/* What arch_dynirq_lower_bound answers (the architecture's first dynamic number). */
extern "C" unsigned int irq_host_dynirq_base;
void irq_host_reset();

/* Interrupt threads with a pass due; the test runs them (all, or the oldest one). */
size_t irq_host_work_pending();
void irq_host_run_work();
bool irq_host_run_one();
/* The task of the i-th live kernel thread (creation order), or null. */
struct task_struct *irq_host_thread_task(size_t i);

/* A software interrupt chip: every operation counts its calls. */
struct FakeChip {
	irq_chip chip{};
	int startup = 0, shutdown = 0, enable = 0, disable = 0;
	int ack = 0, mask = 0, mask_ack = 0, unmask = 0, eoi = 0;
	int set_type = 0, set_wake = 0, request_res = 0, release_res = 0;
	int set_type_ret = 0;       /* what irq_set_type returns */
	int set_wake_ret = 0;
	int request_res_ret = 0;
	bool hw_masked = false;     /* what the hardware would show */

	/* flags: IRQCHIP_*; with_disable: provide irq_disable; with_mask_ack: irq_mask_ack. */
	explicit FakeChip(unsigned long flags = 0, bool with_disable = false, bool with_mask_ack = false);
	void reset_counts();
};
