/*
 * The Xen host tests' version of per-CPU variables: as tests/host/include's,
 * but static per-CPU variables have a copy per processor, so that the
 * simulated vCPUs each have their own event masks, scan cursors and vCPU
 * records.
 *
 * Host version of per-CPU variables.
 *
 * Static per-CPU variables have one plain copy, used by whichever processor
 * a host test simulates (a test picks "its" processor by setting
 * cpu_number). Dynamic per-CPU memory (alloc_percpu, from
 * tests/host/common/percpu_host.cpp) has HOST_NR_CPUS real copies, one
 * "unit" apart: per_cpu_ptr() picks a copy by processor number and
 * this_cpu_*() use the copy of the calling thread's processor, host_cpu, so
 * threads of a stress test act as different processors. The accessors keep
 * the kernel's names and shapes.
 */
#pragma once
#include <varno/types.h>

#define NR_CPUS 512
#define HOST_NR_CPUS 8

#define DEFINE_PER_CPU_SECTION(type, name, sec)  __typeof__(type) name
#define DEFINE_PER_CPU(type, name)               __typeof__(type) name
#define DEFINE_PER_CPU_PAGE_ALIGNED(type, name)  __typeof__(type) name
#define DEFINE_PER_CPU_FIRST(type, name)         __typeof__(type) name
#define DECLARE_PER_CPU(type, name)              extern __typeof__(type) name
#define DECLARE_PER_CPU_PAGE_ALIGNED(type, name) extern __typeof__(type) name

/* The processor the calling thread stands for (0 .. HOST_NR_CPUS - 1). */
inline thread_local int host_cpu = 0;
/* Copy 0 of the dynamic per-CPU area and the distance between copies; null until first use. */
inline char *host_percpu_base = nullptr;
inline unsigned long host_percpu_unit = 0;

/*
 * Static per-CPU variables get a copy per simulated vCPU: copy 0 is the
 * variable itself, the others are made on first use from its value then.
 */
inline char *xen_host_static_copy(const void *var, unsigned long size, int cpu)
{
	struct entry { const void *var; char *copies; };
	static entry table[256];
	alignas(4096) static char arena[1 << 20];
	static unsigned long used;
	for (entry &e : table) {
		if (e.var == var)
			return e.copies + (unsigned long)(cpu - 1) * size;
		if (e.var == nullptr) {
			unsigned long need = (size * (HOST_NR_CPUS - 1) + 63) & ~63UL;
			/* Page-sized variables (a GDT page) keep their page alignment in every copy. */
			if (size % 4096 == 0)
				used = (used + 4095) & ~4095UL;
			if (used + need > sizeof(arena))
				__builtin_trap();
			e.var = var;
			e.copies = arena + used;
			used += need;
			for (int c = 0; c < HOST_NR_CPUS - 1; c++)
				__builtin_memcpy(e.copies + (unsigned long)c * size, var, size);
			return e.copies + (unsigned long)(cpu - 1) * size;
		}
	}
	__builtin_trap();
}

template <typename T>
static inline T *host_per_cpu_ptr(T *ptr, int cpu)
{
	const char *p = (const char *)ptr;
	if (host_percpu_base && p >= host_percpu_base && p < host_percpu_base + host_percpu_unit)
		return (T *)((unsigned long)ptr + (unsigned long)cpu * host_percpu_unit);
	if (cpu <= 0 || cpu >= HOST_NR_CPUS)
		return ptr;
	return (T *)xen_host_static_copy(ptr, sizeof(T), cpu);
}

#define per_cpu_ptr(ptr, cpu) host_per_cpu_ptr((ptr), (int)(cpu))
#define per_cpu(var, cpu)     (*per_cpu_ptr(&(var), (cpu)))

#define this_cpu_ptr(ptr)      host_per_cpu_ptr((ptr), host_cpu)
#define raw_cpu_ptr            this_cpu_ptr
#define __this_cpu_ptr         this_cpu_ptr

#define this_cpu_read(var)     (*this_cpu_ptr(&(var)))
#define this_cpu_read_stable   this_cpu_read
#define this_cpu_write(var, v) (*this_cpu_ptr(&(var)) = (v))
#define this_cpu_add(var, v)   (*this_cpu_ptr(&(var)) += (v))
#define this_cpu_sub(var, v)   (*this_cpu_ptr(&(var)) -= (v))
#define this_cpu_inc(var)      ((*this_cpu_ptr(&(var)))++)
#define this_cpu_dec(var)      ((*this_cpu_ptr(&(var)))--)
#define __this_cpu_read        this_cpu_read
#define __this_cpu_write       this_cpu_write
#define __this_cpu_add         this_cpu_add
#define __this_cpu_inc         this_cpu_inc
#define __this_cpu_dec         this_cpu_dec
#define raw_cpu_read           this_cpu_read
#define raw_cpu_write          this_cpu_write

/* Dynamic per-CPU memory: tests/host/common/percpu_host.cpp. */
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
