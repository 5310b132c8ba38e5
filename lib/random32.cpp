/*
 * Per-processor LFSR113 generators: seeded weakly from the tick counter,
 * the time-stamp counter and the processor's hardware random source at
 * start-up, fully from the random-number driver late in start-up, and
 * stirred with fresh entropy every 40 to 79 seconds after that.
 */
#include <varno/prandom.h>
#include <varno/cpumask.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/preempt.h>
#include <varno/random.h>
#include <varno/spinlock.h>
#include <varno/timer.h>
#include <asm/cpufeature.h>
#include <asm/cpufeatures.h>

extern "C" {
DEFINE_PER_CPU(struct rnd_state, net_rand_state);

int prandom_init(void);
int prandom_reseed(void);
void __prandom_reseed(bool late);
void __prandom_timer(struct timer_list *unused);
}

namespace {

/* Below these a component's shift register gets stuck. */
constexpr u32 MIN1 = 2, MIN2 = 8, MIN3 = 16, MIN4 = 128;

inline u32 seed(u32 x, u32 m)
{
	return x < m ? x + m : x;
}

inline u32 tausworthe(u32 s, int a, int b, u32 c, int d)
{
	return ((s & c) << d) ^ (((s << a) ^ s) >> b);
}

inline u32 lcg(u32 x)
{
	return x * 69069U;
}

/* A failed attempt leaves 0 in v. */
bool rdseed_once(u32 *v)
{
	bool ok;
	asm volatile("rdseed %0" : "=r"(*v), "=@ccc"(ok));
	return ok;
}

bool rdrand_once(u32 *v)
{
	bool ok;
	asm volatile("rdrand %0" : "=r"(*v), "=@ccc"(ok));
	return ok;
}

constinit DEFINE_TIMER(seed_timer, __prandom_timer);

} // namespace

extern "C" {

u32 prandom_u32_state(struct rnd_state *state)
{
	state->s1 = tausworthe(state->s1, 6, 13, 0xfffffffeU, 18);
	state->s2 = tausworthe(state->s2, 2, 27, 0xfffffff8U, 2);
	state->s3 = tausworthe(state->s3, 13, 21, 0xfffffff0U, 7);
	state->s4 = tausworthe(state->s4, 3, 12, 0xffffff80U, 13);
	return state->s1 ^ state->s2 ^ state->s3 ^ state->s4;
}

void prandom_bytes_state(struct rnd_state *state, void *buf, size_t bytes)
{
	u8 *ptr = static_cast<u8 *>(buf);

	for (; bytes >= sizeof(u32); bytes -= sizeof(u32), ptr += sizeof(u32)) {
		u32 v = prandom_u32_state(state);
		/* Little-endian store, any alignment. */
		__builtin_memcpy(ptr, &v, sizeof(v));
	}
	if (bytes) {
		u32 rem = prandom_u32_state(state);
		do {
			*ptr++ = (u8)rem;
			rem >>= 8;
		} while (--bytes);
	}
}

u32 prandom_u32(void)
{
	preempt_disable();
	u32 res = prandom_u32_state(this_cpu_ptr(&net_rand_state));
	preempt_enable();
	return res;
}

void prandom_bytes(void *buf, size_t bytes)
{
	preempt_disable();
	prandom_bytes_state(this_cpu_ptr(&net_rand_state), buf, bytes);
	preempt_enable();
}

void prandom_warmup(struct rnd_state *state)
{
	for (int i = 0; i < 10; i++)
		prandom_u32_state(state);
}

u32 __extract_hwseed(void)
{
	u32 val = 0;

	if (boot_cpu_has(X86_FEATURE_RDSEED) && rdseed_once(&val))
		return val;
	if (boot_cpu_has(X86_FEATURE_RDRAND)) {
		for (int i = 0; i < 10; i++)
			if (rdrand_once(&val))
				return val;
	}
	return 0;
}

void prandom_seed(u32 entropy)
{
	int cpu;

	for_each_possible_cpu(cpu) {
		struct rnd_state *state = &per_cpu(net_rand_state, cpu);

		state->s1 = seed(state->s1 ^ entropy, MIN1);
		prandom_warmup(state);
	}
}

void prandom_seed_full_state(struct rnd_state *pcpu_state)
{
	int cpu;

	for_each_possible_cpu(cpu) {
		struct rnd_state *state = per_cpu_ptr(pcpu_state, cpu);
		u32 w[4];

		get_random_bytes(w, sizeof(w));
		state->s1 = seed(w[0], MIN1);
		state->s2 = seed(w[1], MIN2);
		state->s3 = seed(w[2], MIN3);
		state->s4 = seed(w[3], MIN4);
		prandom_warmup(state);
	}
}

int __init prandom_init(void)
{
	int cpu;

	for_each_possible_cpu(cpu) {
		struct rnd_state *state = &per_cpu(net_rand_state, cpu);
		u32 weak_seed = (u32)(cpu + jiffies) ^ (u32)rdtsc();

		state->s1 = seed(__extract_hwseed() ^ lcg(weak_seed), MIN1);
		state->s2 = seed(__extract_hwseed() ^ lcg(state->s1), MIN2);
		state->s3 = seed(__extract_hwseed() ^ lcg(state->s2), MIN3);
		state->s4 = seed(__extract_hwseed() ^ lcg(state->s3), MIN4);
		prandom_warmup(state);
	}
	return 0;
}
core_initcall(prandom_init);

void __prandom_timer(struct timer_list *unused)
{
	u32 entropy;

	get_random_bytes(&entropy, sizeof(entropy));
	prandom_seed(entropy);

	/* 40 to 79 whole seconds, so reseeds do not fall into a fixed beat. */
	seed_timer.expires = jiffies + (40 + prandom_u32_max(40)) * HZ;
	add_timer(&seed_timer);
}

/*
 * The random-number driver calls back here once it is fully seeded, and may
 * do so from inside a reseed it was asked for: the try-lock turns such a
 * re-entry (and any concurrent caller) into a no-op instead of a deadlock.
 */
void __prandom_reseed(bool late)
{
	static constinit bool latch = false;
	static constinit DEFINE_SPINLOCK(lock);
	unsigned long flags;

	if (!spin_trylock_irqsave(&lock, flags))
		return;

	if (!(latch && !late)) {
		latch = true;
		prandom_seed_full_state(&net_rand_state);
	}

	spin_unlock_irqrestore(&lock, flags);
}

void prandom_reseed_late(void)
{
	__prandom_reseed(true);
}

int __init prandom_reseed(void)
{
	__prandom_reseed(false);
	seed_timer.expires = jiffies + 40 * HZ;
	add_timer(&seed_timer);
	return 0;
}
late_initcall(prandom_reseed);

} // extern "C"
