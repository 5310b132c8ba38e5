/* The TCP header, its option kinds and the TCP-level socket options. */
#pragma once
#include <varno/types.h>

struct tcphdr {
	__be16 source;
	__be16 dest;
	__be32 seq;
	__be32 ack_seq;
	/* Little-endian bit order: the data offset is the high nibble of byte 12. */
	u16 res1 : 4, doff : 4, fin : 1, syn : 1, rst : 1, psh : 1, ack : 1, urg : 1, ece : 1, cwr : 1;
	__be16 window;
	u16 check;
	__be16 urg_ptr;
};
#ifdef __cplusplus /* C++ checks the layout */
static_assert(sizeof(struct tcphdr) == 20, "user ABI layout");
#endif

/* The flags byte (byte 13 of the header). */
#define TCPHDR_FIN 0x01
#define TCPHDR_SYN 0x02
#define TCPHDR_RST 0x04
#define TCPHDR_PSH 0x08
#define TCPHDR_ACK 0x10
#define TCPHDR_URG 0x20
#define TCPHDR_ECE 0x40
#define TCPHDR_CWR 0x80

/* Option kinds and lengths. */
#define TCPOPT_NOP		1
#define TCPOPT_EOL		0
#define TCPOPT_MSS		2
#define TCPOPT_WINDOW		3
#define TCPOPT_SACK_PERM	4
#define TCPOPT_SACK		5
#define TCPOPT_TIMESTAMP	8
#define TCPOPT_MD5SIG		19
#define TCPOPT_FASTOPEN		34
#define TCPOPT_EXP		254

#define TCPOLEN_MSS		4
#define TCPOLEN_WINDOW		3
#define TCPOLEN_SACK_PERM	2
#define TCPOLEN_TIMESTAMP	10
#define TCPOLEN_MD5SIG		18
#define TCPOLEN_SACK_BASE	2
#define TCPOLEN_SACK_PERBLOCK	8

/* TCP-level socket options (SOL_TCP). */
#define SOL_TCP			6
#define TCP_NODELAY		1
#define TCP_MAXSEG		2
#define TCP_CORK		3
#define TCP_KEEPIDLE		4
#define TCP_KEEPINTVL		5
#define TCP_KEEPCNT		6
#define TCP_SYNCNT		7
#define TCP_LINGER2		8
#define TCP_DEFER_ACCEPT	9
#define TCP_WINDOW_CLAMP	10
#define TCP_INFO		11
#define TCP_QUICKACK		12
#define TCP_CONGESTION		13
#define TCP_THIN_LINEAR_TIMEOUTS 16 /* linear retransmission time-outs while the stream is thin */
#define TCP_THIN_DUPACK		17 /* fast retransmit after one duplicate ACK while the stream is thin */
#define TCP_USER_TIMEOUT	18
#define TCP_REPAIR		19
#define TCP_REPAIR_QUEUE	20
#define TCP_QUEUE_SEQ		21
#define TCP_REPAIR_OPTIONS	22
#define TCP_TIMESTAMP		24
#define TCP_REPAIR_WINDOW	29
#define TCP_FASTOPEN		23
#define TCP_NOTSENT_LOWAT	25
#define TCP_CC_INFO		26 /* the congestion control's own state */
#define TCP_SAVE_SYN		27 /* keep the headers of received SYNs */
#define TCP_SAVED_SYN		28 /* read (and forget) the SYN headers the connection kept */
#define TCP_MD5SIG		14

#define TCP_MD5SIG_MAXKEYLEN	80

/* Repair mode: the queue TCP_QUEUE_SEQ and sends address. */
enum {
	TCP_NO_QUEUE,
	TCP_RECV_QUEUE,
	TCP_SEND_QUEUE,
	TCP_QUEUES_NR,
};

/* One TCP_REPAIR_OPTIONS entry: an option kind the peer negotiated, and its value. */
struct tcp_repair_opt {
	u32 opt_code;
	u32 opt_val;
};

/* TCP_REPAIR_WINDOW: the window state of a connection being restored. */
struct tcp_repair_window {
	u32 snd_wl1;
	u32 snd_wnd;
	u32 max_window;
	u32 rcv_wnd;
	u32 rcv_wup;
};

/* The argument of TCP_MD5SIG: the peer, and a key (length 0 deletes it). */
struct tcp_md5sig {
	u8 tcpm_addr[128]; /* a sockaddr_in or sockaddr_in6 */
	u16 __tcpm_pad1;
	u16 tcpm_keylen;
	u32 __tcpm_pad2;
	u8 tcpm_key[TCP_MD5SIG_MAXKEYLEN];
};

#define TCP_CA_NAME_MAX		16

/* tcpi_options bits */
#define TCPI_OPT_TIMESTAMPS	1
#define TCPI_OPT_SACK		2
#define TCPI_OPT_WSCALE		4
#define TCPI_OPT_ECN		8
#define TCPI_OPT_ECN_SEEN	16
#define TCPI_OPT_SYN_DATA	32
#define TCPI_OPT_SYN_DATA	32

/* The connection-information record of TCP_INFO (host byte order). */
struct tcp_info {
	u8 tcpi_state;
	u8 tcpi_ca_state;
	u8 tcpi_retransmits;
	u8 tcpi_probes;
	u8 tcpi_backoff;
	u8 tcpi_options;
	u8 tcpi_snd_wscale : 4, tcpi_rcv_wscale : 4;
	u8 tcpi_delivery_rate_app_limited : 1;

	u32 tcpi_rto;
	u32 tcpi_ato;
	u32 tcpi_snd_mss;
	u32 tcpi_rcv_mss;

	u32 tcpi_unacked;
	u32 tcpi_sacked;
	u32 tcpi_lost;
	u32 tcpi_retrans;
	u32 tcpi_fackets;

	u32 tcpi_last_data_sent;
	u32 tcpi_last_ack_sent;
	u32 tcpi_last_data_recv;
	u32 tcpi_last_ack_recv;

	u32 tcpi_pmtu;
	u32 tcpi_rcv_ssthresh;
	u32 tcpi_rtt;
	u32 tcpi_rttvar;
	u32 tcpi_snd_ssthresh;
	u32 tcpi_snd_cwnd;
	u32 tcpi_advmss;
	u32 tcpi_reordering;

	u32 tcpi_rcv_rtt;
	u32 tcpi_rcv_space;

	u32 tcpi_total_retrans;

	u64 tcpi_pacing_rate;
	u64 tcpi_max_pacing_rate;
	u64 tcpi_bytes_acked;
	u64 tcpi_bytes_received;
	u32 tcpi_segs_out;
	u32 tcpi_segs_in;

	u32 tcpi_notsent_bytes;
	u32 tcpi_min_rtt;
	u32 tcpi_data_segs_in;
	u32 tcpi_data_segs_out;

	u64 tcpi_delivery_rate;
};
#ifdef __cplusplus
static_assert(sizeof(struct tcp_info) == 168, "user ABI layout");
static_assert(__builtin_offsetof(struct tcp_info, tcpi_rto) == 8, "user ABI layout");
static_assert(__builtin_offsetof(struct tcp_info, tcpi_total_retrans) == 100, "user ABI layout");
static_assert(__builtin_offsetof(struct tcp_info, tcpi_pacing_rate) == 104, "user ABI layout");
static_assert(__builtin_offsetof(struct tcp_info, tcpi_segs_out) == 136, "user ABI layout");
static_assert(__builtin_offsetof(struct tcp_info, tcpi_delivery_rate) == 160, "user ABI layout");
#endif
