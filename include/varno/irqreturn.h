/*
 * What an interrupt handler tells the core about one interrupt.
 */
#pragma once

enum irqreturn {
	IRQ_NONE = 0,		/* not this device's interrupt */
	IRQ_HANDLED = 1 << 0,	/* handled */
	IRQ_WAKE_THREAD = 1 << 1, /* wake the action's interrupt thread */
};
typedef enum irqreturn irqreturn_t;

/* Results may combine the two bits; anything above 3 is bogus. */
#define IRQ_RETVAL(x) ((x) ? IRQ_HANDLED : IRQ_NONE)
