/*
 * Trace events of the page cache (system "filemap"): pages added to and
 * removed from a file's cache, by device, inode and byte offset.
 */
#include "../trace_event_class.h"

#include <varno/trace_events_filemap.h>
#include <varno/fs.h>
#include <varno/kdev_t.h>
#include <varno/mm.h>
#include <asm/page_64.h>

namespace {

// System name under which the class at the end is registered.
const char FILEMAP[] = "filemap";

struct trace_event_raw_mm_filemap_op_page_cache {
	struct trace_entry ent;
	// The page is recorded by frame number; its struct page address is worked out again when the
	// line is printed.
	unsigned long pfn;
	unsigned long i_ino;
	unsigned long index;
	dev_t s_dev;
	char __data[0];
};
// s_dev ends at 44, where the empty __data starts; alignment to 8 rounds the size up to 48.
static_assert(sizeof(trace_event_raw_mm_filemap_op_page_cache) == 48 &&
	      __builtin_offsetof(trace_event_raw_mm_filemap_op_page_cache, __data) == 44);

void fill_mm_filemap_op_page_cache(trace_event_raw_mm_filemap_op_page_cache *e, struct page *page)
{
	// The page must still have its mapping here, so a removal has to fire the event before it
	// detaches the page.
	struct inode *host = page->mapping->host;

	e->pfn = page_to_pfn(page);
	e->i_ino = host->i_ino;
	e->index = page->index;
	// An inode without a super block is named by the device it stands for instead.
	e->s_dev = host->i_sb ? host->i_sb->s_dev : host->i_rdev;
}
void output_mm_filemap_op_page_cache(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_mm_filemap_op_page_cache>(ent);
	// 64 stands for the size of struct page, which the print format gets from pointer arithmetic:
	// frame 4096 lies 262144 bytes past vmemmap_base. Pages are 4096 bytes, so index 3 prints as
	// ofs=12288.
	trace_seq_printf(s, "dev %d:%d ino %lx page=%p pfn=%lu ofs=%lu\n", (int)MAJOR(e->s_dev), (int)MINOR(e->s_dev),
			 e->i_ino, reinterpret_cast<const void *>(vmemmap_base + e->pfn * 64), e->pfn, e->index << 12);
}
const struct ftrace_event_field mm_filemap_op_page_cache_fields[] = {
	TRACE_FIELD(trace_event_raw_mm_filemap_op_page_cache, "unsigned long", pfn, 0),
	TRACE_FIELD(trace_event_raw_mm_filemap_op_page_cache, "unsigned long", i_ino, 0),
	TRACE_FIELD(trace_event_raw_mm_filemap_op_page_cache, "unsigned long", index, 0),
	TRACE_FIELD(trace_event_raw_mm_filemap_op_page_cache, "dev_t", s_dev, 0),
};
// Spells out the device split that MAJOR and MINOR do above, since a reader of the format has no
// access to the macros.
const char print_fmt_mm_filemap_op_page_cache[] =
	"\"dev %d:%d ino %lx page=%p pfn=%lu ofs=%lu\", ((unsigned int) ((REC->s_dev) >> 20)), ((unsigned int) "
	"((REC->s_dev) & ((1U << 20) - 1))), REC->i_ino, (((struct page *)vmemmap_base) + (REC->pfn)), REC->pfn, "
	"REC->index << 12";

} // namespace

TRACE_EVENT_CLASS(FILEMAP, mm_filemap_op_page_cache);
TRACE_EVENT_DEFINE(mm_filemap_add_to_page_cache, mm_filemap_op_page_cache);
TRACE_EVENT_DEFINE(mm_filemap_delete_from_page_cache, mm_filemap_op_page_cache);
