/* The error-queue record of IP_RECVERR sockets. */
#pragma once
#include <varno/types.h>

struct sock_extended_err {
	u32 ee_errno;
	u8 ee_origin;
	u8 ee_type;
	u8 ee_code;
	u8 ee_pad;
	u32 ee_info;
	u32 ee_data;
};

#define SO_EE_ORIGIN_NONE	0
#define SO_EE_ORIGIN_LOCAL	1
#define SO_EE_ORIGIN_ICMP	2
#define SO_EE_ORIGIN_ICMP6	3
#define SO_EE_ORIGIN_TXSTATUS	4
#define SO_EE_ORIGIN_TIMESTAMPING SO_EE_ORIGIN_TXSTATUS

/* What a transmit timestamp on the error queue stands for (ee_info). */
enum {
	SCM_TSTAMP_SND,	  /* handed to the device */
	SCM_TSTAMP_SCHED, /* entered the queueing layer */
	SCM_TSTAMP_ACK,	  /* acknowledged by the peer */
};
