/* Host stand-ins for the services kernel/smp.cpp calls. */
#include "smp_env.h"

#include "host_prefix.h"
#include <varno/smp.h>
#include <varno/cpumask.h>
#include <varno/completion.h>
#include <varno/workqueue.h>
#include <asm/smp.h>
#include "host_unprefix.h"

SmpEnv smp_env;

void smp_env_reset()
{
	// A fresh object empties the lists, zeroes the counters and puts each processor on node 0.
	smp_env = SmpEnv();
}

static void fake_cpus_done(unsigned int max_cpus)
{
	smp_env.cpus_done_max = max_cpus;
}

// Storage for cpumask_of_node, so node must be 0 or 1.
static struct cpumask node_masks[2];

extern "C" {
DEFINE_PER_CPU(int, cpu_number);
DEFINE_PER_CPU(int, __preempt_count);
int oops_in_progress;
bool early_boot_irqs_disabled;
struct smp_ops smp_ops = { .smp_cpus_done = fake_cpus_done };
struct workqueue_struct *system_wq;

void arch_send_call_function_single_ipi(int cpu) { smp_env.single_ipis.push_back(cpu); }

void arch_send_call_function_ipi_mask(const struct cpumask *mask)
{
	std::vector<int> cpus;
	// Reads the first word of the mask, which covers processors 0 to 63: a word of 0xc is recorded
	// as the set { 2, 3 }.
	for (int cpu = 0; cpu < 64; cpu++)
		if (mask->bits[0] & (1UL << cpu))
			cpus.push_back(cpu);
	smp_env.mask_ipis.push_back(cpus);
}

/* lib/cpumask.cpp's random pick is not used by these calls. */
unsigned int get_random_int(void) { return 0; }
void irq_work_run(void) { smp_env.irq_work_runs++; }
void wake_up_if_idle(int cpu) { smp_env.woken_idle.push_back(cpu); }
void hypervisor_pin_vcpu(int cpu) { smp_env.vcpu_pins.push_back(cpu); }
void arch_disable_smp_support(void) { smp_env.smp_disabled++; }
void idle_threads_init(void) {}
void cpuhp_threads_init(void) {}
void smp_announce(void) {}

int cpu_up(unsigned int cpu)
{
	smp_env.cpu_up_calls.push_back(cpu);
	// Code that looks at the online mask afterwards finds the processor there, as after a real
	// bring-up.
	set_cpu_online(cpu, true);
	return 0;
}

int cpu_to_node(int cpu) { return smp_env.node_of_cpu[cpu]; }

const struct cpumask *cpumask_of_node(int node)
{
	// Rebuilt on each call, so a test may change node_of_cpu at any time. The next call for the
	// same node overwrites the returned mask.
	cpumask_clear(&node_masks[node]);
	for (unsigned int cpu = 0; cpu < 8; cpu++)
		if (smp_env.node_of_cpu[cpu] == node)
			cpumask_set_cpu(cpu, &node_masks[node]);
	return &node_masks[node];
}

/* Work runs at once: smp_call_on_cpu's item is done when queue_work_on returns. */
bool queue_work_on(int cpu, struct workqueue_struct *wq, struct work_struct *work)
{
	work->func(work);
	return true;
}

void complete(struct completion *x) { x->done++; }
// Does not block: it takes off the count that complete added, which works because queue_work_on
// has already run the work.
void wait_for_completion(struct completion *x) { x->done--; }
void __init_swait_queue_head(struct swait_queue_head *q, const char *name, void *key) {}
}
