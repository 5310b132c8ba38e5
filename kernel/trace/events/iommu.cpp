/*
 * Trace events of the DMA-mapping layer: the IOMMU interface (system
 * "iommu": devices joining and leaving groups and domains, ranges mapped
 * and unmapped, I/O page faults) and the software bounce buffers (system
 * "swiotlb"). Devices are named by dev_name.
 */
#include "../trace_event_class.h"

#include <varno/device.h>
#include <varno/sprintf.h>
#include <varno/swiotlb.h>
#include <varno/trace_events_iommu.h>
#include <varno/trace_events_swiotlb.h>

namespace {

// Turns events of the IOMMU and swiotlb code into compact binary records, and those records back
// into text lines. For each class a fill function copies the event's arguments into a record and
// an output function later formats it, while a field table and a format string describe the same
// record to outside readers. Classes with strings also have a size function, which measures the
// strings that fill will store. The macros at the end receive only the class name, so the helpers'
// prefixes and suffixes must keep their pattern. Events of one class share its record layout and
// its line.
const char IOMMU[] = "iommu";
const char SWIOTLB[] = "swiotlb";

struct trace_event_raw_iommu_group_event {
	struct trace_entry ent;
	int gid;
	// Locates the device name inside the record; the characters go into the variable part after
	// the fixed members, so the record's length depends on the name.
	u32 __data_loc_device;
	char __data[0];
};
// The header takes 16 bytes and the two 4-byte members bring the total to 24. The check stops the
// build if an edit changes the size of the record that readers decode.
static_assert(sizeof(trace_event_raw_iommu_group_event) == 24);

// Takes the event's arguments just as fill does, but leaves the group number unnamed because only
// the string adds to the length. It must measure the same string that fill_iommu_group_event
// writes, or the room and the content would disagree.
u32 size_iommu_group_event(int, struct device *dev) { return trace_dyn_strlen(dev_name(dev)); }
void fill_iommu_group_event(trace_event_raw_iommu_group_event *e, trace_dyn_writer &w, int group_id,
			    struct device *dev)
{
	e->gid = group_id;
	// The name goes into the record now, so the output function works from the record alone and
	// needs no struct device when the line is read.
	w.string(e->__data_loc_device, dev_name(dev));
}
void output_iommu_group_event(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_iommu_group_event>(ent);
	trace_seq_printf(s, "IOMMU: groupID=%d device=%s\n", e->gid, trace_event_str(e, e->__data_loc_device));
}
// The last argument is 1 for signed types and 0 for unsigned ones. A string is listed without its
// __data_loc_ prefix, under the same name that __get_str uses in the format string.
const struct ftrace_event_field iommu_group_event_fields[] = {
	TRACE_FIELD(trace_event_raw_iommu_group_event, "int", gid, 1),
	TRACE_FIELD_DYN(trace_event_raw_iommu_group_event, "char", device, 1),
};
// Tools that read raw records build their text from this string, while the kernel's own text comes
// from output_iommu_group_event. A change to the wording or the argument order has to be made in
// both.
const char print_fmt_iommu_group_event[] = "\"IOMMU: groupID=%d device=%s\", REC->gid, __get_str(device)";

struct trace_event_raw_iommu_device_event {
	struct trace_entry ent;
	u32 __data_loc_device;
	char __data[0];
};
// With one string locator and no number, the fixed part is 16 + 4 = 20 bytes.
static_assert(sizeof(trace_event_raw_iommu_device_event) == 20);

u32 size_iommu_device_event(struct device *dev) { return trace_dyn_strlen(dev_name(dev)); }
void fill_iommu_device_event(trace_event_raw_iommu_device_event *e, trace_dyn_writer &w, struct device *dev)
{
	w.string(e->__data_loc_device, dev_name(dev));
}
void output_iommu_device_event(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_iommu_device_event>(ent);
	trace_seq_printf(s, "IOMMU: device=%s\n", trace_event_str(e, e->__data_loc_device));
}
const struct ftrace_event_field iommu_device_event_fields[] = {
	TRACE_FIELD_DYN(trace_event_raw_iommu_device_event, "char", device, 1),
};
const char print_fmt_iommu_device_event[] = "\"IOMMU: device=%s\", __get_str(device)";

// Holds numbers only, so the class has no size function and fill_map takes no string writer. The
// three 8-byte members follow the 16-byte header without a gap, which gives 40 bytes.
struct trace_event_raw_map {
	struct trace_entry ent;
	u64 iova;
	u64 paddr;
	size_t size;
};
static_assert(sizeof(trace_event_raw_map) == 40);

void fill_map(trace_event_raw_map *e, unsigned long iova, phys_addr_t paddr, size_t size)
{
	e->iova = iova;
	e->paddr = paddr;
	e->size = size;
}
void output_map(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_map>(ent);
	// Addresses are padded to 16 hex digits and the size is decimal: iova 0x1000, paddr 0x2000 and
	// size 4096 print as iova=0x0000000000001000 paddr=0x0000000000002000 size=4096.
	trace_seq_printf(s, "IOMMU: iova=0x%016llx paddr=0x%016llx size=%zu\n", (unsigned long long)e->iova,
			 (unsigned long long)e->paddr, e->size);
}
const struct ftrace_event_field map_fields[] = {
	TRACE_FIELD(trace_event_raw_map, "u64", iova, 0),
	TRACE_FIELD(trace_event_raw_map, "u64", paddr, 0),
	TRACE_FIELD(trace_event_raw_map, "size_t", size, 0),
};
const char print_fmt_map[] = "\"IOMMU: iova=0x%016llx paddr=0x%016llx size=%zu\", REC->iova, REC->paddr, REC->size";

struct trace_event_raw_unmap {
	struct trace_entry ent;
	u64 iova;
	size_t size;
	// Kept beside the size passed in, so that a line shows when the two differ; neither fill nor
	// output compares them.
	size_t unmapped_size;
};
static_assert(sizeof(trace_event_raw_unmap) == 40);

void fill_unmap(trace_event_raw_unmap *e, unsigned long iova, size_t size, size_t unmapped_size)
{
	e->iova = iova;
	e->size = size;
	e->unmapped_size = unmapped_size;
}
void output_unmap(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_unmap>(ent);
	trace_seq_printf(s, "IOMMU: iova=0x%016llx size=%zu unmapped_size=%zu\n", (unsigned long long)e->iova,
			 e->size, e->unmapped_size);
}
const struct ftrace_event_field unmap_fields[] = {
	TRACE_FIELD(trace_event_raw_unmap, "u64", iova, 0),
	TRACE_FIELD(trace_event_raw_unmap, "size_t", size, 0),
	TRACE_FIELD(trace_event_raw_unmap, "size_t", unmapped_size, 0),
};
const char print_fmt_unmap[] =
	"\"IOMMU: iova=0x%016llx size=%zu unmapped_size=%zu\", REC->iova, REC->size, REC->unmapped_size";

struct trace_event_raw_iommu_error {
	struct trace_entry ent;
	u32 __data_loc_device;
	u32 __data_loc_driver;
	u64 iova;
	int flags;
	char __data[0];
};
// The members end at byte 36, and the 8-byte alignment of iova rounds the size up to 40.
static_assert(sizeof(trace_event_raw_iommu_error) == 40);

u32 size_iommu_error(struct device *dev, unsigned long, int)
{
	// The record carries two strings, so the room is the sum of both lengths. Another string in
	// fill_iommu_error would need its own term here.
	return trace_dyn_strlen(dev_name(dev)) + trace_dyn_strlen(dev_driver_string(dev));
}
void fill_iommu_error(trace_event_raw_iommu_error *e, trace_dyn_writer &w, struct device *dev, unsigned long iova,
		      int flags)
{
	w.string(e->__data_loc_device, dev_name(dev));
	w.string(e->__data_loc_driver, dev_driver_string(dev));
	e->iova = iova;
	e->flags = flags;
}
void output_iommu_error(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_iommu_error>(ent);
	// The line puts the driver before the device, the reverse of their order in the record. Each
	// string is found through its own locator, so the storage order does not matter here. Flags
	// are padded to four hex digits: 1 prints as 0x0001.
	trace_seq_printf(s, "IOMMU:%s %s iova=0x%016llx flags=0x%04x\n", trace_event_str(e, e->__data_loc_driver),
			 trace_event_str(e, e->__data_loc_device), (unsigned long long)e->iova, e->flags);
}
const struct ftrace_event_field iommu_error_fields[] = {
	TRACE_FIELD_DYN(trace_event_raw_iommu_error, "char", device, 1),
	TRACE_FIELD_DYN(trace_event_raw_iommu_error, "char", driver, 1),
	TRACE_FIELD(trace_event_raw_iommu_error, "u64", iova, 0),
	TRACE_FIELD(trace_event_raw_iommu_error, "int", flags, 1),
};
const char print_fmt_iommu_error[] = "\"IOMMU:%s %s iova=0x%016llx flags=0x%04x\", __get_str(driver), "
				     "__get_str(device), REC->iova, REC->flags";

struct trace_event_raw_swiotlb_bounced {
	struct trace_entry ent;
	u32 __data_loc_dev_name;
	u64 dma_mask;
	dma_addr_t dev_addr;
	size_t size;
	enum swiotlb_force swiotlb_force;
	char __data[0];
};
// Four bytes of padding after the locator put dma_mask at offset 24. The enumeration ends at byte
// 52 and the tail is padded to 56.
static_assert(sizeof(trace_event_raw_swiotlb_bounced) == 56);

u32 size_swiotlb_bounced(struct device *dev, dma_addr_t, size_t, enum swiotlb_force)
{
	return trace_dyn_strlen(dev_name(dev));
}
void fill_swiotlb_bounced(trace_event_raw_swiotlb_bounced *e, trace_dyn_writer &w, struct device *dev,
			  dma_addr_t dev_addr, size_t size, enum swiotlb_force swiotlb_force)
{
	w.string(e->__data_loc_dev_name, dev_name(dev));
	// The device holds a pointer to its mask, so the value is copied while the device is at hand.
	// A device without a mask is recorded as 0, which looks the same in the trace as a mask of 0.
	e->dma_mask = dev->dma_mask ? *dev->dma_mask : 0;
	e->dev_addr = dev_addr;
	e->size = size;
	e->swiotlb_force = swiotlb_force;
}
void output_swiotlb_bounced(struct trace_seq *s, struct trace_entry *ent)
{
	// A name is tied to its value only by its position, so the order must follow the values of
	// SWIOTLB_NORMAL, SWIOTLB_FORCE and SWIOTLB_NO_FORCE, which the format string pairs with the
	// same names.
	static const char *const names[] = { "NORMAL", "FORCE", "NO_FORCE" };
	auto *e = trace_event_rec<trace_event_raw_swiotlb_bounced>(ent);
	trace_symbol_buf other;
	trace_seq_printf(s, "dev_name: %s dma_mask=%llx dev_addr=%llx size=%zu %s\n",
			 trace_event_str(e, e->__data_loc_dev_name), (unsigned long long)e->dma_mask,
			 (unsigned long long)e->dev_addr, e->size,
			 trace_symbol_name((unsigned int)e->swiotlb_force, names, other));
}
const struct ftrace_event_field swiotlb_bounced_fields[] = {
	TRACE_FIELD_DYN(trace_event_raw_swiotlb_bounced, "char", dev_name, 1),
	TRACE_FIELD(trace_event_raw_swiotlb_bounced, "u64", dma_mask, 0),
	TRACE_FIELD(trace_event_raw_swiotlb_bounced, "dma_addr_t", dev_addr, 0),
	TRACE_FIELD(trace_event_raw_swiotlb_bounced, "size_t", size, 0),
	TRACE_FIELD(trace_event_raw_swiotlb_bounced, "enum swiotlb_force", swiotlb_force, 0),
};
const char print_fmt_swiotlb_bounced[] =
	"\"dev_name: %s dma_mask=%llx dev_addr=%llx size=%zu %s\", __get_str(dev_name), REC->dma_mask, (unsigned "
	"long long)REC->dev_addr, REC->size, __print_symbolic(REC->swiotlb_force, { SWIOTLB_NORMAL, \"NORMAL\" }, { "
	"SWIOTLB_FORCE, \"FORCE\" }, { SWIOTLB_NO_FORCE, \"NO_FORCE\" })";

} // namespace

// The DYN form is for classes whose records hold strings: they supply a size function, and their
// fill function takes a trace_dyn_writer.
TRACE_EVENT_CLASS_DYN(IOMMU, iommu_group_event);
TRACE_EVENT_DEFINE(add_device_to_group, iommu_group_event);
TRACE_EVENT_DEFINE(remove_device_from_group, iommu_group_event);
TRACE_EVENT_CLASS_DYN(IOMMU, iommu_device_event);
TRACE_EVENT_DEFINE(attach_device_to_domain, iommu_device_event);
TRACE_EVENT_DEFINE(detach_device_from_domain, iommu_device_event);
// The plain form fits here because the record has a fixed size. The class and its event are both
// called map, but the two macros use the name in different roles.
TRACE_EVENT_CLASS(IOMMU, map);
TRACE_EVENT_DEFINE(map, map);
TRACE_EVENT_CLASS(IOMMU, unmap);
TRACE_EVENT_DEFINE(unmap, unmap);
TRACE_EVENT_CLASS_DYN(IOMMU, iommu_error);
TRACE_EVENT_DEFINE(io_page_fault, iommu_error);
TRACE_EVENT_CLASS_DYN(SWIOTLB, swiotlb_bounced);
TRACE_EVENT_DEFINE(swiotlb_bounced, swiotlb_bounced);
