/* Sockets as programs see them: addresses, types, message headers and flags. */
#pragma once
#include <uapi/varno/uio.h>

typedef unsigned short sa_family_t;

/* The generic address: the family, then the family's bytes. */
struct sockaddr {
	sa_family_t sa_family;
	char sa_data[14];
};

/* Room for the address of any family; no longer address is accepted. */
#define _K_SS_MAXSIZE	128
struct sockaddr_storage {
	sa_family_t ss_family;
	char __data[_K_SS_MAXSIZE - sizeof(unsigned short)];
} __attribute__((aligned(8)));

/* Address families (the protocol families share the numbers). */
#define AF_UNSPEC	0
#define AF_UNIX		1
#define AF_LOCAL	1
#define AF_INET		2
#define AF_INET6	10
#define AF_NETLINK	16
#define AF_PACKET	17
#define AF_MAX		43
#define NPROTO		AF_MAX

#define PF_UNSPEC	AF_UNSPEC
#define PF_UNIX		AF_UNIX
#define PF_LOCAL	AF_LOCAL
#define PF_INET		AF_INET
#define PF_INET6	AF_INET6
#define PF_NETLINK	AF_NETLINK
#define PF_PACKET	AF_PACKET
#define PF_MAX		AF_MAX

/* Socket types: the low four bits of socket()'s type argument. */
enum sock_type {
	SOCK_STREAM = 1,
	SOCK_DGRAM = 2,
	SOCK_RAW = 3,
	SOCK_RDM = 4,
	SOCK_SEQPACKET = 5,
	SOCK_DCCP = 6,
	SOCK_PACKET = 10,
};
#define SOCK_MAX	(SOCK_PACKET + 1)
#define SOCK_TYPE_MASK	0xf

/* Flags beside the type: the file's close-on-exec and non-blocking bits. */
#define SOCK_CLOEXEC	02000000
#define SOCK_NONBLOCK	00004000

/* Flags of send, receive and message calls. */
#define MSG_OOB			0x1
#define MSG_PEEK		0x2
#define MSG_DONTROUTE		0x4
#define MSG_CTRUNC		0x8
#define MSG_PROBE		0x10
#define MSG_TRUNC		0x20
#define MSG_DONTWAIT		0x40
#define MSG_EOR			0x80
#define MSG_WAITALL		0x100
#define MSG_FIN			0x200
#define MSG_SYN			0x400
#define MSG_CONFIRM		0x800
#define MSG_RST			0x1000
#define MSG_ERRQUEUE		0x2000
#define MSG_NOSIGNAL		0x4000
#define MSG_MORE		0x8000
#define MSG_WAITFORONE		0x10000
#define MSG_SENDPAGE_NOTLAST	0x20000
#define MSG_BATCH		0x40000
#define MSG_EOF			MSG_FIN
#define MSG_FASTOPEN		0x20000000
#define MSG_CMSG_CLOEXEC	0x40000000
#define MSG_CMSG_COMPAT		0x80000000

/* shutdown()'s how. */
#define SHUT_RD		0
#define SHUT_WR		1
#define SHUT_RDWR	2

/* The socket level of the option calls. */
#define SOL_SOCKET	1

/* Options of the socket level. */
#define SO_DEBUG			1
#define SO_REUSEADDR			2
#define SO_TYPE				3
#define SO_ERROR			4
#define SO_DONTROUTE			5
#define SO_BROADCAST			6
#define SO_SNDBUF			7
#define SO_RCVBUF			8
#define SO_KEEPALIVE			9
#define SO_OOBINLINE			10
#define SO_NO_CHECK			11
#define SO_PRIORITY			12
#define SO_LINGER			13
#define SO_BSDCOMPAT			14
#define SO_REUSEPORT			15
#define SO_PASSCRED			16
#define SO_PEERCRED			17
#define SO_RCVLOWAT			18
#define SO_SNDLOWAT			19
#define SO_RCVTIMEO			20
#define SO_SNDTIMEO			21
#define SO_SECURITY_AUTHENTICATION	22
#define SO_SECURITY_ENCRYPTION_TRANSPORT 23
#define SO_SECURITY_ENCRYPTION_NETWORK	24
#define SO_BINDTODEVICE			25
#define SO_ATTACH_FILTER		26
#define SO_DETACH_FILTER		27
#define SO_GET_FILTER			SO_ATTACH_FILTER
#define SO_PEERNAME			28
#define SO_TIMESTAMP			29
#define SO_ACCEPTCONN			30
#define SO_PEERSEC			31
#define SO_SNDBUFFORCE			32
#define SO_RCVBUFFORCE			33
#define SO_PASSSEC			34
#define SO_TIMESTAMPNS			35
#define SO_MARK				36
#define SO_TIMESTAMPING			37
#define SO_PROTOCOL			38
#define SO_DOMAIN			39
#define SO_RXQ_OVFL			40
#define SO_WIFI_STATUS			41
#define SO_PEEK_OFF			42
#define SO_NOFCS			43
#define SO_LOCK_FILTER			44
#define SO_SELECT_ERR_QUEUE		45
#define SO_BUSY_POLL			46
#define SO_MAX_PACING_RATE		47
#define SO_BPF_EXTENSIONS		48
#define SO_INCOMING_CPU			49
#define SO_ATTACH_BPF			50
#define SO_ATTACH_REUSEPORT_CBPF	51
#define SO_ATTACH_REUSEPORT_EBPF	52
#define SO_CNX_ADVICE			53

/* Control messages of the socket level. */
#define SCM_RIGHTS		1
#define SCM_CREDENTIALS		2
#define SCM_SECURITY		3
#define SCM_TIMESTAMP		SO_TIMESTAMP
#define SCM_TIMESTAMPNS		SO_TIMESTAMPNS
#define SCM_TIMESTAMPING	SO_TIMESTAMPING
#define SCM_WIFI_STATUS		SO_WIFI_STATUS

/* The sender's identity as SCM_CREDENTIALS and SO_PEERCRED carry it. */
struct ucred {
	unsigned int pid;
	unsigned int uid;
	unsigned int gid;
};

/* SO_LINGER's value. */
struct linger {
	int l_onoff;
	int l_linger;
};

/* Timestamping requests (SO_TIMESTAMPING, SCM_TIMESTAMPING). */
#define SOF_TIMESTAMPING_TX_HARDWARE	1
#define SOF_TIMESTAMPING_TX_SOFTWARE	2
#define SOF_TIMESTAMPING_RX_HARDWARE	4
#define SOF_TIMESTAMPING_RX_SOFTWARE	8
#define SOF_TIMESTAMPING_SOFTWARE	16
#define SOF_TIMESTAMPING_SYS_HARDWARE	32
#define SOF_TIMESTAMPING_RAW_HARDWARE	64
#define SOF_TIMESTAMPING_OPT_ID		128
#define SOF_TIMESTAMPING_TX_SCHED	256
#define SOF_TIMESTAMPING_TX_ACK		512
#define SOF_TIMESTAMPING_OPT_CMSG	1024
#define SOF_TIMESTAMPING_OPT_TSONLY	2048
#define SOF_TIMESTAMPING_MASK		4095
#define SOF_TIMESTAMPING_TX_RECORD_MASK                                                            \
	(SOF_TIMESTAMPING_TX_HARDWARE | SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_TX_SCHED |   \
	 SOF_TIMESTAMPING_TX_ACK)

/* The listen backlog's ceiling at start. */
#define SOMAXCONN	128

/* A message header as sendmsg and recvmsg take it. */
struct user_msghdr {
	void *msg_name;
	int msg_namelen;
	struct iovec *msg_iov;
	unsigned long msg_iovlen;
	void *msg_control;
	unsigned long msg_controllen;
	unsigned int msg_flags;
};

/* One entry of sendmmsg and recvmmsg: the header and the bytes moved. */
struct mmsghdr {
	struct user_msghdr msg_hdr;
	unsigned int msg_len;
};

/* socketcall()'s call numbers. */
#define SYS_SOCKET	1
#define SYS_BIND	2
#define SYS_CONNECT	3
#define SYS_LISTEN	4
#define SYS_ACCEPT	5
#define SYS_GETSOCKNAME	6
#define SYS_GETPEERNAME	7
#define SYS_SOCKETPAIR	8
#define SYS_SEND	9
#define SYS_RECV	10
#define SYS_SENDTO	11
#define SYS_RECVFROM	12
#define SYS_SHUTDOWN	13
#define SYS_SETSOCKOPT	14
#define SYS_GETSOCKOPT	15
#define SYS_SENDMSG	16
#define SYS_RECVMSG	17
#define SYS_ACCEPT4	18
#define SYS_RECVMMSG	19
#define SYS_SENDMMSG	20
