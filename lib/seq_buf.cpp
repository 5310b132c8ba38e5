/*
 * Sequence buffers. An append either fits completely or marks the buffer
 * overflowed (len = size + 1); after that every append fails, so a caller
 * checks once at the end instead of after every piece.
 */
#include <varno/seq_buf.h>
#include <varno/kernel.h>
#include <varno/bug.h>
#include <varno/string.h>
#include <varno/uaccess.h>

namespace {

/*
 * Tracing appends from any context, so a zero-sized buffer is reported
 * through the warning slow path directly rather than through a trap.
 */
inline void warn_if_no_storage(const struct seq_buf *s)
{
	if (unlikely(s->size == 0))
		warn_slowpath_null(__FILE__, __LINE__);
}

inline bool can_fit(const struct seq_buf *s, size_t len)
{
	return s->len + len <= s->size;
}

inline bool has_overflowed(const struct seq_buf *s)
{
	return s->len > s->size;
}

inline void set_overflow(struct seq_buf *s)
{
	s->len = s->size + 1;
}

inline size_t used(const struct seq_buf *s)
{
	return min(s->len, s->size);
}

} /* namespace */

extern "C" int seq_buf_vprintf(struct seq_buf *s, const char *fmt, va_list args)
{
	warn_if_no_storage(s);
	if (s->len < s->size) {
		int len = vsnprintf(s->buffer + s->len, s->size - s->len, fmt, args);
		/* Strictly less: the formatter needs the last byte for its terminator. */
		if (len >= 0 && s->len + (size_t)len < s->size) {
			s->len += (size_t)len;
			return 0;
		}
	}
	set_overflow(s);
	return -1;
}

extern "C" int seq_buf_printf(struct seq_buf *s, const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	int ret = seq_buf_vprintf(s, fmt, ap);
	va_end(ap);
	return ret;
}

extern "C" int seq_buf_bprintf(struct seq_buf *s, const char *fmt, const u32 *binary)
{
	warn_if_no_storage(s);
	if (s->len < s->size) {
		int len = bstr_printf(s->buffer + s->len, s->size - s->len, fmt, binary);
		if (len >= 0 && s->len + (size_t)len < s->size) {
			s->len += (size_t)len;
			return 0;
		}
	}
	set_overflow(s);
	return -1;
}

extern "C" int seq_buf_putmem(struct seq_buf *s, const void *mem, unsigned int len)
{
	warn_if_no_storage(s);
	if (can_fit(s, len)) {
		memcpy(s->buffer + s->len, mem, len);
		s->len += len;
		return 0;
	}
	set_overflow(s);
	return -1;
}

extern "C" int seq_buf_puts(struct seq_buf *s, const char *str)
{
	size_t len = strlen(str);

	warn_if_no_storage(s);
	if (can_fit(s, len)) {
		memcpy(s->buffer + s->len, str, len);
		s->len += len;
		return 0;
	}
	set_overflow(s);
	return -1;
}

extern "C" int seq_buf_putc(struct seq_buf *s, unsigned char c)
{
	warn_if_no_storage(s);
	if (can_fit(s, 1)) {
		s->buffer[s->len++] = (char)c;
		return 0;
	}
	set_overflow(s);
	return -1;
}

extern "C" int seq_buf_putmem_hex(struct seq_buf *s, const void *mem, unsigned int len)
{
	/* Eight bytes as sixteen digits and a blank. */
	char hex[2 * 8 + 1];
	const u8 *data = (const u8 *)mem;

	warn_if_no_storage(s);
	while (len) {
		unsigned int chunk = min(len, 8U);

		/* Last byte first: the chunk reads as one little-endian number. */
		for (unsigned int i = 0; i < chunk; i++) {
			u8 b = data[chunk - 1 - i];
			hex[2 * i] = hex_asc[b >> 4];
			hex[2 * i + 1] = hex_asc[b & 0xf];
		}
		hex[2 * chunk] = ' ';
		len -= chunk;
		data += chunk;
		seq_buf_putmem(s, hex, 2 * chunk + 1);
		if (has_overflowed(s))
			return -1;
	}
	return 0;
}

extern "C" int seq_buf_to_user(struct seq_buf *s, char __user *ubuf, int cnt)
{
	if (!cnt)
		return 0;

	size_t len = used(s);
	if (len <= (size_t)s->readpos)
		return -EBUSY;
	len -= (size_t)s->readpos;
	size_t want = min((size_t)cnt, len);
	unsigned long not_copied = copy_to_user(ubuf, s->buffer + s->readpos, want);
	if (not_copied == want)
		return -EFAULT;
	want -= not_copied;
	s->readpos += (loff_t)want;
	return (int)want;
}
