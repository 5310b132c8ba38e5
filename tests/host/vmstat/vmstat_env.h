/*
 * A small fake machine for the statistics tests: host "processors" (the
 * per-CPU area of percpu_host.cpp), nodes and zones with real per-CPU sets,
 * a recorded kernel log, and deterministic stand-ins for the work queue and
 * the per-CPU page drain.
 */
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "host_prefix.h"
#include <varno/mmzone.h>
#include <varno/mm.h>
#include <varno/vmstat.h>
#include <varno/workqueue.h>
#include "host_unprefix.h"
#include "common/printk_host.h"

struct notifier_block;

namespace vmstat_env {

struct ZoneSpec {
	int nid;
	enum zone_type idx;
	unsigned long present;
	unsigned long managed;
	unsigned long wmark_min, wmark_low, wmark_high;
};

/* A fresh machine: ncpus processors; node n holds the processors listed in cpus_of_node[n]. */
void reset(unsigned int ncpus, const std::vector<std::vector<int>> &cpus_of_node = { {} });
struct zone *add_zone(const ZoneSpec &spec);
struct pglist_data *node(int nid);
/* Run as processor cpu (per-CPU accessors and smp_processor_id()). */
void as_cpu(int cpu);

/* The log since the last reset. */
const std::vector<HostLogLine> &log();
int warnings();

/* Per-CPU page drains seen: (zone, processor). */
const std::vector<std::pair<struct zone *, int>> &drains();

/* Delayed work queued and not yet run (the fake queue never runs anything by itself). */
std::vector<struct delayed_work *> queued();
/* The processor the item was last queued for (-1: none, -2: never queued). */
int queued_on(struct delayed_work *dw);
/* Run one queued item as processor cpu; false if it was not queued. */
bool run(struct delayed_work *dw, int cpu);

extern struct notifier_block *cpu_notifier;

} // namespace vmstat_env
