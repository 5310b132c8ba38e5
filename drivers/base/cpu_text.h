/*
 * The texts of the "offline" and "modalias" files of the cpu subsystem,
 * from the masks and processor record given (drivers/base/cpu.cpp).
 */
#pragma once
#include <varno/types.h>

struct cpumask;
struct cpuinfo_x86;

extern "C" {
/* possible minus online, then the numbers from limit to described - 1 when described > limit. */
ssize_t cpu_offline_text(char *buf, const struct cpumask *possible, const struct cpumask *online,
			 unsigned int described, unsigned int limit);
ssize_t cpu_modalias_text(char *buf, const struct cpuinfo_x86 *c);
}
