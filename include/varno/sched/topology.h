/*
 * The scheduling-domain topology an architecture describes: a table of
 * levels from the hardware-thread siblings up, each with the processors it
 * spans and the sharing flags of its domains. The scheduler builds its
 * domains from the table set with set_sched_topology().
 */
#pragma once
#include <varno/cpumask.h>

struct sched_domain;
struct sched_domain_shared;
struct sched_group;
struct sched_group_capacity;

/* Flag bits of sched_domain::flags. */
#define SD_LOAD_BALANCE       0x0001
#define SD_BALANCE_ON_IDLE    0x0002
#define SD_BALANCE_ON_EXEC    0x0004
#define SD_BALANCE_ON_FORK    0x0008
#define SD_BALANCE_ON_WAKE    0x0010
#define SD_AFFINE_WAKEUP      0x0020
#define SD_ASYM_CAPACITY      0x0040
#define SD_SHARED_CAPACITY    0x0080
#define SD_SHARED_POWER       0x0100
#define SD_SHARED_CACHE       0x0200
#define SD_SERIAL_BALANCE     0x0400
#define SD_PACK_ASYM          0x0800
#define SD_SPREAD_SIBLINGS    0x1000
#define SD_OVERLAPPING_GROUPS 0x2000
#define SD_NUMA_LEVEL         0x4000

/* What a topology level's sd_flags function may return. */
#define SD_TOPOLOGY_FLAGS \
	(SD_ASYM_CAPACITY | SD_SHARED_CAPACITY | SD_SHARED_POWER | SD_SHARED_CACHE | \
	 SD_PACK_ASYM | SD_NUMA_LEVEL)

/* sched_domain_topology_level::flags */
#define SDTL_OVERLAPPING_GROUPS 0x01

struct sd_data {
	struct sched_domain **sd;          /* per-CPU arrays (alloc_percpu) */
	struct sched_domain_shared **sds;
	struct sched_group **sg;
	struct sched_group_capacity **sgc;
};

typedef const struct cpumask *(*sched_domain_mask_f)(int cpu);
typedef int (*sched_domain_flags_f)(void);

struct sched_domain_topology_level {
	sched_domain_mask_f mask;   /* NULL ends a table */
	sched_domain_flags_f sd_flags;
	int flags;
	int numa_level;
	struct sd_data data;
	const char *name;
};

#ifdef __cplusplus
extern "C" {
#endif
void set_sched_topology(struct sched_domain_topology_level *tl);
#ifdef __cplusplus
}
#endif
