/*
 * The vDSO images carried in the kernel image, and their mapping into a
 * process: the vvar pages directly below the image's text.
 */
#pragma once
#include <varno/types.h>

struct vdso_image {
	void *data; /* page-aligned image bytes, patched once at boot */
	unsigned long size; /* a multiple of 4096 */

	unsigned long alt, alt_len; /* the image's own alternative-instruction table */

	/* Symbol offsets from the image's first byte; 0 means absent. */
	long sym_vvar_start; /* negative: the vvar pages precede the text */
	long sym_vvar_page;
	long sym_hpet_page;
	long sym_pvclock_page;
	long sym_VDSO32_NOTE_MASK;
	long sym___kernel_sigreturn;
	long sym___kernel_rt_sigreturn;
	long sym___kernel_vsyscall;
	long sym_int80_landing_pad;
};

struct varno_binprm;
struct vm_area_struct;
struct vm_fault;
struct vm_special_mapping;

#ifdef __cplusplus
extern "C" {
#endif
extern const struct vdso_image vdso_image_64;
extern const struct vdso_image vdso_image_x32;
extern const struct vdso_image vdso_image_32;

extern int vdso64_enabled;
extern int vdso32_enabled;

void init_vdso_image(const struct vdso_image *image);

/* The per-CPU getcpu descriptor and TSC auxiliary value of the calling CPU. */
void vgetcpu_cpu_init(void *arg);

/*
 * Where a process's vvar area and text go: a random page-aligned address in
 * the 2 MiB-aligned window above the stack start, given the random number.
 */
unsigned long vdso_addr(unsigned long start, unsigned long len, u32 random);

int map_vdso(const struct vdso_image *image, unsigned long addr);
int map_vdso_randomized(const struct vdso_image *image);
int map_vdso_once(const struct vdso_image *image, unsigned long addr);
int arch_setup_additional_pages(struct varno_binprm *bprm, int uses_interp);
int compat_arch_setup_additional_pages(struct varno_binprm *bprm, int uses_interp);
#ifdef __cplusplus
}
#endif
