/*
 * Feature and bug tests on identification records. Bit n of a record is bit
 * n % 32 of x86_capability[n / 32]; single-bit changes are atomic, so a
 * reader on another processor never sees a torn word.
 */
#pragma once
#include <varno/types.h>
#include <asm/processor.h>

#ifdef __cplusplus
extern "C" {
#endif
/* User-visible names (nullptr: never shown); arch/x86/kernel/cpu/capflags.cpp. */
extern const char *const x86_cap_flags[NCAPINTS * 32];
extern const char *const x86_bug_flags[NBUGINTS * 32];
extern const char *const x86_power_flags[32];

/* Clear @bit in boot_cpu_data and on every processor identified from now on. */
void setup_clear_cpu_cap(unsigned int bit);
/* Set @bit in boot_cpu_data and on every processor identified from now on. */
void setup_force_cpu_cap(unsigned int bit);
#ifdef __cplusplus
}
#endif

static __always_inline bool cpu_has(const struct cpuinfo_x86 *c, unsigned int bit)
{
	return (__atomic_load_n(&c->x86_capability[bit / 32], __ATOMIC_RELAXED) >> (bit % 32)) & 1;
}
static __always_inline void set_cpu_cap(struct cpuinfo_x86 *c, unsigned int bit)
{
	__atomic_fetch_or(&c->x86_capability[bit / 32], 1U << (bit % 32), __ATOMIC_SEQ_CST);
}
static __always_inline void clear_cpu_cap(struct cpuinfo_x86 *c, unsigned int bit)
{
	__atomic_fetch_and(&c->x86_capability[bit / 32], ~(1U << (bit % 32)), __ATOMIC_SEQ_CST);
}

#define boot_cpu_has(bit)   cpu_has(&boot_cpu_data, (bit))
/*
 * Test of the boot processor's feature set on a hot path. A plain test for
 * now; the alternatives code turns it into a patched jump.
 */
#define static_cpu_has(bit)       boot_cpu_has(bit)
#define cpu_feature_enabled(bit)  static_cpu_has(bit)

#define cpu_has_bug(c, bug)       cpu_has((c), (bug))
#define set_cpu_bug(c, bug)       set_cpu_cap((c), (bug))
#define clear_cpu_bug(c, bug)     clear_cpu_cap((c), (bug))
#define boot_cpu_has_bug(bug)     cpu_has_bug(&boot_cpu_data, (bug))
#define static_cpu_has_bug(bug)   static_cpu_has(bug)
#define setup_force_cpu_bug(bug)  setup_force_cpu_cap(bug)
