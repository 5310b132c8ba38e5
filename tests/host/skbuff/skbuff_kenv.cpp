/*
 * Kernel-side environment of the socket-buffer tests: one task whose
 * page-fault and migration pinning the fragment mappings count, and a
 * clock the rate limiter reads.
 */
#include <varno/sched.h>
#include <varno/percpu.h>
#include <varno/jiffies.h>
#include <varno/cpumask.h>

extern "C" {
volatile unsigned long jiffies = 100000;
int skb_test_migrate_disabled;
/* One processor, online: the free paths' trace events (never enabled here) test it. */
int cpu_number;
struct cpumask __cpu_online_mask = { { 1UL } };

static struct task_struct skb_test_task;
DEFINE_PER_CPU(struct task_struct *, current_task) = &skb_test_task;

void migrate_disable(void) { skb_test_migrate_disabled++; }
void migrate_enable(void) { skb_test_migrate_disabled--; }

int skb_test_pagefaults_disabled(void) { return skb_test_task.pagefault_disabled; }
}

#include <asm/checksum_64.h>
#include <varno/string.h>

/* The copying checksum is assembly in the kernel; here a copy and the C sum. */
extern "C" __wsum csum_partial_copy_nocheck(const void *src, void *dst, int len, __wsum sum)
{
	memcpy(dst, src, (size_t)len);
	return csum_partial(dst, len, sum);
}
