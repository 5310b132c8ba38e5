/*
 * A byte ring whose size is a power of two: writers put at `head`, the
 * consumer takes at `tail`; one slot always stays free so that head == tail
 * means empty.
 */
#pragma once

struct circ_buf {
	char *buf;
	int head;
	int tail;
};

/* Bytes held. */
#define CIRC_CNT(head, tail, size) (((head) - (tail)) & ((size) - 1))

/* Bytes that can still be put: at most size - 1 are held. */
#define CIRC_SPACE(head, tail, size) CIRC_CNT((tail), ((head) + 1), (size))

/* Bytes held that can be taken without wrapping. */
#define CIRC_CNT_TO_END(head, tail, size)                                        \
	({ int end_ = (size) - (tail);                                           \
	   int n_ = ((head) + end_) & ((size) - 1);                              \
	   n_ < end_ ? n_ : end_; })

/* Free bytes from head to the end of the buffer. */
#define CIRC_SPACE_TO_END(head, tail, size)                                      \
	({ int end_ = (size) - 1 - (head);                                       \
	   int n_ = (end_ + (tail)) & ((size) - 1);                              \
	   n_ <= end_ ? n_ : end_ + 1; })
