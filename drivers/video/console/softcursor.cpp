/*
 * The software cursor: a cursor drawn as a 1-bit image through the frame
 * buffer's imageblit, for drivers without a cursor of their own.
 */
#include "fbcon_render.h"

#include <varno/errno.h>
#include <varno/export.h>
#include <varno/slab.h>
#include <varno/string.h>

using namespace fbcon_render;

// ops->cursor_src is one block kept between calls: a struct fb_image followed by dsize bytes of
// combined bitmap. It is reallocated only when the cursor size changes.
extern "C" int soft_cursor(struct fb_info *info, struct fb_cursor *cursor)
{
	struct fbcon_ops *ops = ops_of(info);
	if (info->state != FB_STATE_RUNNING || !ops)
		return 0;

	u32 s_pitch = (cursor->image.width + 7) >> 3;
	u32 dsize = s_pitch * cursor->image.height;
	if (ops->cursor_size != dsize + sizeof(struct fb_image) || !ops->cursor_src) {
		kfree(ops->cursor_src);
		ops->cursor_size = static_cast<u32>(dsize + sizeof(struct fb_image));
		// GFP_ATOMIC because the allocation must not sleep here.
		ops->cursor_src = static_cast<u8 *>(kmalloc(ops->cursor_size, GFP_ATOMIC));
		if (!ops->cursor_src) {
			// A size of 0 matches no later request, so the next call tries to allocate again.
			ops->cursor_size = 0;
			return -ENOMEM;
		}
	}

	struct fb_image *image = reinterpret_cast<struct fb_image *>(ops->cursor_src);
	u8 *src = ops->cursor_src + sizeof(struct fb_image);
	*image = cursor->image;
	const u8 *img = reinterpret_cast<const u8 *>(cursor->image.data);
	const u8 *msk = reinterpret_cast<const u8 *>(cursor->mask);
	// An enabled cursor combines image and mask byte by byte; a disabled one draws the image
	// alone, without the mask.
	if (cursor->enable) {
		for (u32 i = 0; i < dsize; i++)
			src[i] = cursor->rop == ROP_XOR ? static_cast<u8>(img[i] ^ msk[i])
							: static_cast<u8>(img[i] & msk[i]);
	} else {
		memcpy(src, img, dsize);
	}

	u32 scan_align = info->pixmap.scan_align ? info->pixmap.scan_align - 1 : 0;
	u32 buf_align = info->pixmap.buf_align ? info->pixmap.buf_align - 1 : 0;
	// Rows are widened from the packed source pitch to the pixmap's: an 8-pixel cursor with a
	// scan_align of 4 goes from 1 byte a row to 4.
	u32 d_pitch = (s_pitch + scan_align) & ~scan_align;
	u32 size = (d_pitch * image->height + buf_align) & ~buf_align;
	u8 *dst = reinterpret_cast<u8 *>(fb_get_buffer_offset(info, &info->pixmap, size));
	fb_pad_aligned_buffer(dst, d_pitch, src, s_pitch, image->height);
	image->data = reinterpret_cast<const char *>(dst);
	info->fbops->fb_imageblit(info, image);
	return 0;
}
EXPORT_SYMBOL(soft_cursor);
