/*
 * Kernel profiling (the "profile=" sample buffer).
 *
 * STAND-IN until kernel profiling is built: profiling is never switched on,
 * so a tick records nothing, which is what the real profile_tick() does
 * while profiling is off.
 */
#pragma once

#define CPU_PROFILING 1

static inline void profile_tick(int type)
{
	(void)type;
}
