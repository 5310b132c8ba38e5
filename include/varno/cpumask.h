/*
 * Processor sets: fixed 512-bit bitmaps embedded in their owners. Searches
 * run over all 512 bits; iterations stop at nr_cpu_ids.
 */
#pragma once
#include <varno/types.h>
#include <varno/bitmap.h>
#include <varno/percpu.h>
#include <varno/smp.h>

struct cpumask {
	unsigned long bits[BITS_TO_LONGS(NR_CPUS)];
};
typedef struct cpumask cpumask_t;
typedef struct cpumask cpumask_var_t[1];

#define nr_cpumask_bits   ((unsigned int)NR_CPUS)
#define cpumask_bits(maskp) ((maskp)->bits)
#define MAX_NUMNODES      64

#ifdef __cplusplus
extern "C" {
#endif
extern struct cpumask __cpu_possible_mask;
extern struct cpumask __cpu_online_mask;
extern struct cpumask __cpu_present_mask;
extern struct cpumask __cpu_active_mask;
extern cpumask_var_t node_to_cpumask_map[MAX_NUMNODES];

int cpumask_next_and(int n, const struct cpumask *src1p, const struct cpumask *src2p);
int cpumask_any_but(const struct cpumask *mask, unsigned int cpu);
int cpumask_next_wrap(int n, const struct cpumask *mask, int start, bool wrap);
unsigned int cpumask_local_spread(unsigned int i, int node);
#ifdef __cplusplus
}
#endif

#define cpu_possible_mask ((const struct cpumask *)&__cpu_possible_mask)
#define cpu_online_mask   ((const struct cpumask *)&__cpu_online_mask)
#define cpu_present_mask  ((const struct cpumask *)&__cpu_present_mask)
#define cpu_active_mask   ((const struct cpumask *)&__cpu_active_mask)

static inline unsigned int cpumask_check(unsigned int cpu) { return cpu; }

static inline unsigned int cpumask_first(const struct cpumask *srcp)
{
	/* Most sets hold one of the first 64 processors: found inline. */
	const unsigned long first = cpumask_bits(srcp)[0];
	if (likely(first))
		return (unsigned int)__ffs(first);
	return (unsigned int)find_first_bit(cpumask_bits(srcp), nr_cpumask_bits);
}
static inline unsigned int cpumask_last(const struct cpumask *srcp)
{
	return (unsigned int)find_last_bit(cpumask_bits(srcp), nr_cpumask_bits);
}
static inline unsigned int cpumask_next(int n, const struct cpumask *srcp)
{
	return (unsigned int)find_next_bit(cpumask_bits(srcp), nr_cpumask_bits, (unsigned long)(n + 1));
}
static inline unsigned int cpumask_next_zero(int n, const struct cpumask *srcp)
{
	return (unsigned int)find_next_zero_bit(cpumask_bits(srcp), nr_cpumask_bits, (unsigned long)(n + 1));
}
#define cpumask_any(srcp) cpumask_first(srcp)

#define for_each_cpu(cpu, mask) \
	for ((cpu) = -1; (cpu) = (int)cpumask_next((cpu), (mask)), (unsigned int)(cpu) < nr_cpu_ids;)
#define for_each_cpu_not(cpu, mask) \
	for ((cpu) = -1; (cpu) = (int)cpumask_next_zero((cpu), (mask)), (unsigned int)(cpu) < nr_cpu_ids;)
#define for_each_cpu_and(cpu, mask, and_mask) \
	for ((cpu) = -1; (cpu) = cpumask_next_and((cpu), (mask), (and_mask)), (unsigned int)(cpu) < nr_cpu_ids;)
#define for_each_cpu_wrap(cpu, mask, start) \
	for ((cpu) = cpumask_next_wrap((start) - 1, (mask), (start), false); (unsigned int)(cpu) < nr_cpumask_bits; \
	     (cpu) = cpumask_next_wrap((cpu), (mask), (start), true))
#define for_each_possible_cpu(cpu) for_each_cpu((cpu), cpu_possible_mask)
#define for_each_online_cpu(cpu)   for_each_cpu((cpu), cpu_online_mask)
#define for_each_present_cpu(cpu)  for_each_cpu((cpu), cpu_present_mask)

static inline void cpumask_set_cpu(unsigned int cpu, struct cpumask *dstp) { set_bit(cpu, cpumask_bits(dstp)); }
static inline void __cpumask_set_cpu(unsigned int cpu, struct cpumask *dstp) { __set_bit(cpu, cpumask_bits(dstp)); }
static inline void cpumask_clear_cpu(int cpu, struct cpumask *dstp) { clear_bit(cpu, cpumask_bits(dstp)); }
static inline void __cpumask_clear_cpu(int cpu, struct cpumask *dstp) { __clear_bit(cpu, cpumask_bits(dstp)); }
static inline bool cpumask_test_cpu(int cpu, const struct cpumask *srcp) { return test_bit(cpu, cpumask_bits(srcp)); }
static inline bool cpumask_test_and_set_cpu(int cpu, struct cpumask *srcp) { return test_and_set_bit(cpu, cpumask_bits(srcp)); }
static inline bool cpumask_test_and_clear_cpu(int cpu, struct cpumask *srcp) { return test_and_clear_bit(cpu, cpumask_bits(srcp)); }
static inline void cpumask_setall(struct cpumask *dstp) { bitmap_fill(cpumask_bits(dstp), nr_cpumask_bits); }
static inline void cpumask_clear(struct cpumask *dstp) { bitmap_zero(cpumask_bits(dstp), nr_cpumask_bits); }
static inline int cpumask_and(struct cpumask *d, const struct cpumask *a, const struct cpumask *b)
{
	return bitmap_and(cpumask_bits(d), cpumask_bits(a), cpumask_bits(b), nr_cpumask_bits);
}
static inline void cpumask_or(struct cpumask *d, const struct cpumask *a, const struct cpumask *b)
{
	bitmap_or(cpumask_bits(d), cpumask_bits(a), cpumask_bits(b), nr_cpumask_bits);
}
static inline void cpumask_xor(struct cpumask *d, const struct cpumask *a, const struct cpumask *b)
{
	bitmap_xor(cpumask_bits(d), cpumask_bits(a), cpumask_bits(b), nr_cpumask_bits);
}
static inline int cpumask_andnot(struct cpumask *d, const struct cpumask *a, const struct cpumask *b)
{
	return bitmap_andnot(cpumask_bits(d), cpumask_bits(a), cpumask_bits(b), nr_cpumask_bits);
}
static inline void cpumask_complement(struct cpumask *d, const struct cpumask *s)
{
	bitmap_complement(cpumask_bits(d), cpumask_bits(s), nr_cpumask_bits);
}
static inline bool cpumask_equal(const struct cpumask *a, const struct cpumask *b)
{
	return bitmap_equal(cpumask_bits(a), cpumask_bits(b), nr_cpumask_bits);
}
static inline bool cpumask_intersects(const struct cpumask *a, const struct cpumask *b)
{
	return bitmap_intersects(cpumask_bits(a), cpumask_bits(b), nr_cpumask_bits);
}
static inline bool cpumask_subset(const struct cpumask *a, const struct cpumask *b)
{
	return bitmap_subset(cpumask_bits(a), cpumask_bits(b), nr_cpumask_bits);
}
static inline bool cpumask_empty(const struct cpumask *s) { return bitmap_empty(cpumask_bits(s), nr_cpumask_bits); }
static inline bool cpumask_full(const struct cpumask *s) { return bitmap_full(cpumask_bits(s), nr_cpumask_bits); }
static inline unsigned int cpumask_weight(const struct cpumask *s)
{
	return (unsigned int)bitmap_weight(cpumask_bits(s), nr_cpumask_bits);
}
static inline void cpumask_copy(struct cpumask *d, const struct cpumask *s)
{
	bitmap_copy(cpumask_bits(d), cpumask_bits(s), nr_cpumask_bits);
}

static inline int cpumask_parse_user(const char __user *buf, int len, struct cpumask *dstp)
{
	return bitmap_parse_user(buf, (unsigned int)len, cpumask_bits(dstp), (int)nr_cpumask_bits);
}
static inline int cpumask_parselist_user(const char __user *buf, int len, struct cpumask *dstp)
{
	return bitmap_parselist_user(buf, (unsigned int)len, cpumask_bits(dstp), (int)nr_cpumask_bits);
}
static inline int cpumask_parse(const char *buf, struct cpumask *dstp)
{
	const char *nl = strchrnul(buf, '\n');
	return bitmap_parse(buf, (unsigned int)(nl - buf), cpumask_bits(dstp), (int)nr_cpumask_bits);
}
static inline int cpulist_parse(const char *buf, struct cpumask *dstp)
{
	return bitmap_parselist(buf, cpumask_bits(dstp), (int)nr_cpumask_bits);
}
static inline int cpumap_print_to_pagebuf(bool list, char *buf, const struct cpumask *mask)
{
	return bitmap_print_to_pagebuf(list, buf, cpumask_bits(mask), (int)nr_cpu_ids);
}

#define num_online_cpus()   cpumask_weight(cpu_online_mask)
#define num_possible_cpus() cpumask_weight(cpu_possible_mask)
#define num_present_cpus()  cpumask_weight(cpu_present_mask)
#define cpu_online(cpu)     cpumask_test_cpu((cpu), cpu_online_mask)
#define cpu_possible(cpu)   cpumask_test_cpu((cpu), cpu_possible_mask)
#define cpu_present(cpu)    cpumask_test_cpu((cpu), cpu_present_mask)
#define cpu_active(cpu)     cpumask_test_cpu((cpu), cpu_active_mask)

/* Processor hotplug (kernel/cpu.cpp) moves processors between the four sets. */
static inline void set_cpu_possible(unsigned int cpu, bool possible)
{
	if (possible)
		cpumask_set_cpu(cpu, &__cpu_possible_mask);
	else
		cpumask_clear_cpu((int)cpu, &__cpu_possible_mask);
}
static inline void set_cpu_present(unsigned int cpu, bool present)
{
	if (present)
		cpumask_set_cpu(cpu, &__cpu_present_mask);
	else
		cpumask_clear_cpu((int)cpu, &__cpu_present_mask);
}
static inline void set_cpu_online(unsigned int cpu, bool online)
{
	if (online)
		cpumask_set_cpu(cpu, &__cpu_online_mask);
	else
		cpumask_clear_cpu((int)cpu, &__cpu_online_mask);
}
static inline void set_cpu_active(unsigned int cpu, bool active)
{
	if (active)
		cpumask_set_cpu(cpu, &__cpu_active_mask);
	else
		cpumask_clear_cpu((int)cpu, &__cpu_active_mask);
}
#define cpu_is_offline(cpu) (!cpu_online(cpu))

#ifdef __cplusplus
extern "C" {
#endif
/* A mask with every bit set, and rows from which any one-bit mask is taken without storage. */
extern const unsigned long cpu_all_bits[BITS_TO_LONGS(NR_CPUS)];
extern const unsigned long cpu_bit_bitmap[BITS_PER_LONG + 1][BITS_TO_LONGS(NR_CPUS)];
#ifdef __cplusplus
}
#endif
#define cpu_all_mask ((const struct cpumask *)cpu_all_bits)

/* A mask holding just one CPU, for devices and threads bound to it. */
namespace cpumask_detail {
struct single_cpu_masks {
	struct cpumask m[NR_CPUS];
};
constexpr single_cpu_masks make_single_cpu_masks()
{
	single_cpu_masks t{};
	for (unsigned int c = 0; c < NR_CPUS; c++)
		t.m[c].bits[c / BITS_PER_LONG] = 1UL << (c % BITS_PER_LONG);
	return t;
}
inline constexpr single_cpu_masks cpu_single_masks = make_single_cpu_masks();
} // namespace cpumask_detail

static inline const struct cpumask *cpumask_of(unsigned int cpu)
{
	return &cpumask_detail::cpu_single_masks.m[cpu];
}

/* The arguments "%*pb" and "%*pbl" take for a processor mask. */
#ifndef cpumask_pr_args
#define cpumask_pr_args(maskp) (int)nr_cpu_ids, cpumask_bits(maskp)
#endif
