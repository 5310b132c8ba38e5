/*
 * The frame-buffer core: the table of registered frame buffers, their
 * registration and removal, mode setting, panning, blanking and suspend,
 * and the helpers the console renderers share. The device node /dev/fbN,
 * its ioctls and /proc/fb are in fb_chrdev.cpp.
 *
 * registered_fb changes only under registration_lock; readers outside it
 * (the file operations, the console) compare the slot with the pointer
 * they hold. A frame buffer lives as long as its reference count: the
 * registration holds one, every open file another, and the last drop calls
 * the driver's fb_destroy.
 */
#define MODULE_PARAM_PREFIX "fb."
#include <varno/fb.h>
#include <varno/console.h>
#include <varno/device.h>
#include <varno/pm.h>
#include <varno/kernel.h>
#include <varno/moduleparam.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/printk.h>
#include <varno/errno.h>
#include <varno/export.h>
#include "fb_internal.h"

constinit struct fb_info *registered_fb[FB_MAX];
EXPORT_SYMBOL(registered_fb);
// Counts the occupied slots. Registration compares it with FB_MAX to know that a free slot exists.
constinit int num_registered_fb;
EXPORT_SYMBOL(num_registered_fb);
constinit DEFINE_MUTEX(registration_lock);

namespace {
/* Registration announces itself without the console lock: for a console
 * that would otherwise deadlock. Unsafe, so setting it taints. */
constinit bool lockless_register_fb;
} // namespace
module_param_named_unsafe(lockless_register_fb, lockless_register_fb, bool, 0400);

/* Allocation */

struct fb_info *framebuffer_alloc(size_t size, struct device *dev)
{
	constexpr size_t ALIGN_PAR = 8;
	// The driver's private area follows the structure in the same allocation, rounded up to 8
	// bytes: a structure of 1001 bytes would put par at offset 1008. One kfree() therefore
	// releases both, and par must never be freed separately.
	size_t fb_info_size = (sizeof(struct fb_info) + ALIGN_PAR - 1) & ~(ALIGN_PAR - 1);
	char *p = static_cast<char *>(kzalloc(fb_info_size + size, GFP_KERNEL));
	if (!p)
		return nullptr;
	auto *info = reinterpret_cast<struct fb_info *>(p);
	if (size)
		info->par = p + fb_info_size;
	info->device = dev;
	mutex_init(&info->bl_curve_mutex);
	return info;
}
EXPORT_SYMBOL(framebuffer_alloc);

// Frees the structure, the private area behind it and the aperture list, so the list must come
// from the kernel heap, as alloc_apertures() provides it.
void framebuffer_release(struct fb_info *info)
{
	if (!info)
		return;
	kfree(info->apertures);
	kfree(info);
}
EXPORT_SYMBOL(framebuffer_release);

struct apertures_struct *alloc_apertures(unsigned int max_num)
{
	auto *a = static_cast<struct apertures_struct *>(
		kzalloc(sizeof(struct apertures_struct) + max_num * sizeof(struct aperture), GFP_KERNEL));
	if (!a)
		return nullptr;
	a->count = max_num;
	// Until the driver fills in an entry, it starts at 0 and has the largest possible size.
	for (unsigned int i = 0; i < max_num; i++)
		a->ranges[i].size = ~0ULL;
	return a;
}
EXPORT_SYMBOL(alloc_apertures);

/* References and the per-frame-buffer lock */

struct fb_info *get_fb_info(unsigned int idx)
{
	if (idx >= FB_MAX)
		return nullptr;
	// The count is raised while the lock is held. Otherwise an unregistration could drop the last
	// reference between the lookup and the increment. Each non-null result needs a matching
	// put_fb_info().
	MutexGuard guard(registration_lock);
	struct fb_info *info = registered_fb[idx];
	if (info)
		atomic_inc(&info->count);
	return info;
}

// The caller must not touch info afterwards, since fb_destroy may have freed it. For a driver
// without that hook nothing is freed here.
void put_fb_info(struct fb_info *info)
{
	if (!atomic_dec_and_test(&info->count))
		return;
	if (info->fbops->fb_destroy)
		info->fbops->fb_destroy(info);
}

// Returns 1 with the lock held, or 0 with the lock released when fbops is null. Only a result of 1
// may be followed by unlock_fb_info().
int lock_fb_info(struct fb_info *info)
{
	mutex_lock(&info->lock);
	if (!info->fbops) {
		mutex_unlock(&info->lock);
		return 0;
	}
	return 1;
}
EXPORT_SYMBOL(lock_fb_info);

void unlock_fb_info(struct fb_info *info)
{
	mutex_unlock(&info->lock);
}
EXPORT_SYMBOL(unlock_fb_info);

/* Helpers of the console renderers */

int fb_get_color_depth(struct fb_var_screeninfo *var, struct fb_fix_screeninfo *fix)
{
	if (fix->visual == FB_VISUAL_MONO01 || fix->visual == FB_VISUAL_MONO10)
		return 1;
	// Channels of equal length and offset share the same bits, so they count once: 8/8/8 all at
	// offset 0 is a depth of 8, while 5/6/5 at separate offsets adds up to 16.
	if (var->green.length == var->blue.length && var->green.length == var->red.length &&
	    var->green.offset == var->blue.offset && var->green.offset == var->red.offset)
		return (int)var->green.length;
	return (int)(var->green.length + var->red.length + var->blue.length);
}
EXPORT_SYMBOL(fb_get_color_depth);

// Copies a bitmap of tightly packed rows into rows d_pitch bytes apart. d_pitch must be at least
// s_pitch, and the destination bytes between them are left as they are.
void fb_pad_aligned_buffer(u8 *dst, u32 d_pitch, u8 *src, u32 s_pitch, u32 height)
{
	for (u32 i = 0; i < height; i++) {
		memcpy(dst, src, s_pitch);
		src += s_pitch;
		dst += d_pitch;
	}
}
EXPORT_SYMBOL(fb_pad_aligned_buffer);

// Merges a bitmap into rows whose first byte is already partly used. Each row consumes idx + 1
// source bytes, and each of those is split over two neighbouring destination bytes.
void fb_pad_unaligned_buffer(u8 *dst, u32 d_pitch, u8 *src, u32 idx, u32 height, u32 shift_high,
			     u32 shift_low, u32 mod)
{
	// The mask keeps the bits already placed. With shift_high 3 and shift_low 5 it is 0xf8: a
	// source byte 0xff adds 0x07 to the current byte and starts the next one with 0xf8.
	u8 mask = (u8)(0xfff << shift_high);
	for (u32 i = height; i--;) {
		for (u32 j = 0; j < idx; j++) {
			u8 tmp = dst[j];
			tmp &= mask;
			tmp |= *src >> shift_low;
			dst[j] = tmp;
			tmp = (u8)(*src << shift_high);
			dst[j + 1] = tmp;
			src++;
		}
		u8 tmp = dst[idx];
		tmp &= mask;
		tmp |= *src >> shift_low;
		dst[idx] = tmp;
		// The last byte spills over only if its used bits do not fit. With shift_high 3, a mod of
		// 4 leaves one bit for the next byte, while a mod of 2 fits and the byte beyond is not
		// written.
		if (shift_high < mod) {
			tmp = (u8)(*src << shift_high);
			dst[idx + 1] = tmp;
		}
		src++;
		dst += d_pitch;
	}
}
EXPORT_SYMBOL(fb_pad_unaligned_buffer);

// Hands out space from the pixmap in ascending order and starts again at 0 when the rest is too
// small. Callers must ask for no more than buf->size bytes, because the restart is not compared
// again.
char *fb_get_buffer_offset(struct fb_info *info, struct fb_pixmap *buf, u32 size)
{
	bool sync = info->fbops->fb_sync && (buf->flags & FB_PIXMAP_SYNC_BUF);
	/* An I/O pixmap may still be read by the accelerator: never shared. */
	if (buf->flags & FB_PIXMAP_IO_BUF) {
		if (sync)
			info->fbops->fb_sync(info);
		return reinterpret_cast<char *>(buf->addr);
	}
	u32 align = buf->buf_align ? buf->buf_align : 1;
	// Rounds up to the alignment: offset 5 with align 4 gives 8, and a request of 10 bytes then
	// moves buf->offset to 18.
	u32 offset = (buf->offset + align - 1) / align * align;
	if (offset + size > buf->size) {
		// Restarting overwrites earlier contents, so the accelerator has to finish with them
		// first.
		if (sync)
			info->fbops->fb_sync(info);
		offset = 0;
	}
	buf->offset = offset + size;
	return reinterpret_cast<char *>(buf->addr + offset);
}
EXPORT_SYMBOL(fb_get_buffer_offset);

/* This system draws no boot logo and reserves no lines for one. */
int fb_prepare_logo(struct fb_info *info, int rotate)
{
	return 0;
}
EXPORT_SYMBOL(fb_prepare_logo);

int fb_show_logo(struct fb_info *info, int rotate)
{
	return 0;
}
EXPORT_SYMBOL(fb_show_logo);

/* Requests */

int fb_pan_display(struct fb_info *info, struct fb_var_screeninfo *var)
{
	struct fb_fix_screeninfo *fix = &info->fix;
	// The height that must fit below the offset. With 480 visible of 960 virtual lines, yoffset
	// may reach 480. In wrap mode it becomes 0, because the picture may continue at the top, and
	// the limit is 960.
	unsigned int yres = info->var.yres;
	int err = 0;

	// Offset 0 needs no step, so returning to the origin passes even when the hardware has no step
	// size.
	if (var->yoffset > 0) {
		if (var->vmode & FB_VMODE_YWRAP_FLAG) {
			if (!fix->ywrapstep || (var->yoffset % fix->ywrapstep))
				err = -EINVAL;
			else
				yres = 0;
		} else if (!fix->ypanstep || (var->yoffset % fix->ypanstep)) {
			err = -EINVAL;
		}
	}
	if (var->xoffset > 0 && (!fix->xpanstep || (var->xoffset % fix->xpanstep)))
		err = -EINVAL;
	/* Unsigned: a visible size above the virtual one refuses every offset. */
	if (err || !info->fbops->fb_pan_display ||
	    var->yoffset > info->var.yres_virtual - yres || info->var.yres_virtual < yres ||
	    var->xoffset > info->var.xres_virtual - info->var.xres ||
	    info->var.xres_virtual < info->var.xres)
		return -EINVAL;

	err = info->fbops->fb_pan_display(var, info);
	if (err)
		return err;
	// The position is recorded only after the driver has accepted it, so info->var keeps
	// describing what is displayed.
	info->var.xoffset = var->xoffset;
	info->var.yoffset = var->yoffset;
	if (var->vmode & FB_VMODE_YWRAP_FLAG)
		info->var.vmode |= FB_VMODE_YWRAP_FLAG;
	else
		info->var.vmode &= ~FB_VMODE_YWRAP_FLAG;
	return 0;
}
EXPORT_SYMBOL(fb_pan_display);

namespace {

int fb_check_caps(struct fb_info *info, struct fb_var_screeninfo *var, u32 activate)
{
	struct fb_blit_caps caps = {}, fbcaps = {};
	struct fb_event event;
	caps.flags = (activate & FB_ACT_ALL) ? 1 : 0;
	event.info = info;
	event.data = &caps;
	// Listeners fill in caps with what they need to draw, and the driver then reports what it can
	// do in the new mode.
	fb_notifier_call_chain(FB_NOTIFY_GET_REQ, &event);
	info->fbops->fb_get_caps(info, &fbcaps, var);
	// The expression leaves the bits that are wanted but not offered. Wanted 0x81 against offered
	// 0x01 leaves 0x80, and the mode is refused.
	if (((fbcaps.x ^ caps.x) & caps.x) || ((fbcaps.y ^ caps.y) & caps.y) ||
	    fbcaps.len < caps.len)
		return -EINVAL;
	return 0;
}

} // namespace

// Checks, applies and announces a mode, or deletes one when FB_ACT_INV_MODE is set. The driver's
// fb_check_var may adjust var, so callers should read it back afterwards.
int fb_set_var(struct fb_info *info, struct fb_var_screeninfo *var)
{
	// Taken on entry, so the event at the end depends on the caller's request even if the driver
	// changes info->flags while setting the mode.
	int flags = info->flags;
	int ret;

	if (var->activate & FB_ACT_INV_MODE) {
		struct fb_videomode mode1, mode2;
		fb_var_to_videomode(&mode1, var);
		fb_var_to_videomode(&mode2, &info->var);
		/* The current mode is never deleted. */
		if (fb_mode_is_equal(&mode1, &mode2))
			return -EINVAL;
		struct fb_event event;
		event.info = info;
		event.data = &mode1;
		// A listener can veto the deletion by returning non-zero, for example because it still
		// uses the mode.
		ret = fb_notifier_call_chain(FB_NOTIFY_MODE_DELETE, &event);
		if (ret)
			return -EINVAL;
		/* The mode the "mode" file last chose may be the one freed here. */
		if (info->mode && fb_mode_is_equal(info->mode, &mode1))
			info->mode = nullptr;
		fb_delete_videomode(&mode1, &info->modelist);
		return 0;
	}

	if (!(var->activate & FB_ACT_FORCE) && !memcmp(&info->var, var, sizeof(struct fb_var_screeninfo)))
		return 0;

	// Here grayscale above 1 holds a format code, which already describes the pixel layout, so the
	// separate bit fields must all be zero.
	if ((info->fix.capabilities & FB_CAPS_FOURCC) && var->grayscale > 1) {
		const struct fb_bitfield *bf[] = { &var->red, &var->green, &var->blue, &var->transp };
		for (const struct fb_bitfield *b : bf)
			if (b->offset || b->length || b->msb_right)
				return -EINVAL;
	}

	if (!info->fbops->fb_check_var) {
		*var = info->var;
		// Without fb_check_var the mode cannot change: the caller gets the current one back along
		// with success.
		return 0;
	}
	ret = info->fbops->fb_check_var(var, info);
	if (ret)
		return ret;
	// A test request ends here with var as the driver adjusted it and the hardware untouched.
	// fb_new_modelist() relies on this.
	if ((var->activate & FB_ACT_MASK) != FB_ACT_NOW)
		return 0;

	if (info->fbops->fb_get_caps) {
		ret = fb_check_caps(info, var, var->activate);
		if (ret)
			return ret;
	}

	struct fb_var_screeninfo old_var = info->var;
	// Stored before the call because fb_set_par takes only info and reads the new mode from there.
	// The saved copy is put back if it fails.
	info->var = *var;
	if (info->fbops->fb_set_par) {
		ret = info->fbops->fb_set_par(info);
		if (ret) {
			info->var = old_var;
			pr_warn("detected fb_set_par error, error code: %d\n", ret);
			return ret;
		}
	}

	// Both results are ignored: the mode is already set, and a driver without panning answers
	// -EINVAL here.
	fb_pan_display(info, &info->var);
	fb_set_cmap(&info->cmap, info);

	struct fb_videomode mode;
	fb_var_to_videomode(&mode, &info->var);
	// Before registration the list head may still be zeroed, and walking it would follow null
	// pointers.
	if (info->modelist.prev && info->modelist.next && !list_empty(&info->modelist)) {
		ret = fb_add_videomode(&mode, &info->modelist);
		if (ret)
			return ret;
	}

	if (flags & FB_INFO_USEREVENT) {
		struct fb_event event;
		int evnt = (var->activate & FB_ACT_ALL) ? FB_NOTIFY_MODE_CHANGE_ALL : FB_NOTIFY_MODE_CHANGE;
		// Cleared before the call, so that an fb_set_var() made by a listener does not announce a
		// user change again.
		info->flags &= ~FB_INFO_USEREVENT;
		event.info = info;
		event.data = &mode;
		fb_notifier_call_chain(evnt, &event);
	}
	return 0;
}
EXPORT_SYMBOL(fb_set_var);

// Announces the change, asks the driver, then confirms or reverts. A driver without fb_blank
// leaves ret at -EINVAL and takes the failure path.
int fb_blank(struct fb_info *info, int blank)
{
	struct fb_event event;
	int ret = -EINVAL;

	if (blank > FB_BLANK_POWERDOWN)
		blank = FB_BLANK_POWERDOWN;
	event.info = info;
	event.data = &blank;
	int early_ret = fb_notifier_call_chain(FB_NOTIFY_EARLY_BLANK, &event);

	if (info->fbops->fb_blank)
		ret = info->fbops->fb_blank(blank, info);

	if (!ret)
		fb_notifier_call_chain(FB_NOTIFY_BLANK, &event);
	else if (!early_ret)
		fb_notifier_call_chain(FB_NOTIFY_REVERT_EARLY_BLANK, &event);
	return ret;
}
EXPORT_SYMBOL(fb_blank);

// Drawing is allowed only while the state is running, hence the mirrored order: listeners hear of
// a suspend before the state changes and of a resume after it.
void fb_set_suspend(struct fb_info *info, int state)
{
	struct fb_event event;
	event.info = info;
	event.data = nullptr;
	if (state) {
		fb_notifier_call_chain(FB_NOTIFY_SUSPEND, &event);
		info->state = FB_STATE_SUSPENDED;
	} else {
		info->state = FB_STATE_RUNNING;
		fb_notifier_call_chain(FB_NOTIFY_RESUME, &event);
	}
}
EXPORT_SYMBOL(fb_set_suspend);

// Drops the modes the driver refuses or would alter, then tells the listeners. Returns 1 if no
// mode is left, otherwise the result of the notifier.
int fb_new_modelist(struct fb_info *info)
{
	struct list_head *pos, *n;
	// Starts from the current settings, so whatever a mode does not describe, such as the colour
	// layout, is tested as it is now.
	struct fb_var_screeninfo var = info->var;

	list_for_each_safe(pos, n, &info->modelist) {
		auto *modelist = list_entry(pos, struct fb_modelist, list);
		struct fb_videomode *m = &modelist->mode;
		fb_videomode_to_var(&var, m);
		var.activate = FB_ACT_TEST;
		int err = fb_set_var(info, &var);
		struct fb_videomode checked;
		fb_var_to_videomode(&checked, &var);
		if (err || !fb_mode_is_equal(m, &checked)) {
			list_del(pos);
			// Freeing through pos requires list to remain the first member of fb_modelist.
			kfree(pos);
		}
	}
	if (list_empty(&info->modelist))
		return 1;

	struct fb_event event;
	event.info = info;
	event.data = nullptr;
	return fb_notifier_call_chain(FB_NOTIFY_NEW_MODELIST, &event);
}
EXPORT_SYMBOL(fb_new_modelist);

/* Registration */

namespace {

bool fb_do_apertures_overlap(struct apertures_struct *gen, struct apertures_struct *hw)
{
	if (!hw || !gen)
		return false;
	for (unsigned int i = 0; i < hw->count; ++i) {
		struct aperture *h = &hw->ranges[i];
		for (unsigned int j = 0; j < gen->count; ++j) {
			struct aperture *g = &gen->ranges[j];
			pr_debug("checking generic (%llx %llx) vs hw (%llx %llx)\n",
				 (unsigned long long)g->base, (unsigned long long)g->size,
				 (unsigned long long)h->base, (unsigned long long)h->size);
			// Tests whether the generic range starts inside the hardware one, end excluded. For
			// base 0xe0000000 and size 0x1000000, a start of 0xe0100000 matches and 0xe1000000
			// does not.
			if (g->base == h->base || (g->base > h->base && g->base < h->base + h->size))
				return true;
		}
	}
	return false;
}

constexpr u64 VGA_FB_PHYS = 0xA0000;

int do_unregister_framebuffer(struct fb_info *fb_info);

int do_remove_conflicting_framebuffers(struct apertures_struct *a, const char *name, bool primary)
{
	lockdep_assert_held(&registration_lock);
	for (int i = 0; i < FB_MAX; i++) {
		struct fb_info *fb = registered_fb[i];
		// Only frame buffers set up on firmware-provided memory give way; those of real drivers
		// are never removed here.
		if (!fb || !(fb->flags & FB_INFO_FIRMWARE))
			continue;
		struct apertures_struct *gen_aper = fb->apertures;
		// A primary device also replaces whatever sits on the legacy VGA window, even if its own
		// apertures do not include that address.
		if (fb_do_apertures_overlap(gen_aper, a) ||
		    (primary && gen_aper && gen_aper->count && gen_aper->ranges[0].base == VGA_FB_PHYS)) {
			pr_info("fb: switching to %s from %s\n", name, fb->fix.id);
			// The inner function is used because registration_lock is already held and the public
			// one would take it again.
			int ret = do_unregister_framebuffer(fb);
			if (ret)
				return ret;
		}
	}
	return 0;
}

int fb_check_foreignness(struct fb_info *fi)
{
	if (fi->flags & FB_INFO_FOREIGN_ENDIAN) {
		pr_err("%s: enable CONFIG_FB_BIG_ENDIAN to support this framebuffer\n", fi->fix.id);
		return -ENOSYS;
	}
	return 0;
}

int do_register_framebuffer(struct fb_info *fb_info)
{
	lockdep_assert_held(&registration_lock);
	int ret = fb_check_foreignness(fb_info);
	if (ret)
		return ret;
	// Runs before the check for a full table, because an eviction may free the slot needed.
	ret = do_remove_conflicting_framebuffers(fb_info->apertures, fb_info->fix.id,
						 fb_is_primary_device(fb_info));
	if (ret)
		return ret;
	if (num_registered_fb == FB_MAX)
		return -ENXIO;

	int i;
	num_registered_fb++;
	// The check above guarantees a free slot, so i ends below FB_MAX. The lowest one is taken:
	// with 0 and 2 occupied, the new frame buffer becomes fb1.
	for (i = 0; i < FB_MAX; i++)
		if (!registered_fb[i])
			break;
	fb_info->node = i;
	// This one reference belongs to the registration, and do_unregister_framebuffer() gives it up.
	atomic_set(&fb_info->count, 1);
	mutex_init(&fb_info->lock);
	mutex_init(&fb_info->mm_lock);

	fb_info->dev = device_create(fb_class, fb_info->device, MKDEV(FB_MAJOR, i), nullptr, "fb%d", i);
	if (IS_ERR(fb_info->dev)) {
		pr_warn("Unable to create device for framebuffer %d; errno = %ld\n", i,
			PTR_ERR(fb_info->dev));
		// Not fatal: the frame buffer is registered without a class device, and null tells the
		// removal that there is nothing to destroy.
		fb_info->dev = nullptr;
	} else {
		fb_init_device(fb_info);
	}

	if (!fb_info->pixmap.addr) {
		fb_info->pixmap.addr = static_cast<u8 *>(kmalloc(FB_PIXMAP_SIZE, GFP_KERNEL));
		if (fb_info->pixmap.addr) {
			fb_info->pixmap.size = FB_PIXMAP_SIZE;
			fb_info->pixmap.buf_align = 1;
			fb_info->pixmap.scan_align = 1;
			fb_info->pixmap.access_align = 32;
			// Marks the buffer as allocated here. Removal frees only buffers with this flag and
			// leaves a driver's own alone.
			fb_info->pixmap.flags = FB_PIXMAP_DEFAULT_BUF;
		}
	}
	fb_info->pixmap.offset = 0;
	if (!fb_info->pixmap.blit_x)
		fb_info->pixmap.blit_x = ~0U;
	if (!fb_info->pixmap.blit_y)
		fb_info->pixmap.blit_y = ~0U;

	// A list the driver has already filled is kept; only an untouched one is initialised.
	if (!fb_info->modelist.prev || !fb_info->modelist.next)
		INIT_LIST_HEAD(&fb_info->modelist);

	if (fb_info->skip_vt_switch)
		pm_vt_switch_required(fb_info->dev, false);
	else
		pm_vt_switch_required(fb_info->dev, true);

	struct fb_videomode mode;
	fb_var_to_videomode(&mode, &fb_info->var);
	fb_add_videomode(&mode, &fb_info->modelist);
	// The slot is filled only after the locks, pixmap and mode list are ready, as readers may look
	// at it without registration_lock.
	registered_fb[i] = fb_info;

	struct fb_event event;
	event.info = fb_info;
	// The console lock comes before the frame buffer's own lock, in the same order as on removal.
	// Reversing it in one place could deadlock.
	if (!lockless_register_fb)
		console_lock();
	if (!lock_fb_info(fb_info)) {
		if (!lockless_register_fb)
			console_unlock();
		return -ENODEV;
	}
	fb_notifier_call_chain(FB_NOTIFY_REGISTERED, &event);
	unlock_fb_info(fb_info);
	if (!lockless_register_fb)
		console_unlock();
	return 0;
}

int do_unlink_framebuffer(struct fb_info *fb_info)
{
	int i = fb_info->node;
	if (i < 0 || i >= FB_MAX || registered_fb[i] != fb_info)
		return -EINVAL;
	// Clearing dev makes a repeated call harmless, so unregistration can follow an earlier
	// unlink_framebuffer().
	if (fb_info->dev) {
		device_destroy(fb_class, MKDEV(FB_MAJOR, i));
		fb_info->dev = nullptr;
	}
	return 0;
}

int do_unregister_framebuffer(struct fb_info *fb_info)
{
	lockdep_assert_held(&registration_lock);
	int i = fb_info->node;
	// Refuses a frame buffer that was never registered or is already gone, whose node may now
	// belong to another one.
	if (i < 0 || i >= FB_MAX || registered_fb[i] != fb_info)
		return -EINVAL;

	struct fb_event event;
	event.info = fb_info;
	event.data = nullptr;
	console_lock();
	if (!lock_fb_info(fb_info)) {
		console_unlock();
		return -ENODEV;
	}
	// Listeners may refuse to let go. Nothing has been taken apart yet, so the frame buffer then
	// simply stays registered.
	int ret = fb_notifier_call_chain(FB_NOTIFY_UNBIND, &event);
	unlock_fb_info(fb_info);
	console_unlock();
	if (ret)
		return -EINVAL;

	// Needs fb_info->dev, which do_unlink_framebuffer() clears below.
	pm_vt_switch_unregister(fb_info->dev);
	/* The attribute files hang off the class device: they go first. */
	fb_cleanup_device(fb_info);
	do_unlink_framebuffer(fb_info);
	/*
	 * A request on a file opened earlier may have found the slot just
	 * before it is cleared: the pixmap, the mode list and the slot go
	 * under the locks its ioctl holds, never under its feet.
	 */
	console_lock();
	mutex_lock(&fb_info->lock);
	if (fb_info->pixmap.addr && (fb_info->pixmap.flags & FB_PIXMAP_DEFAULT_BUF)) {
		kfree(fb_info->pixmap.addr);
		fb_info->pixmap.addr = nullptr;
	}
	fb_destroy_modelist(&fb_info->modelist);
	fb_info->mode = nullptr;
	registered_fb[i] = nullptr;
	num_registered_fb--;
	mutex_unlock(&fb_info->lock);
	console_unlock();

	// Sent after the slot is empty, so listeners that search the table no longer find this frame
	// buffer.
	event.info = fb_info;
	console_lock();
	fb_notifier_call_chain(FB_NOTIFY_UNREGISTERED, &event);
	console_unlock();

	// Must come last: without open files this drops the final reference and fb_destroy may free
	// fb_info. Otherwise the structure lives on until the last file is closed.
	put_fb_info(fb_info);
	return 0;
}

} // namespace

// Removes only the class device. The slot and the registration's reference remain, so
// unregister_framebuffer() is still needed.
int unlink_framebuffer(struct fb_info *fb_info)
{
	return do_unlink_framebuffer(fb_info);
}
EXPORT_SYMBOL(unlink_framebuffer);

int remove_conflicting_framebuffers(struct apertures_struct *a, const char *name, bool primary)
{
	MutexGuard guard(registration_lock);
	return do_remove_conflicting_framebuffers(a, name, primary);
}
EXPORT_SYMBOL(remove_conflicting_framebuffers);

int register_framebuffer(struct fb_info *fb_info)
{
	MutexGuard guard(registration_lock);
	return do_register_framebuffer(fb_info);
}
EXPORT_SYMBOL(register_framebuffer);

int unregister_framebuffer(struct fb_info *fb_info)
{
	// A non-zero result means this call took nothing apart, so a driver must not free a frame
	// buffer that is still registered.
	MutexGuard guard(registration_lock);
	return do_unregister_framebuffer(fb_info);
}
EXPORT_SYMBOL(unregister_framebuffer);
