/*
 * Host environment of the slab tests: the kernel log as lines, warning
 * traps counted instead of fatal, a boot of the allocator once per process
 * and fakes for the few services the allocator reaches beyond pages.
 */
#pragma once
#include <string>
#include <vector>

#include "host_prefix.h"
#include <varno/slab.h>
#include <varno/slub_def.h>
#include <varno/mm.h>
#include <varno/page-flags.h>
#include <varno/percpu.h>
#include <varno/uaccess.h>
#include <varno/memory.h>
#include <varno/notifier.h>
#include "../../../mm/slab.h"
#include "host_unprefix.h"

#include "common/log_lines_host.h"
#include "common/physmem_host.h"

/* Boots the allocator (kmem_cache_init) the first time; clears the log. */
void slab_env_boot();
/*
 * Pages held by slabs with no object in use are released from every cache,
 * so the page count afterwards depends only on live objects: the base of the
 * leak checks.
 */
long slab_env_settled_pages();
/* The log lines since the last clear, text only. */
std::vector<std::string> slab_log_texts();
void slab_log_clear();
/* Whether a log line contains text. */
bool slab_log_has(const std::string &text);
/* Warnings (WARN_ON and friends) trapped since the last clear. */
int slab_env_warnings();
/* Zone slab counters kept by the fake mod_zone_page_state: unreclaimable pages. */
long slab_env_zone_slab_pages();
/* Also write every log line to stderr (for death tests). */
extern bool slab_env_echo_log;
/* The fake sysfs refuses the links of merged names (-ENOMEM) while set. */
extern bool slab_env_alias_fails;
/*
 * The stack the fake save_stack_trace walks, innermost frame first (five
 * made-up return addresses unless a test sets others).
 */
extern std::vector<unsigned long> slab_env_stack_frames;
/* Last pointer the fake vfree got. */
extern const void *slab_env_last_vfree;
/*
 * Memory groups (memcg_host.cpp): with accounting on, allocations from
 * memcg_host_root come from memcg_host_copy when both are set; a charge of
 * an order above memcg_host_charge_max_order is refused.
 */
extern struct kmem_cache *memcg_host_root, *memcg_host_copy;
extern int memcg_host_charge_max_order;
/* What the caches registered on the memory notifier chain at boot. */
extern struct notifier_block *slab_env_memory_nb;
/* The test's "task stack" (16 KiB) for the user-copy checks. */
extern char slab_env_stack[16384];
/* The pid of the task the tests run as. */
constexpr int SLAB_ENV_PID = 4321;
/* Addresses below this "fault" for the safe accessors. */
constexpr unsigned long SLAB_ENV_UNMAPPED_END = 0x10000;
/* Read-only data and text of the "image". */
extern "C" const char slab_env_ro_string[];
extern "C" const char _stext[], _etext[];

/* The cache an object came from. */
inline struct kmem_cache *cache_of(const void *p)
{
	return compound_head(virt_to_page(p))->slab_cache;
}
