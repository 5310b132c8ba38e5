/*
 * Sequence buffers: text appended piece by piece to a caller-owned buffer,
 * with one sticky overflow mark instead of an error check per append, and
 * a read position for copying the result out in parts.
 */
#pragma once
#include <varno/types.h>


struct path;
struct seq_file;

struct seq_buf {
	char *buffer;
	size_t size;
	size_t len;     /* size + 1: an append did not fit */
	loff_t readpos; /* bytes already copied out by seq_buf_to_user */
};

#ifdef __cplusplus
extern "C" {
#endif
__printf(2, 3) int seq_buf_printf(struct seq_buf *s, const char *fmt, ...);
__printf(2, 0) int seq_buf_vprintf(struct seq_buf *s, const char *fmt, va_list args);
int seq_buf_bprintf(struct seq_buf *s, const char *fmt, const u32 *binary);
int seq_buf_puts(struct seq_buf *s, const char *str);
int seq_buf_putc(struct seq_buf *s, unsigned char c);
int seq_buf_putmem(struct seq_buf *s, const void *mem, unsigned int len);
int seq_buf_putmem_hex(struct seq_buf *s, const void *mem, unsigned int len);
int seq_buf_to_user(struct seq_buf *s, char __user *ubuf, int cnt);
/* The path name, with the characters of esc octal-escaped; its length or -1. */
int seq_buf_path(struct seq_buf *s, const struct path *path, const char *esc);
/* seq_write of the bytes in use: 0 or -1 on overflow of the sequential file. */
int seq_buf_print_seq(struct seq_file *m, struct seq_buf *s);
#ifdef __cplusplus
}
#endif
