/* A fake interrupt core for the domain and spurious-detection tests. */
#pragma once
#include <string>
#include <vector>

#include "host_prefix.h"
#include "internals.h"
#include <varno/irqdomain.h>
#include <varno/timer.h>
#include <varno/jiffies.h>
#include <varno/numa.h>
#include <varno/rcupdate.h>
#include <varno/nodemask.h>
#include <varno/workqueue.h>
#include <varno/slab.h>
#include "host_unprefix.h"

namespace irq_env {
constexpr int TEST_NR_IRQS = 64;
/* Descriptors 0..TEST_NR_IRQS-1; allocated[] says which exist. */
extern struct irq_desc descs[TEST_NR_IRQS];
extern bool allocated[TEST_NR_IRQS];
/* Recorded calls of the fake core. */
extern std::vector<std::string> calls;
extern int timer_armed;
extern int msleeps;
extern void (*on_msleep)();
/* Simple-work events queued (affinity notifications); the test runs them with run_swork(). */
extern std::vector<struct swork_event *> queued_swork;
/* References taken on the simple-work thread (never reset: the kernel takes one for good). */
extern int swork_refs;
/* 16 CPUs on 4 nodes of 4; siblings are cpu and cpu ^ 1. */
constexpr unsigned int CPUS = 16;

/* Frees every descriptor and clears the records. */
void reset();
/* Makes descriptor irq exist, as the boot-time descriptors do. */
void make_desc(unsigned int irq);
}
