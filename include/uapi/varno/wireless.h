/*
 * Wireless extensions (version 22) as programs see them: the request
 * numbers of the 0x8B00-0x8BFF range and the driver events from 0x8C00, the
 * request and its argument union, the statistics record and the layout of
 * a wireless event inside a link message.
 */
#pragma once
#include <uapi/varno/socket.h>

#define WIRELESS_EXT		22

#define SIOCSIWCOMMIT		0x8B00
#define SIOCGIWNAME		0x8B01
#define SIOCSIWMODE		0x8B06
#define SIOCGIWMODE		0x8B07
#define SIOCGIWRANGE		0x8B0B
#define SIOCSIWPRIV		0x8B0C
#define SIOCGIWPRIV		0x8B0D
#define SIOCSIWSTATS		0x8B0E
#define SIOCGIWSTATS		0x8B0F
#define SIOCSIWSPY		0x8B10
#define SIOCGIWSPY		0x8B11
#define SIOCSIWTHRSPY		0x8B12
#define SIOCGIWTHRSPY		0x8B13
#define SIOCSIWSCAN		0x8B18
#define SIOCGIWSCAN		0x8B19
#define SIOCSIWESSID		0x8B1A
#define SIOCGIWESSID		0x8B1B
#define SIOCSIWNICKN		0x8B1C
#define SIOCGIWNICKN		0x8B1D
#define SIOCSIWRATE		0x8B20
#define SIOCGIWRATE		0x8B21
#define SIOCSIWENCODE		0x8B2A
#define SIOCGIWENCODE		0x8B2B
#define SIOCSIWENCODEEXT	0x8B34
#define SIOCGIWENCODEEXT	0x8B35

#define SIOCIWFIRSTPRIV		0x8BE0
#define SIOCIWLASTPRIV		0x8BFF

/* Driver events. */
#define IWEVTXDROP		0x8C00
#define IWEVQUAL		0x8C01
#define IWEVCUSTOM		0x8C02
#define IWEVFIRST		0x8C00

/* Even numbers set, odd ones get. */
#define IW_IS_SET(cmd)		(!((cmd) & 0x1))
#define IW_IS_GET(cmd)		((cmd) & 0x1)

#define IW_ESSID_MAX_SIZE	32
#define IW_ENCODING_TOKEN_MAX	64

/* Bits of iw_quality's updated. */
#define IW_QUAL_QUAL_UPDATED	0x01
#define IW_QUAL_LEVEL_UPDATED	0x02
#define IW_QUAL_NOISE_UPDATED	0x04
#define IW_QUAL_ALL_UPDATED	0x07
#define IW_QUAL_DBM		0x08

struct iw_point {
	void *pointer;
	unsigned short length;
	unsigned short flags;
};

struct iw_param {
	int value;
	unsigned char fixed;
	unsigned char disabled;
	unsigned short flags;
};

struct iw_freq {
	int m;
	short e;
	unsigned char i;
	unsigned char flags;
};

struct iw_quality {
	unsigned char qual;
	unsigned char level;
	unsigned char noise;
	unsigned char updated;
};

struct iw_discarded {
	unsigned int nwid;
	unsigned int code;
	unsigned int fragment;
	unsigned int retries;
	unsigned int misc;
};

struct iw_missed {
	unsigned int beacon;
};

struct iw_statistics {
	unsigned short status;
	struct iw_quality qual;
	struct iw_discarded discard;
	struct iw_missed miss;
};

union iwreq_data {
	char name[16];
	struct iw_point essid;
	struct iw_param nwid;
	struct iw_freq freq;
	struct iw_param sens;
	struct iw_param bitrate;
	struct iw_param txpower;
	struct iw_param rts;
	struct iw_param frag;
	unsigned int mode;
	struct iw_param retry;
	struct iw_point encoding;
	struct iw_param power;
	struct iw_quality qual;
	struct sockaddr ap_addr;
	struct sockaddr addr;
	struct iw_param param;
	struct iw_point data;
};

struct iwreq {
	union {
		char ifrn_name[16];
	} ifr_ifrn;
	union iwreq_data u;
};

/* A wireless event: length and command, then (after padding) the argument. */
struct iw_event {
	unsigned short len;
	unsigned short cmd;
	union iwreq_data u;
};

#define IW_EV_LCP_LEN		(sizeof(struct iw_event) - sizeof(union iwreq_data))
/* A point's event carries what follows its pointer. */
#define IW_EV_POINT_OFF		(sizeof(void *))
