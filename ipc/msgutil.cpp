/*
 * Messages in kernel memory: a header block with the first 4048 bytes of
 * text, then continuation segments of up to 4088 bytes each, so no
 * allocation is larger than a page.
 */
#include <varno/msg.h>
#include <varno/security.h>
#include <varno/slab.h>
#include <varno/uaccess.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/string.h>
#include <varno/kernel.h>
#include <asm/page.h>

// Builds, copies and frees messages held as a header block plus a null-terminated chain of
// segments. load_msg allocates the whole chain before it copies user text in, then runs the
// security hook; store_msg copies text back out, and copy_msg duplicates one message into another
// already allocated. No piece records its own size, so every copy loop must repeat the split
// alloc_msg made.
struct msg_msgseg {
	struct msg_msgseg *next;
	/* the text follows */
};

namespace {

constexpr size_t DATALEN_MSG = PAGE_SIZE - sizeof(struct msg_msg);
constexpr size_t DATALEN_SEG = PAGE_SIZE - sizeof(struct msg_msgseg);

char *msg_text(struct msg_msg *msg) { return reinterpret_cast<char *>(msg + 1); }
char *seg_text(struct msg_msgseg *seg) { return reinterpret_cast<char *>(seg + 1); }

// Leaves m_type and m_ts unset. A len of 10000 gives pieces of 4048, 4088 and 1864 bytes.
struct msg_msg *alloc_msg(size_t len)
{
	size_t alen = len < DATALEN_MSG ? len : DATALEN_MSG;
	struct msg_msg *msg = static_cast<struct msg_msg *>(kmalloc(sizeof(*msg) + alen, GFP_KERNEL));
	if (!msg)
		return nullptr;
	// Set before any segment is allocated, since free_msg reads both fields if a later allocation
	// fails.
	msg->next = nullptr;
	msg->security = nullptr;

	len -= alen;
	struct msg_msgseg **pseg = &msg->next;
	while (len > 0) {
		alen = len < DATALEN_SEG ? len : DATALEN_SEG;
		struct msg_msgseg *seg =
			static_cast<struct msg_msgseg *>(kmalloc(sizeof(*seg) + alen, GFP_KERNEL));
		if (!seg) {
			free_msg(msg);
			return nullptr;
		}
		*pseg = seg;
		// The chain stays terminated after each link, so the failure path above can free a partly
		// built message.
		seg->next = nullptr;
		pseg = &seg->next;
		len -= alen;
	}
	return msg;
}

} // namespace

extern "C" {

struct msg_msg *load_msg(const void __user *src, size_t len)
{
	struct msg_msg *msg = alloc_msg(len);
	if (!msg)
		return static_cast<struct msg_msg *>(ERR_PTR(-ENOMEM));

	size_t alen = len < DATALEN_MSG ? len : DATALEN_MSG;
	const char __user *from = static_cast<const char __user *>(src);
	if (copy_from_user(msg_text(msg), from, alen))
		goto out_err;
	for (struct msg_msgseg *seg = msg->next; seg; seg = seg->next) {
		// alen still holds the previous piece's size here, so len and from advance past it before
		// the next size is chosen.
		len -= alen;
		from += alen;
		alen = len < DATALEN_SEG ? len : DATALEN_SEG;
		if (copy_from_user(seg_text(seg), from, alen))
			goto out_err;
	}
	if (int err = security_msg_msg_alloc(msg)) {
		free_msg(msg);
		return static_cast<struct msg_msg *>(ERR_PTR(err));
	}
	return msg;

out_err:
	free_msg(msg);
	return static_cast<struct msg_msg *>(ERR_PTR(-EFAULT));
}

struct msg_msg *copy_msg(struct msg_msg *src, struct msg_msg *dst)
{
	size_t len = src->m_ts;

	// dst's m_ts stands for its capacity: it must match the allocated length, or the loop below
	// could run out of dst segments.
	if (src->m_ts > dst->m_ts)
		return static_cast<struct msg_msg *>(ERR_PTR(-EINVAL));
	size_t alen = len < DATALEN_MSG ? len : DATALEN_MSG;
	memcpy(msg_text(dst), msg_text(src), alen);
	struct msg_msgseg *dst_pseg = dst->next;
	for (struct msg_msgseg *src_pseg = src->next; src_pseg; src_pseg = src_pseg->next) {
		len -= alen;
		alen = len < DATALEN_SEG ? len : DATALEN_SEG;
		memcpy(seg_text(dst_pseg), seg_text(src_pseg), alen);
		dst_pseg = dst_pseg->next;
	}
	dst->m_type = src->m_type;
	dst->m_ts = src->m_ts;
	return dst;
}

// len may be shorter than the text, and later segments then copy zero bytes, but must not exceed
// it. Failure is a bare -1, not an errno, and may leave part of the text written.
int store_msg(void __user *dest, struct msg_msg *msg, size_t len)
{
	char __user *to = static_cast<char __user *>(dest);
	size_t alen = len < DATALEN_MSG ? len : DATALEN_MSG;

	if (copy_to_user(to, msg_text(msg), alen))
		return -1;
	for (struct msg_msgseg *seg = msg->next; seg; seg = seg->next) {
		len -= alen;
		to += alen;
		alen = len < DATALEN_SEG ? len : DATALEN_SEG;
		if (copy_to_user(to, seg_text(seg), alen))
			return -1;
	}
	return 0;
}

void free_msg(struct msg_msg *msg)
{
	struct msg_msgseg *seg = msg->next;

	security_msg_msg_free(msg);
	kfree(msg);
	while (seg) {
		// The link lives inside the segment, so it is read before the kfree.
		struct msg_msgseg *tmp = seg->next;
		kfree(seg);
		seg = tmp;
	}
}

} // extern "C"
