/*
 * Trace events of IPv6 routing (system "fib6"): the route a lookup in a
 * table returned for a flow, with the flow's addresses and traffic class,
 * the route's device (its name in 16 bytes, empty without an interface)
 * and its gateway (all zero for the null route).
 */
#include "../trace_event_class.h"

#include <net/addrconf.h>
#include <varno/net_namespace.h>
#include <net/flow.h>
#include <net/ip6_fib.h>
#include <net/ip6_route.h>
#include <varno/netdevice.h>
#include <varno/trace_events_fib6.h>

namespace {

const char FIB6[] = "fib6";
constexpr u32 NAME_AREA = 16;

struct trace_event_raw_fib6_table_lookup {
	struct trace_entry ent;
	u32 tb_id;
	int oif;
	int iif;
	u8 tos;
	u8 scope;
	u8 flags;
	u8 src[16];
	u8 dst[16];
	u32 __data_loc_name;
	u8 gw[16];
	char __data[0];
};
static_assert(sizeof(trace_event_raw_fib6_table_lookup) == 84);
static_assert(__builtin_offsetof(trace_event_raw_fib6_table_lookup, __data_loc_name) == 64);

u32 size_fib6_table_lookup(const struct net *, const struct rt6_info *, u32, const struct flowi6 *)
{
	return NAME_AREA;
}
void fill_fib6_table_lookup(trace_event_raw_fib6_table_lookup *e, trace_dyn_writer &w, const struct net *net,
			    const struct rt6_info *rt, u32 tb_id, const struct flowi6 *flp)
{
	const auto *common = reinterpret_cast<const struct flowi_common *>(flp);

	e->tb_id = tb_id;
	e->oif = flp->flowi6_oif;
	e->iif = flp->flowi6_iif;
	e->tos = (u8)((__builtin_bswap32(flp->flowlabel) & 0x0ff00000U) >> 20);
	e->scope = common->flowic_scope;
	e->flags = common->flowic_flags;
	memcpy(e->src, &flp->saddr, 16);
	memcpy(e->dst, &flp->daddr, 16);
	u32 len = NAME_AREA;
	char *name = w.area(e->__data_loc_name, len);
	if (len) {
		if (rt->rt6i_idev) {
			const struct net_device *dev = rt->rt6i_idev->dev;
			strscpy(name, dev ? dev->name : "(null)", len);
		} else {
			name[0] = 0;
		}
	}
	if (rt == net->ipv6.ip6_null_entry)
		memset(e->gw, 0, sizeof(e->gw));
	else
		memcpy(e->gw, &rt->rt6i_gateway, sizeof(e->gw));
}
void output_fib6_table_lookup(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_fib6_table_lookup>(ent);
	trace_seq_printf(s,
			 "table %3u oif %d iif %d src %pI6c dst %pI6c tos %d scope %d flags %x ==> dev %.16s gw %pI6c\n",
			 e->tb_id, e->oif, e->iif, e->src, e->dst, e->tos, e->scope, e->flags,
			 trace_event_str(e, e->__data_loc_name), e->gw);
}
const struct ftrace_event_field fib6_table_lookup_fields[] = {
	TRACE_FIELD(trace_event_raw_fib6_table_lookup, "u32", tb_id, 0),
	TRACE_FIELD(trace_event_raw_fib6_table_lookup, "int", oif, 1),
	TRACE_FIELD(trace_event_raw_fib6_table_lookup, "int", iif, 1),
	TRACE_FIELD(trace_event_raw_fib6_table_lookup, "__u8", tos, 0),
	TRACE_FIELD(trace_event_raw_fib6_table_lookup, "__u8", scope, 0),
	TRACE_FIELD(trace_event_raw_fib6_table_lookup, "__u8", flags, 0),
	TRACE_FIELD(trace_event_raw_fib6_table_lookup, "__u8[16]", src, 0),
	TRACE_FIELD(trace_event_raw_fib6_table_lookup, "__u8[16]", dst, 0),
	TRACE_FIELD_DYN(trace_event_raw_fib6_table_lookup, "char", name, 1),
	TRACE_FIELD(trace_event_raw_fib6_table_lookup, "__u8[16]", gw, 0),
};
const char print_fmt_fib6_table_lookup[] =
	"\"table %3u oif %d iif %d src %pI6c dst %pI6c tos %d scope %d flags %x ==> dev %s gw %pI6c\", REC->tb_id, "
	"REC->oif, REC->iif, REC->src, REC->dst, REC->tos, REC->scope, REC->flags, __get_str(name), REC->gw";

} // namespace

TRACE_EVENT_CLASS_DYN(FIB6, fib6_table_lookup);
TRACE_EVENT_DEFINE(fib6_table_lookup, fib6_table_lookup);
