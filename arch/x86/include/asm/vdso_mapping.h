/*
 * The two special mappings a process gets with its vDSO, as decisions that
 * need no address space: which page a fault in "[vdso]" or "[vvar]" gets,
 * and whether "[vdso]" may move. The address-space side (installing the
 * mappings, the lock, the memory context's record) calls these.
 */
#pragma once
#include <varno/types.h>

struct page;
struct vdso_image;

#ifndef VM_FAULT_SIGBUS
#define VM_FAULT_SIGBUS 0x0002
#endif

/* Installed at the text address, image size bytes. */
struct vdso_special_mapping {
	const char *name;
	int (*fault)(const struct vdso_image *image, unsigned long pgoff, struct page **page);
	int (*mremap)(const struct vdso_image *image, unsigned long new_len, unsigned long old_text,
		      unsigned long new_text, unsigned long *ip, bool compat_syscall);
};

/* Installed below the text, -sym_vvar_start bytes, as page-frame mappings. */
struct vvar_special_mapping {
	const char *name;
	int (*fault)(const struct vdso_image *image, unsigned long pgoff, unsigned long *pfn);
};

/* Flags of the two mappings: read and exec (may read, write, exec); read, page frames, I/O, not dumped. */
#define VDSO_VM_FLAGS 0x75UL
#define VVAR_VM_FLAGS 0x4004411UL

#ifdef __cplusplus
extern "C" {
#endif
extern const struct vdso_special_mapping vdso_mapping;
extern const struct vvar_special_mapping vvar_mapping;

int vdso_fault_page(const struct vdso_image *image, unsigned long pgoff, struct page **page);
int vvar_fault_pfn(const struct vdso_image *image, unsigned long pgoff, unsigned long *pfn);
int vdso_mremap_check(const struct vdso_image *image, unsigned long new_len, unsigned long old_text,
		      unsigned long new_text, unsigned long *ip, bool compat_syscall);
u64 vgetcpu_descriptor(unsigned int cpu, unsigned int node);

/* The address-space side (arch/x86/entry/vdso/vdso_mm.cpp). */
unsigned long vdso_stack_start(void);
bool vdso_mm_has_mapping(void);
/* map_vdso(), or -EEXIST when the process has "[vdso]" or "[vvar]" already. */
int map_vdso_if_unmapped(const struct vdso_image *image, unsigned long addr);
#ifdef __cplusplus
}
#endif
