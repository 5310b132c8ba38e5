/* The x86-64 memory routines (arch/x86/lib/mem*_64.S, page_64.S). */
#pragma once
#include <varno/types.h>

#ifdef __cplusplus
extern "C" {
#endif
/*
 * memcpy, memset, copy_page and clear_page are patched entries, selected
 * once at boot by "rep_good" and "erms"; the variants are callable on
 * their own (the *_rep ones follow their entry's patch site).
 */
void *__memcpy(void *to, const void *from, size_t len);
void *memcpy_orig(void *to, const void *from, size_t len);
void *memcpy_rep(void *to, const void *from, size_t len);
void *memcpy_erms(void *to, const void *from, size_t len);
void *__memmove(void *dest, const void *src, size_t count);
void *__memset(void *s, int c, size_t n);
void *memset_orig(void *s, int c, size_t n);
void *memset_rep(void *s, int c, size_t n);
void *memset_erms(void *s, int c, size_t n);

/* 4096-byte pages. */
void copy_page(void *to, void *from);
void copy_page_regs(void *to, void *from);
void copy_page_rep(void *to, void *from);
void clear_page(void *page);
void clear_page_orig(void *page);
void clear_page_rep(void *page);
void clear_page_c_e(void *page);

/* 0, or -EFAULT when a source read failed (a machine check on poisoned memory). */
int memcpy_mcsafe_unrolled(void *dst, const void *src, unsigned int len);

void __iowrite32_copy(void *to, const void *from, size_t count);
int num_digits(int val);
void __fill_rsb(void);
#ifdef __cplusplus
}
#endif
