/*
 * The random devices' ioctl commands and the getrandom flags.
 */
#ifndef _UAPI_VARNO_RANDOM_H
#define _UAPI_VARNO_RANDOM_H

/* int, written: the input pool's entropy estimate in bits. */
#define RNDGETENTCNT	0x80045200
/* int, read: credit that many bits (privileged). */
#define RNDADDTOENTCNT	0x40045201
/* struct rand_pool_info, read: mix the bytes, then credit the bits (privileged). */
#define RNDADDENTROPY	0x40085203
/* Zero the entropy estimates (privileged). */
#define RNDZAPENTCNT	0x5204
#define RNDCLEARPOOL	0x5206

struct rand_pool_info {
	int entropy_count;	/* bits to credit */
	int buf_size;		/* bytes in buf */
	unsigned int buf[0];
};

/* getrandom flags */
#define GRND_NONBLOCK	0x0001
#define GRND_RANDOM	0x0002

#endif
