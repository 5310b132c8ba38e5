/*
 * What interrupt work needs from subsystems that do not exist yet; the
 * STAND-IN definitions are in kernel/irq_work_standin.cpp.
 */
#pragma once
#include <varno/types.h>

#include <varno/tick.h>
