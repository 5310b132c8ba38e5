/* The checksum, hash, random-number and arithmetic interfaces as the host tests see them. */
#pragma once

/* Kernel headers before any host library header: the two agree on limits then. */
#include "host_prefix.h"
#include <varno/crc32.h>
#include <varno/crc-t10dif.h>
#include <varno/cryptohash.h>
#include <varno/chacha20.h>
#include <varno/gcd.h>
#include <varno/lcm.h>
#include <varno/int_sqrt.h>
#include <varno/rational.h>
#include <varno/reciprocal_div.h>
#include <varno/math64.h>
#include <varno/win_minmax.h>
#include <varno/dynamic_queue_limits.h>
#include <varno/jiffies.h>
#include <varno/prandom.h>
#include <varno/timer.h>
#include <varno/smp.h>
#include <varno/textsearch.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/slab.h>
#include <varno/flex_proportions.h>
#include <varno/irq_poll.h>
#include <varno/interrupt.h>
#include <varno/cpuhotplug.h>
#include <varno/cpu_rmap.h>
#include <varno/topology.h>
#include "host_unprefix.h"
/* Names the C++ library has too; its limits are spelt for #if. */
#undef clamp
#undef INT_MAX
#undef INT_MIN
#undef UINT_MAX
#undef LONG_MAX
#undef LONG_MIN
#undef ULONG_MAX
#undef LLONG_MAX
#undef LLONG_MIN
#undef ULLONG_MAX

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int crc_t10dif_mod_init(void);

extern "C" {
int prandom_init(void);
int prandom_reseed(void);
void __prandom_reseed(bool late);
void __prandom_timer(struct timer_list *unused);
}

/* Host fakes (host_env.cpp). */

namespace sums_fake {
/* Calls of get_random_bytes, and the byte it fills with (0: all zeros). */
extern int random_bytes_calls;
extern unsigned char random_fill;
/* The last timer passed to add_timer, and how often it was called. */
extern struct timer_list *last_timer;
extern int add_timer_calls;
} // namespace sums_fake

namespace sums_fake {
/* Names passed to __request_module, and a hook run for each (may register an algorithm). */
extern std::vector<std::string> requested_modules;
extern void (*on_request_module)(const char *name);
} // namespace sums_fake

extern "C" {
DECLARE_PER_CPU(struct list_head, blk_cpu_iopoll);
void irq_poll_softirq(struct softirq_action *h);
int irq_poll_cpu_dead(unsigned int cpu);
int irq_poll_setup(void);
}

namespace sums_fake {
/* Softirq handlers installed, and raises per softirq number. */
extern void (*softirq_handler[NR_SOFTIRQS])(struct softirq_action *);
extern int softirq_raised[NR_SOFTIRQS];
/* Calls of msleep; each runs this hook (e.g. the softirq meanwhile). */
extern int msleep_calls;
extern void (*on_msleep)(void);
/* The last hotplug state registered. */
extern const char *cpuhp_name;
extern int (*cpuhp_teardown)(unsigned int);
extern int (*cpuhp_startup)(unsigned int);
} // namespace sums_fake

namespace sums_fake {
/* Everything the code under test printed, concatenated. */
extern std::string printk_log;
} // namespace sums_fake
