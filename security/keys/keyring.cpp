/*
 * Keyrings: keys whose payload is a set of links to other keys, held in an
 * associative array keyed by (type, description). Each link holds a
 * reference and charges 4 bytes to the keyring's quota; a pointer to a
 * keyring carries the mark 2 in its low bits. Keyrings form a directed
 * acyclic graph searched at most 6 keyrings deep; named keyrings are kept
 * in a small registry.
 */
#include "internal.h"
#include <varno/assoc_array_priv.h>
#include <varno/sched.h>
#include <varno/cred.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/lock_guard.h>
#include <varno/rwlock.h>
#include <varno/seq_file.h>
#include <varno/string.h>
#include <varno/timekeeping.h>
#include <varno/uaccess.h>
#include <varno/user_namespace.h>

namespace {

// Bit 1 is free in a key pointer because struct key holds pointers and so is aligned to more than
// 4 bytes. A stored link must go through keyring_ptr_to_key before it is dereferenced.
constexpr unsigned long KEYRING_PTR_SUBTYPE = 2;
constexpr size_t KEYQUOTA_LINK_BYTES = 4;
constexpr int KEYRING_SEARCH_MAX_DEPTH = 6;
constexpr int KEYRING_NAME_HASH_SIZE = 32;

// Zero-filled at start, so a bucket's next pointer is null until the first keyring is put in it.
// Both the code that adds a name and the code that looks one up test for that before touching the
// list.
constinit struct list_head keyring_name_hash[KEYRING_NAME_HASH_SIZE];
// Guards the buckets above and the name_link of the keyrings on them.
constinit DEFINE_RWLOCK(keyring_name_lock);
// Held from __key_link_begin to __key_link_end whenever the key being linked is itself a keyring.
// Without it, linking B into A and A into B at the same time could each pass the cycle check and
// together close a loop.
constinit DECLARE_RWSEM(keyring_serialise_link_sem);

bool keyring_ptr_is_keyring(const void *x)
{
	return (unsigned long)x & KEYRING_PTR_SUBTYPE;
}

struct key *keyring_ptr_to_key(const void *x)
{
	return (struct key *)((unsigned long)x & ~KEYRING_PTR_SUBTYPE);
}

void *keyring_key_to_ptr(struct key *key)
{
	if (key->index_key.type == &key_type_keyring)
		return (void *)((unsigned long)key | KEYRING_PTR_SUBTYPE);
	return key;
}

bool is_keyring(const struct key *key)
{
	return key->index_key.type == &key_type_keyring;
}

// Sums the bytes modulo 32: "ab" gives 97 + 98 = 195 and lands in bucket 3. Names with the same
// letters in another order share a bucket, so a lookup still has to compare the whole string.
int keyring_hash(const char *desc)
{
	unsigned bucket = 0;

	for (; *desc; desc++)
		bucket += (unsigned char)*desc;
	return (int)(bucket % KEYRING_NAME_HASH_SIZE);
}

// Multiplies in two 32-bit halves and adds the bits that overflow the upper half back in at the
// bottom. With x = 2^63 and y = 4 a plain 64-bit product would be 0; here b is 2^33 and the result
// is 2.
u64 fold(u64 x, u64 y)
{
	u64 lo = (u32)x, hi = x >> 32;
	u64 a = lo * y, b = hi * y;

	return a + ((u64)(u32)b << 32) + (b >> 32);
}

constexpr u64 HASH_MULT = 9207;

unsigned long hash_key_type_and_desc(const struct keyring_index_key *index_key)
{
	const unsigned char *description = (const unsigned char *)index_key->description;
	size_t desc_len = index_key->desc_len;
	// Seeding with the type's address and the length makes equal descriptions of different types,
	// or a description and its zero-padded twin, start from different values.
	u64 acc = fold((unsigned long)index_key->type, desc_len + 13);

	acc = fold(acc, HASH_MULT);
	for (size_t i = 0; i < desc_len; i += 4) {
		// Packs up to four bytes, lowest first, and leaves the rest zero: "abcde" is mixed in as
		// 0x64636261 and then 0x65.
		u32 piece = 0;
		for (size_t j = 0; j < 4 && i + j < desc_len; j++)
			piece |= (u32)description[i + j] << (8 * j);
		acc = fold(acc, piece);
		acc = fold(acc, HASH_MULT);
	}

	/* Keyrings gather under the first slot of the index's root, other keys never do. */
	if (index_key->type != &key_type_keyring && (acc & 0xf) == 0)
		return acc | (acc >> 60) | 1;
	// Adding the value shifted by four before clearing the low digit keeps that digit's influence:
	// 0x123 becomes 0x1350 while 0x121 becomes 0x1330. A non-keyring ending in 0 goes the other
	// way and gets a nonzero last digit from the bits set above.
	if (index_key->type == &key_type_keyring && (acc & 0xf) != 0)
		return (acc + (acc << 4)) & ~0xfUL;
	return acc;
}

// Serves the index key to the array as a string of 64-bit chunks, with level counted in bits. The
// hash comes first so that most keys part early; the type, length and description follow so that
// keys with colliding hashes can still be told apart.
unsigned long keyring_get_key_chunk(const void *data, int level)
{
	const struct keyring_index_key *index_key = static_cast<const struct keyring_index_key *>(data);
	unsigned long chunk = 0;
	int desc_len = (int)index_key->desc_len;
	const unsigned char *d = (const unsigned char *)index_key->description;

	switch (level / 64) {
	case 0:
		return hash_key_type_and_desc(index_key);
	case 1:
		// The shift pushes out the top byte of the type pointer, which chunk 2 supplies in its low
		// byte.
		return ((unsigned long)index_key->type << 8) | (unsigned long)desc_len;
	case 2:
		chunk = (unsigned long)index_key->type >> 56;
		for (int i = 0; i < 7 && i < desc_len; i++)
			chunk |= (unsigned long)d[i] << (8 + 8 * i);
		return chunk;
	default: {
		// Chunk 2 used the first 7 description bytes, so chunk 3 starts at byte 7 and chunk 4 at
		// byte 15. Past the end of the description the chunk reads as zero.
		int offset = 7 + 8 * (level / 64 - 3);
		for (int i = 0; i < 8 && offset + i < desc_len; i++)
			chunk |= (unsigned long)d[offset + i] << (8 * i);
		return chunk;
	}
	}
}

unsigned long keyring_get_object_key_chunk(const void *object, int level)
{
	return keyring_get_key_chunk(&keyring_ptr_to_key(object)->index_key, level);
}

// Lengths are compared before the bytes, which keeps memcmp within both descriptions.
bool keyring_compare_object(const void *object, const void *data)
{
	const struct keyring_index_key *index_key = static_cast<const struct keyring_index_key *>(data);
	const struct key *key = keyring_ptr_to_key(object);

	return key->index_key.type == index_key->type && key->index_key.desc_len == index_key->desc_len &&
	       memcmp(key->index_key.description, index_key->description, index_key->desc_len) == 0;
}

// Returns the position of the lowest differing bit, in the same bit numbering as
// keyring_get_key_chunk, or -1 for equal keys. If the first two chunks agree and the descriptions
// begin with "a" and "b" (0x61 and 0x62, differing from bit 0), the answer is 2 * 64 + 8 = 136.
int keyring_diff_objects(const void *object, const void *data)
{
	const struct keyring_index_key *a = &keyring_ptr_to_key(object)->index_key;
	const struct keyring_index_key *b = static_cast<const struct keyring_index_key *>(data);
	size_t longest = a->desc_len > b->desc_len ? a->desc_len : b->desc_len;
	// Three fixed chunks plus enough 8-byte ones for the longer description, so a key that merely
	// extends the other one is still seen to differ.
	int chunks = 3 + (int)((longest + 7) / 8);

	for (int n = 0; n < chunks; n++) {
		unsigned long x = keyring_get_key_chunk(a, n * 64) ^ keyring_get_key_chunk(b, n * 64);
		if (x)
			return n * 64 + __builtin_ctzl(x);
	}
	return -1;
}

// Drops the reference the link held, the counterpart of the key_get in __key_link and in the
// collector's select step.
void keyring_free_object(void *object)
{
	key_put(keyring_ptr_to_key(object));
}

constinit const struct assoc_array_ops keyring_assoc_array_ops = {
	.get_key_chunk = keyring_get_key_chunk,
	.get_object_key_chunk = keyring_get_object_key_chunk,
	.compare_object = keyring_compare_object,
	.diff_objects = keyring_diff_objects,
	.free_object = keyring_free_object,
};

/* ---- the keyring type ---- */

int keyring_preparse(struct key_preparsed_payload *prep)
{
	// A keyring is born empty and is filled by linking, so any payload data is refused.
	return prep->datalen != 0 ? -EINVAL : 0;
}

void keyring_free_preparse(struct key_preparsed_payload *prep)
{
}

int keyring_instantiate(struct key *keyring, struct key_preparsed_payload *prep)
{
	assoc_array_init(&keyring->keys);
	// Points name_link at itself, so that keyring_destroy can tell an anonymous keyring, whose
	// list stays empty, from a registered one.
	INIT_LIST_HEAD(&keyring->name_link);
	if (keyring->description) {
		int bucket = keyring_hash(keyring->description);
		/* Explicit calls: read-write locks have no guard. */
		write_lock(&keyring_name_lock);
		// Tested under the write lock: two first users of a bucket would otherwise both initialise
		// it, and the second would lose the first one's entry.
		if (!keyring_name_hash[bucket].next)
			INIT_LIST_HEAD(&keyring_name_hash[bucket]);
		list_add_tail(&keyring->name_link, &keyring_name_hash[bucket]);
		write_unlock(&keyring_name_lock);
	}
	return 0;
}

// Drops every link and then the whole quota charge. If the clear fails, the links and their charge
// both stay, so the two keep matching; a null edit means there was nothing to remove. The name
// stays registered, and find_keyring_by_name passes over it by its revoked flag.
void keyring_revoke(struct key *keyring)
{
	struct assoc_array_edit *edit = assoc_array_clear(&keyring->keys, &keyring_assoc_array_ops);

	if (!IS_ERR(edit)) {
		if (edit)
			assoc_array_apply_edit(edit);
		key_payload_reserve(keyring, 0);
	}
}

void keyring_destroy(struct key *keyring)
{
	// Three cases need no removal: no description, a name_link that never went through
	// keyring_instantiate (null next), and one that is on no list.
	if (keyring->description && keyring->name_link.next && !list_empty(&keyring->name_link)) {
		write_lock(&keyring_name_lock);
		list_del(&keyring->name_link);
		write_unlock(&keyring_name_lock);
	}
	assoc_array_destroy(&keyring->keys, &keyring_assoc_array_ops);
}

void keyring_describe(const struct key *keyring, struct seq_file *m)
{
	seq_puts(m, keyring->description ? keyring->description : "[anon]");
	// The link count is shown for a positively instantiated keyring only; any other shows just its
	// name.
	if (key_is_positive(keyring)) {
		if (keyring->keys.nr_leaves_on_tree != 0)
			seq_printf(m, ": %lu", keyring->keys.nr_leaves_on_tree);
		else
			seq_puts(m, ": empty");
	}
}

// Progress of one read: count is in bytes, like buflen, while buffer moves on by one serial at a
// time. The error is kept here because keyring_read does not look at the walk's return value.
struct keyring_read_iterator_context {
	size_t buflen;
	size_t count;
	key_serial_t __user *buffer;
	long error;
};

int keyring_read_iterator(const void *object, void *data)
{
	auto *ctx = static_cast<struct keyring_read_iterator_context *>(data);
	const struct key *key = keyring_ptr_to_key(object);

	// Since keyring_read accepts only whole multiples of the serial size, count meets buflen
	// exactly and no serial is written in part.
	if (ctx->count >= ctx->buflen)
		return 1;
	if (put_user(key->serial, ctx->buffer)) {
		ctx->error = -EFAULT;
		return -EFAULT;
	}
	ctx->buffer++;
	ctx->count += sizeof(key->serial);
	return 0;
}

// Copies as many serials as fit but returns the size needed for all of them. With five links,
// 4-byte serials and an 8-byte buffer, two serials are written and 20 is returned. A null buffer
// just asks for the size.
long keyring_read(const struct key *keyring, char __user *buffer, size_t buflen)
{
	if (buflen & (sizeof(key_serial_t) - 1))
		return -EINVAL;
	if (buffer && buflen) {
		struct keyring_read_iterator_context ctx = { buflen, 0, (key_serial_t __user *)buffer, 0 };
		assoc_array_iterate(&keyring->keys, keyring_read_iterator, &ctx);
		if (ctx.error)
			return ctx.error;
	}
	return (long)(keyring->keys.nr_leaves_on_tree * sizeof(key_serial_t));
}

/* ---- search ---- */

struct keyring_search_context {
	struct keyring_index_key index_key;
	const struct cred *cred;
	struct key_match_data match_data; /* what a key of the index key's type must also satisfy */
	bool possessed;
	bool check_state;   /* report revoked, invalidated, expired and negative keys */
	bool check_perm;
	bool update_time;
	bool depth_error;   /* report nesting beyond the limit */
	time64_t now;
	// What a rejected key makes the iterator return. With 0 the search carries on elsewhere and
	// the reason stays in result in case nothing is found; keyring_search_aux sets 2 while testing
	// the starting keyring, so that a rejection there ends the search.
	int skipped_ret;
	key_ref_t result;
};

/* 1 found (the result set), 0 go on, or skipped_ret with the reason in the result. */
int keyring_search_iterator(struct keyring_search_context *ctx, struct key *key)
{
	if (key->index_key.type != ctx->index_key.type)
		return 0;
	if (ctx->check_state) {
		unsigned long kflags = READ_ONCE(key->flags);
		if (kflags & ((1UL << KEY_FLAG_REVOKED) | (1UL << KEY_FLAG_INVALIDATED))) {
			ctx->result = (key_ref_t)ERR_PTR(-EKEYREVOKED);
			return ctx->skipped_ret;
		}
		// An expiry of 0 means none. The key counts as expired from the very second named: expiry
		// 100 with now 100 is already too late.
		if (key->expiry && ctx->now >= key->expiry) {
			ctx->result = (key_ref_t)ERR_PTR(-EKEYEXPIRED);
			return ctx->skipped_ret;
		}
	}
	if (!ctx->match_data.cmp(key, &ctx->match_data))
		return 0;
	if (ctx->check_perm && key_task_permission(make_key_ref(key, ctx->possessed), ctx->cred, KEY_NEED_SEARCH) < 0) {
		ctx->result = (key_ref_t)ERR_PTR(-EACCES);
		return ctx->skipped_ret;
	}
	// A negative state is the error to report for the key. It is looked at after the permission
	// check, so a caller who may not search the key gets -EACCES instead.
	if (ctx->check_state && key->state < 0) {
		ctx->result = (key_ref_t)ERR_PTR(key->state);
		return ctx->skipped_ret;
	}
	ctx->result = make_key_ref(key, ctx->possessed);
	return 1;
}

int search_nested_keyrings(struct key *keyring, struct keyring_search_context *ctx, int depth);

/* The walk of one keyring's links in the nested search: its depth, and how the walk ended. */
struct nested_walk {
	struct keyring_search_context *ctx;
	int depth;
	int ret;
};

/*
 * Descends into each linked keyring as the walk meets it, so that every
 * sub-keyring is searched however many there are. Stops the walk (nonzero)
 * once the search has found the key or ended on the depth limit.
 */
int descend_into_keyring(const void *object, void *data)
{
	auto *walk = static_cast<struct nested_walk *>(data);
	struct keyring_search_context *ctx = walk->ctx;

	if (!keyring_ptr_is_keyring(object))
		return 0;
	// The starting keyring has depth 0, so it and six levels below it are searched. Stopping the
	// walk here loses nothing: this keyring's direct links were already looked up, and its other
	// sub-keyrings are just as deep.
	if (walk->depth >= KEYRING_SEARCH_MAX_DEPTH) {
		walk->ret = ctx->depth_error ? -ELOOP : 0;
		return 1;
	}
	struct key *sub = keyring_ptr_to_key(object);
	// An unsearchable sub-keyring is passed over with its whole subtree, without leaving an error
	// in the result.
	if (ctx->check_perm && key_task_permission(make_key_ref(sub, ctx->possessed), ctx->cred, KEY_NEED_SEARCH) < 0)
		return 0;
	walk->ret = search_nested_keyrings(sub, ctx, walk->depth + 1);
	return walk->ret != 0;
}

/* 1 found, 0 not found, -ELOOP too deep (with depth reporting). */
int search_nested_keyrings(struct key *keyring, struct keyring_search_context *ctx, int depth)
{
	unsigned long kflags = READ_ONCE(keyring->flags);

	if (kflags & ((1UL << KEY_FLAG_REVOKED) | (1UL << KEY_FLAG_INVALIDATED)))
		return 0;
	// One direct lookup is enough for this keyring's own links, since it holds at most one link
	// per index key. The walk further down is needed only to descend into sub-keyrings.
	void *object = assoc_array_find(&keyring->keys, &keyring_assoc_array_ops, &ctx->index_key);
	if (object && keyring_search_iterator(ctx, keyring_ptr_to_key(object)) == 1) {
		if (ctx->update_time) {
			keyring_ptr_to_key(object)->last_used_at = ctx->now;
			keyring->last_used_at = ctx->now;
		}
		return 1;
	}

	struct nested_walk walk = { ctx, depth, 0 };
	assoc_array_iterate(&keyring->keys, descend_into_keyring, &walk);
	// As the recursion unwinds, each keyring on the path to the found key gets the same timestamp
	// as the key.
	if (walk.ret == 1 && ctx->update_time)
		keyring->last_used_at = ctx->now;
	return walk.ret;
}

// A key expiring exactly at the limit is dead: expiry 100 goes at limit 100 and stays at 99.
// Revocation alone does not make a link dead here.
bool link_is_dead(const struct key *key, time64_t limit)
{
	unsigned long kflags = READ_ONCE(key->flags);

	return (kflags & ((1UL << KEY_FLAG_DEAD) | (1UL << KEY_FLAG_INVALIDATED))) ||
	       (key->expiry && key->expiry <= limit);
}

/* Keeps (and re-references) the links that are not dead. */
bool keyring_gc_select_iterator(void *object, void *iterator_data)
{
	struct key *key = keyring_ptr_to_key(object);

	if (link_is_dead(key, *static_cast<time64_t *>(iterator_data)))
		return false;
	// The collection builds a new tree and releases the old one through keyring_free_object, so
	// each link carried over needs a reference of its own.
	key_get(key);
	return true;
}

/* Stops the walk (1) at the first dead link. */
int keyring_gc_check_iterator(const void *object, void *iterator_data)
{
	return link_is_dead(keyring_ptr_to_key(object), *static_cast<time64_t *>(iterator_data)) ? 1 : 0;
}

/* Identity, not description: the one key the match data names. */
bool is_that_key(const struct key *key, const struct key_match_data *match_data)
{
	return key == match_data->raw_data;
}

/* Search from b for keyring a itself: -EDEADLK when found, -ELOOP when too deep. */
int keyring_detect_cycle(struct key *a, struct key *b)
{
	// Here a is the keyring about to receive the link and b the one being linked: if a can be
	// reached from b, the new link would close a loop. No permission or state checks are asked
	// for, as a loop matters whoever can see it.
	struct keyring_search_context ctx = {};

	if (a == b)
		return -EDEADLK;
	ctx.index_key = a->index_key;
	// The lookup goes by type and description, which different keyrings may share, so a match
	// counts only if it is a itself.
	ctx.match_data.cmp = is_that_key;
	ctx.match_data.raw_data = a;
	ctx.match_data.lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT;
	// Beyond the depth limit the absence of a loop cannot be shown, so the link is refused with
	// -ELOOP.
	ctx.depth_error = true;
	rcu_read_lock();
	int ret = search_nested_keyrings(b, &ctx, 0);
	rcu_read_unlock();
	if (ret == -ELOOP)
		return -ELOOP;
	return ret == 1 ? -EDEADLK : 0;
}

} // namespace

extern "C" {

// With no match_preparse, a search for keyrings keeps key_default_cmp, the exact comparison of
// descriptions.
constinit struct key_type key_type_keyring = {
	.name = "keyring",
	.def_datalen = 0,
	.vet_description = nullptr,
	.preparse = keyring_preparse,
	.free_preparse = keyring_free_preparse,
	.instantiate = keyring_instantiate,
	.update = nullptr,
	.match_preparse = nullptr,
	.match_free = nullptr,
	.revoke = keyring_revoke,
	.destroy = keyring_destroy,
	.describe = keyring_describe,
	.read = keyring_read,
	.request_key = nullptr,
	.link = {},
};
EXPORT_SYMBOL(key_type_keyring);

// As a keyring's restrict_link, this makes key_link fail for every key, before the cycle check is
// reached.
int restrict_link_reject(struct key *keyring, const struct key_type *type, const union key_payload *payload)
{
	return -EPERM;
}

struct key *keyring_alloc(const char *description, kuid_t uid, kgid_t gid, const struct cred *cred,
			  key_perm_t perm, unsigned long flags, key_restrict_link_func_t restrict_link,
			  struct key *dest)
{
	struct key *keyring = key_alloc(&key_type_keyring, description, uid, gid, cred, perm, flags, restrict_link);

	if (!IS_ERR(keyring)) {
		/*
		 * Linked in the instantiation itself: a keyring that dest cannot
		 * take is never published by name, and one that dest keeps is kept.
		 */
		int ret = key_instantiate_and_link(keyring, nullptr, 0, dest, nullptr);
		// On failure the reference from key_alloc is dropped and the error takes the pointer's
		// place. On success that reference passes to the caller.
		if (ret < 0) {
			key_put(keyring);
			keyring = static_cast<struct key *>(ERR_PTR(ret));
		}
	}
	return keyring;
}
EXPORT_SYMBOL(keyring_alloc);

// On success this returns with keyring->sem held, and the serialising semaphore too if a keyring
// is being linked, so __key_link_end must follow whether or not the link is made. On failure
// everything taken is released again and __key_link_end must not be called.
int __key_link_begin(struct key *keyring, const struct keyring_index_key *index_key,
		     struct assoc_array_edit **_edit)
{
	if (!is_keyring(keyring))
		return -ENOTDIR;

	*_edit = nullptr;
	down_write(&keyring->sem);
	int ret = -EKEYREVOKED;
	if (test_bit(KEY_FLAG_REVOKED, &keyring->flags))
		goto out_unlock;
	// Taken after keyring->sem, the order any other path needing both must follow to avoid a
	// deadlock.
	if (index_key->type == &key_type_keyring)
		down_write(&keyring_serialise_link_sem);
	{
		/*
		 * A link with an equal index key is replaced (the edit then holds
		 * the old leaf as its dead leaf) and costs nothing more.
		 */
		struct assoc_array_edit *edit = assoc_array_insert(&keyring->keys, &keyring_assoc_array_ops, index_key, nullptr);
		if (IS_ERR(edit)) {
			ret = (int)PTR_ERR(edit);
			goto out_serialise;
		}
		if (!edit->dead_leaf) {
			// Charged before the link is made, while failing is still easy to undo. The argument
			// is the new total: a third link takes it from 8 to 12.
			ret = key_payload_reserve(keyring, keyring->datalen + KEYQUOTA_LINK_BYTES);
			if (ret < 0) {
				assoc_array_cancel_edit(edit);
				goto out_serialise;
			}
		}
		*_edit = edit;
	}
	return 0;

out_serialise:
	if (index_key->type == &key_type_keyring)
		up_write(&keyring_serialise_link_sem);
out_unlock:
	up_write(&keyring->sem);
	return ret;
}

// Only a keyring can close a loop. The call belongs between __key_link_begin and __key_link_end,
// where the serialising semaphore keeps other keyring links from changing the graph under the
// search.
int __key_link_check_live_key(struct key *keyring, struct key *key)
{
	return is_keyring(key) ? keyring_detect_cycle(keyring, key) : 0;
}

// Cannot fail, as the edit and the quota were set up beforehand. Setting the caller's edit to null
// tells __key_link_end that the link was made and its charge must stay.
void __key_link(struct key *key, struct assoc_array_edit **_edit)
{
	key_get(key);
	assoc_array_insert_set_object(*_edit, keyring_key_to_ptr(key));
	assoc_array_apply_edit(*_edit);
	*_edit = nullptr;
}

void __key_link_end(struct key *keyring, const struct keyring_index_key *index_key, struct assoc_array_edit *edit)
{
	if (index_key->type == &key_type_keyring)
		up_write(&keyring_serialise_link_sem);
	// An edit still present means the link was not made. The charge is returned unless the link
	// would have replaced an old one, which was never charged again; dead_leaf has to be read
	// before the cancel frees the edit.
	if (edit) {
		if (!edit->dead_leaf)
			key_payload_reserve(keyring, keyring->datalen - KEYQUOTA_LINK_BYTES);
		assoc_array_cancel_edit(edit);
	}
	up_write(&keyring->sem);
}

int key_link(struct key *keyring, struct key *key)
{
	struct assoc_array_edit *edit;
	int ret = __key_link_begin(keyring, &key->index_key, &edit);
	if (ret < 0)
		return ret;
	// The restriction is asked under the keyring's lock, before the possibly long cycle search.
	// Either refusal skips __key_link and leaves the edit for __key_link_end to undo.
	if (keyring->restrict_link)
		ret = keyring->restrict_link(keyring, key->index_key.type, &key->payload);
	if (ret == 0)
		ret = __key_link_check_live_key(keyring, key);
	if (ret == 0)
		__key_link(key, &edit);
	__key_link_end(keyring, &key->index_key, edit);
	return ret;
}
EXPORT_SYMBOL(key_link);

// The link is found by the key's type and description. The serialising semaphore is not needed,
// because removing a link cannot create a loop.
int key_unlink(struct key *keyring, struct key *key)
{
	if (!is_keyring(keyring))
		return -ENOTDIR;

	down_write(&keyring->sem);
	struct assoc_array_edit *edit = assoc_array_delete(&keyring->keys, &keyring_assoc_array_ops, &key->index_key);
	int ret = 0;
	if (IS_ERR(edit))
		ret = (int)PTR_ERR(edit);
	else if (!edit)
		ret = -ENOENT;
	if (ret == 0) {
		assoc_array_apply_edit(edit);
		key_payload_reserve(keyring, keyring->datalen - KEYQUOTA_LINK_BYTES);
	}
	up_write(&keyring->sem);
	return ret;
}
EXPORT_SYMBOL(key_unlink);

int keyring_clear(struct key *keyring)
{
	if (!is_keyring(keyring))
		return -ENOTDIR;

	down_write(&keyring->sem);
	struct assoc_array_edit *edit = assoc_array_clear(&keyring->keys, &keyring_assoc_array_ops);
	int ret = 0;
	if (IS_ERR(edit)) {
		ret = (int)PTR_ERR(edit);
	} else {
		if (edit)
			assoc_array_apply_edit(edit);
		key_payload_reserve(keyring, 0);
	}
	up_write(&keyring->sem);
	return ret;
}
EXPORT_SYMBOL(keyring_clear);

bool key_default_cmp(const struct key *key, const struct key_match_data *match_data)
{
	const char *want = static_cast<const char *>(match_data->raw_data);
	/* A key without a description (an anonymous keyring) matches only the empty one. */
	if (!key->description || !want)
		return (!key->description || !*key->description) && (!want || !*want);
	return strcmp(key->description, want) == 0;
}
EXPORT_SYMBOL(key_default_cmp);

namespace {

key_ref_t keyring_search_aux(key_ref_t keyring_ref, struct keyring_search_context *ctx)
{
	struct key *keyring = key_ref_to_ptr(keyring_ref);

	ctx->possessed = is_key_possessed(keyring_ref);
	// The answer if no candidate turns up. A key rejected on the way replaces it with its own
	// error, and a later find replaces that.
	ctx->result = (key_ref_t)ERR_PTR(-EAGAIN);
	if (!is_keyring(keyring))
		return (key_ref_t)ERR_PTR(-ENOTDIR);
	if (ctx->check_perm) {
		int ret = key_task_permission(keyring_ref, ctx->cred, KEY_NEED_SEARCH);
		if (ret < 0)
			return (key_ref_t)ERR_PTR(ret);
	}
	if (ctx->index_key.description)
		ctx->index_key.desc_len = strlen(ctx->index_key.description);

	int ret;
	// Held across the whole walk and the key_get below, since until then nothing but RCU keeps the
	// found key in memory.
	rcu_read_lock();
	ctx->now = ktime_get_real_seconds();
	/* The starting keyring itself may be what is sought. */
	ret = 0;
	if (keyring_compare_object(keyring, &ctx->index_key)) {
		ctx->skipped_ret = 2;
		ret = keyring_search_iterator(ctx, keyring);
		ctx->skipped_ret = 0;
	}
	if (ret == 0)
		ret = search_nested_keyrings(keyring, ctx, 0);
	if (ret == 1 && !IS_ERR(ctx->result))
		key_get(key_ref_to_ptr(ctx->result));
	rcu_read_unlock();
	return ctx->result;
}

} // namespace

// A successful result carries the possession mark of keyring_ref and a reference that the caller
// must put.
key_ref_t keyring_search_cred(key_ref_t keyring_ref, struct key_type *type, const char *description,
			      const struct cred *cred)
{
	struct keyring_search_context ctx = {};

	ctx.index_key.type = type;
	ctx.index_key.description = description;
	ctx.cred = cred;
	ctx.match_data.cmp = key_default_cmp;
	ctx.match_data.raw_data = description;
	ctx.match_data.lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT;
	ctx.check_state = true;
	ctx.check_perm = true;
	ctx.update_time = true;
	// The type may swap in its own comparison here, but candidates are still looked up by exact
	// type and description. If this step fails, match_free is not called.
	if (type->match_preparse) {
		int ret = type->match_preparse(&ctx.match_data);
		if (ret < 0)
			return (key_ref_t)ERR_PTR(ret);
	}
	key_ref_t key_ref = keyring_search_aux(keyring_ref, &ctx);
	if (type->match_free)
		type->match_free(&ctx.match_data);
	return key_ref;
}

key_ref_t keyring_search(key_ref_t keyring_ref, struct key_type *type, const char *description)
{
	return keyring_search_cred(keyring_ref, type, description, current_cred());
}
EXPORT_SYMBOL(keyring_search);

struct key *find_keyring_by_name(const char *name, bool uid_keyring)
{
	if (!name)
		return static_cast<struct key *>(ERR_PTR(-EINVAL));

	int bucket = keyring_hash(name);
	struct key *keyring, *found = static_cast<struct key *>(ERR_PTR(-ENOKEY));

	read_lock(&keyring_name_lock);
	// A bucket no keyring has ever entered has a null next and cannot be walked.
	if (!keyring_name_hash[bucket].next)
		goto out;
	list_for_each_entry(keyring, &keyring_name_hash[bucket], name_link) {
		if (!kuid_has_mapping(current_user_ns(), keyring->user->uid))
			continue;
		if (test_bit(KEY_FLAG_REVOKED, &keyring->flags))
			continue;
		if (strcmp(keyring->description, name) != 0)
			continue;
		if (uid_keyring) {
			/*
			 * Only the caller's own user keyring: the name alone is not
			 * enough, since a user namespace can give any uid the number
			 * that names another user's keyring, and whoever made that
			 * keyring first would own the other user's keys.
			 */
			if (!test_bit(KEY_FLAG_UID_KEYRING, &keyring->flags) ||
			    !uid_eq(keyring->user->uid, current_cred()->user->uid))
				continue;
		} else if (key_task_permission(make_key_ref(keyring, false), current_cred(), KEY_NEED_SEARCH) < 0) {
			continue;
		}
		// A keyring whose count has reached zero stays listed until keyring_destroy takes the
		// write lock. It must not be revived, so it is passed over.
		if (!atomic_inc_not_zero(&keyring->usage))
			continue;
		keyring->last_used_at = ktime_get_real_seconds();
		found = keyring;
		break;
	}
out:
	read_unlock(&keyring_name_lock);
	return found;
}

/* The match of the possession test: the very key sought. */
bool lookup_user_key_possessed(const struct key *key, const struct key_match_data *match_data)
{
	return key == match_data->raw_data;
}

bool keyring_reaches_key(struct key *keyring, const struct key *key, const struct cred *cred)
{
	struct keyring_search_context ctx = {};

	if (!keyring)
		return false;
	/* As in any search, nothing (the keyring itself included) is reached from a keyring not searchable. */
	if (key_task_permission(make_key_ref(keyring, true), cred, KEY_NEED_SEARCH) < 0)
		return false;
	if (keyring == key)
		return true;
	// Looks for this very key, not one with an equal description. State is not checked, so an
	// expired or negative key still counts as reached, while one nested beyond the depth limit
	// does not.
	ctx.index_key = key->index_key;
	ctx.match_data.cmp = lookup_user_key_possessed;
	ctx.match_data.raw_data = key;
	ctx.match_data.lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT;
	ctx.cred = cred;
	ctx.possessed = true;
	ctx.check_perm = true;
	rcu_read_lock();
	int ret = search_nested_keyrings(keyring, &ctx, 0);
	rcu_read_unlock();
	return ret == 1;
}

// Looks at the keyring's direct links only, without descending. The key comes back with a
// reference taken under RCU, or as null if there is none or it is revoked or invalidated.
struct key *find_key_to_update(struct key *keyring, struct key_type *type, const char *description)
{
	struct keyring_index_key index_key = { type, description, strlen(description) };
	struct key *key = nullptr;

	rcu_read_lock();
	void *object = assoc_array_find(&keyring->keys, &keyring_assoc_array_ops, &index_key);
	if (object) {
		key = keyring_ptr_to_key(object);
		if (READ_ONCE(key->flags) & ((1UL << KEY_FLAG_REVOKED) | (1UL << KEY_FLAG_INVALIDATED)))
			key = nullptr;
		else
			key_get(key);
	}
	rcu_read_unlock();
	return key;
}

void keyring_gc(struct key *keyring, time64_t limit)
{
	unsigned long kflags = READ_ONCE(keyring->flags);

	if (kflags & ((1UL << KEY_FLAG_REVOKED) | (1UL << KEY_FLAG_INVALIDATED)))
		return;
	rcu_read_lock();
	// A first pass without the semaphore, so that a keyring with nothing to drop never blocks its
	// users.
	int dead = assoc_array_iterate(&keyring->keys, keyring_gc_check_iterator, &limit);
	rcu_read_unlock();
	if (!dead)
		return;
	down_write(&keyring->sem);
	// Counted under the semaphore, as links may have come or gone since the first pass. With five
	// links of which two are dropped, the charge falls from 20 to 12; if the collection fails, it
	// is left alone.
	unsigned long before = keyring->keys.nr_leaves_on_tree;
	/* The 4 bytes each dropped link was charged go back, as an unlink gives them. */
	if (assoc_array_gc(&keyring->keys, &keyring_assoc_array_ops, keyring_gc_select_iterator, &limit) == 0) {
		unsigned long dropped = before - keyring->keys.nr_leaves_on_tree;
		key_payload_reserve(keyring, keyring->datalen - dropped * KEYQUOTA_LINK_BYTES);
	}
	up_write(&keyring->sem);
}

} // extern "C"
