/*
 * STAND-IN for the waiting cross-CPU function call until cross-processor
 * calls exist (arch/x86/lib/cross_call_standin.cpp).
 */
#pragma once

/* 0 once func ran on cpu (interrupts off), -ENXIO for a processor that cannot run it. */
int lib_call_on_cpu_standin(unsigned int cpu, void (*func)(void *), void *info);
