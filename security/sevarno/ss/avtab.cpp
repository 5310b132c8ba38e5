/*
 * The access vector table. Chains are sorted by (source, target, class) so
 * lookups stop early; the slot count follows the number of records read.
 */
#define pr_fmt(fmt) fmt

#include "avtab.h"
#include "policydb.h"
#include "policy_file.h"

#include <varno/errno.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>

// Upper limit on the slot array, 65536 entries. Larger tables keep working, but their chains grow
// longer.
#define MAX_AVTAB_HASH_BITS 16
#define MAX_AVTAB_HASH_BUCKETS (1 << MAX_AVTAB_HASH_BITS)

namespace {

// Order in which the data words of an old-format record are matched to the bits of its kinds word.
// Changing it would attach those words to the wrong rule kinds. The newer format only uses the
// list to count set bits.
constexpr u16 SPEC_ORDER[] = { AVTAB_ALLOWED, AVTAB_AUDITDENY, AVTAB_AUDITALLOW,
			       AVTAB_TRANSITION, AVTAB_CHANGE, AVTAB_MEMBER,
			       AVTAB_XPERMS_ALLOWED, AVTAB_XPERMS_AUDITALLOW, AVTAB_XPERMS_DONTAUDIT };

// The shift s must lie between 1 and 31, since 0 would shift a 32-bit value by 32, which is
// undefined. The hash passes 15 and 13.
inline u32 rol32(u32 v, unsigned s)
{
	return (v << s) | (v >> (32 - s));
}

inline bool same_triple(const struct avtab_key *a, const struct avtab_key *b)
{
	return a->source_type == b->source_type && a->target_type == b->target_type &&
	       a->target_class == b->target_class;
}

/* true when the node's triple sorts after the key's. */
inline bool sorts_after(const struct avtab_key *node, const struct avtab_key *key)
{
	if (key->source_type != node->source_type)
		return key->source_type < node->source_type;
	if (key->target_type != node->target_type)
		return key->target_type < node->target_type;
	return key->target_class < node->target_class;
}

/* Rule records and their extended permissions come from caches of their own. */
constinit struct kmem_cache *avtab_node_cachep;
constinit struct kmem_cache *avtab_xperms_cachep;

// Links a copy of key and datum after prev, or at the head of the slot when prev is null. The
// caller picks prev so that the chain stays sorted. Both allocations finish before any link
// changes, so a null return leaves the table as it was.
struct avtab_node *avtab_insert_node(struct avtab *h, u32 slot, struct avtab_node *prev,
				     const struct avtab_key *key, const struct avtab_datum *datum)
{
	auto *n = static_cast<struct avtab_node *>(kmem_cache_zalloc(avtab_node_cachep, GFP_KERNEL));
	if (!n)
		return nullptr;
	n->key = *key;
	if (key->specified & AVTAB_XPERMS) {
		// The permissions are copied into an object owned by the node, because the caller's
		// pointer may refer to a stack variable, as it does in avtab_read_item.
		auto *x = static_cast<struct avtab_extended_perms *>(kmem_cache_zalloc(avtab_xperms_cachep, GFP_KERNEL));
		if (!x) {
			kmem_cache_free(avtab_node_cachep, n);
			return nullptr;
		}
		*x = *datum->u.xperms;
		n->datum.u.xperms = x;
	} else {
		n->datum.u.data = datum->u.data;
	}
	if (prev) {
		n->next = prev->next;
		prev->next = n;
	} else {
		n->next = h->htable[slot];
		h->htable[slot] = n;
	}
	// avtab_write stores this count as the table header, so it must match the number of linked
	// nodes.
	h->nel++;
	return n;
}

} // namespace

extern "C" {

// The mask must be the slot count minus one, with a power-of-two count, so that the result is a
// valid index. The specified field is left out on purpose: rules of different kinds for one triple
// share a chain, which the searches rely on.
u32 avtab_hash(const struct avtab_key *keyp, u32 mask)
{
	const u32 c1 = 0xcc9e2d51, c2 = 0x1b873593, n = 0xe6546b64;
	u32 hash = 0;
	const u32 words[3] = { keyp->target_class, keyp->target_type, keyp->source_type };
	for (u32 v : words) {
		v *= c1;
		v = rol32(v, 15);
		v *= c2;
		hash ^= v;
		hash = rol32(hash, 13);
		hash = hash * 5 + n;
	}
	// The mask keeps only low bits, so these last steps fold the high bits down into them.
	hash ^= hash >> 16;
	hash *= 0x85ebca6b;
	hash ^= hash >> 13;
	hash *= 0xc2b2ae35;
	hash ^= hash >> 16;
	return hash & mask;
}

int avtab_init(struct avtab *h)
{
	h->htable = nullptr;
	h->nel = 0;
	h->nslot = 0;
	h->mask = 0;
	return 0;
}

// Sizes an empty table; an array already held in htable is not released here. With nrules of 0 no
// array is allocated and htable keeps its value, so avtab_init should have run first.
int avtab_alloc(struct avtab *h, u32 nrules)
{
	u32 nslot = 0, shift = 0;

	if (nrules) {
		u32 work = nrules;
		// Counts the significant bits of nrules, then drops two, aiming at fewer than four rules
		// per slot. For 100 rules shift reaches 7, becomes 5 and gives 32 slots. For 3 rules shift
		// stays 2 and gives 4 slots.
		while (work) {
			work >>= 1;
			shift++;
		}
		if (shift > 2)
			shift -= 2;
		nslot = 1U << shift;
		if (nslot > MAX_AVTAB_HASH_BUCKETS)
			nslot = MAX_AVTAB_HASH_BUCKETS;
		h->htable = static_cast<struct avtab_node **>(kcalloc(nslot, sizeof(*h->htable), GFP_KERNEL));
		if (!h->htable)
			return -ENOMEM;
	}
	h->nel = 0;
	h->nslot = nslot;
	h->mask = nslot ? nslot - 1 : 0;
	pr_debug("SEVarno: %d avtab hash slots, %d rules.\n", nslot, nrules);
	return 0;
}

void avtab_cache_init(void)
{
	avtab_node_cachep = kmem_cache_create("avtab_node", sizeof(struct avtab_node), 0, SLAB_PANIC, nullptr);
	avtab_xperms_cachep =
		kmem_cache_create("avtab_extended_perms", sizeof(struct avtab_extended_perms), 0, SLAB_PANIC, nullptr);
}

// Every node must have been released through avtab_destroy before this runs, as a slab cache has
// to be empty when it is destroyed.
void avtab_cache_destroy(void)
{
	kmem_cache_destroy(avtab_node_cachep);
	kmem_cache_destroy(avtab_xperms_cachep);
	avtab_node_cachep = nullptr;
	avtab_xperms_cachep = nullptr;
}

void avtab_hash_eval(struct avtab *h, const char *tag)
{
	u32 slots_used = 0, max_chain_len = 0;
	u64 chain2_len_sum = 0;
	for (u32 i = 0; i < h->nslot; i++) {
		u32 chain_len = 0;
		for (struct avtab_node *cur = h->htable[i]; cur; cur = cur->next)
			chain_len++;
		slots_used += chain_len != 0;
		if (chain_len > max_chain_len)
			max_chain_len = chain_len;
		// Squaring makes uneven spreading visible: chains of 2 and 2 add up to 8, while chains of
		// 1 and 3 add up to 10.
		chain2_len_sum += (u64)chain_len * chain_len;
	}
	pr_debug("SEVarno: %s:  %d entries and %d/%d buckets used, longest chain length %d sum of chain length^2 %llu\n",
		 tag, h->nel, slots_used, h->nslot, max_chain_len, (unsigned long long)chain2_len_sum);
}

// Frees the nodes, their permissions and the slot array, but not h itself. The fields are reset,
// so a second call finds nothing to free. It also copes with a failed avtab_alloc, where htable is
// null.
void avtab_destroy(struct avtab *h)
{
	if (!h)
		return;
	for (u32 i = 0; h->htable && i < h->nslot; i++) {
		struct avtab_node *cur = h->htable[i];
		while (cur) {
			// The link must be read before the node holding it is freed.
			struct avtab_node *next = cur->next;
			if (cur->key.specified & AVTAB_XPERMS)
				kmem_cache_free(avtab_xperms_cachep, cur->datum.u.xperms);
			kmem_cache_free(avtab_node_cachep, cur);
			cur = next;
		}
	}
	kfree(h->htable);
	h->htable = nullptr;
	h->nslot = 0;
	h->mask = 0;
	h->nel = 0;
}

// Inserts a rule and returns -EEXIST if the triple already has one of the same kind. Extended
// permission rules are exempt, since several may share a triple and kind; a new one goes in front
// of the first match.
int avtab_insertf(struct avtab *h, struct avtab_key *key, struct avtab_datum *datum, void *)
{
	// The enabled flag is masked out so that an enabled and a disabled rule of one kind count as
	// duplicates.
	u16 kinds = key->specified & ~AVTAB_ENABLED;

	if (!h || !h->htable)
		return -EINVAL;
	u32 slot = avtab_hash(key, h->mask);
	struct avtab_node *prev = nullptr;
	for (struct avtab_node *cur = h->htable[slot]; cur; prev = cur, cur = cur->next) {
		if (same_triple(&cur->key, key) && (kinds & cur->key.specified)) {
			if (kinds & AVTAB_XPERMS)
				break;
			return -EEXIST;
		}
		// A node with the same triple but another kind does not stop the walk, so the new rule
		// lands behind it and equal triples stay adjacent.
		if (sorts_after(&cur->key, key))
			break;
	}
	return avtab_insert_node(h, slot, prev, key, datum) ? 0 : -ENOMEM;
}

// Accepts duplicates of any kind, placing the new node before the first match, and returns the
// node so the caller can reach it. Null means either no table or no memory.
struct avtab_node *avtab_insert_nonunique(struct avtab *h, struct avtab_key *key, struct avtab_datum *datum)
{
	u16 kinds = key->specified & ~AVTAB_ENABLED;

	if (!h || !h->htable)
		return nullptr;
	u32 slot = avtab_hash(key, h->mask);
	struct avtab_node *prev = nullptr;
	for (struct avtab_node *cur = h->htable[slot]; cur; prev = cur, cur = cur->next) {
		if (same_triple(&cur->key, key) && (kinds & cur->key.specified))
			break;
		if (sorts_after(&cur->key, key))
			break;
	}
	return avtab_insert_node(h, slot, prev, key, datum);
}

struct avtab_node *avtab_search_node(struct avtab *h, struct avtab_key *key)
{
	u16 kinds = key->specified & ~AVTAB_ENABLED;

	if (!h || !h->htable)
		return nullptr;
	for (struct avtab_node *cur = h->htable[avtab_hash(key, h->mask)]; cur; cur = cur->next) {
		if (same_triple(&cur->key, key) && (kinds & cur->key.specified))
			return cur;
		// Chains are sorted, so once a larger triple appears the key cannot follow.
		if (sorts_after(&cur->key, key))
			break;
	}
	return nullptr;
}

struct avtab_datum *avtab_search(struct avtab *h, struct avtab_key *key)
{
	struct avtab_node *n = avtab_search_node(h, key);
	return n ? &n->datum : nullptr;
}

// Continues from a node returned by avtab_search_node to the next rule with the same triple and
// any of the given kinds. No hashing is needed because equal triples sit together in one chain.
struct avtab_node *avtab_search_node_next(struct avtab_node *node, int specified)
{
	specified &= ~AVTAB_ENABLED;
	for (struct avtab_node *cur = node ? node->next : nullptr; cur; cur = cur->next) {
		if (same_triple(&cur->key, &node->key) && (specified & cur->key.specified))
			return cur;
		if (sorts_after(&cur->key, &node->key))
			break;
	}
	return nullptr;
}

// Parses one record and hands each rule to insertf. Key and datum live on this stack frame, so the
// callback must copy whatever it keeps, including the extended permissions.
int avtab_read_item(struct avtab *a, struct policy_file *fp, struct policydb *pol,
		    int (*insertf)(struct avtab *a, struct avtab_key *k, struct avtab_datum *d, void *p), void *p)
{
	struct avtab_key key = {};
	struct avtab_datum datum = {};
	struct avtab_extended_perms xperms = {};
	u32 vers = pol->policyvers;
	int rc;

	if (vers < POLICYDB_VERSION_AVTAB) {
		u32 items, buf[8];
		if (read_u32s(&items, fp, 1)) {
			pr_err("SEVarno: avtab: truncated entry\n");
			return -EINVAL;
		}
		// Checked before the read, because items sets how many words are written into buf.
		if (items > 8) {
			pr_err("SEVarno: avtab: entry overflow\n");
			return -EINVAL;
		}
		if (read_u32s(buf, fp, items)) {
			pr_err("SEVarno: avtab: truncated entry\n");
			return -EINVAL;
		}
		/* The key and the kinds word must lie inside the record. */
		if (items < 4) {
			pr_err("SEVarno: avtab: truncated entry\n");
			return -EINVAL;
		}
		u32 items2 = 0;
		if (buf[0] > 0xFFFF) {
			pr_err("SEVarno: avtab: truncated source type\n");
			return -EINVAL;
		}
		if (buf[1] > 0xFFFF) {
			pr_err("SEVarno: avtab: truncated target type\n");
			return -EINVAL;
		}
		if (buf[2] > 0xFFFF) {
			pr_err("SEVarno: avtab: truncated target class\n");
			return -EINVAL;
		}
		key.source_type = (u16)buf[0];
		key.target_type = (u16)buf[1];
		key.target_class = (u16)buf[2];
		u32 val = buf[3];
		items2 = 4;
		u16 enabled = (val & AVTAB_ENABLED_OLD) ? AVTAB_ENABLED : 0;
		if (!(val & (AVTAB_AV | AVTAB_TYPE))) {
			pr_err("SEVarno: avtab: null entry\n");
			return -EINVAL;
		}
		if ((val & AVTAB_AV) && (val & AVTAB_TYPE)) {
			pr_err("SEVarno: avtab: entry has both access vectors and types\n");
			return -EINVAL;
		}
		if (val & AVTAB_XPERMS) {
			pr_err("SEVarno: avtab: entry has extended permissions\n");
			return -EINVAL;
		}
		// One old record can hold several rules. With the AVTAB_ALLOWED and AVTAB_AUDITALLOW bits
		// set, items must be 6: buf[4] goes to the first and buf[5] to the second, as two separate
		// insertf calls.
		for (u16 kind : SPEC_ORDER) {
			if (!(val & kind))
				continue;
			if (items2 >= items) {
				pr_err("SEVarno: avtab: entry only had %d items, expected %d\n", items, items2 + 1);
				return -EINVAL;
			}
			key.specified = kind | enabled;
			datum.u.data = buf[items2++];
			rc = insertf(a, &key, &datum, p);
			if (rc)
				return rc;
		}
		// Leftover words mean that the length and the kinds word disagree, so the record is
		// refused. Rules already inserted from it remain until the caller destroys the table.
		if (items2 != items) {
			pr_err("SEVarno: avtab: entry only had %d items, expected %d\n", items, items2);
			return -EINVAL;
		}
		return 0;
	}

	u8 raw[8];
	if (next_entry(raw, fp, 8)) {
		pr_err("SEVarno: avtab: truncated entry\n");
		return -EINVAL;
	}
	key.source_type = le16_at(raw);
	key.target_type = le16_at(raw + 2);
	key.target_class = le16_at(raw + 4);
	key.specified = le16_at(raw + 6);
	if (!policydb_type_isvalid(pol, key.source_type) || !policydb_type_isvalid(pol, key.target_type) ||
	    !policydb_class_isvalid(pol, key.target_class)) {
		pr_err("SEVarno: avtab: invalid type or class\n");
		return -EINVAL;
	}
	int set = 0;
	for (u16 kind : SPEC_ORDER)
		if (key.specified & kind)
			set++;
	// Exactly one kind is allowed here, because a single datum follows. The second test refuses
	// bits outside the known set.
	if (set != 1 || (key.specified & ~(AVTAB_ENABLED | AVTAB_AV | AVTAB_TYPE | AVTAB_XPERMS))) {
		pr_err("SEVarno:  avtab:  more than one specifier\n");
		return -EINVAL;
	}
	if (vers < POLICYDB_VERSION_XPERMS_IOCTL && (key.specified & AVTAB_XPERMS)) {
		pr_err("SEVarno:  avtab:  policy version %u does not support extended permissions rules and one was specified\n",
		       vers);
		return -EINVAL;
	}
	if (key.specified & AVTAB_XPERMS) {
		u8 x[2 + 32];
		if (next_entry(x, fp, sizeof(x))) {
			pr_err("SEVarno: avtab: truncated entry\n");
			return -EINVAL;
		}
		xperms.specified = x[0];
		xperms.driver = x[1];
		for (int i = 0; i < 8; i++)
			xperms.perms.p[i] = le32_at(x + 2 + 4 * i);
		datum.u.xperms = &xperms;
	} else {
		if (read_u32s(&datum.u.data, fp, 1)) {
			pr_err("SEVarno: avtab: truncated entry\n");
			return -EINVAL;
		}
		// For type rules the datum is itself a type value, so it needs the same check as the key.
		if ((key.specified & AVTAB_TYPE) && !policydb_type_isvalid(pol, datum.u.data)) {
			pr_err("SEVarno: avtab: invalid type\n");
			return -EINVAL;
		}
	}
	return insertf(a, &key, &datum, p);
}

int avtab_read(struct avtab *a, struct policy_file *fp, struct policydb *pol)
{
	u32 nel;
	int rc;

	if (read_u32s(&nel, fp, 1)) {
		pr_err("SEVarno: avtab: truncated table\n");
		return -EINVAL;
	}
	if (!nel) {
		pr_err("SEVarno: avtab: table is empty\n");
		return -EINVAL;
	}
	// nel counts records and only guides the sizing. The table's own count starts at 0 and rises
	// with each insert, so old records holding several rules can take it past this number.
	rc = avtab_alloc(a, nel);
	if (rc)
		goto bad;
	for (u32 i = 0; i < nel; i++) {
		rc = avtab_read_item(a, fp, pol, avtab_insertf, nullptr);
		if (rc) {
			if (rc == -ENOMEM)
				pr_err("SEVarno: avtab: out of memory\n");
			else if (rc == -EEXIST)
				pr_err("SEVarno: avtab: duplicate entry\n");
			goto bad;
		}
	}
	return 0;
bad:
	// A failed read leaves no partial table behind.
	avtab_destroy(a);
	return rc;
}

// Emits the layout that the newer branch of avtab_read_item parses: four little-endian 16-bit key
// fields, then 4 bytes of data or 34 bytes of extended permissions. A field of 0x0102 is written
// as 02 01.
int avtab_write_item(struct policydb *, struct avtab_node *cur, struct policy_file *fp)
{
	u8 buf[8 + 34];
	size_t len = 8;
	u16 k[4] = { cur->key.source_type, cur->key.target_type, cur->key.target_class, cur->key.specified };
	for (int i = 0; i < 4; i++) {
		buf[2 * i] = (u8)k[i];
		buf[2 * i + 1] = (u8)(k[i] >> 8);
	}
	if (cur->key.specified & AVTAB_XPERMS) {
		buf[8] = cur->datum.u.xperms->specified;
		buf[9] = cur->datum.u.xperms->driver;
		for (int i = 0; i < 8; i++)
			for (int b = 0; b < 4; b++)
				buf[10 + 4 * i + b] = (u8)(cur->datum.u.xperms->perms.p[i] >> (8 * b));
		len += 34;
	} else {
		for (int b = 0; b < 4; b++)
			buf[8 + b] = (u8)(cur->datum.u.data >> (8 * b));
		len += 4;
	}
	return put_entry(buf, 1, len, fp);
}

int avtab_write(struct policydb *p, struct avtab *a, struct policy_file *fp)
{
	u8 n[4];
	for (int b = 0; b < 4; b++)
		n[b] = (u8)(a->nel >> (8 * b));
	// The rule count goes first, since avtab_read needs it to size the table and to know how many
	// records follow. Any write error ends both loops and is returned.
	int rc = put_entry(n, 1, 4, fp);
	for (u32 i = 0; !rc && i < a->nslot; i++)
		for (struct avtab_node *cur = a->htable[i]; !rc && cur; cur = cur->next)
			rc = avtab_write_item(p, cur, fp);
	return rc;
}

} // extern "C"
