/* Vectors of user buffers, as readv/writev and friends take them. */
#pragma once

struct iovec {
	void *iov_base;
	unsigned long iov_len;
};

#define UIO_FASTIOV 8
#define UIO_MAXIOV  1024
