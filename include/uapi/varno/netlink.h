/*
 * Netlink as programs see it: the address, the message header and its
 * alignment macros, the error answer, the protocol numbers and the socket
 * options of level SOL_NETLINK.
 */
#pragma once

#define NETLINK_ROUTE		0
#define NETLINK_USERSOCK	2
#define NETLINK_SOCK_DIAG	4
#define NETLINK_NFLOG		5
#define NETLINK_XFRM		6
#define NETLINK_SEVARNO		7
#define NETLINK_AUDIT		9
#define NETLINK_FIB_LOOKUP	10
#define NETLINK_CONNECTOR	11
#define NETLINK_NETFILTER	12
#define NETLINK_KOBJECT_UEVENT	15
#define NETLINK_GENERIC		16
#define MAX_LINKS		32

struct sockaddr_nl {
	unsigned short nl_family; /* AF_NETLINK */
	unsigned short nl_pad;
	unsigned int nl_pid;	  /* port id */
	unsigned int nl_groups;	  /* groups 1 to 32: bit g-1 for group g */
};

struct nlmsghdr {
	unsigned int nlmsg_len;	    /* header included */
	unsigned short nlmsg_type;
	unsigned short nlmsg_flags;
	unsigned int nlmsg_seq;
	unsigned int nlmsg_pid;	    /* the sender's port id (requests), the requester's (answers) */
};

/* nlmsg_flags */
#define NLM_F_REQUEST	0x01
#define NLM_F_MULTI	0x02
#define NLM_F_MULTIPART	NLM_F_MULTI	/* the same flag, as the route messages name it */
#define NLM_F_ACK	0x04
#define NLM_F_ECHO	0x08
#define NLM_F_DUMP_INTR	0x10
#define NLM_F_DUMP_FILTERED	0x20 /* the dump was narrowed by the request's attributes */
/* Qualifiers of a read request. */
#define NLM_F_ROOT	0x100
#define NLM_F_MATCH	0x200
#define NLM_F_ATOMIC	0x400
#define NLM_F_DUMP	(NLM_F_ROOT | NLM_F_MATCH)
/* Qualifiers of a new request. */
#define NLM_F_REPLACE	0x100
#define NLM_F_EXCL	0x200
#define NLM_F_EXCLUSIVE	NLM_F_EXCL	/* the same flag, as the route messages name it */
#define NLM_F_CREATE	0x400
#define NLM_F_APPEND	0x800

#define NLMSG_ALIGNTO	4U
#define NLMSG_ALIGN(len) (((len) + NLMSG_ALIGNTO - 1) & ~(NLMSG_ALIGNTO - 1))
#define NLMSG_HDRLEN	((int)NLMSG_ALIGN(sizeof(struct nlmsghdr)))
#define NLMSG_LENGTH(len) ((len) + NLMSG_HDRLEN)
#define NLMSG_SPACE(len) NLMSG_ALIGN(NLMSG_LENGTH(len))
#define NLMSG_DATA(nlh) ((void *)(((char *)(nlh)) + NLMSG_LENGTH(0)))
#define NLMSG_NEXT(nlh, len)                                                                       \
	((len) -= NLMSG_ALIGN((nlh)->nlmsg_len),                                                   \
	 (struct nlmsghdr *)(((char *)(nlh)) + NLMSG_ALIGN((nlh)->nlmsg_len)))
#define NLMSG_OK(nlh, len)                                                                         \
	((len) >= (int)sizeof(struct nlmsghdr) && (nlh)->nlmsg_len >= sizeof(struct nlmsghdr) &&   \
	 (nlh)->nlmsg_len <= (unsigned int)(len))
#define NLMSG_PAYLOAD(nlh, len) ((nlh)->nlmsg_len - NLMSG_SPACE((len)))

/* Control message types (below NLMSG_MIN_TYPE). */
#define NLMSG_NOOP	0x1
#define NLMSG_ERROR	0x2
#define NLMSG_DONE	0x3
#define NLMSG_OVERRUN	0x4
#define NLMSG_MIN_TYPE	0x10

/* The payload of NLMSG_ERROR: 0 acknowledges, a negative errno refuses. */
struct nlmsgerr {
	int error;
	struct nlmsghdr msg;
};

/* Socket options of level SOL_NETLINK. */
#define SOL_NETLINK			270
#define NLSO_JOIN_GROUP		1
#define NLSO_LEAVE_GROUP		2
#define NLSO_PKTINFO			3
#define NLSO_BCAST_ERROR		4
#define NLSO_NO_ENOBUFS		5
#define NLSO_ALL_NSID		8
#define NLSO_LIST_GROUPS	9
#define NLSO_CAP_ACK			10

/* Control messages of level SOL_NETLINK. */
struct nl_pktinfo {
	unsigned int group;
};
#define NETLINK_LISTEN_ALL_NSID_CMSG	NLSO_ALL_NSID

#define NET_MAJOR 36

/* Connection states of a netlink socket. */
enum {
	NETLINK_UNCONNECTED = 0,
	NETLINK_CONNECTED,
};
