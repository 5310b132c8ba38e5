/*
 * STAND-IN for the processor sets and hotplug notifications until SMP
 * bring-up and the topology code land: only the boot processor exists, so
 * it is the one possible, present, online and active processor and the one
 * member of node 0. Notifiers are recorded but never called, because no
 * processor comes or goes.
 */
#include <varno/cpu.h>
#include <varno/cpumask.h>

extern "C" {
constinit struct cpumask __cpu_possible_mask = { { 1UL } };
constinit struct cpumask __cpu_online_mask = { { 1UL } };
constinit struct cpumask __cpu_present_mask = { { 1UL } };
constinit struct cpumask __cpu_active_mask = { { 1UL } };
constinit cpumask_var_t node_to_cpumask_map[MAX_NUMNODES] = { { { { 1UL } } } };
}

static constinit ATOMIC_NOTIFIER_HEAD(cpu_chain);

extern "C" int register_cpu_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_register(&cpu_chain, nb);
}

extern "C" void unregister_cpu_notifier(struct notifier_block *nb)
{
	atomic_notifier_chain_unregister(&cpu_chain, nb);
}

/* STAND-IN: no processor can go down yet, so there is no unplug to hold off. */
extern "C" void pin_current_cpu(void)
{
}

extern "C" void unpin_current_cpu(void)
{
}
