/* The "tcp_metrics" generic-netlink family: what TCP remembers per peer. */
#pragma once

#define TCP_METRICS_GENL_NAME "tcp_metrics"
#define TCP_METRICS_GENL_VERSION 0x1

/*
 * Inside TCP_METRICS_ATTR_VALS metric i is attribute i + 1 (u32): 0 RTT and
 * 1 its variance in milliseconds, 2 ssthresh, 3 cwnd, 4 reordering, 5 RTT
 * and 6 its variance in microseconds.
 */
#define TCP_METRIC_RTT_US 5
#define TCP_METRIC_RTTVAR_US 6

enum {
	TCP_METRICS_ATTR_UNSPEC,
	TCP_METRICS_ATTR_ADDR_IPV4,	     /* u32 */
	TCP_METRICS_ATTR_ADDR_IPV6,	     /* 16 bytes */
	TCP_METRICS_ATTR_AGE,		     /* u64, milliseconds */
	TCP_METRICS_ATTR_TW_TSVAL,	     /* u32 */
	TCP_METRICS_ATTR_TW_TS_STAMP,	     /* s32, seconds ago */
	TCP_METRICS_ATTR_VALS,		     /* nested */
	TCP_METRICS_ATTR_FOPEN_MSS,	     /* u16 */
	TCP_METRICS_ATTR_FOPEN_SYN_DROPS,    /* u16 */
	TCP_METRICS_ATTR_FOPEN_SYN_DROP_TS,  /* u64, milliseconds ago */
	TCP_METRICS_ATTR_FOPEN_COOKIE,	     /* bytes */
	TCP_METRICS_ATTR_SADDR_IPV4,	     /* u32 */
	TCP_METRICS_ATTR_SADDR_IPV6,	     /* 16 bytes */
	TCP_METRICS_ATTR_PAD,
	__TCP_METRICS_ATTR_MAX,
};

#define TCP_METRICS_ATTR_MAX (__TCP_METRICS_ATTR_MAX - 1)

enum {
	TCP_METRICS_CMD_UNSPEC,
	TCP_METRICS_CMD_GET,
	TCP_METRICS_CMD_DEL,
	__TCP_METRICS_CMD_MAX,
};

#define TCP_METRICS_CMD_MAX (__TCP_METRICS_CMD_MAX - 1)
