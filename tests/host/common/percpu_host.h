/*
 * Controls of the host per-CPU pieces (percpu_host.cpp) for tests.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif
/* The next n dynamic per-CPU allocations fail. */
void host_percpu_fail_next(int n);
/* Dynamic per-CPU allocations currently live. */
int host_percpu_live(void);
/* Processors 0 .. n-1 possible, present, online and active, all of node 0. */
void host_cpus_reset(unsigned int n);
#ifdef __cplusplus
}
#endif
