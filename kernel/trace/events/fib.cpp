/*
 * Trace events of IPv4 routing (system "fib"): each lookup of a flow in a
 * table, the nexthop a lookup chose, and the reverse-path check of a
 * received packet's source. Addresses are kept as their bytes in network
 * order; a missing device is "not set".
 */
#include "../trace_event_class.h"

#include <net/flow.h>
#include <net/ip_fib.h>
#include <varno/netdevice.h>
#include <varno/trace_events_fib.h>

namespace {

const char FIB[] = "fib";

const char *dev_name_or_unset(const struct net_device *dev) { return dev ? dev->name : "not set"; }

struct trace_event_raw_fib_table_lookup {
	struct trace_entry ent;
	u32 tb_id;
	int oif;
	int iif;
	u8 tos;
	u8 scope;
	u8 flags;
	u8 src[4];
	u8 dst[4];
	char __data[0];
};
static_assert(sizeof(trace_event_raw_fib_table_lookup) == 40);
static_assert(__builtin_offsetof(trace_event_raw_fib_table_lookup, __data) == 39);

void fill_fib_table_lookup(trace_event_raw_fib_table_lookup *e, u32 tb_id, const struct flowi4 *flp)
{
	e->tb_id = tb_id;
	e->oif = flp->flowi4_oif;
	e->iif = flp->flowi4_iif;
	e->tos = flp->flowi4_tos;
	e->scope = flp->flowi4_scope;
	e->flags = flp->flowi4_flags;
	memcpy(e->src, &flp->saddr, 4);
	memcpy(e->dst, &flp->daddr, 4);
}
void output_fib_table_lookup(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_fib_table_lookup>(ent);
	trace_seq_printf(s, "table %u oif %d iif %d src %pI4 dst %pI4 tos %d scope %d flags %x\n", e->tb_id, e->oif,
			 e->iif, e->src, e->dst, e->tos, e->scope, e->flags);
}
const struct ftrace_event_field fib_table_lookup_fields[] = {
	TRACE_FIELD(trace_event_raw_fib_table_lookup, "u32", tb_id, 0),
	TRACE_FIELD(trace_event_raw_fib_table_lookup, "int", oif, 1),
	TRACE_FIELD(trace_event_raw_fib_table_lookup, "int", iif, 1),
	TRACE_FIELD(trace_event_raw_fib_table_lookup, "__u8", tos, 0),
	TRACE_FIELD(trace_event_raw_fib_table_lookup, "__u8", scope, 0),
	TRACE_FIELD(trace_event_raw_fib_table_lookup, "__u8", flags, 0),
	TRACE_FIELD(trace_event_raw_fib_table_lookup, "__u8[4]", src, 0),
	TRACE_FIELD(trace_event_raw_fib_table_lookup, "__u8[4]", dst, 0),
};
const char print_fmt_fib_table_lookup[] =
	"\"table %u oif %d iif %d src %pI4 dst %pI4 tos %d scope %d flags %x\", REC->tb_id, REC->oif, REC->iif, "
	"REC->src, REC->dst, REC->tos, REC->scope, REC->flags";

struct trace_event_raw_fib_table_lookup_nh {
	struct trace_entry ent;
	u32 __data_loc_name;
	int oif;
	u8 src[4];
	char __data[0];
};
static_assert(sizeof(trace_event_raw_fib_table_lookup_nh) == 28);

u32 size_fib_table_lookup_nh(const struct fib_nh *nh) { return trace_dyn_strlen(dev_name_or_unset(nh->nh_dev)); }
void fill_fib_table_lookup_nh(trace_event_raw_fib_table_lookup_nh *e, trace_dyn_writer &w, const struct fib_nh *nh)
{
	w.string(e->__data_loc_name, dev_name_or_unset(nh->nh_dev));
	e->oif = nh->nh_oif;
	memcpy(e->src, &nh->nh_saddr, 4);
}
void output_fib_table_lookup_nh(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_fib_table_lookup_nh>(ent);
	trace_seq_printf(s, "nexthop dev %s oif %d src %pI4\n", trace_event_str(e, e->__data_loc_name), e->oif, e->src);
}
const struct ftrace_event_field fib_table_lookup_nh_fields[] = {
	TRACE_FIELD_DYN(trace_event_raw_fib_table_lookup_nh, "char", name, 1),
	TRACE_FIELD(trace_event_raw_fib_table_lookup_nh, "int", oif, 1),
	TRACE_FIELD(trace_event_raw_fib_table_lookup_nh, "__u8[4]", src, 0),
};
const char print_fmt_fib_table_lookup_nh[] =
	"\"nexthop dev %s oif %d src %pI4\", __get_str(name), REC->oif, REC->src";

struct trace_event_raw_fib_validate_source {
	struct trace_entry ent;
	u32 __data_loc_name;
	int oif;
	int iif;
	u8 tos;
	u8 src[4];
	u8 dst[4];
	char __data[0];
};
static_assert(sizeof(trace_event_raw_fib_validate_source) == 40);
static_assert(__builtin_offsetof(trace_event_raw_fib_validate_source, __data) == 37);

u32 size_fib_validate_source(const struct net_device *dev, const struct flowi4 *)
{
	return trace_dyn_strlen(dev_name_or_unset(dev));
}
void fill_fib_validate_source(trace_event_raw_fib_validate_source *e, trace_dyn_writer &w,
			      const struct net_device *dev, const struct flowi4 *flp)
{
	w.string(e->__data_loc_name, dev_name_or_unset(dev));
	e->oif = flp->flowi4_oif;
	e->iif = flp->flowi4_iif;
	e->tos = flp->flowi4_tos;
	memcpy(e->src, &flp->saddr, 4);
	memcpy(e->dst, &flp->daddr, 4);
}
void output_fib_validate_source(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_fib_validate_source>(ent);
	trace_seq_printf(s, "dev %s oif %d iif %d tos %d src %pI4 dst %pI4\n", trace_event_str(e, e->__data_loc_name),
			 e->oif, e->iif, e->tos, e->src, e->dst);
}
const struct ftrace_event_field fib_validate_source_fields[] = {
	TRACE_FIELD_DYN(trace_event_raw_fib_validate_source, "char", name, 1),
	TRACE_FIELD(trace_event_raw_fib_validate_source, "int", oif, 1),
	TRACE_FIELD(trace_event_raw_fib_validate_source, "int", iif, 1),
	TRACE_FIELD(trace_event_raw_fib_validate_source, "__u8", tos, 0),
	TRACE_FIELD(trace_event_raw_fib_validate_source, "__u8[4]", src, 0),
	TRACE_FIELD(trace_event_raw_fib_validate_source, "__u8[4]", dst, 0),
};
const char print_fmt_fib_validate_source[] =
	"\"dev %s oif %d iif %d tos %d src %pI4 dst %pI4\", __get_str(name), REC->oif, REC->iif, REC->tos, REC->src, "
	"REC->dst";

} // namespace

TRACE_EVENT_CLASS(FIB, fib_table_lookup);
TRACE_EVENT_DEFINE(fib_table_lookup, fib_table_lookup);
TRACE_EVENT_CLASS_DYN(FIB, fib_table_lookup_nh);
TRACE_EVENT_DEFINE(fib_table_lookup_nh, fib_table_lookup_nh);
TRACE_EVENT_CLASS_DYN(FIB, fib_validate_source);
TRACE_EVENT_DEFINE(fib_validate_source, fib_validate_source);
