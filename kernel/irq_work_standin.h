/*
 * What interrupt work needs from subsystems that do not exist yet; the
 * STAND-IN definitions are in kernel/irq_work_standin.cpp.
 */
#pragma once
#include <varno/types.h>

#include <varno/tick.h>

extern "C" {
/* Asks another processor to run irq_work_run() (the call-function-single interrupt). */
void irq_work_send_ipi(int cpu);
}
