/*
 * The order in which the x86 time hardware comes up: the HPET's legacy
 * channel or the PIT as the legacy timer interrupt's device, interrupt 0
 * itself, then the TSC.
 */
#include <varno/types.h>
#include <varno/clockchips.h>
#include <varno/init.h>
#include <varno/interrupt.h>
#include <varno/irqreturn.h>
#include <varno/spinlock.h>
#include <asm/hpet.h>
#include <asm/i8253.h>
#include <asm/i8259.h>
#include <asm/ptrace.h>
#include <asm/time.h>
#include <asm/tsc.h>
#include <asm/x86_init.h>

extern "C" {

constinit struct clock_event_device *global_clock_event;

/* Runs in hard-interrupt context even with forced interrupt threads. */
irqreturn_t timer_interrupt(int irq, void *dev_id)
{
	global_clock_event->event_handler(global_clock_event);
	return IRQ_HANDLED;
}

}

namespace {

constinit struct irqaction irq0 = {
	.handler = timer_interrupt,
	.flags = IRQ_REQ_NOBALANCING | IRQ_REQ_IRQPOLL | IRQ_REQ_TIMER | IRQ_REQ_NO_SUSPEND |
		 IRQ_REQ_NO_THREAD,
	.name = "timer",
};

} // namespace

extern "C" {

/*
 * The sample of a profiling tick that hit a spinning lock belongs to the
 * lock's caller: its return address is one of the two words on top of the
 * stack (the other may be saved flags, which never look like a kernel address).
 */
unsigned long profile_pc(struct pt_regs *regs)
{
	unsigned long pc = regs->ip;

	if (!user_mode(regs) && in_lock_functions(pc)) {
		unsigned long *sp = (unsigned long *)regs->sp;

		if (sp[0] >> 22)
			return sp[0];
		if (sp[1] >> 22)
			return sp[1];
	}
	return pc;
}

void __init setup_default_timer_irq(void)
{
	if (!nr_legacy_irqs())
		return;
	setup_irq(0, &irq0);
}

void __init hpet_time_init(void)
{
	if (!hpet_enable())
		setup_pit_timer();
	setup_default_timer_irq();
}

void __init x86_late_time_init(void)
{
	x86_init.timers.timer_init();
	tsc_init();
}

/* Only the hook: the timer hardware needs interrupts set up first. */
void __init time_init(void)
{
	late_time_init = x86_late_time_init;
}

} // extern "C"
