/*
 * Fast pseudo-random numbers for uses that need a good spread but no
 * secrecy: L'Ecuyer's four-component combined Tausworthe generator
 * (LFSR113). Never use these where an attacker may profit from guessing.
 */
#pragma once
#include <varno/types.h>
#include <varno/percpu.h>

struct rnd_state {
	u32 s1, s2, s3, s4;
};

struct timer_list;

#ifdef __cplusplus
extern "C" {
#endif

DECLARE_PER_CPU(struct rnd_state, net_rand_state);

u32 prandom_u32_state(struct rnd_state *state);
void prandom_bytes_state(struct rnd_state *state, void *buf, size_t bytes);
u32 prandom_u32(void);
void prandom_bytes(void *buf, size_t bytes);
void prandom_seed(u32 entropy);
void prandom_seed_full_state(struct rnd_state *pcpu_state);
void prandom_reseed_late(void);
void prandom_warmup(struct rnd_state *state);
u32 __extract_hwseed(void);

#ifdef __cplusplus
}
#endif

/* Uniform in [0, ep_ro): the high half of a 64-bit product, no division. */
static inline u32 prandom_u32_max(u32 ep_ro)
{
	return (u32)(((u64)prandom_u32() * ep_ro) >> 32);
}
