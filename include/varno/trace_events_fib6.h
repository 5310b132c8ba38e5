/* IPv6 routing's tracepoint: a route returned by a lookup in a table. */
#pragma once
#include <varno/tracepoint.h>
#include <varno/types.h>

struct net;
struct rt6_info;
struct flowi6;

DECLARE_TRACE(fib6_table_lookup,
	      TP_PROTO(const struct net *net, const struct rt6_info *rt, u32 tb_id, const struct flowi6 *flp),
	      TP_ARGS(net, rt, tb_id, flp))
