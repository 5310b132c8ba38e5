/*
 * epoll as user programs see it: the control operations, the watch bits
 * and the 12-byte event record.
 */
#pragma once
#include <varno/types.h>
#include <uapi/varno/poll.h>

#define EPOLL_CLOEXEC 0x80000

#define EPOLL_CTL_ADD 1
#define EPOLL_CTL_DEL 2
#define EPOLL_CTL_MOD 3

/* Event bits: the poll bits, plus these control bits of a watch. */
#define EPOLLIN      0x00000001U
#define EPOLLPRI     0x00000002U
#define EPOLLOUT     0x00000004U
#define EPOLLERR     0x00000008U
#define EPOLLHUP     0x00000010U
#define EPOLLRDNORM  0x00000040U
#define EPOLLRDBAND  0x00000080U
#define EPOLLWRNORM  0x00000100U
#define EPOLLWRBAND  0x00000200U
#define EPOLLMSG     0x00000400U
#define EPOLLRDHUP   0x00002000U
#define EPOLLEXCLUSIVE (1U << 28) /* wake only enough of the instances sharing a file */
#define EPOLLWAKEUP    (1U << 29) /* keep the system awake while the watch is ready */
#define EPOLLONESHOT   (1U << 30) /* disable the watch after one report */
#define EPOLLET        (1U << 31) /* report once per wake-up */

/* x86-64 lays the record out packed, the same as the 32-bit ABI. */
struct epoll_event {
	u32 events;
	u64 data;
} __attribute__((packed));
