/*
 * Trace events of register maps (system "regmap"): single register reads
 * and writes through the bus or from the cache, raw block transfers by
 * first register and count, asynchronous writes and their completion, the
 * cache-only and cache-bypass switches, cache synchronisation and dropped
 * registers. A map is named by its device, else by its own name.
 */
#include "../trace_event_class.h"

#include <varno/device.h>
#include <varno/trace_events_regmap.h>
#include "../../../drivers/base/regmap/internal.h"

namespace {

// The classes below are declared with this string as their system. Each has a record, a size_
// function for the room its strings need, a fill_ function that writes the record, an output_
// function that prints it, a field table and a print format. They share the class name as stem, so
// a new member has to be carried through the whole set.
const char REGMAP[] = "regmap";

// The device pointer decides, so a map with a device shows that device's name even when map->name
// is set as well. The size_ and fill_ functions both go through here, so the room measured and the
// text written come from the same choice.
const char *map_name(const struct regmap *map) { return map->dev ? dev_name(map->dev) : map->name; }

/* ---- one register and its value ---- */

struct trace_event_raw_regmap_reg {
	struct trace_entry ent;
	u32 __data_loc_name;
	unsigned int reg;
	unsigned int val;
	char __data[0];
};
// Sixteen bytes of ent and three four-byte members make 28, since the zero-length __data adds
// nothing. A member added or widened stops the build here instead of quietly shifting the layout
// that the field table describes.
static_assert(sizeof(trace_event_raw_regmap_reg) == 28);

// Takes the same arguments as fill_regmap_reg after its record and writer, though just the map
// affects the size; the two numbers sit in fixed members.
u32 size_regmap_reg(struct regmap *map, unsigned int, unsigned int) { return trace_dyn_strlen(map_name(map)); }
void fill_regmap_reg(trace_event_raw_regmap_reg *e, trace_dyn_writer &w, struct regmap *map, unsigned int reg,
		     unsigned int val)
{
	w.string(e->__data_loc_name, map_name(map));
	e->reg = reg;
	e->val = val;
}
void output_regmap_reg(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_regmap_reg>(ent);
	// Both numbers come out in hexadecimal without a prefix: register 26 holding 255 prints as
	// "reg=1a val=ff".
	trace_seq_printf(s, "%s reg=%x val=%x\n", trace_event_str(e, e->__data_loc_name), e->reg, e->val);
}
// The last argument of these entries is 1 for signed types and for char, 0 for unsigned ones, so
// it has to change along with a member's type.
const struct ftrace_event_field regmap_reg_fields[] = {
	TRACE_FIELD_DYN(trace_event_raw_regmap_reg, "char", name, 1),
	TRACE_FIELD(trace_event_raw_regmap_reg, "unsigned int", reg, 0),
	TRACE_FIELD(trace_event_raw_regmap_reg, "unsigned int", val, 0),
};
// Describes in text the line that output_regmap_reg prints, with REC standing for the record, so
// the two formats have to be edited together.
const char print_fmt_regmap_reg[] =
	"\"%s reg=%x val=%x\", __get_str(name), (unsigned int)REC->reg, (unsigned int)REC->val";

/* ---- a block by first register and count ---- */

struct trace_event_raw_regmap_block {
	struct trace_entry ent;
	u32 __data_loc_name;
	unsigned int reg;
	int count;
	char __data[0];
};
static_assert(sizeof(trace_event_raw_regmap_block) == 28);

u32 size_regmap_block(struct regmap *map, unsigned int, int) { return trace_dyn_strlen(map_name(map)); }
void fill_regmap_block(trace_event_raw_regmap_block *e, trace_dyn_writer &w, struct regmap *map, unsigned int reg,
		       int count)
{
	w.string(e->__data_loc_name, map_name(map));
	e->reg = reg;
	e->count = count;
}
void output_regmap_block(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_regmap_block>(ent);
	// Reads, writes, starts and ends print alike; which of them it was shows in the event's name
	// alone. Register 0x40 with a count of 8 gives "reg=40 count=8", the first number in
	// hexadecimal and the second in decimal.
	trace_seq_printf(s, "%s reg=%x count=%d\n", trace_event_str(e, e->__data_loc_name), e->reg, e->count);
}
const struct ftrace_event_field regmap_block_fields[] = {
	TRACE_FIELD_DYN(trace_event_raw_regmap_block, "char", name, 1),
	TRACE_FIELD(trace_event_raw_regmap_block, "unsigned int", reg, 0),
	TRACE_FIELD(trace_event_raw_regmap_block, "int", count, 1),
};
const char print_fmt_regmap_block[] =
	"\"%s reg=%x count=%d\", __get_str(name), (unsigned int)REC->reg, (int)REC->count";

/* ---- a mode switched ---- */

struct trace_event_raw_regmap_bool {
	struct trace_entry ent;
	u32 __data_loc_name;
	int flag;
	char __data[0];
};
static_assert(sizeof(trace_event_raw_regmap_bool) == 24);

u32 size_regmap_bool(struct regmap *map, bool) { return trace_dyn_strlen(map_name(map)); }
void fill_regmap_bool(trace_event_raw_regmap_bool *e, trace_dyn_writer &w, struct regmap *map, bool flag)
{
	w.string(e->__data_loc_name, map_name(map));
	// The bool widens to an int, so the record holds 0 or 1, and a mode switched on prints
	// "flag=1".
	e->flag = flag;
}
void output_regmap_bool(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_regmap_bool>(ent);
	trace_seq_printf(s, "%s flag=%d\n", trace_event_str(e, e->__data_loc_name), e->flag);
}
const struct ftrace_event_field regmap_bool_fields[] = {
	TRACE_FIELD_DYN(trace_event_raw_regmap_bool, "char", name, 1),
	TRACE_FIELD(trace_event_raw_regmap_bool, "int", flag, 1),
};
const char print_fmt_regmap_bool[] = "\"%s flag=%d\", __get_str(name), (int)REC->flag";

/* ---- asynchronous writes ---- */

struct trace_event_raw_regmap_async {
	struct trace_entry ent;
	u32 __data_loc_name;
	char __data[0];
};
static_assert(sizeof(trace_event_raw_regmap_async) == 20);

u32 size_regmap_async(struct regmap *map) { return trace_dyn_strlen(map_name(map)); }
void fill_regmap_async(trace_event_raw_regmap_async *e, trace_dyn_writer &w, struct regmap *map)
{
	w.string(e->__data_loc_name, map_name(map));
}
void output_regmap_async(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_regmap_async>(ent);
	trace_seq_printf(s, "%s\n", trace_event_str(e, e->__data_loc_name));
}
const struct ftrace_event_field regmap_async_fields[] = {
	TRACE_FIELD_DYN(trace_event_raw_regmap_async, "char", name, 1),
};
const char print_fmt_regmap_async[] = "\"%s\", __get_str(name)";

/* ---- cache synchronisation: name, status and kind follow one another ---- */

struct trace_event_raw_regcache_sync {
	struct trace_entry ent;
	u32 __data_loc_name;
	u32 __data_loc_status;
	u32 __data_loc_type;
	int type; /* never written */
	char __data[0];
};
static_assert(sizeof(trace_event_raw_regcache_sync) == 32);

// The type comes before the status in the arguments but after it in the record. Both are plain
// strings, so swapping them would still compile and would only show as wrong text in the trace.
u32 size_regcache_sync(struct regmap *map, const char *type, const char *status)
{
	return trace_dyn_strlen(map_name(map)) + trace_dyn_strlen(status) + trace_dyn_strlen(type);
}
void fill_regcache_sync(trace_event_raw_regcache_sync *e, trace_dyn_writer &w, struct regmap *map, const char *type,
			const char *status)
{
	w.string(e->__data_loc_name, map_name(map));
	w.string(e->__data_loc_status, status);
	w.string(e->__data_loc_type, type);
}
void output_regcache_sync(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_regcache_sync>(ent);
	// Type is printed first although status is stored first, which works because each string is
	// found through its own __data_loc member and not by its position.
	trace_seq_printf(s, "%s type=%s status=%s\n", trace_event_str(e, e->__data_loc_name),
			 trace_event_str(e, e->__data_loc_type), trace_event_str(e, e->__data_loc_status));
}
const struct ftrace_event_field regcache_sync_fields[] = {
	TRACE_FIELD_DYN(trace_event_raw_regcache_sync, "char", name, 1),
	TRACE_FIELD_DYN(trace_event_raw_regcache_sync, "char", status, 1),
	TRACE_FIELD_DYN(trace_event_raw_regcache_sync, "char", type, 1),
	TRACE_FIELD(trace_event_raw_regcache_sync, "int", type, 1),
};
const char print_fmt_regcache_sync[] =
	"\"%s type=%s status=%s\", __get_str(name), __get_str(type), __get_str(status)";

struct trace_event_raw_regcache_drop_region {
	struct trace_entry ent;
	u32 __data_loc_name;
	unsigned int from;
	unsigned int to;
	char __data[0];
};
static_assert(sizeof(trace_event_raw_regcache_drop_region) == 28);

u32 size_regcache_drop_region(struct regmap *map, unsigned int, unsigned int)
{
	return trace_dyn_strlen(map_name(map));
}
void fill_regcache_drop_region(trace_event_raw_regcache_drop_region *e, trace_dyn_writer &w, struct regmap *map,
			       unsigned int from, unsigned int to)
{
	w.string(e->__data_loc_name, map_name(map));
	e->from = from;
	e->to = to;
}
void output_regcache_drop_region(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_regcache_drop_region>(ent);
	// Unlike the other events with registers, this one prints them in decimal: from 0x10 and to
	// 0x1f appear as "16-31".
	trace_seq_printf(s, "%s %u-%u\n", trace_event_str(e, e->__data_loc_name), e->from, e->to);
}
const struct ftrace_event_field regcache_drop_region_fields[] = {
	TRACE_FIELD_DYN(trace_event_raw_regcache_drop_region, "char", name, 1),
	TRACE_FIELD(trace_event_raw_regcache_drop_region, "unsigned int", from, 0),
	TRACE_FIELD(trace_event_raw_regcache_drop_region, "unsigned int", to, 0),
};
const char print_fmt_regcache_drop_region[] =
	"\"%s %u-%u\", __get_str(name), (unsigned int)REC->from, (unsigned int)REC->to";

} // namespace

// The class stands before the events defined from it. Writes, reads and cache reads share one
// record layout and one output function, so a change to regmap_reg changes all three.
TRACE_EVENT_CLASS_DYN(REGMAP, regmap_reg);
TRACE_EVENT_DEFINE(regmap_reg_write, regmap_reg);
TRACE_EVENT_DEFINE(regmap_reg_read, regmap_reg);
TRACE_EVENT_DEFINE(regmap_reg_read_cache, regmap_reg);
TRACE_EVENT_CLASS_DYN(REGMAP, regmap_block);
TRACE_EVENT_DEFINE(regmap_hw_read_start, regmap_block);
TRACE_EVENT_DEFINE(regmap_hw_read_done, regmap_block);
TRACE_EVENT_DEFINE(regmap_hw_write_start, regmap_block);
TRACE_EVENT_DEFINE(regmap_hw_write_done, regmap_block);
TRACE_EVENT_DEFINE(regmap_async_write_start, regmap_block);
// These three events are told apart by name, since their records hold only the map's name. The
// start of an asynchronous write belongs to regmap_block instead, because it has a register and a
// count to record.
TRACE_EVENT_CLASS_DYN(REGMAP, regmap_async);
TRACE_EVENT_DEFINE(regmap_async_io_complete, regmap_async);
TRACE_EVENT_DEFINE(regmap_async_complete_start, regmap_async);
TRACE_EVENT_DEFINE(regmap_async_complete_done, regmap_async);
TRACE_EVENT_CLASS_DYN(REGMAP, regmap_bool);
TRACE_EVENT_DEFINE(regmap_cache_only, regmap_bool);
TRACE_EVENT_DEFINE(regmap_cache_bypass, regmap_bool);
TRACE_EVENT_CLASS_DYN(REGMAP, regcache_sync);
TRACE_EVENT_DEFINE(regcache_sync, regcache_sync);
TRACE_EVENT_CLASS_DYN(REGMAP, regcache_drop_region);
TRACE_EVENT_DEFINE(regcache_drop_region, regcache_drop_region);
