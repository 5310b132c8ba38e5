/*
 * What the hotplug ladder calls outside itself: the hotplug read lock, the
 * thread hand-over (never used here: no processor has a hotplug thread) and
 * the fixed states' own callbacks, which the tests replace where they matter.
 */
#include "host_prefix.h"
#include <varno/cpu.h>
#include <varno/smp.h>
#include <varno/completion.h>
#include "host_unprefix.h"

#include <cstdlib>

struct task_struct;

extern "C" {
int wake_up_process(struct task_struct *p);
void get_online_cpus(void) {}
void put_online_cpus(void) {}
int wake_up_process(struct task_struct *) { std::abort(); }
/* The processor the tracepoints of the ladder ask for (they have no probes here). */
int cpu_number;
void wait_for_completion(struct completion *) { std::abort(); }
void complete(struct completion *) { std::abort(); }

int bringup_cpu(unsigned int) { return 0; }
int takedown_cpu(unsigned int) { return 0; }
int notify_prepare(unsigned int) { return 0; }
int notify_dead(unsigned int) { return 0; }
int notify_online(unsigned int) { return 0; }
int notify_down_prepare(unsigned int) { return 0; }
int smpboot_create_threads(unsigned int) { return 0; }
int smpboot_unpark_threads(unsigned int) { return 0; }
int smpcfd_prepare_cpu(unsigned int) { return 0; }
int smpcfd_dead_cpu(unsigned int) { return 0; }
int smpcfd_dying_cpu(unsigned int) { return 0; }
int sched_cpu_starting(unsigned int) { return 0; }
int sched_cpu_dying(unsigned int) { return 0; }
int sched_cpu_activate(unsigned int) { return 0; }
int sched_cpu_deactivate(unsigned int) { return 0; }
int rcutree_prepare_cpu(unsigned int) { return 0; }
int rcutree_dead_cpu(unsigned int) { return 0; }
int rcutree_dying_cpu(unsigned int) { return 0; }
int rcutree_online_cpu(unsigned int) { return 0; }
int rcutree_offline_cpu(unsigned int) { return 0; }
int relay_prepare_cpu(unsigned int) { return 0; }
}
