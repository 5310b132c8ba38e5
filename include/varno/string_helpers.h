/*
 * Text built on the format engine and the string library: escaping bytes
 * into printable text and back, human-readable sizes, log-safe copies,
 * allocated formatting, argument vectors and wildcard matching.
 */
#pragma once
#include <varno/types.h>
#include <varno/gfp.h>

struct file;
struct task_struct;

#define ESC_CLASS_SPACE    0x01
#define ESC_CLASS_SPECIAL  0x02
#define ESC_CLASS_NUL      0x04
#define ESC_CLASS_OCTAL    0x08
#define ESC_CLASS_NONPRINT 0x10
#define ESC_CLASS_HEX      0x20
#define ESC_CLASS_ANY      (ESC_CLASS_SPACE | ESC_CLASS_SPECIAL | ESC_CLASS_NUL | ESC_CLASS_OCTAL)
#define ESC_CLASS_ANY_NP   (ESC_CLASS_ANY | ESC_CLASS_NONPRINT)

#define UNESC_CLASS_SPACE   0x01
#define UNESC_CLASS_OCTAL   0x02
#define UNESC_CLASS_HEX     0x04
#define UNESC_CLASS_SPECIAL 0x08
#define UNESC_CLASS_ANY     (UNESC_CLASS_SPACE | UNESC_CLASS_OCTAL | UNESC_CLASS_HEX | UNESC_CLASS_SPECIAL)

enum string_size_units {
	STRING_UNITS_10 = 0, /* powers of 1000: kB, MB, ... */
	STRING_UNITS_2 = 1,  /* powers of 1024: KiB, MiB, ... */
};

#ifdef __cplusplus
extern "C" {
#endif
int string_escape_mem(const char *src, size_t isz, char *dst, size_t osz,
		      unsigned int flags, const char *only);
int string_unescape(char *src, char *dst, size_t size, unsigned int flags);
void string_get_size(u64 size, u64 blk_size, enum string_size_units units, char *buf, int len);
char *kstrdup_quotable(const char *src, gfp_t gfp);
char *kstrdup_quotable_cmdline(struct task_struct *task, gfp_t gfp);
char *kstrdup_quotable_file(struct file *file, gfp_t gfp);

__printf(2, 0) char *kvasprintf(gfp_t gfp, const char *fmt, va_list ap);
__printf(2, 3) char *kasprintf(gfp_t gfp, const char *fmt, ...);
/* A constant or an allocated string: release it with kfree_const. */
__printf(2, 0) const char *kvasprintf_const(gfp_t gfp, const char *fmt, va_list ap);

char **argv_split(gfp_t gfp, const char *str, int *argcp);
void argv_free(char **argv);

bool glob_match(const char *pat, const char *str);
#ifdef __cplusplus
}
#endif
