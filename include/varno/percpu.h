/*
 * Per-CPU variables. Each variable lives in the .percpu.data template; every
 * processor gets a copy at __per_cpu_offset[cpu] from the template, and the
 * GS base of a processor holds its own offset, so "%gs:var" is that
 * processor's copy. Before setup_per_cpu_areas() the boot processor's offset
 * is 0 and it uses the template itself.
 */
#pragma once
#include <varno/types.h>

#define NR_CPUS 512

#define DEFINE_PER_CPU_SECTION(type, name, sec) \
	[[gnu::section(".percpu.data" sec)]] __typeof__(type) name
#define DEFINE_PER_CPU(type, name)               DEFINE_PER_CPU_SECTION(type, name, "")
#define DEFINE_PER_CPU_PAGE_ALIGNED(type, name)  \
	[[gnu::section(".percpu.data..page_aligned"), gnu::aligned(4096)]] __typeof__(type) name
#define DEFINE_PER_CPU_FIRST(type, name)         DEFINE_PER_CPU_SECTION(type, name, "..first")
/*
 * What the entry code touches before it has switched to the full page
 * tables: page-table isolation maps these pages, and only these, of each
 * processor's copy into the tables user mode runs on.
 */
#define DEFINE_PER_CPU_USER_MAPPED(type, name)   DEFINE_PER_CPU_SECTION(type, name, "..user_mapped")
#define DEFINE_PER_CPU_PAGE_ALIGNED_USER_MAPPED(type, name) \
	[[gnu::section(".percpu.data..user_mapped..page_aligned"), gnu::aligned(4096)]] __typeof__(type) name
#define DECLARE_PER_CPU(type, name)              extern __typeof__(type) name
#define DECLARE_PER_CPU_PAGE_ALIGNED(type, name) extern __typeof__(type) name

#ifdef __cplusplus
extern "C" {
#endif
extern unsigned long __per_cpu_offset[NR_CPUS];
extern char __per_cpu_start[], __per_cpu_end[], __per_cpu_load[];
/* The page-aligned user-mapped part of the template. */
extern char __per_cpu_user_mapped_start[], __per_cpu_user_mapped_end[];
#ifdef __cplusplus
}
#endif

#define per_cpu_offset(cpu) (__per_cpu_offset[(cpu)])
#define per_cpu_ptr(ptr, cpu) \
	((__typeof__(ptr))((unsigned long)(ptr) + per_cpu_offset(cpu)))
#define per_cpu(var, cpu) (*per_cpu_ptr(&(var), (cpu)))

#ifdef __cplusplus
extern "C" {
#endif
DECLARE_PER_CPU(unsigned long, this_cpu_off);
#ifdef __cplusplus
}
#endif

/* Reads and writes of this processor's copy, each one instruction. */
#define __percpu_arg(x) "%%gs:%" #x
template <typename T>
static __always_inline T percpu_read_impl(const T &var)
{
	static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
	T val;
	asm volatile("mov %%gs:%1, %0" : "=r"(val) : "m"(var));
	return val;
}
/*
 * A read of a copy that never changes under the code reading it (the
 * running task: a switch changes it only for the code that then runs). Not
 * volatile and without a memory operand, so the compiler reads it once per
 * function, across calls and barriers.
 */
template <typename T>
static __always_inline T percpu_read_stable_impl(const T &var)
{
	static_assert(sizeof(T) == 8);
	T val;
	asm("mov %%gs:%P1, %0" : "=r"(val) : "p"(&var));
	return val;
}
/*
 * Writes and adds take a constant as an immediate (no register loaded
 * first), so they carry the operand size in the instruction's suffix.
 */
template <typename T, typename V>
static __always_inline void percpu_write_impl(T &var, V v)
{
	static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
	T val = static_cast<T>(v);
	if constexpr (sizeof(T) == 1)
		asm volatile("movb %1, %%gs:%0" : "+m"(var) : "qi"(val));
	else if constexpr (sizeof(T) == 2)
		asm volatile("movw %1, %%gs:%0" : "+m"(var) : "ri"(val));
	else if constexpr (sizeof(T) == 4)
		asm volatile("movl %1, %%gs:%0" : "+m"(var) : "ri"(val));
	else
		asm volatile("movq %1, %%gs:%0" : "+m"(var) : "re"(val));
}
template <typename T, typename V>
static __always_inline void percpu_add_impl(T &var, V v)
{
	static_assert(sizeof(T) == 4 || sizeof(T) == 8);
	T val = static_cast<T>(v);
	if constexpr (sizeof(T) == 4)
		asm volatile("addl %1, %%gs:%0" : "+m"(var) : "ri"(val));
	else
		asm volatile("addq %1, %%gs:%0" : "+m"(var) : "re"(val));
}

#define this_cpu_read(var)     percpu_read_impl(var)
#define this_cpu_read_stable(var) percpu_read_stable_impl(var)
#define this_cpu_write(var, v) percpu_write_impl(var, v)
#define this_cpu_add(var, v)   percpu_add_impl(var, v)
#define this_cpu_sub(var, v)   percpu_add_impl(var, -(v))
#define this_cpu_inc(var)      percpu_add_impl(var, 1)
#define this_cpu_dec(var)      percpu_add_impl(var, -1)
#define __this_cpu_read        this_cpu_read
#define __this_cpu_write       this_cpu_write
#define __this_cpu_add         this_cpu_add
#define __this_cpu_inc         this_cpu_inc
#define __this_cpu_dec         this_cpu_dec
#define raw_cpu_read           this_cpu_read
#define raw_cpu_write          this_cpu_write

#define this_cpu_ptr(ptr) \
	((__typeof__(ptr))((unsigned long)(ptr) + this_cpu_read(this_cpu_off)))
#define raw_cpu_ptr   this_cpu_ptr
#define __this_cpu_ptr this_cpu_ptr

/* Dynamic per-CPU memory: one copy per possible processor. */
#ifdef __cplusplus
extern "C" {
#endif
void *__alloc_percpu(size_t size, size_t align);
void *__alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp);
void free_percpu(void *ptr);
#ifdef __cplusplus
}
#endif
#define alloc_percpu(type) ((type *)__alloc_percpu(sizeof(type), __alignof__(type)))
#define alloc_percpu_gfp(type, gfp) ((type *)__alloc_percpu_gfp(sizeof(type), __alignof__(type), gfp))

/* The allocator behind them and the boot-time first chunk. */
#include <varno/percpu_alloc.h>
