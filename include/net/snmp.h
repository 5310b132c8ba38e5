/*
 * Per-namespace IPv4 counters, named by their labels in the statistics
 * files: the IP group and the extended group. Raised without locks from
 * any context.
 */
#pragma once
#include <varno/types.h>
#include <varno/atomic.h>

enum {
	IPSTATS_MIB_NUM = 0,
	IPSTATS_MIB_INPKTS,		/* InReceives */
	IPSTATS_MIB_INOCTETS,		/* InOctets */
	IPSTATS_MIB_INDELIVERS,		/* InDelivers */
	IPSTATS_MIB_INHDRERRORS,	/* InHdrErrors */
	IPSTATS_MIB_INTOOBIGERRORS,	/* InTooBigErrors */
	IPSTATS_MIB_INNOROUTES,		/* InNoRoutes */
	IPSTATS_MIB_INADDRERRORS,	/* InAddrErrors */
	IPSTATS_MIB_INUNKNOWNPROTOS,	/* InUnknownProtos */
	IPSTATS_MIB_INTRUNCATEDPKTS,	/* InTruncatedPkts */
	IPSTATS_MIB_INDISCARDS,		/* InDiscards */
	IPSTATS_MIB_OUTREQUESTS,	/* OutRequests */
	IPSTATS_MIB_OUTDISCARDS,	/* OutDiscards */
	IPSTATS_MIB_OUTNOROUTES,	/* OutNoRoutes */
	IPSTATS_MIB_REASMTIMEOUT,	/* ReasmTimeout */
	IPSTATS_MIB_REASMREQDS,		/* ReasmReqds */
	IPSTATS_MIB_REASMOKS,		/* ReasmOKs */
	IPSTATS_MIB_REASMFAILS,		/* ReasmFails */
	IPSTATS_MIB_FRAGOKS,		/* FragOKs */
	IPSTATS_MIB_FRAGFAILS,		/* FragFails */
	IPSTATS_MIB_FRAGCREATES,	/* FragCreates */
	IPSTATS_MIB_CSUMERRORS,		/* InCsumErrors */
	__IPSTATS_MIB_MAX
};

enum {
	VARNO_MIB_NUM = 0,
	VARNO_MIB_ARPFILTER,		/* ArpFilter */
	__VARNO_MIB_MAX
};

struct ipstats_mib {
	atomic_long_t mibs[__IPSTATS_MIB_MAX];
};

struct varno_mib {
	atomic_long_t mibs[__VARNO_MIB_MAX];
};

#define IP_ADD_STATS(net, field, val) atomic_long_add((long)(val), &(net)->ipv4.ip_statistics.mibs[field])
#define IP_INC_STATS(net, field) IP_ADD_STATS(net, field, 1)
#define __IP_INC_STATS(net, field) IP_INC_STATS(net, field)
#define __IP_ADD_STATS(net, field, val) IP_ADD_STATS(net, field, val)
#define NET_INC_STATS(net, field) atomic_long_add(1, &(net)->ipv4.net_statistics.mibs[field])
#define __NET_INC_STATS(net, field) NET_INC_STATS(net, field)
#define IP_READ_STATS(net, field) atomic_long_read(&(net)->ipv4.ip_statistics.mibs[field])
#define NET_READ_STATS(net, field) atomic_long_read(&(net)->ipv4.net_statistics.mibs[field])
