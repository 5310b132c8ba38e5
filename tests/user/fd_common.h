/* Shared by the descriptor test programs. */
#pragma once
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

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

/* Reads a (proc) text file whole into buf, NUL-terminated: its length, or minus the error number. */
static inline long read_text(const char *path, char *buf, unsigned long size)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -errno;
	unsigned long got = 0;
	for (;;) {
		long n = read(fd, buf + got, size - 1 - got);
		if (n < 0) {
			n = -errno;
			close(fd);
			return n;
		}
		if (n == 0 || got + (unsigned long)n == size - 1) {
			got += (unsigned long)n;
			break;
		}
		got += (unsigned long)n;
	}
	close(fd);
	buf[got] = 0;
	return (long)got;
}
