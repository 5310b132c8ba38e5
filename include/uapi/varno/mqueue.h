/* POSIX message queues as user space sees them. */
#pragma once
#include <varno/types.h>

#define MQ_PRIO_MAX  32768
#define MQ_BYTES_MAX 819200

struct mq_attr {
	long mq_flags;
	long mq_maxmsg;
	long mq_msgsize;
	long mq_curmsgs;
	long __reserved[4];
};

/* Last byte of a thread notification's cookie. */
#define NOTIFY_NONE    0
#define NOTIFY_WOKENUP 1
#define NOTIFY_REMOVED 2

#define NOTIFY_COOKIE_LEN 32
