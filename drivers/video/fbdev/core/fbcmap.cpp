/*
 * Colour maps: the palettes of pseudo-colour and direct-colour frame
 * buffers. A frame buffer's cmap records what was last loaded into its
 * hardware palette; the default palettes of 2, 4, 8 and 16 colours are the
 * text console's colours.
 */
#include <varno/fb.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/errno.h>
#include <varno/export.h>

namespace {

/* Writable: fb_invert_cmaps() inverts them in place. */
constinit u16 red2[] = { 0x0000, 0xaaaa };
constinit u16 green2[] = { 0x0000, 0xaaaa };
constinit u16 blue2[] = { 0x0000, 0xaaaa };

constinit u16 red4[] = { 0x0000, 0xaaaa, 0x5555, 0xffff };
constinit u16 green4[] = { 0x0000, 0xaaaa, 0x5555, 0xffff };
constinit u16 blue4[] = { 0x0000, 0xaaaa, 0x5555, 0xffff };

constinit u16 red8[] = { 0x0000, 0x0000, 0x0000, 0x0000, 0xaaaa, 0xaaaa, 0xaaaa, 0xaaaa };
// Entry 6 takes 0x5555 where a plain 3-bit colour would take 0xaaaa. With red8 at 0xaaaa and blue8
// at 0 this makes it brown instead of dark yellow.
constinit u16 green8[] = { 0x0000, 0x0000, 0xaaaa, 0xaaaa, 0x0000, 0x0000, 0x5555, 0xaaaa };
constinit u16 blue8[] = { 0x0000, 0xaaaa, 0x0000, 0xaaaa, 0x0000, 0xaaaa, 0x0000, 0xaaaa };

constinit u16 red16[] = { 0x0000, 0x0000, 0x0000, 0x0000, 0xaaaa, 0xaaaa, 0xaaaa, 0xaaaa,
			  0x5555, 0x5555, 0x5555, 0x5555, 0xffff, 0xffff, 0xffff, 0xffff };
constinit u16 green16[] = { 0x0000, 0x0000, 0xaaaa, 0xaaaa, 0x0000, 0x0000, 0x5555, 0xaaaa,
			    0x5555, 0x5555, 0xffff, 0xffff, 0x5555, 0x5555, 0xffff, 0xffff };
constinit u16 blue16[] = { 0x0000, 0xaaaa, 0x0000, 0xaaaa, 0x0000, 0xaaaa, 0x0000, 0xaaaa,
			   0x5555, 0xffff, 0x5555, 0xffff, 0x5555, 0xffff, 0x5555, 0xffff };

// The null transp makes fb_copy_cmap() skip that channel, so a map filled from these defaults
// keeps whatever transparency it had: zeros when it was freshly allocated.
constinit const struct fb_cmap default_2_colors = { 0, 2, red2, green2, blue2, nullptr };
constinit const struct fb_cmap default_4_colors = { 0, 4, red4, green4, blue4, nullptr };
constinit const struct fb_cmap default_8_colors = { 0, 8, red8, green8, blue8, nullptr };
constinit const struct fb_cmap default_16_colors = { 0, 16, red16, green16, blue16, nullptr };

/*
 * The overlap of two index ranges: the entries from the later start up to
 * the end of the shorter remainder. False when the ranges do not meet.
 */
bool cmap_overlap(const struct fb_cmap *from, u32 to_start, u32 to_len, u32 *fromoff, u32 *tooff,
		  u32 *size)
{
	*fromoff = 0;
	*tooff = 0;
	// Only one of the two offsets becomes non-zero. A source of 16 entries from 0 and a target of
	// 4 entries from 4 give fromoff 4 and tooff 0. The remainders are then 12 and 4, so size is 4.
	if (to_start > from->start)
		*fromoff = to_start - from->start;
	else
		*tooff = from->start - to_start;
	// This must precede the subtractions below, which are unsigned and would wrap. It also rejects
	// an empty map on either side.
	if (*fromoff >= from->len || *tooff >= to_len)
		return false;
	u32 a = from->len - *fromoff, b = to_len - *tooff;
	*size = a < b ? a : b;
	return true;
}

} // namespace

// The map must be zeroed or previously filled, because its old pointers are freed when the length
// changes. If the length is unchanged, the arrays are reused and only the default colours are
// loaded again.
int fb_alloc_cmap_gfp(struct fb_cmap *cmap, int len, int transp, gfp_t flags)
{
	size_t size = (size_t)len * sizeof(u16);
	int ret = -ENOMEM;

	flags |= __GFP_NOWARN;
	if ((u32)len != cmap->len) {
		// This also nulls all four pointers, so a failure halfway through the allocations can go
		// to fail and free exactly what was obtained.
		fb_dealloc_cmap(cmap);
		if (!len)
			return 0;
		cmap->red = static_cast<u16 *>(kzalloc(size, flags));
		if (!cmap->red)
			goto fail;
		cmap->green = static_cast<u16 *>(kzalloc(size, flags));
		if (!cmap->green)
			goto fail;
		cmap->blue = static_cast<u16 *>(kzalloc(size, flags));
		if (!cmap->blue)
			goto fail;
		if (transp) {
			cmap->transp = static_cast<u16 *>(kzalloc(size, flags));
			if (!cmap->transp)
				goto fail;
		} else {
			cmap->transp = nullptr;
		}
	}
	cmap->start = 0;
	cmap->len = (u32)len;
	// A length of 3 picks the 4-colour table and copies three entries. A length of 256 gets 16
	// colours, and in new arrays the other 240 entries stay black from kzalloc().
	ret = fb_copy_cmap(fb_default_cmap(len), cmap);
	if (ret)
		goto fail;
	return 0;

fail:
	fb_dealloc_cmap(cmap);
	return ret;
}
EXPORT_SYMBOL(fb_alloc_cmap_gfp);

int fb_alloc_cmap(struct fb_cmap *cmap, int len, int transp)
{
	// GFP_ATOMIC does not sleep, so this form also suits callers that hold a spinlock.
	return fb_alloc_cmap_gfp(cmap, len, transp, GFP_ATOMIC);
}
EXPORT_SYMBOL(fb_alloc_cmap);

void fb_dealloc_cmap(struct fb_cmap *cmap)
{
	kfree(cmap->red);
	kfree(cmap->green);
	kfree(cmap->blue);
	kfree(cmap->transp);
	// Cleared pointers and a zero length let the map be released again or passed to
	// fb_alloc_cmap_gfp().
	cmap->red = cmap->green = cmap->blue = cmap->transp = nullptr;
	cmap->len = 0;
}
EXPORT_SYMBOL(fb_dealloc_cmap);

// Copies just the indexes both maps cover and leaves the start and len of the target alone. Maps
// that do not meet give -EINVAL.
int fb_copy_cmap(const struct fb_cmap *from, struct fb_cmap *to)
{
	u32 fromoff, tooff, size;
	if (!cmap_overlap(from, to->start, to->len, &fromoff, &tooff, &size))
		return -EINVAL;
	size *= sizeof(u16);
	memcpy(to->red + tooff, from->red + fromoff, size);
	memcpy(to->green + tooff, from->green + fromoff, size);
	memcpy(to->blue + tooff, from->blue + fromoff, size);
	if (from->transp && to->transp)
		memcpy(to->transp + tooff, from->transp + fromoff, size);
	return 0;
}
EXPORT_SYMBOL(fb_copy_cmap);

// Works like fb_copy_cmap() with user-space arrays as the target. A fault in a later channel
// leaves the earlier ones already written.
int fb_cmap_to_user(const struct fb_cmap *from, struct fb_cmap_user *to)
{
	u32 fromoff, tooff, size;
	if (!cmap_overlap(from, to->start, to->len, &fromoff, &tooff, &size))
		return -EINVAL;
	size *= sizeof(u16);
	if (copy_to_user(to->red + tooff, from->red + fromoff, size))
		return -EFAULT;
	if (copy_to_user(to->green + tooff, from->green + fromoff, size))
		return -EFAULT;
	if (copy_to_user(to->blue + tooff, from->blue + fromoff, size))
		return -EFAULT;
	if (from->transp && to->transp)
		if (copy_to_user(to->transp + tooff, from->transp + fromoff, size))
			return -EFAULT;
	return 0;
}
EXPORT_SYMBOL(fb_cmap_to_user);

int fb_set_cmap(struct fb_cmap *cmap, struct fb_info *info)
{
	if ((s32)cmap->start < 0 || (!info->fbops->fb_setcolreg && !info->fbops->fb_setcmap))
		return -EINVAL;

	// A driver that can load a whole map is preferred over entry-by-entry loading, and its error
	// is returned before info->cmap is touched.
	if (info->fbops->fb_setcmap) {
		int rc = info->fbops->fb_setcmap(cmap, info);
		if (rc)
			return rc;
	} else {
		u16 *red = cmap->red, *green = cmap->green, *blue = cmap->blue, *transp = cmap->transp;
		u32 start = cmap->start;
		/* A driver refuses indexes beyond its palette by answering
		 * non-zero; that ends the load without failing it. */
		for (u32 i = 0; i < cmap->len; i++) {
			// Without a transparency channel every entry is passed as 0xffff.
			u16 trans = transp ? *transp++ : 0xffff;
			if (info->fbops->fb_setcolreg(start++, *red++, *green++, *blue++, trans, info))
				break;
		}
	}
	// The result is ignored on purpose of the return value: a map lying outside info->cmap has
	// still been loaded, there is just nothing to record.
	fb_copy_cmap(cmap, &info->cmap);
	return 0;
}
EXPORT_SYMBOL(fb_set_cmap);

int fb_set_user_cmap(struct fb_cmap_user *cmap, struct fb_info *info)
{
	struct fb_cmap umap = {};
	int rc;
	size_t size = (size_t)cmap->len * sizeof(u16);

	// The limit also keeps the cast to int below positive, since len can be at most 0x3fffffff
	// here.
	if (size > (size_t)INT32_MAX)
		return -E2BIG;
	rc = fb_alloc_cmap_gfp(&umap, (int)cmap->len, cmap->transp != nullptr, GFP_KERNEL);
	if (rc)
		return rc;
	// The user's arrays are read before the lock is taken, so a page fault never happens with the
	// frame buffer locked.
	if (copy_from_user(umap.red, cmap->red, size) ||
	    copy_from_user(umap.green, cmap->green, size) ||
	    copy_from_user(umap.blue, cmap->blue, size) ||
	    (cmap->transp && copy_from_user(umap.transp, cmap->transp, size))) {
		rc = -EFAULT;
		goto out;
	}
	// Set only now because the allocation resets start to 0.
	umap.start = cmap->start;
	if (!lock_fb_info(info)) {
		rc = -ENODEV;
		goto out;
	}
	rc = fb_set_cmap(&umap, info);
	unlock_fb_info(info);
out:
	fb_dealloc_cmap(&umap);
	return rc;
}
EXPORT_SYMBOL(fb_set_user_cmap);

// Rounds up to the next table, with 16 colours as the ceiling. The result points at shared tables
// and must not be freed.
const struct fb_cmap *fb_default_cmap(int len)
{
	if (len <= 2)
		return &default_2_colors;
	if (len <= 4)
		return &default_4_colors;
	if (len <= 8)
		return &default_8_colors;
	return &default_16_colors;
}
EXPORT_SYMBOL(fb_default_cmap);

void fb_invert_cmaps(void)
{
	struct palette {
		u16 *arr;
		unsigned int n;
	};
	const struct palette palettes[] = {
		{ red2, 2 },   { green2, 2 },	{ blue2, 2 },	{ red4, 4 },   { green4, 4 },
		{ blue4, 4 },  { red8, 8 },	{ green8, 8 },	{ blue8, 8 },  { red16, 16 },
		{ green16, 16 }, { blue16, 16 },
	};
	// 0xaaaa becomes 0x5555, and a second call restores it. Maps already copied from the defaults
	// keep their colours.
	for (const struct palette &p : palettes)
		for (unsigned int i = 0; i < p.n; i++)
			p.arr[i] = (u16)~p.arr[i];
}
EXPORT_SYMBOL(fb_invert_cmaps);
