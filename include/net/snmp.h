/*
 * Per-namespace IPv4 counters, named by their labels in the statistics
 * files (/proc/net/snmp, /proc/net/netstat): the IP, ICMP, TCP and UDP
 * groups, the per-type ICMP message block and the extended group. Raised
 * without locks from any context; one atomic per counter stands for the
 * per-processor blocks, so a read needs no fold.
 */
#pragma once
#include <varno/types.h>
#include <varno/atomic.h>

/* The values are fixed: the statistics files and SNMP agents rely on them. */
enum {
	IPSTATS_MIB_NUM = 0,
	IPSTATS_MIB_INPKTS,		/* InReceives */
	IPSTATS_MIB_INOCTETS,		/* InOctets */
	IPSTATS_MIB_INDELIVERS,		/* InDelivers */
	IPSTATS_MIB_OUTFORWDATAGRAMS,	/* ForwDatagrams */
	IPSTATS_MIB_OUTPKTS,		/* OutRequests */
	IPSTATS_MIB_OUTOCTETS,		/* OutOctets */
	IPSTATS_MIB_INHDRERRORS,	/* InHdrErrors */
	IPSTATS_MIB_INTOOBIGERRORS,	/* InTooBigErrors (in no file) */
	IPSTATS_MIB_INNOROUTES,		/* InNoRoutes */
	IPSTATS_MIB_INADDRERRORS,	/* InAddrErrors */
	IPSTATS_MIB_INUNKNOWNPROTOS,	/* InUnknownProtos */
	IPSTATS_MIB_INTRUNCATEDPKTS,	/* InTruncatedPkts */
	IPSTATS_MIB_INDISCARDS,		/* InDiscards */
	IPSTATS_MIB_OUTDISCARDS,	/* OutDiscards */
	IPSTATS_MIB_OUTNOROUTES,	/* OutNoRoutes */
	IPSTATS_MIB_REASMTIMEOUT,	/* ReasmTimeout */
	IPSTATS_MIB_REASMREQDS,		/* ReasmReqds */
	IPSTATS_MIB_REASMOKS,		/* ReasmOKs */
	IPSTATS_MIB_REASMFAILS,		/* ReasmFails */
	IPSTATS_MIB_FRAGOKS,		/* FragOKs */
	IPSTATS_MIB_FRAGFAILS,		/* FragFails */
	IPSTATS_MIB_FRAGCREATES,	/* FragCreates */
	IPSTATS_MIB_INMCASTPKTS,	/* InMcastPkts */
	IPSTATS_MIB_OUTMCASTPKTS,	/* OutMcastPkts */
	IPSTATS_MIB_INBCASTPKTS,	/* InBcastPkts */
	IPSTATS_MIB_OUTBCASTPKTS,	/* OutBcastPkts */
	IPSTATS_MIB_INMCASTOCTETS,	/* InMcastOctets */
	IPSTATS_MIB_OUTMCASTOCTETS,	/* OutMcastOctets */
	IPSTATS_MIB_INBCASTOCTETS,	/* InBcastOctets */
	IPSTATS_MIB_OUTBCASTOCTETS,	/* OutBcastOctets */
	IPSTATS_MIB_CSUMERRORS,		/* InCsumErrors */
	IPSTATS_MIB_NOECTPKTS,		/* InNoECTPkts */
	IPSTATS_MIB_ECT1PKTS,		/* InECT1Pkts */
	IPSTATS_MIB_ECT0PKTS,		/* InECT0Pkts */
	IPSTATS_MIB_CEPKTS,		/* InCEPkts */
	__IPSTATS_MIB_MAX
};
/* OutRequests kept under its older name too. */
#define IPSTATS_MIB_OUTREQUESTS IPSTATS_MIB_OUTPKTS

/* The ICMP group; only the counters the file shows are listed by value. */
enum {
	ICMP_MIB_NUM = 0,
	ICMP_MIB_INMSGS = 1,		/* InMsgs */
	ICMP_MIB_INERRORS = 2,		/* InErrors */
	ICMP_MIB_INTIMEEXCDS = 4,	/* InTimeExcds */
	ICMP_MIB_OUTMSGS = 14,		/* OutMsgs */
	ICMP_MIB_OUTERRORS = 15,	/* OutErrors */
	ICMP_MIB_CSUMERRORS = 27,	/* InCsumErrors */
	__ICMP_MIB_MAX = 28
};

/* Input counts by ICMP type at [type], output ones at [256 + type]. */
#define ICMPMSG_MIB_MAX 512

enum {
	TCP_MIB_NUM = 0,
	TCP_MIB_RTOALGORITHM,		/* RtoAlgorithm */
	TCP_MIB_RTOMIN,			/* RtoMin */
	TCP_MIB_RTOMAX,			/* RtoMax */
	TCP_MIB_MAXCONN,		/* MaxConn */
	TCP_MIB_ACTIVEOPENS,		/* ActiveOpens */
	TCP_MIB_PASSIVEOPENS,		/* PassiveOpens */
	TCP_MIB_ATTEMPTFAILS,		/* AttemptFails */
	TCP_MIB_ESTABRESETS,		/* EstabResets */
	TCP_MIB_CURRESTAB,		/* CurrEstab */
	TCP_MIB_INSEGS,			/* InSegs */
	TCP_MIB_OUTSEGS,		/* OutSegs */
	TCP_MIB_RETRANSSEGS,		/* RetransSegs */
	TCP_MIB_INERRS,			/* InErrs */
	TCP_MIB_OUTRSTS,		/* OutRsts */
	TCP_MIB_CSUMERRORS,		/* InCsumErrors */
	__TCP_MIB_MAX
};

enum {
	UDP_MIB_NUM = 0,
	UDP_MIB_INDATAGRAMS,		/* InDatagrams */
	UDP_MIB_NOPORTS,		/* NoPorts */
	UDP_MIB_INERRORS,		/* InErrors */
	UDP_MIB_OUTDATAGRAMS,		/* OutDatagrams */
	UDP_MIB_RCVBUFERRORS,		/* RcvbufErrors */
	UDP_MIB_SNDBUFERRORS,		/* SndbufErrors */
	UDP_MIB_CSUMERRORS,		/* InCsumErrors */
	UDP_MIB_IGNOREDMULTI,		/* IgnoredMulti */
	__UDP_MIB_MAX
};

/*
 * The extended group, in the order of its labels in "netstat": each
 * counter is VARNO_MIB_<name> and prints as its label.
 */
#define VARNO_MIB_LIST(X) \
	X(SYNCOOKIESSENT, "SyncookiesSent") \
	X(SYNCOOKIESRECV, "SyncookiesRecv") \
	X(SYNCOOKIESFAILED, "SyncookiesFailed") \
	X(EMBRYONICRSTS, "EmbryonicRsts") \
	X(PRUNECALLED, "PruneCalled") \
	X(RCVPRUNED, "RcvPruned") \
	X(OFOPRUNED, "OfoPruned") \
	X(OUTOFWINDOWICMPS, "OutOfWindowIcmps") \
	X(LOCKDROPPEDICMPS, "LockDroppedIcmps") \
	X(ARPFILTER, "ArpFilter") \
	X(TIMEWAITED, "TW") \
	X(TIMEWAITRECYCLED, "TWRecycled") \
	X(TIMEWAITKILLED, "TWKilled") \
	X(PAWSPASSIVEREJECTED, "PAWSPassive") \
	X(PAWSACTIVEREJECTED, "PAWSActive") \
	X(PAWSESTABREJECTED, "PAWSEstab") \
	X(DELAYEDACKS, "DelayedACKs") \
	X(DELAYEDACKLOCKED, "DelayedACKLocked") \
	X(DELAYEDACKLOST, "DelayedACKLost") \
	X(LISTENOVERFLOWS, "ListenOverflows") \
	X(LISTENDROPS, "ListenDrops") \
	X(TCPPREQUEUED, "TCPPrequeued") \
	X(TCPDIRECTCOPYFROMBACKLOG, "TCPDirectCopyFromBacklog") \
	X(TCPDIRECTCOPYFROMPREQUEUE, "TCPDirectCopyFromPrequeue") \
	X(TCPPREQUEUEDROPPED, "TCPPrequeueDropped") \
	X(TCPHPHITS, "TCPHPHits") \
	X(TCPHPHITSTOUSER, "TCPHPHitsToUser") \
	X(TCPPUREACKS, "TCPPureAcks") \
	X(TCPHPACKS, "TCPHPAcks") \
	X(TCPRENORECOVERY, "TCPRenoRecovery") \
	X(TCPSACKRECOVERY, "TCPSackRecovery") \
	X(TCPSACKRENEGING, "TCPSACKReneging") \
	X(TCPFACKREORDER, "TCPFACKReorder") \
	X(TCPSACKREORDER, "TCPSACKReorder") \
	X(TCPRENOREORDER, "TCPRenoReorder") \
	X(TCPTSREORDER, "TCPTSReorder") \
	X(TCPFULLUNDO, "TCPFullUndo") \
	X(TCPPARTIALUNDO, "TCPPartialUndo") \
	X(TCPDSACKUNDO, "TCPDSACKUndo") \
	X(TCPLOSSUNDO, "TCPLossUndo") \
	X(TCPLOSTRETRANSMIT, "TCPLostRetransmit") \
	X(TCPRENOFAILURES, "TCPRenoFailures") \
	X(TCPSACKFAILURES, "TCPSackFailures") \
	X(TCPLOSSFAILURES, "TCPLossFailures") \
	X(TCPFASTRETRANS, "TCPFastRetrans") \
	X(TCPFORWARDRETRANS, "TCPForwardRetrans") \
	X(TCPSLOWSTARTRETRANS, "TCPSlowStartRetrans") \
	X(TCPTIMEOUTS, "TCPTimeouts") \
	X(TCPLOSSPROBES, "TCPLossProbes") \
	X(TCPLOSSPROBERECOVERY, "TCPLossProbeRecovery") \
	X(TCPRENORECOVERYFAIL, "TCPRenoRecoveryFail") \
	X(TCPSACKRECOVERYFAIL, "TCPSackRecoveryFail") \
	X(TCPSCHEDULERFAILED, "TCPSchedulerFailed") \
	X(TCPRCVCOLLAPSED, "TCPRcvCollapsed") \
	X(TCPDSACKOLDSENT, "TCPDSACKOldSent") \
	X(TCPDSACKOFOSENT, "TCPDSACKOfoSent") \
	X(TCPDSACKRECV, "TCPDSACKRecv") \
	X(TCPDSACKOFORECV, "TCPDSACKOfoRecv") \
	X(TCPABORTONDATA, "TCPAbortOnData") \
	X(TCPABORTONCLOSE, "TCPAbortOnClose") \
	X(TCPABORTONMEMORY, "TCPAbortOnMemory") \
	X(TCPABORTONTIMEOUT, "TCPAbortOnTimeout") \
	X(TCPABORTONLINGER, "TCPAbortOnLinger") \
	X(TCPABORTFAILED, "TCPAbortFailed") \
	X(TCPMEMORYPRESSURES, "TCPMemoryPressures") \
	X(TCPSACKDISCARD, "TCPSACKDiscard") \
	X(TCPDSACKIGNOREDOLD, "TCPDSACKIgnoredOld") \
	X(TCPDSACKIGNOREDNOUNDO, "TCPDSACKIgnoredNoUndo") \
	X(TCPSPURIOUSRTOS, "TCPSpuriousRTOs") \
	X(TCPMD5NOTFOUND, "TCPMD5NotFound") \
	X(TCPMD5UNEXPECTED, "TCPMD5Unexpected") \
	X(TCPMD5FAILURE, "TCPMD5Failure") \
	X(SACKSHIFTED, "TCPSackShifted") \
	X(SACKMERGED, "TCPSackMerged") \
	X(SACKSHIFTFALLBACK, "TCPSackShiftFallback") \
	X(TCPBACKLOGDROP, "TCPBacklogDrop") \
	X(TCPMINTTLDROP, "TCPMinTTLDrop") \
	X(TCPDEFERACCEPTDROP, "TCPDeferAcceptDrop") \
	X(IPRPFILTER, "IPReversePathFilter") \
	X(TCPTIMEWAITOVERFLOW, "TCPTimeWaitOverflow") \
	X(TCPREQQFULLDOCOOKIES, "TCPReqQFullDoCookies") \
	X(TCPREQQFULLDROP, "TCPReqQFullDrop") \
	X(TCPRETRANSFAIL, "TCPRetransFail") \
	X(TCPRCVCOALESCE, "TCPRcvCoalesce") \
	X(TCPOFOQUEUE, "TCPOFOQueue") \
	X(TCPOFODROP, "TCPOFODrop") \
	X(TCPOFOMERGE, "TCPOFOMerge") \
	X(TCPCHALLENGEACK, "TCPChallengeACK") \
	X(TCPSYNCHALLENGE, "TCPSYNChallenge") \
	X(TCPFASTOPENACTIVE, "TCPFastOpenActive") \
	X(TCPFASTOPENACTIVEFAIL, "TCPFastOpenActiveFail") \
	X(TCPFASTOPENPASSIVE, "TCPFastOpenPassive") \
	X(TCPFASTOPENPASSIVEFAIL, "TCPFastOpenPassiveFail") \
	X(TCPFASTOPENLISTENOVERFLOW, "TCPFastOpenListenOverflow") \
	X(TCPFASTOPENCOOKIEREQD, "TCPFastOpenCookieReqd") \
	X(TCPSPURIOUS_RTX_HOSTQUEUES, "TCPSpuriousRtxHostQueues") \
	X(BUSYPOLLRXPACKETS, "BusyPollRxPackets") \
	X(TCPAUTOCORKING, "TCPAutoCorking") \
	X(TCPFROMZEROWINDOWADV, "TCPFromZeroWindowAdv") \
	X(TCPTOZEROWINDOWADV, "TCPToZeroWindowAdv") \
	X(TCPWANTZEROWINDOWADV, "TCPWantZeroWindowAdv") \
	X(TCPSYNRETRANS, "TCPSynRetrans") \
	X(TCPORIGDATASENT, "TCPOrigDataSent") \
	X(TCPHYSTARTTRAINDETECT, "TCPHystartTrainDetect") \
	X(TCPHYSTARTTRAINCWND, "TCPHystartTrainCwnd") \
	X(TCPHYSTARTDELAYDETECT, "TCPHystartDelayDetect") \
	X(TCPHYSTARTDELAYCWND, "TCPHystartDelayCwnd") \
	X(TCPACKSKIPPEDSYNRECV, "TCPACKSkippedSynRecv") \
	X(TCPACKSKIPPEDPAWS, "TCPACKSkippedPAWS") \
	X(TCPACKSKIPPEDSEQ, "TCPACKSkippedSeq") \
	X(TCPACKSKIPPEDFINWAIT2, "TCPACKSkippedFinWait2") \
	X(TCPACKSKIPPEDTIMEWAIT, "TCPACKSkippedTimeWait") \
	X(TCPACKSKIPPEDCHALLENGE, "TCPACKSkippedChallenge") \
	X(TCPWINPROBE, "TCPWinProbe") \
	X(TCPKEEPALIVE, "TCPKeepAlive") \
	X(TCPMTUPFAIL, "TCPMTUPFail") \
	X(TCPMTUPSUCCESS, "TCPMTUPSuccess")

enum {
	VARNO_MIB_NUM = 0,
#define VARNO_MIB_ENUM(name, label) VARNO_MIB_##name,
	VARNO_MIB_LIST(VARNO_MIB_ENUM)
#undef VARNO_MIB_ENUM
	__VARNO_MIB_MAX
};

struct ipstats_mib {
	atomic_long_t mibs[__IPSTATS_MIB_MAX];
};

struct icmp_mib {
	atomic_long_t mibs[__ICMP_MIB_MAX];
};

struct icmpmsg_mib {
	atomic_long_t mibs[ICMPMSG_MIB_MAX];
};

struct tcp_mib {
	atomic_long_t mibs[__TCP_MIB_MAX];
};

struct udp_mib {
	atomic_long_t mibs[__UDP_MIB_MAX];
};

struct varno_mib {
	atomic_long_t mibs[__VARNO_MIB_MAX];
};

#define SNMP_ADD_STATS(mib, field, val) atomic_long_add((long)(val), &(mib).mibs[field])
#define SNMP_READ_STATS(mib, field) atomic_long_read(&(mib).mibs[field])

/*
 * A counter of a block, for the statistics files of both families. The
 * blocks are shared by all processors: the one copy counts as processor 0's,
 * so that a sum over the processors still gives the whole.
 */
extern "C" {
unsigned long snmp_fold_field(const atomic_long_t *mib, int offt);
u64 snmp_get_cpu_field(const atomic_long_t *mib, int cpu, int offt);
}

#define IP_ADD_STATS(net, field, val) SNMP_ADD_STATS((net)->ipv4.ip_statistics, field, val)
#define IP_INC_STATS(net, field) IP_ADD_STATS(net, field, 1)
#define __IP_INC_STATS(net, field) IP_INC_STATS(net, field)
#define __IP_ADD_STATS(net, field, val) IP_ADD_STATS(net, field, val)
#define IP_READ_STATS(net, field) SNMP_READ_STATS((net)->ipv4.ip_statistics, field)

#define NET_ADD_STATS(net, field, val) SNMP_ADD_STATS((net)->ipv4.net_statistics, field, val)
#define NET_INC_STATS(net, field) NET_ADD_STATS(net, field, 1)
#define __NET_INC_STATS(net, field) NET_INC_STATS(net, field)
#define __NET_ADD_STATS(net, field, val) NET_ADD_STATS(net, field, val)
#define NET_READ_STATS(net, field) SNMP_READ_STATS((net)->ipv4.net_statistics, field)

#define TCP_ADD_STATS(net, field, val) SNMP_ADD_STATS((net)->ipv4.tcp_statistics, field, val)
#define TCP_INC_STATS(net, field) TCP_ADD_STATS(net, field, 1)
#define TCP_DEC_STATS(net, field) TCP_ADD_STATS(net, field, -1)
#define __TCP_INC_STATS(net, field) TCP_INC_STATS(net, field)
#define __TCP_ADD_STATS(net, field, val) TCP_ADD_STATS(net, field, val)
#define TCP_READ_STATS(net, field) SNMP_READ_STATS((net)->ipv4.tcp_statistics, field)

#define UDP_INC_STATS(net, field) SNMP_ADD_STATS((net)->ipv4.udp_statistics, field, 1)
#define __UDP_INC_STATS(net, field) UDP_INC_STATS(net, field)
#define UDP_READ_STATS(net, field) SNMP_READ_STATS((net)->ipv4.udp_statistics, field)

#define ICMP_INC_STATS(net, field) SNMP_ADD_STATS((net)->ipv4.icmp_statistics, field, 1)
#define __ICMP_INC_STATS(net, field) ICMP_INC_STATS(net, field)
#define ICMP_READ_STATS(net, field) SNMP_READ_STATS((net)->ipv4.icmp_statistics, field)
#define ICMPMSGIN_INC_STATS(net, type) SNMP_ADD_STATS((net)->ipv4.icmpmsg_statistics, (type) & 0xff, 1)
#define ICMPMSGOUT_INC_STATS(net, type) SNMP_ADD_STATS((net)->ipv4.icmpmsg_statistics, 256 + ((type) & 0xff), 1)
