/*
 * Translation tables, Unicode font maps and the console font operation.
 *
 * A Unicode map is a sparse three-level table from 16-bit code points to
 * glyph positions. Consoles that load the same list share one map: after a
 * load, a map whose checksum and contents equal another console's map is
 * dropped in favour of that one (unification). The map built from the
 * built-in font's table is remembered in `dflt` and handed to every new
 * console. A shared map is never changed in place: a load into it first
 * gives the console a private copy.
 */
#define pr_fmt(fmt) "consolemap: " fmt

#include <varno/consolemap.h>
#include <varno/console.h>
#include <varno/console_struct.h>
#include <varno/vt_kern.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/kernel.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <uapi/varno/kd.h>

#include "consolemap_cp437.h"

namespace {

// Translates between bytes, Unicode code points and font glyphs, and passes font requests to the
// console's driver. A byte goes through one of four 256-entry tables to a code point, then through
// the console's map to a glyph; the way back uses inverse tables cached in the map. Those are
// derived data, so a load rebuilds them unless unification swaps in a map that has its own. Maps
// are reference counted, while dflt holds no count and is cleared when its map is emptied or
// edited. User memory is accessed outside the console lock, which loads from user space hold while
// they change tables.
constexpr unsigned short DEC_GRAPHICS_LOW = 0x2B;

/* DEC special graphics for bytes 0x2B..0x7E; 0 keeps the byte itself. */
constexpr unsigned short DEC_GRAPHICS[0x7F - 0x2B] = {
	0x2192, 0x2190, 0x2191, 0x2193, 0,	/* 0x2B-0x2F */
	0x2588, 0, 0, 0, 0, 0, 0, 0,		/* 0x30-0x37 */
	0, 0, 0, 0, 0, 0, 0, 0,			/* 0x38-0x3F */
	0, 0, 0, 0, 0, 0, 0, 0,			/* 0x40-0x47 */
	0, 0, 0, 0, 0, 0, 0, 0,			/* 0x48-0x4F */
	0, 0, 0, 0, 0, 0, 0, 0,			/* 0x50-0x57 */
	0, 0, 0, 0, 0, 0, 0, 0x00A0,		/* 0x58-0x5F */
	0x25C6, 0x2592, 0x2409, 0x240C, 0x240D, 0x240A, 0x00B0, 0x00B1,	/* 0x60-0x67 */
	0x2591, 0x240B, 0x2518, 0x2510, 0x250C, 0x2514, 0x253C, 0x23BA,	/* 0x68-0x6F */
	0x23BB, 0x2500, 0x23BC, 0x23BD, 0x251C, 0x2524, 0x2534, 0x252C,	/* 0x70-0x77 */
	0x2502, 0x2264, 0x2265, 0x03C0, 0x2260, 0x00A3, 0x00B7,		/* 0x78-0x7E */
};

// For GRAF_MAP and byte 0x71 the index is 0x71 - 0x2B = 70, which holds 0x2500. Byte 0x41 finds a
// 0 at index 22 and stays 0x41.
constexpr unsigned short build_table(int m, int i)
{
	switch (m) {
	case LAT1_MAP:
		return static_cast<unsigned short>(i);
	case GRAF_MAP:
		if (i >= DEC_GRAPHICS_LOW && i <= 0x7E && DEC_GRAPHICS[i - DEC_GRAPHICS_LOW])
			return DEC_GRAPHICS[i - DEC_GRAPHICS_LOW];
		return static_cast<unsigned short>(i);
	case IBMPC_MAP:
		return CP437_TO_UNI[i];
	// The user table starts with direct-to-font codes, which conv_uni_to_pc turns into glyph i
	// without consulting a map.
	default:
		return static_cast<unsigned short>(UNI_DIRECT_BASE + i);
	}
}

// A function can return a struct but not a bare array, so the wrapper lets initial_tables fill all
// entries at compile time.
struct tables {
	unsigned short t[4][256];
};

consteval tables initial_tables()
{
	tables r{};
	for (int m = 0; m < 4; m++)
		for (int i = 0; i < 256; i++)
			r.t[m][i] = build_table(m, i);
	return r;
}

/* The four tables; USER_MAP is rewritten by user space. */
constinit tables translations = initial_tables();

/* The table each console selected last; inverse translation reads through it. */
constinit int inv_translate[MAX_NR_CONSOLES];

/* The map built from the built-in font's table, shared by the consoles using it. */
constinit struct uni_pagedir *dflt;

constexpr int L2_ENTRIES = 32;
constexpr int L3_ENTRIES = 64;
// Marks an empty slot in a third-level table. It lies above the glyph range, so the check that
// rejects positions outside the font rejects empty slots too.
constexpr u16 NO_GLYPH = 0xFFFF;

// Null means either no location pointer or no map stored there. Code that installs a map writes
// through vc_uni_pagedir_loc directly and so needs that pointer set.
struct uni_pagedir *vc_map(const struct vc_data *vc)
{
	return vc->vc_uni_pagedir_loc ? *vc->vc_uni_pagedir_loc : nullptr;
}

// The lookup runs through conp's installed map, not through p, so p must already be that map. If
// the allocation fails the table stays null and inverse_translate falls back to the glyph number.
void set_inverse_transl(struct vc_data *conp, struct uni_pagedir *p, int i)
{
	if (!p)
		return;
	unsigned char *q = p->inverse_translations[i];
	if (!q) {
		q = static_cast<unsigned char *>(kmalloc(MAX_GLYPH, GFP_KERNEL));
		if (!q)
			return;
		p->inverse_translations[i] = q;
	}
	// A cleared slot counts as below 32, just like one holding a control byte. If bytes 5, 65 and
	// 200 all lead to glyph 7, q[7] goes from 0 to 5 to 65 and then stays.
	memset(q, 0, MAX_GLYPH);
	for (int j = 0; j < 256; j++) {
		int glyph = conv_uni_to_pc(conp, translations.t[i][j]);
		/* The first byte of 32 or above wins over control bytes. */
		if (glyph >= 0 && glyph < MAX_GLYPH && q[glyph] < 32)
			q[glyph] = static_cast<unsigned char>(j);
	}
}

// Walks the whole map and rebuilds each code point from its three indices: 4, 20 and 0 give 8192 +
// 1280 + 0 = 0x2500. When several code points share a glyph, the lowest one of 32 or above is
// kept.
void set_inverse_trans_unicode(struct uni_pagedir *p)
{
	if (!p)
		return;
	u16 *q = p->inverse_trans_unicode;
	if (!q) {
		q = static_cast<u16 *>(kmalloc(MAX_GLYPH * sizeof(u16), GFP_KERNEL));
		if (!q)
			return;
		p->inverse_trans_unicode = q;
	}
	memset(q, 0, MAX_GLYPH * sizeof(u16));
	for (int i = 0; i < 32; i++) {
		u16 **p1 = p->uni_pgdir[i];
		if (!p1)
			continue;
		for (int j = 0; j < L2_ENTRIES; j++) {
			u16 *p2 = p1[j];
			if (!p2)
				continue;
			for (int k = 0; k < L3_ENTRIES; k++) {
				u16 glyph = p2[k];
				if (glyph < MAX_GLYPH && q[glyph] < 32)
					q[glyph] = static_cast<u16>((i << 11) + (j << 6) + k);
			}
		}
	}
}

void rebuild_inverses(struct vc_data *vc, struct uni_pagedir *p)
{
	for (int m = 0; m < 4; m++)
		set_inverse_transl(vc, p, m);
	set_inverse_trans_unicode(p);
}

// The callers hold the console lock and have just rewritten the user table, so inverses derived
// from it are stale in each map.
void update_user_maps()
{
	struct uni_pagedir *prev = nullptr;

	for (int i = 0; i < MAX_NR_CONSOLES; i++) {
		if (!vc_cons_allocated(i))
			continue;
		struct uni_pagedir *p = vc_map(vc_cons[i].d);
		// Neighbouring consoles often share a map, and this skips the repeat. A map shared by
		// consoles further apart is merely computed again with the same result.
		if (p && p != prev) {
			set_inverse_transl(vc_cons[i].d, p, USER_MAP);
			set_inverse_trans_unicode(p);
			prev = p;
		}
	}
}

/* Frees every table of the map, leaving it empty (the record itself stays). */
void con_release_unimap(struct uni_pagedir *p)
{
	// dflt holds no reference, so it must be dropped here or a later default load would hand out
	// an emptied or freed map.
	if (p == dflt)
		dflt = nullptr;
	for (int i = 0; i < 32; i++) {
		u16 **p1 = p->uni_pgdir[i];
		if (!p1)
			continue;
		// Second-level tables are allocated zeroed, so a slot is either a table or null, which
		// kfree accepts.
		for (int j = 0; j < L2_ENTRIES; j++)
			kfree(p1[j]);
		kfree(p1);
		p->uni_pgdir[i] = nullptr;
	}
	for (int m = 0; m < 4; m++) {
		kfree(p->inverse_translations[m]);
		p->inverse_translations[m] = nullptr;
	}
	kfree(p->inverse_trans_unicode);
	p->inverse_trans_unicode = nullptr;
}

// The code point splits into 5, 5 and 6 bits: 0x2500 uses slots 4, 20 and 0. Missing tables are
// created on the way. After -ENOMEM a new second-level table may remain, empty but valid, and is
// freed with the map. A repeated code point overwrites its earlier glyph.
int con_insert_unipair(struct uni_pagedir *p, u16 unicode, u16 fontpos)
{
	u16 **p1 = p->uni_pgdir[unicode >> 11];
	if (!p1) {
		p1 = static_cast<u16 **>(kzalloc(L2_ENTRIES * sizeof(u16 *), GFP_KERNEL));
		if (!p1)
			return -ENOMEM;
		p->uni_pgdir[unicode >> 11] = p1;
	}
	u16 *p2 = p1[(unicode >> 6) & 31];
	if (!p2) {
		p2 = static_cast<u16 *>(kmalloc(L3_ENTRIES * sizeof(u16), GFP_KERNEL));
		if (!p2)
			return -ENOMEM;
		// Zero is a valid glyph position, so empty slots need an explicit marker instead of zeroed
		// memory.
		for (int k = 0; k < L3_ENTRIES; k++)
			p2[k] = NO_GLYPH;
		p1[(unicode >> 6) & 31] = p2;
	}
	p2[unicode & 63] = fontpos;
	// Addition makes the sum independent of the order in which the pairs arrive. It only screens
	// candidates for unification; maps_equal decides.
	p->sum += (static_cast<unsigned long>(fontpos) << 20) + unicode;
	return 0;
}

// An absent table and one filled with NO_GLYPH count as different. That can miss a chance to share
// but never merges maps that translate differently.
bool maps_equal(const struct uni_pagedir *a, const struct uni_pagedir *b)
{
	for (int i = 0; i < 32; i++) {
		u16 **a1 = a->uni_pgdir[i], **b1 = b->uni_pgdir[i];
		if (!a1 && !b1)
			continue;
		if (!a1 || !b1)
			return false;
		for (int j = 0; j < L2_ENTRIES; j++) {
			if (!a1[j] && !b1[j])
				continue;
			if (!a1[j] || !b1[j])
				return false;
			if (memcmp(a1[j], b1[j], L3_ENTRIES * sizeof(u16)))
				return false;
		}
	}
	return true;
}

/* Replaces conp's freshly filled map p by an equal map of another console, if any. */
bool con_unify_unimap(struct vc_data *conp, struct uni_pagedir *p)
{
	// The caller must hold the only reference to p, because a match frees it. After a true result
	// p is dangling and the map has to be read again from the console.
	for (int i = 0; i < MAX_NR_CONSOLES; i++) {
		if (!vc_cons_allocated(i))
			continue;
		struct uni_pagedir *q = vc_map(vc_cons[i].d);
		if (!q || q == p || q->sum != p->sum)
			continue;
		if (!maps_equal(p, q))
			continue;
		q->refcount++;
		*conp->vc_uni_pagedir_loc = q;
		con_release_unimap(p);
		kfree(p);
		return true;
	}
	return false;
}

/* Gives vc an empty map of its own (a shared one is left to the others). */
int con_do_clear_unimap(struct vc_data *vc)
{
	struct uni_pagedir *p = *vc->vc_uni_pagedir_loc;

	// The decrement gives up this console's reference. A nonzero remainder means others still use
	// the map, so this console gets a new one and the old one stays untouched.
	if (!p || --p->refcount) {
		auto *q = static_cast<struct uni_pagedir *>(kzalloc(sizeof(struct uni_pagedir), GFP_KERNEL));
		if (!q) {
			// Takes the reference back, so that a failed allocation leaves the console with its
			// old map and a correct count.
			if (p)
				p->refcount++;
			return -ENOMEM;
		}
		q->refcount = 1;
		*vc->vc_uni_pagedir_loc = q;
	} else {
		if (p == dflt)
			dflt = nullptr;
		// The count had just dropped to 0; this returns it to 1 for the sole owner, whose record
		// is reused. The sum restarts with the contents.
		p->refcount++;
		p->sum = 0;
		con_release_unimap(p);
	}
	return 0;
}

/* Calls fn(code point, glyph) for each entry with a glyph below 512, in code-point order. */
template <typename Fn>
int for_each_pair(const struct uni_pagedir *p, Fn fn)
{
	// A nonzero result from fn ends the walk and is passed on, which lets con_set_unimap stop
	// copying when memory runs out.
	for (int i = 0; i < 32; i++) {
		u16 **p1 = p->uni_pgdir[i];
		if (!p1)
			continue;
		for (int j = 0; j < L2_ENTRIES; j++) {
			u16 *p2 = p1[j];
			if (!p2)
				continue;
			for (int k = 0; k < L3_ENTRIES; k++) {
				if (p2[k] >= MAX_GLYPH)
					continue;
				int err = fn(static_cast<u16>((i << 11) + (j << 6) + k), p2[k]);
				if (err)
					return err;
			}
		}
	}
	return 0;
}

} // namespace

// Remembering m makes inverse_translate read the table that matches the console's current output
// translation. The value is used as an index unchecked, so it must be 0 to 3.
extern "C" unsigned short *set_translate(int m, struct vc_data *vc)
{
	inv_translate[vc->vc_num] = m;
	return translations.t[m];
}

// Negative results tell the failures apart: -1 for control codes, -2 for zero-width characters and
// the byte order mark, -3 for a console without a map, -4 for no glyph. Direct-to-font codes are
// answered before the map is looked at, so they work without one.
extern "C" int conv_uni_to_pc(struct vc_data *conp, long ucs)
{
	if (ucs > 0xFFFF)
		return -4;
	if (ucs < 0x20)
		return -1;
	if (ucs == 0xFEFF || (ucs >= 0x200B && ucs <= 0x200F))
		return -2;
	if ((ucs & ~static_cast<long>(UNI_DIRECT_MASK)) == UNI_DIRECT_BASE)
		return static_cast<int>(ucs & UNI_DIRECT_MASK);

	struct uni_pagedir *p = vc_map(conp);
	if (!p)
		return -3;
	u16 **p1 = p->uni_pgdir[ucs >> 11];
	if (!p1)
		return -4;
	u16 *p2 = p1[(ucs >> 6) & 31];
	if (!p2)
		return -4;
	u16 h = p2[ucs & 63];
	return h < MAX_GLYPH ? h : -4;
}

// Falls back to the glyph number itself when the map or the needed inverse table is absent. A
// glyph out of range gives 0.
extern "C" u16 inverse_translate(const struct vc_data *conp, int glyph, int use_unicode)
{
	if (glyph < 0 || glyph >= MAX_GLYPH)
		return 0;
	struct uni_pagedir *p = vc_map(conp);
	if (!p)
		return static_cast<u16>(glyph);
	if (use_unicode) {
		if (!p->inverse_trans_unicode)
			return static_cast<u16>(glyph);
		return p->inverse_trans_unicode[glyph];
	}
	unsigned char *q = p->inverse_translations[inv_translate[conp->vc_num]];
	if (!q)
		return static_cast<u16>(glyph);
	return q[glyph];
}

// Takes no lock: the relaxed load yields a whole entry, though a concurrent table change may be
// seen half done across entries. A direct-to-font entry for c itself returns plain c, so with the
// initial table 0x41 gives 0x41.
extern "C" u32 conv_8bit_to_uni(unsigned char c)
{
	unsigned short uni = AtomicRef(translations.t[USER_MAP][c]).load(MemoryOrder::Relaxed);
	return uni == (UNI_DIRECT_BASE | c) ? c : uni;
}

// The inverse of conv_8bit_to_uni by linear search. If several bytes share a code point the lowest
// is returned, and -1 means none has it.
extern "C" int conv_uni_to_8bit(u32 uni)
{
	for (int c = 0; c < 256; c++) {
		unsigned short t = AtomicRef(translations.t[USER_MAP][c]).load(MemoryOrder::Relaxed);
		if (t == uni || (t == (UNI_DIRECT_BASE | c) && static_cast<u32>(c) == uni))
			return c;
	}
	return -1;
}

extern "C" int con_set_trans_old(unsigned char __user *arg)
{
	unsigned char inbuf[256];

	if (copy_from_user(inbuf, arg, sizeof(inbuf)))
		return -EFAULT;
	console_lock();
	// Each byte names a glyph position, stored as a direct-to-font code. Atomic stores pair with
	// the unlocked loads in the 8-bit conversions.
	for (int i = 0; i < 256; i++)
		AtomicRef(translations.t[USER_MAP][i]).store(static_cast<unsigned short>(UNI_DIRECT_BASE | inbuf[i]),
							     MemoryOrder::Relaxed);
	update_user_maps();
	console_unlock();
	return 0;
}

extern "C" int con_get_trans_old(unsigned char __user *arg)
{
	unsigned char outbuf[256];

	console_lock();
	struct vc_data *fg = vc_cons[fg_console].d;
	for (int i = 0; i < 256; i++) {
		int ch = fg ? conv_uni_to_pc(fg, translations.t[USER_MAP][i]) : -1;
		// Negative results and glyphs above 255 both have bits outside the low byte, so both are
		// reported as 0.
		outbuf[i] = (ch & ~0xFF) ? 0 : static_cast<unsigned char>(ch);
	}
	console_unlock();
	return copy_to_user(arg, outbuf, sizeof(outbuf)) ? -EFAULT : 0;
}

extern "C" int con_set_trans_new(unsigned short __user *arg)
{
	unsigned short inbuf[256];

	if (copy_from_user(inbuf, arg, sizeof(inbuf)))
		return -EFAULT;
	console_lock();
	for (int i = 0; i < 256; i++)
		AtomicRef(translations.t[USER_MAP][i]).store(inbuf[i], MemoryOrder::Relaxed);
	update_user_maps();
	console_unlock();
	return 0;
}

extern "C" int con_get_trans_new(unsigned short __user *arg)
{
	unsigned short outbuf[256];

	console_lock();
	memcpy(outbuf, translations.t[USER_MAP], sizeof(outbuf));
	console_unlock();
	return copy_to_user(arg, outbuf, sizeof(outbuf)) ? -EFAULT : 0;
}

// Takes no lock itself. The console's pointer is cleared first, so it never refers to a map that
// is about to be freed.
extern "C" void con_free_unimap(struct vc_data *vc)
{
	struct uni_pagedir *p = vc_map(vc);

	if (!p)
		return;
	*vc->vc_uni_pagedir_loc = nullptr;
	if (--p->refcount)
		return;
	con_release_unimap(p);
	kfree(p);
}

extern "C" int con_clear_unimap(struct vc_data *vc)
{
	console_lock();
	int ret = con_do_clear_unimap(vc);
	console_unlock();
	return ret;
}

extern "C" int con_set_unimap(struct vc_data *vc, unsigned short ct, struct unipair __user *list)
{
	if (!ct)
		return 0;

	/* The list is read before the console lock is taken: a fault must not leave a half-built map. */
	auto *pairs = static_cast<struct unipair *>(kvmalloc(ct * sizeof(struct unipair), GFP_KERNEL));
	if (!pairs)
		return -ENOMEM;
	if (copy_from_user(pairs, list, ct * sizeof(struct unipair))) {
		kvfree(pairs);
		return -EFAULT;
	}

	int err = 0;
	console_lock();
	struct uni_pagedir *p = vc_map(vc);
	if (!p) {
		err = -EINVAL;
		goto out_unlock;
	}
	// The old map must stay readable while its entries are copied; the other consoles' references
	// keep it alive.
	if (p->refcount > 1) {
		/* Shared: load into a private copy of the current entries. */
		err = con_do_clear_unimap(vc);
		if (err)
			goto out_unlock;
		struct uni_pagedir *q = *vc->vc_uni_pagedir_loc;
		err = for_each_pair(p, [q](u16 ucs, u16 glyph) { return con_insert_unipair(q, ucs, glyph); });
		// Undoes the switch: the console takes its reference to the shared map back, and the
		// partial copy is discarded.
		if (err) {
			p->refcount++;
			*vc->vc_uni_pagedir_loc = p;
			con_release_unimap(q);
			kfree(q);
			goto out_unlock;
		}
		p = q;
	} else if (p == dflt) {
		dflt = nullptr;
	}

	// A failed pair does not stop the load. Later pairs are still tried, and the last error is
	// returned.
	for (unsigned i = 0; i < ct; i++) {
		int err1 = con_insert_unipair(p, pairs[i].unicode, pairs[i].fontpos);
		if (err1)
			err = err1;
	}
	if (!con_unify_unimap(vc, p))
		rebuild_inverses(vc, p);
out_unlock:
	console_unlock();
	kvfree(pairs);
	return err;
}

// Takes no console lock itself, unlike con_set_unimap. Without a remembered default it builds the
// map from the font's table; afterwards consoles just add a reference.
extern "C" int con_set_default_unimap(struct vc_data *vc)
{
	if (dflt) {
		struct uni_pagedir *p = vc_map(vc);
		// The new reference is taken before the old one is dropped. If the console already uses
		// dflt with a count of 1, it goes to 2 and back to 1; the reverse order would free the
		// map.
		dflt->refcount++;
		*vc->vc_uni_pagedir_loc = dflt;
		if (p && !--p->refcount) {
			con_release_unimap(p);
			kfree(p);
		}
		return 0;
	}

	int err = con_do_clear_unimap(vc);
	if (err)
		return err;
	struct uni_pagedir *p = *vc->vc_uni_pagedir_loc;
	const unsigned short *q = dfont_unitable;
	for (int i = 0; i < 256; i++) {
		// Glyph i owns the next dfont_unicount[i] code points, and q runs on through the table
		// across glyphs.
		for (int j = dfont_unicount[i]; j; j--) {
			int err1 = con_insert_unipair(p, *q++, static_cast<u16>(i));
			if (err1)
				err = err1;
		}
	}
	if (con_unify_unimap(vc, p)) {
		dflt = *vc->vc_uni_pagedir_loc;
		return err;
	}
	rebuild_inverses(vc, p);
	dflt = p;
	return err;
}

extern "C" int con_copy_unimap(struct vc_data *dst_vc, struct vc_data *src_vc)
{
	struct uni_pagedir *q = vc_map(src_vc);

	if (!q)
		return -EINVAL;
	if (vc_map(dst_vc) == q)
		return 0;
	// The maps are known to differ here, so releasing the destination's old map cannot free q.
	con_free_unimap(dst_vc);
	q->refcount++;
	*dst_vc->vc_uni_pagedir_loc = q;
	return 0;
}

// Counting goes on past ct, so a caller can learn the size needed. With 300 entries and ct 100,
// 100 pairs are copied, the count says 300 and the result is -ENOMEM. A ct of 0 only asks for the
// count.
extern "C" int con_get_unimap(struct vc_data *vc, unsigned short ct, unsigned short __user *uct,
			      struct unipair __user *list)
{
	struct unipair *pairs = nullptr;

	if (ct) {
		pairs = static_cast<struct unipair *>(kvmalloc(ct * sizeof(struct unipair), GFP_KERNEL));
		if (!pairs)
			return -ENOMEM;
	}

	unsigned total = 0;
	console_lock();
	if (struct uni_pagedir *p = vc_map(vc)) {
		for_each_pair(p, [&](u16 ucs, u16 glyph) {
			if (total < ct) {
				pairs[total].unicode = ucs;
				pairs[total].fontpos = glyph;
			}
			total++;
			return 0;
		});
	}
	console_unlock();

	int ret = 0;
	unsigned copied = total < ct ? total : ct;
	if (copied && copy_to_user(list, pairs, copied * sizeof(struct unipair)))
		ret = -EFAULT;
	/* The count is 16 bits wide: a larger map reports its count cut to 16 bits, and -ENOMEM. */
	if (put_user(static_cast<unsigned short>(total), uct))
		ret = -EFAULT;
	kvfree(pairs);
	if (ret)
		return ret;
	return total <= ct ? 0 : -ENOMEM;
}

extern "C" void console_map_init(void)
{
	for (int i = 0; i < MAX_NR_CONSOLES; i++)
		if (vc_cons_allocated(i) && !vc_map(vc_cons[i].d))
			con_set_default_unimap(vc_cons[i].d);
}

/* Console fonts. */

namespace {

// Glyphs take 32 rows whatever the font's height, with each row rounded up to whole bytes: width 9
// and 256 glyphs need 2 * 32 * 256 = 16384 bytes.
unsigned font_bytes(unsigned width, unsigned charcount)
{
	return (width + 7) / 8 * 32 * charcount;
}

int con_font_set(struct vc_data *vc, struct console_font_op *op)
{
	if (vc->vc_mode != KD_TEXT)
		return -EINVAL;
	if (!op->data)
		return -EINVAL;
	if (op->charcount > 512)
		return -EINVAL;
	if (!op->height) {
		/* Old callers leave the height to us: the lowest row any glyph uses. */
		if (!(op->flags & KD_FONT_FLAG_OLD))
			return -EINVAL;
		const unsigned char __user *data = static_cast<const unsigned char __user *>(op->data);
		unsigned h;
		// Scans from the bottom row up at one byte per row. For glyphs 16 rows high, rows 32 to 17
		// are zero and the first set byte, at offset 15 of some glyph, gives h = 16. An entirely
		// blank font ends with h = 0 and is refused.
		for (h = 32; h > 0; h--) {
			for (unsigned i = 0; i < op->charcount; i++) {
				unsigned char row;
				if (get_user(row, data + 32 * i + h - 1))
					return -EFAULT;
				if (row)
					goto found;
			}
		}
found:
		if (!h)
			return -EINVAL;
		op->height = h;
	}
	if (op->width < 1 || op->width > 32 || op->height > 32)
		return -EINVAL;
	unsigned size = font_bytes(op->width, op->charcount);
	if (size > MAX_FONT_SIZE)
		return -ENOSPC;

	struct console_font font;
	font.data = static_cast<unsigned char *>(memdup_user(op->data, size));
	if (IS_ERR(font.data))
		return static_cast<int>(PTR_ERR(font.data));
	font.charcount = op->charcount;
	font.width = op->width;
	font.height = op->height;

	int rc;
	console_lock();
	// The mode is tested again because it may have changed while user memory was being copied
	// without the lock.
	if (vc->vc_mode != KD_TEXT)
		rc = -EINVAL;
	else if (vc->vc_sw->con_font_set)
		rc = vc->vc_sw->con_font_set(vc, &font, op->flags);
	else
		rc = -ENOSYS;
	console_unlock();
	kfree(font.data);
	return rc;
}

int con_font_get(struct vc_data *vc, struct console_font_op *op)
{
	struct console_font font = {};
	int rc;

	if (op->data) {
		// Zeroed memory, so bytes the driver leaves unwritten reach user space as zeros. Without
		// op->data only the dimensions are reported.
		font.data = static_cast<unsigned char *>(kzalloc(MAX_FONT_SIZE, GFP_KERNEL));
		if (!font.data)
			return -ENOMEM;
	}

	console_lock();
	if (vc->vc_mode != KD_TEXT)
		rc = -EINVAL;
	else if (vc->vc_sw->con_font_get)
		rc = vc->vc_sw->con_font_get(vc, &font);
	else
		rc = -ENOSYS;
	console_unlock();
	if (rc)
		goto out;

	if (op->data && font.charcount > op->charcount)
		rc = -ENOSPC;
	if (!(op->flags & KD_FONT_FLAG_OLD)) {
		if (font.width > op->width || font.height > op->height)
			rc = -ENOSPC;
	} else {
		// Old callers assume one byte per row, hence width 8. A height of 0 from them sets no
		// limit beyond 32 rows.
		if (font.width != 8)
			rc = -EIO;
		else if ((op->height && font.height > op->height) || font.height > 32)
			rc = -ENOSPC;
	}
	if (rc)
		goto out;

	op->height = font.height;
	op->width = font.width;
	op->charcount = font.charcount;
	if (op->data) {
		unsigned c = font_bytes(font.width, font.charcount);
		/* A driver reporting more than fits the buffer must not make us copy past it. */
		if (c > MAX_FONT_SIZE)
			rc = -ENOSPC;
		else if (copy_to_user(op->data, font.data, c))
			rc = -EFAULT;
	}
out:
	kfree(font.data);
	return rc;
}

// Here op->data is a font name, not glyph data; null passes no name to the driver. At most 31
// characters are used, and the size is written back only on success.
int con_font_default(struct vc_data *vc, struct console_font_op *op)
{
	struct console_font font = {.width = op->width, .height = op->height, .charcount = 0, .data = nullptr};
	char name[32];
	char *s = name;
	int rc;

	if (!op->data)
		s = nullptr;
	else if (strncpy_from_user(name, reinterpret_cast<const char __user *>(op->data), sizeof(name) - 1) < 0)
		return -EFAULT;
	else
		name[sizeof(name) - 1] = 0;

	console_lock();
	if (vc->vc_mode != KD_TEXT)
		rc = -EINVAL;
	else if (vc->vc_sw->con_font_default)
		rc = vc->vc_sw->con_font_default(vc, &font, s);
	else
		rc = -ENOSYS;
	console_unlock();
	if (!rc) {
		op->width = font.width;
		op->height = font.height;
	}
	return rc;
}

int con_font_copy(struct vc_data *vc, struct console_font_op *op)
{
	// This operation carries the source console's number in the height field. Values too large for
	// an int turn negative and are refused below.
	int con = static_cast<int>(op->height);
	int rc;

	console_lock();
	if (vc->vc_mode != KD_TEXT)
		rc = -EINVAL;
	else if (!vc->vc_sw->con_font_copy)
		rc = -ENOSYS;
	else if (con < 0 || !vc_cons_allocated(con))
		rc = -ENOTTY;
	else if (con == vc->vc_num)
		rc = 0;
	else
		rc = vc->vc_sw->con_font_copy(vc, con);
	console_unlock();
	return rc;
}

} // namespace

extern "C" int con_font_op(struct vc_data *vc, struct console_font_op *op)
{
	switch (op->op) {
	case KD_FONT_OP_SET:
		return con_font_set(vc, op);
	case KD_FONT_OP_GET:
		return con_font_get(vc, op);
	case KD_FONT_OP_SET_DEFAULT:
		return con_font_default(vc, op);
	case KD_FONT_OP_COPY:
		return con_font_copy(vc, op);
	}
	return -ENOSYS;
}
