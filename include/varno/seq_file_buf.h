/*
 * Record printers that write into a seq_buf (so that the log, early code and
 * host tests can use them too) reach a sequential file through this adapter:
 * the printer gets the free part of the file's buffer, and a record that did
 * not fit marks the file's buffer as overflowed, so seq_read grows it and
 * formats the record again.
 */
#pragma once
#include <varno/seq_buf.h>
#include <varno/seq_file.h>

template <typename Print> inline int seq_file_print_buf(struct seq_file *m, Print print)
{
	if (m->count >= m->size)
		return 0;
	struct seq_buf s = { m->buf + m->count, m->size - m->count, 0, 0 };
	int ret = print(&s);
	/* A record that fills the buffer exactly is treated as cut off too: seq_file keeps one spare byte. */
	if (s.len >= s.size)
		m->count = m->size;
	else
		m->count += s.len;
	return ret;
}
