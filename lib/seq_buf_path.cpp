/*
 * Sequence buffers meeting the file layer: a path name appended in place,
 * and the used part of a buffer handed to a sequential file. Kept apart
 * from lib/seq_buf.cpp so that users of plain text appends need neither
 * the dentry code nor sequential files.
 */
#include <varno/seq_buf.h>
#include <varno/seq_file.h>
#include <varno/dcache.h>
#include <varno/path.h>
#include <varno/kernel.h>
#include <varno/bug.h>
#include <varno/err.h>

namespace {

/* The free tail of the buffer, none once it is full or has overflowed. */
size_t seq_buf_get_buf(struct seq_buf *s, char **bufp)
{
	WARN_ON(s->len > s->size + 1);
	if (s->len < s->size) {
		*bufp = s->buffer + s->len;
		return s->size - s->len;
	}
	*bufp = nullptr;
	return 0;
}

/* A negative length is an overflow of what was written through seq_buf_get_buf. */
void seq_buf_commit(struct seq_buf *s, int num)
{
	if (num < 0) {
		s->len = s->size + 1;
	} else {
		/* d_path and the escaping work inside the free tail. */
		BUG_ON(s->len + (size_t)num > s->size);
		s->len += (size_t)num;
	}
}

} /* namespace */

extern "C" int seq_buf_path(struct seq_buf *s, const struct path *path, const char *esc)
{
	char *buf;

	WARN_ON(s->size == 0);
	size_t size = seq_buf_get_buf(s, &buf);
	int res = size ? mangled_d_path(buf, size, path, esc) : -1;

	seq_buf_commit(s, res);
	return res;
}

extern "C" int seq_buf_print_seq(struct seq_file *m, struct seq_buf *s)
{
	return seq_write(m, s->buffer, min(s->len, s->size));
}
