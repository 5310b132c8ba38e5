/*
 * Trace sequence buffers: one page of text that a line is formatted into
 * all or nothing. A write that does not fit leaves the text as it was and
 * marks the buffer full; later writes are ignored until it is set up again.
 */
#pragma once
#include <varno/types.h>
#include <varno/seq_buf.h>
#include <stdarg.h>

struct seq_file;
struct path;

#define TRACE_SEQ_BUFFER_SIZE 4096

struct trace_seq {
	unsigned char buffer[TRACE_SEQ_BUFFER_SIZE];
	struct seq_buf seq;
	int full;
};

static inline void trace_seq_init(struct trace_seq *s)
{
	s->seq.buffer = reinterpret_cast<char *>(s->buffer);
	s->seq.size = TRACE_SEQ_BUFFER_SIZE;
	s->seq.len = 0;
	s->seq.readpos = 0;
	s->full = 0;
}

static inline unsigned int trace_seq_used(const struct trace_seq *s)
{
	return s->seq.len > s->seq.size ? (unsigned int)s->seq.size : (unsigned int)s->seq.len;
}

static inline bool trace_seq_has_overflowed(const struct trace_seq *s)
{
	return s->full || s->seq.len > s->seq.size;
}

static inline unsigned char *trace_seq_buffer_ptr(struct trace_seq *s)
{
	return s->buffer + trace_seq_used(s);
}

#ifdef __cplusplus
extern "C" {
#endif
__printf(2, 3) void trace_seq_printf(struct trace_seq *s, const char *fmt, ...);
__printf(2, 0) void trace_seq_vprintf(struct trace_seq *s, const char *fmt, va_list args);
void trace_seq_bprintf(struct trace_seq *s, const char *fmt, const u32 *binary);
void trace_seq_bitmask(struct trace_seq *s, const unsigned long *maskp, int nmaskbits);
void trace_seq_puts(struct trace_seq *s, const char *str);
void trace_seq_putc(struct trace_seq *s, unsigned char c);
void trace_seq_putmem(struct trace_seq *s, const void *mem, unsigned int len);
void trace_seq_putmem_hex(struct trace_seq *s, const void *mem, unsigned int len);
int trace_seq_path(struct trace_seq *s, const struct path *path);
int trace_print_seq(struct seq_file *m, struct trace_seq *s);
int trace_seq_to_user(struct trace_seq *s, char __user *ubuf, int cnt);
#ifdef __cplusplus
}
#endif
