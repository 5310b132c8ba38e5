/*
 * Reading the kernel log ring back in suites: the records logged since a
 * sequence number, texts and dictionaries apart.
 */
#pragma once
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/types.h>
#include "../../kernel/printk/internal.h"

namespace ktest_log {

/* The sequence number the next record will get. */
inline u64 seq_now()
{
	unsigned long flags;

	raw_spin_lock_irqsave(&logbuf_lock, flags);
	u64 s = log_next_seq;
	raw_spin_unlock_irqrestore(&logbuf_lock, flags);
	return s;
}

/*
 * Records logged from seq on: texts one per line in text, dictionaries in
 * dict with their entries one per line. What does not fit is left out.
 */
inline void since(u64 seq, char *text, size_t tsize, char *dict, size_t dsize)
{
	unsigned long flags;
	size_t tl = 0, dl = 0;

	text[0] = dict[0] = '\0';
	raw_spin_lock_irqsave(&logbuf_lock, flags);
	u64 s = log_first_seq;
	u32 idx = log_first_idx;
	for (; s < log_next_seq; s++, idx = log_next(idx)) {
		if (s < seq)
			continue;
		const struct printk_log *msg = log_from_idx(idx);
		if (tl + msg->text_len + 2 <= tsize) {
			memcpy(text + tl, log_text(msg), msg->text_len);
			tl += msg->text_len;
			text[tl++] = '\n';
			text[tl] = '\0';
		}
		if (dl + msg->dict_len + 2 <= dsize) {
			/* Entries are NUL-separated in the ring. */
			for (u16 i = 0; i < msg->dict_len; i++)
				dict[dl++] = log_dict(msg)[i] ? log_dict(msg)[i] : '\n';
			dict[dl++] = '\n';
			dict[dl] = '\0';
		}
	}
	raw_spin_unlock_irqrestore(&logbuf_lock, flags);
}

} // namespace ktest_log
