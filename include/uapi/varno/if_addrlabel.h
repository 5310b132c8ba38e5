/* Address label messages (RTM_NEWADDRLABEL, RTM_DELADDRLABEL, RTM_GETADDRLABEL). */
#pragma once
#include <varno/types.h>

struct ifaddrlblmsg {
	u8 ifal_family;
	u8 __ifal_reserved;
	u8 ifal_prefixlen;
	u8 ifal_flags;
	u32 ifal_index;
	u32 ifal_seq;
};

enum {
	IFAL_ADDRESS = 1,
	IFAL_LABEL = 2,
	__IFAL_MAX
};
#define IFAL_MAX (__IFAL_MAX - 1)
