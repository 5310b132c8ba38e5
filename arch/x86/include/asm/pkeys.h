/*
 * x86 memory protection keys: sixteen keys per address space, tagged on
 * page-table entries (bits 59..62) and on areas (VM_PKEY_BIT0..3), with each
 * thread's rights per key in its PKRU register (bit 2k: access disable,
 * bit 2k+1: write disable). Without the processor feature there is one key, 0.
 */
#pragma once
#include <varno/types.h>
#include <varno/lockdep.h>
#include <varno/mm_space.h>
#include <asm/cpufeature.h>
#include <asm/current.h>

#define ARCH_VM_PKEY_FLAGS (VM_PKEY_BIT0 | VM_PKEY_BIT1 | VM_PKEY_BIT2 | VM_PKEY_BIT3)

/* PKRU bits of key k. */
#define PKRU_AD_BIT 0x1u
#define PKRU_WD_BIT 0x2u
#define PKRU_BITS_PER_PKEY 2

static inline bool arch_pkeys_enabled(void) { return boot_cpu_has(X86_FEATURE_OSPKE); }

/* Keys of an address space: 16 with the feature, else only key 0. */
static inline int arch_max_pkey(void) { return arch_pkeys_enabled() ? 16 : 1; }

static inline int vma_pkey(const struct vm_area_struct *vma)
{
	return (int)((vma->vm_flags & ARCH_VM_PKEY_FLAGS) >> VM_PKEY_SHIFT);
}

/* The allocation map with key 0, which is always taken. */
static inline u16 mm_pkey_allocation_map(const struct mm_struct *mm)
{
	return (u16)(mm->context.pkey_allocation_map | 1u);
}

/*
 * Whether pkey is a key of the address space the user may name. The key
 * reserved for execute-only mappings is taken in the map but is not one:
 * freed or applied by the user, it would be handed out again, or tag data
 * that every later execute-only mprotect denies access to.
 */
static inline bool mm_pkey_is_allocated(const struct mm_struct *mm, int pkey)
{
	if (pkey < 0 || pkey >= arch_max_pkey())
		return false;
	if (pkey > 0 && pkey == mm->context.execute_only_pkey)
		return false;
	return mm_pkey_allocation_map(mm) & (1u << pkey);
}

/* The key reserved for execute-only mappings, or -1 when none has been taken. */
static inline int mm_execute_only_pkey(const struct mm_struct *mm)
{
	return mm->context.execute_only_pkey > 0 ? mm->context.execute_only_pkey : -1;
}

/* Takes the lowest free key: the key, or -1 when every key is allocated. mmap_sem held for writing. */
static inline int mm_pkey_alloc(struct mm_struct *mm)
{
	const u16 all = (u16)((1u << arch_max_pkey()) - 1);
	const u16 map = mm_pkey_allocation_map(mm);

	lockdep_assert_held(&mm->mmap_sem);
	if (map == all)
		return -1;
	const int pkey = __builtin_ctz((unsigned int)(u16)~map);
	mm->context.pkey_allocation_map = (u16)(map | (1u << pkey));
	return pkey;
}

/* Releases an allocated key other than 0: 0, or -EINVAL. mmap_sem held for writing. */
int mm_pkey_free(struct mm_struct *mm, int pkey);

static inline u32 __read_pkru(void)
{
	u32 pkru;

	asm volatile("rdpkru" : "=a"(pkru) : "c"(0) : "rdx");
	return pkru;
}

static inline void __write_pkru(u32 pkru)
{
	asm volatile("wrpkru" : : "a"(pkru), "c"(0), "d"(0) : "memory");
}

/* Whether this thread's PKRU lets a data access (a write when write) through key pkey. */
static inline bool pkru_allows_pkey(unsigned int pkey, bool write)
{
	if (!arch_pkeys_enabled())
		return true;
	const u32 pkru = __read_pkru();
	if (pkru & (PKRU_AD_BIT << (pkey * PKRU_BITS_PER_PKEY)))
		return false;
	return !(write && (pkru & (PKRU_WD_BIT << (pkey * PKRU_BITS_PER_PKEY))));
}

/*
 * Whether an access to vma passes its protection key. Keys never refuse
 * instruction fetches, and this thread's PKRU says nothing about another
 * address space (foreign: an access on behalf of another process).
 */
static inline bool arch_vma_access_permitted(struct vm_area_struct *vma, bool write, bool execute, bool foreign)
{
	if (execute || foreign)
		return true;
	/* current->mm read once: each read of current is a per-CPU load the compiler must repeat. */
	const struct mm_struct *const mm = current->mm;
	if (!mm || vma->vm_mm != mm)
		return true;
	return pkru_allows_pkey((unsigned int)vma_pkey(vma), write);
}

#ifdef __cplusplus
extern "C" {
#endif
/* PKRU given to a thread whenever its FPU state is reset. */
extern u32 init_pkru_value;

int __execute_only_pkey(struct mm_struct *mm);
int __arch_override_mprotect_pkey(struct vm_area_struct *vma, int prot, int pkey);
void copy_init_pkru_to_fpregs(void);
#ifdef __cplusplus
}
#endif

/* The key of execute-only mappings, allocated on first use: 0 without keys, -1 when none is free. */
static inline int execute_only_pkey(struct mm_struct *mm)
{
	if (!arch_pkeys_enabled())
		return 0;
	return __execute_only_pkey(mm);
}

/* The key mprotect gives vma for prot, pkey being the caller's request (-1: none). */
static inline int arch_override_mprotect_pkey(struct vm_area_struct *vma, int prot, int pkey)
{
	if (!arch_pkeys_enabled())
		return 0;
	return __arch_override_mprotect_pkey(vma, prot, pkey);
}
