/* The PC's interval timer as the x86 time set-up uses it. */
#pragma once

#include <varno/i8253.h>
#include <asm/time.h>

extern "C" {
void setup_pit_timer(void);
}
