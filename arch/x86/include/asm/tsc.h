/*
 * The time-stamp counter: its frequency, the scheduler clock built on it and
 * the per-CPU scaling records that turn counter values into nanoseconds.
 */
#pragma once
#include <varno/types.h>
#include <asm/alternative.h>
#include <asm/cpufeatures.h>
#include <asm/special_insns.h>
#include <varno/timekeeping.h>

typedef unsigned long long cycles_t;

struct clocksource;

/*
 * One scaling of a CPU: ns = cyc2ns_offset + ((tsc * cyc2ns_mul) >> cyc2ns_shift).
 * __count holds the readers currently inside this entry, so a writer can
 * tell when the entry it wants to overwrite is no longer in use.
 */
struct cyc2ns_data {
	u32 cyc2ns_mul;
	u32 cyc2ns_shift;
	u64 cyc2ns_offset;
	u32 __count;
	/* u32 hole */
};

/* Two entries per CPU: readers use head while a writer fills the other. */
struct cyc2ns {
	struct cyc2ns_data data[2];
	struct cyc2ns_data *head;
	struct cyc2ns_data *tail;
} __attribute__((aligned(64)));

/*
 * The TSC read ordered after the instructions before it: the processor's own
 * serialising fence is patched in at boot (none where neither is known to
 * order it).
 */
static __always_inline u64 rdtsc_ordered(void)
{
	alternative_2("", "mfence", X86_FEATURE_MFENCE_RDTSC, "lfence", X86_FEATURE_LFENCE_RDTSC);
	return rdtsc();
}

static inline cycles_t get_cycles(void)
{
	return rdtsc();
}

#ifdef __cplusplus
extern "C" {
#endif
extern unsigned int tsc_khz;
extern unsigned int cpu_khz;
/* The TSC clock source; its read is rdtsc_ordered() and nothing else. */
extern struct clocksource clocksource_tsc;
extern int tsc_clocksource_reliable;
extern u32 art_to_tsc_numerator;
extern u32 art_to_tsc_denominator;
extern u64 art_to_tsc_offset;
extern struct clocksource *art_related_clocksource;

void tsc_init(void);
unsigned long native_calibrate_cpu(void);
unsigned long native_calibrate_tsc(void);
unsigned long cpu_khz_from_msr(void);

u64 native_sched_clock(void);
u64 native_sched_clock_from_tsc(u64 tsc);

struct cyc2ns_data *cyc2ns_read_begin(void);
void cyc2ns_read_end(struct cyc2ns_data *data);

void mark_tsc_unstable(const char *reason);
int check_tsc_unstable(void);
int unsynchronized_tsc(void);
struct system_counterval_t convert_art_to_tsc(u64 art);
int recalibrate_cpu_khz(void);
unsigned long calibrate_delay_is_known(void);

void tsc_save_sched_clock_state(void);
void tsc_restore_sched_clock_state(void);

void check_tsc_sync_source(int cpu);
void check_tsc_sync_target(void);
#ifdef __cplusplus
}
#endif
