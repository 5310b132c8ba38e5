/*
 * Native asynchronous I/O as programs see it: the control block they
 * submit, the event they collect, and the context identifier, which is the
 * address of the completion ring mapped into their memory. The layouts are
 * the same for 32-bit and 64-bit programs.
 */
#pragma once

typedef unsigned long aio_context_t;

/* aio_lio_opcode */
enum {
	IOCB_CMD_PREAD = 0,
	IOCB_CMD_PWRITE = 1,
	IOCB_CMD_PREADV = 7,
	IOCB_CMD_PWRITEV = 8,
};

/* aio_flags: signal the eventfd named by aio_resfd on completion. */
#define IOCB_FLAG_RESFD (1 << 0)

struct io_event {
	unsigned long long data; /* the submitter's aio_data */
	unsigned long long obj;  /* user address of the control block */
	long long res;           /* bytes transferred, or a negative error */
	long long res2;
};

struct iocb {
	unsigned long long aio_data;
	unsigned int aio_key;       /* zeroed at submission; io_cancel wants 0 */
	unsigned int aio_reserved1; /* must be 0 */
	unsigned short aio_lio_opcode;
	short aio_reqprio;
	unsigned int aio_fildes;
	unsigned long long aio_buf;    /* buffer, or iovec array for the vectored codes */
	unsigned long long aio_nbytes; /* byte count, or number of iovec entries */
	long long aio_offset;
	unsigned long long aio_reserved2; /* must be 0 */
	unsigned int aio_flags;
	unsigned int aio_resfd;
};

#ifdef __cplusplus /* C++ checks the layout; C has no static_assert keyword before C23 */
static_assert(sizeof(struct io_event) == 32, "io_event is 32 bytes");
static_assert(sizeof(struct iocb) == 64, "iocb is 64 bytes");
#endif
