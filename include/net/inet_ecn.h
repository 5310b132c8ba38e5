/* The ECN field: the low two bits of the IPv4 TOS byte and of the IPv6 traffic class (RFC 3168). */
#pragma once

enum {
	INET_ECN_NOT_ECT = 0,
	INET_ECN_ECT_1 = 1,
	INET_ECN_ECT_0 = 2,
	INET_ECN_CE = 3,
	INET_ECN_MASK = 3,
};
