/*
 * What the HPET device's suite reaches inside the driver: the expiry
 * handler, driven directly where no comparator route can be had.
 */
#pragma once
#include <varno/interrupt.h>

namespace hpet_char {
irqreturn_t hpet_interrupt(int irq, void *data);
}
