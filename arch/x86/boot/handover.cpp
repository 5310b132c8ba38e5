/*
 * Keeping what the boot loader handed over out of the kernel's way (see
 * handover.h). Part of the boot stage: it runs on the stage's identity
 * mapping with nothing of the kernel around it, so it is position
 * independent, keeps everything on its small stack and uses no library
 * function.
 */
#include "handover.h"

namespace {

constexpr u64 zero_page_size = sizeof(struct boot_params);
/* What the kernel copies of the command line. */
constexpr u64 cmdline_max = 2048;
constexpr u64 page_size = 4096;

struct range {
	u64 start, end;
};

/* A list link: in the zero page it is a field of the packed header. */
struct __attribute__((packed)) link64 {
	u64 pa;
};

void copy_bytes(u64 dst, u64 src, u64 n)
{
	asm volatile("rep movsb" : "+D"(dst), "+S"(src), "+c"(n) : : "memory");
}

class Handover {
public:
	explicit Handover(const struct handover_layout *l) : l_(l) {}

	u64 run(u64 zero_page);

private:
	template <typename T> T *at(u64 pa) const { return reinterpret_cast<T *>(l_->base + pa); }
	/* Whether [pa, pa + len) can be read here: the mapping ends at high. */
	bool readable(u64 pa, u64 len) const { return pa < l_->high && len <= l_->high - pa; }
	bool in_the_way(u64 start, u64 end) const { return start < l_->kernel_end && end > l_->kernel_start; }
	void busy(u64 start, u64 end)
	{
		if (nbusy_ < max_busy)
			busy_[nbusy_++] = { start, end };
	}
	u64 find_room(u64 len, u64 align, u64 limit) const;
	/* A copy of [pa, pa + len) in free RAM below limit, or 0 when there is no room. */
	u64 move(u64 pa, u64 len, u64 align, u64 limit);
	void keep_cmdline();
	void keep_initrd();
	void keep_setup_data();

	/* Where each thing handed over lies, and its copy: two per record and a few more. */
	static constexpr int max_busy = 2 * HANDOVER_MAX_RECORDS + 8;
	const struct handover_layout *l_;
	struct boot_params *bp_ = nullptr;
	struct range busy_[max_busy];
	int nbusy_ = 0;
};

/*
 * The lowest address aligned to align where len bytes of RAM (as the zero
 * page's memory map has it) lie inside [low, limit) clear of every busy
 * range; 0 when there is none.
 */
u64 Handover::find_room(u64 len, u64 align, u64 limit) const
{
	u64 best = 0;
	int n = bp_->e820_entries;
	if (n > E820MAX)
		n = E820MAX;
	for (int i = 0; i < n; i++) {
		const struct e820entry &e = bp_->e820_map[i];
		if (e.type != E820_RAM || e.size == 0)
			continue;
		u64 start = e.addr > l_->low ? e.addr : l_->low;
		u64 end = e.addr + e.size < e.addr ? ~0ULL : e.addr + e.size;
		if (end > limit)
			end = limit;
		u64 a = (start + align - 1) & ~(align - 1);
		while (a >= start && a < end && len <= end - a) {
			const struct range *hit = nullptr;
			for (int j = 0; j < nbusy_ && !hit; j++) {
				if (busy_[j].start < a + len && busy_[j].end > a)
					hit = &busy_[j];
			}
			if (!hit) {
				if (!best || a < best)
					best = a;
				break;
			}
			a = (hit->end + align - 1) & ~(align - 1);
		}
	}
	return best;
}

u64 Handover::move(u64 pa, u64 len, u64 align, u64 limit)
{
	u64 to = find_room(len, align, limit);
	if (!to)
		return 0;
	copy_bytes(l_->base + to, l_->base + pa, len);
	busy(to, to + len);
	return to;
}

void Handover::keep_cmdline()
{
	u64 pa = bp_->hdr.cmd_line_ptr | (u64)bp_->ext_cmd_line_ptr << 32;
	if (!pa || !readable(pa, 1))
		return;
	const char *s = at<const char>(pa);
	u64 len = 0;
	while (len < cmdline_max - 1 && readable(pa, len + 1) && s[len])
		len++;
	len++;
	if (!in_the_way(pa, pa + len))
		return;
	u64 to = move(pa, len, 16, l_->high);
	if (to)
		*at<char>(to + len - 1) = '\0';
	bp_->hdr.cmd_line_ptr = (u32)to;
	bp_->ext_cmd_line_ptr = 0;
}

void Handover::keep_initrd()
{
	u64 pa = bp_->hdr.ramdisk_image | (u64)bp_->ext_ramdisk_image << 32;
	u64 len = bp_->hdr.ramdisk_size | (u64)bp_->ext_ramdisk_size << 32;
	if (!pa || !len || !in_the_way(pa, pa + len))
		return;
	u64 to = 0;
	if (readable(pa, len)) {
		u64 limit = (u64)bp_->hdr.initrd_addr_max + 1;
		to = move(pa, len, page_size, limit < l_->high ? limit : l_->high);
	}
	bp_->hdr.ramdisk_image = (u32)to;
	bp_->ext_ramdisk_image = 0;
	if (!to) {
		bp_->hdr.ramdisk_size = 0;
		bp_->ext_ramdisk_size = 0;
	}
}

/*
 * Each record in the way is copied out and the link to it (in the zero page
 * or the record before, both already where they stay) pointed at the copy;
 * one without room is unlinked. A list longer than the stage looks at is cut
 * after its last record looked at.
 */
void Handover::keep_setup_data()
{
	auto *link = reinterpret_cast<struct link64 *>(reinterpret_cast<u8 *>(bp_) + __builtin_offsetof(struct boot_params, hdr.setup_data));
	for (int i = 0; link->pa; i++) {
		u64 pa = link->pa;
		if (i == HANDOVER_MAX_RECORDS || !readable(pa, sizeof(struct setup_data))) {
			if (i == HANDOVER_MAX_RECORDS || in_the_way(pa, pa + sizeof(struct setup_data)))
				link->pa = 0;
			return;
		}
		struct setup_data *rec = at<struct setup_data>(pa);
		u64 len = sizeof(*rec) + rec->len;
		if (in_the_way(pa, pa + len)) {
			u64 to = readable(pa, len) ? move(pa, len, 16, l_->high) : 0;
			if (!to) {
				link->pa = rec->next;
				continue;
			}
			link->pa = to;
			rec = at<struct setup_data>(to);
		}
		link = reinterpret_cast<struct link64 *>(&rec->next);
	}
}

u64 Handover::run(u64 zero_page)
{
	bp_ = at<struct boot_params>(zero_page);
	busy(l_->kernel_start, l_->kernel_end);
	busy(l_->image_start, l_->image_end);
	busy(zero_page, zero_page + zero_page_size);

	/* Everything the loader handed over is busy where it lies until it has moved. */
	u64 cl = bp_->hdr.cmd_line_ptr | (u64)bp_->ext_cmd_line_ptr << 32;
	if (cl)
		busy(cl, cl + cmdline_max);
	u64 rd = bp_->hdr.ramdisk_image | (u64)bp_->ext_ramdisk_image << 32;
	u64 rd_len = bp_->hdr.ramdisk_size | (u64)bp_->ext_ramdisk_size << 32;
	if (rd && rd_len)
		busy(rd, rd + rd_len);
	u64 pa = bp_->hdr.setup_data;
	for (int i = 0; pa && i < HANDOVER_MAX_RECORDS && readable(pa, sizeof(struct setup_data)); i++) {
		const struct setup_data *rec = at<const struct setup_data>(pa);
		busy(pa, pa + sizeof(*rec) + rec->len);
		pa = rec->next;
	}

	/* The zero page first: the references below are updated in its final copy. */
	if (in_the_way(zero_page, zero_page + zero_page_size)) {
		u64 to = move(zero_page, zero_page_size, page_size, l_->high);
		if (to) {
			zero_page = to;
			bp_ = at<struct boot_params>(to);
		}
	}
	keep_cmdline();
	keep_initrd();
	keep_setup_data();
	return zero_page;
}

} // namespace

extern "C" u64 protect_handover(const struct handover_layout *l, u64 zero_page)
{
	Handover h(l);
	return h.run(zero_page);
}
