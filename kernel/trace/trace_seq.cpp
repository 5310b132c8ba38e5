/*
 * Trace sequence buffers: every write fits in full or leaves the text as it
 * was and marks the buffer full, so a reader can retry a whole line.
 */
#include <varno/trace_seq.h>
#include <varno/dcache.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/kernel.h>
#include <varno/seq_file.h>
#include <varno/string.h>
#include <varno/uaccess.h>

namespace {

/* A zero-filled buffer sets itself up on first use. */
inline void __trace_seq_init(struct trace_seq *s)
{
	// A size of zero marks a buffer that was never set up; any other size means the contents must
	// be kept.
	if (!s->seq.size)
		trace_seq_init(s);
}

// Yields 0 rather than a wrapped difference when len has passed size, which is how an overflowing
// formatted write shows itself.
inline unsigned int free_space(const struct trace_seq *s)
{
	return s->seq.len >= s->seq.size ? 0 : (unsigned int)(s->seq.size - s->seq.len);
}

/* Common start of a write: false when the buffer is already full. */
inline bool writable(struct trace_seq *s)
{
	// Set-up has to come before the test of full, so that a zero-filled buffer is usable on its
	// first write.
	__trace_seq_init(s);
	return !s->full;
}

/* Formatted writes: undo a write that overflowed and mark the buffer full. */
inline void settle(struct trace_seq *s, size_t save_len)
{
	// A len equal to size still counts as fitting. With size 100 and save_len 90, a write that
	// leaves len at 101 puts it back to 90; the next reader sees only the first 90 bytes.
	if (s->seq.len > s->seq.size) {
		s->seq.len = save_len;
		s->full = 1;
	}
}

} // namespace

extern "C" void trace_seq_vprintf(struct trace_seq *s, const char *fmt, va_list args)
{
	if (!writable(s))
		return;
	// Taken after writable(), because setting up the buffer there may change seq.len.
	size_t save_len = s->seq.len;
	seq_buf_vprintf(&s->seq, fmt, args);
	settle(s, save_len);
}
EXPORT_SYMBOL_GPL(trace_seq_vprintf);

extern "C" void trace_seq_printf(struct trace_seq *s, const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	trace_seq_vprintf(s, fmt, ap);
	va_end(ap);
}
EXPORT_SYMBOL_GPL(trace_seq_printf);

extern "C" void trace_seq_bprintf(struct trace_seq *s, const char *fmt, const u32 *binary)
{
	if (!writable(s))
		return;
	size_t save_len = s->seq.len;
	seq_buf_bprintf(&s->seq, fmt, binary);
	settle(s, save_len);
}
EXPORT_SYMBOL_GPL(trace_seq_bprintf);

extern "C" void trace_seq_bitmask(struct trace_seq *s, const unsigned long *maskp, int nmaskbits)
{
	if (!writable(s))
		return;
	size_t save_len = s->seq.len;
	// The "*" in "%*pb" takes the number of bits as an int ahead of the pointer, hence the
	// argument order.
	seq_buf_printf(&s->seq, "%*pb", nmaskbits, maskp);
	settle(s, save_len);
}
EXPORT_SYMBOL_GPL(trace_seq_bitmask);

extern "C" void trace_seq_putmem(struct trace_seq *s, const void *mem, unsigned int len)
{
	if (!writable(s))
		return;
	// The length is known beforehand, so nothing has to be undone: with 10 bytes free, 10 are
	// copied, while 11 copy nothing and mark the buffer full.
	if (len > free_space(s)) {
		s->full = 1;
		return;
	}
	seq_buf_putmem(&s->seq, mem, len);
}
EXPORT_SYMBOL_GPL(trace_seq_putmem);

extern "C" void trace_seq_puts(struct trace_seq *s, const char *str)
{
	// strlen leaves out the terminator, so only the characters take up space.
	trace_seq_putmem(s, str, (unsigned int)strlen(str));
}
EXPORT_SYMBOL_GPL(trace_seq_puts);

extern "C" void trace_seq_putc(struct trace_seq *s, unsigned char c)
{
	trace_seq_putmem(s, &c, 1);
}
EXPORT_SYMBOL_GPL(trace_seq_putc);

extern "C" void trace_seq_putmem_hex(struct trace_seq *s, const void *mem, unsigned int len)
{
	if (!writable(s))
		return;
	// Each byte becomes two hex digits, so 4 bytes need at least 8 free. The check after the
	// conversion catches a failure or longer output and restores save_len.
	if (2 * len > free_space(s)) {
		s->full = 1;
		return;
	}
	size_t save_len = s->seq.len;
	if (seq_buf_putmem_hex(&s->seq, mem, len) < 0 || s->seq.len > s->seq.size) {
		s->seq.len = save_len;
		s->full = 1;
	}
}
EXPORT_SYMBOL_GPL(trace_seq_putmem_hex);

// Returns 1 when the path was added and 0 when it was not, in which case the text is unchanged.
extern "C" int trace_seq_path(struct trace_seq *s, const struct path *path)
{
	if (!writable(s))
		return 0;
	if (!free_space(s)) {
		s->full = 1;
		return 0;
	}
	size_t save_len = s->seq.len;
	// The "\n" names the character to escape, so a newline inside a file name cannot break the
	// output line.
	if (seq_buf_path(&s->seq, path, "\n") < 0 || s->seq.len > s->seq.size) {
		s->seq.len = save_len;
		s->full = 1;
		return 0;
	}
	return 1;
}
EXPORT_SYMBOL_GPL(trace_seq_path);

extern "C" int trace_print_seq(struct seq_file *m, struct trace_seq *s)
{
	__trace_seq_init(s);
	if (seq_buf_print_seq(m, &s->seq))
		return -1;
	// Reached only once the text has been handed over; after a failure the buffer keeps its text
	// for another attempt.
	trace_seq_init(s);
	return 0;
}
EXPORT_SYMBOL_GPL(trace_print_seq);

extern "C" int trace_seq_to_user(struct trace_seq *s, char __user *ubuf, int cnt)
{
	__trace_seq_init(s);
	return seq_buf_to_user(&s->seq, ubuf, cnt);
}
EXPORT_SYMBOL_GPL(trace_seq_to_user);
