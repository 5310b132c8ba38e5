/*
 * Helpers shared by the descriptor suites.
 */
#pragma once
#include <varno/seq_file.h>
#include <varno/types.h>

namespace ktest_fd {

/* A seq_file over a buffer of its own, for calling show routines directly. */
template <size_t N> class SeqBuf {
public:
	SeqBuf() { m_.buf = buf_, m_.size = sizeof(buf_); }
	struct seq_file *m() { return &m_; }
	const char *text()
	{
		buf_[m_.count < sizeof(buf_) ? m_.count : sizeof(buf_) - 1] = 0;
		return buf_;
	}

private:
	struct seq_file m_ = {};
	char buf_[N];
};

} // namespace ktest_fd
