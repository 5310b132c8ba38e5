/*
 * The host stand-ins around kernel/smp.cpp: what the interrupt sender was
 * asked to do, and the services the calls reach.
 */
#pragma once
#include <vector>

struct SmpEnv {
	std::vector<int> single_ipis;             /* processors sent the single-call interrupt */
	std::vector<std::vector<int>> mask_ipis;  /* processor sets sent the call-function interrupt */
	int irq_work_runs = 0;
	int smp_disabled = 0;
	std::vector<int> woken_idle;
	std::vector<int> vcpu_pins;
	std::vector<unsigned int> cpu_up_calls;
	unsigned int cpus_done_max = 0;
	int node_of_cpu[8] = {};
};

extern SmpEnv smp_env;
void smp_env_reset();
