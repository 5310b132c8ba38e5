/* The permission a netlink message asks for (nlmsgtab.cpp). */
#pragma once
#include <varno/types.h>

extern "C" {
/* 0 with *perm set; -EINVAL for a type the class's table lacks; -ENOENT for a class without a table. */
int sevarno_nlmsg_lookup(u16 sclass, u16 nlmsg_type, u32 *perm);
}
