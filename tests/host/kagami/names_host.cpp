/*
 * Host doubles of the shared-name table and the group lookup, compiled with
 * the kernel sources: each name is a fresh record (the tests never compare
 * shared names by pointer), and a group is found for any well-formed name.
 */
#include "../../../security/kagami/common.h"

#include <varno/string.h>

namespace {

/* Names live in one static arena for the whole run. */
constinit char arena[1 << 16];
constinit size_t used;

} // namespace

extern "C" {

const struct kagami_path_info *kagami_get_name(const char *name)
{
	const size_t len = strlen(name) + 1;
	const size_t need = (sizeof(struct kagami_path_info) + len + 15) & ~size_t(15);

	if (used + need > sizeof(arena))
		return nullptr;
	auto *p = reinterpret_cast<struct kagami_path_info *>(arena + used);
	char *text = reinterpret_cast<char *>(p + 1);

	used += need;

	memcpy(text, name, len);
	p->name = text;
	kagami_fill_path_info(p);
	return p;
}

struct kagami_group *kagami_get_group(struct kagami_acl_param *param, u8 idx)
{
	static struct kagami_group group;
	const char *name = kagami_read_token(param);

	return kagami_correct_word(name) && idx < KAGAMI_MAX_GROUP ? &group : nullptr;
}

} // extern "C"
