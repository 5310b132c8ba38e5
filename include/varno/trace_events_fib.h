/*
 * IPv4 routing's tracepoints: a lookup of a flow in a table, the nexthop
 * it chose, and the reverse-path check of a received packet's source.
 */
#pragma once
#include <varno/tracepoint.h>
#include <varno/types.h>

struct flowi4;
struct fib_nh;
struct net_device;

DECLARE_TRACE(fib_table_lookup, TP_PROTO(u32 tb_id, const struct flowi4 *flp), TP_ARGS(tb_id, flp))
DECLARE_TRACE(fib_table_lookup_nh, TP_PROTO(const struct fib_nh *nh), TP_ARGS(nh))
DECLARE_TRACE(fib_validate_source, TP_PROTO(const struct net_device *dev, const struct flowi4 *flp), TP_ARGS(dev, flp))
