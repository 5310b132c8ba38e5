/* Shared by the descriptor test programs. */
#pragma once

/* The asynchronous I/O call's completion and request records. */
struct io_event {
	unsigned long long data, obj;
	long long res, res2;
};

struct iocb {
	unsigned long long aio_data;
	unsigned int aio_key, aio_reserved1;
	unsigned short aio_lio_opcode;
	short aio_reqprio;
	unsigned int aio_fildes;
	unsigned long long aio_buf, aio_nbytes;
	long long aio_offset;
	unsigned long long aio_reserved2;
	unsigned int aio_flags, aio_resfd;
};
