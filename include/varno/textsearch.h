/*
 * Pattern search over data that may be spread over several blocks.
 *
 * An algorithm registers a ts_ops table; textsearch_prepare() builds a
 * ts_config for a pattern with it, and each search hands the algorithm the
 * data block by block through the configuration's get_next_block.
 */
#pragma once
#include <varno/types.h>
#include <varno/gfp.h>

struct module;
struct ts_config;

/* Load a missing algorithm's module on demand. */
#define TEXTSEARCH_AUTOLOAD 1


struct ts_state {
	unsigned int offset; /* where the algorithm resumes */
	/* Scratch space of the block feeder; aligned, it holds pointers. */
	alignas(8) char cb[40];
};

struct ts_ops {
	const char *name;
	struct ts_config *(*init)(const void *pattern, unsigned int len, gfp_t gfp, int flags);
	/* Offset of the match, or ~0U for none. */
	unsigned int (*find)(struct ts_config *conf, struct ts_state *state);
	void (*destroy)(struct ts_config *conf);
	void *(*get_pattern)(struct ts_config *conf);
	unsigned int (*get_pattern_len)(struct ts_config *conf);
	struct module *owner;
	struct list_head list;
};

struct ts_config {
	struct ts_ops *ops;
	int flags;
	/* consumed: bytes handed out so far. Returns the next block's length, 0 at the end. */
	unsigned int (*get_next_block)(unsigned int consumed, const u8 **dst,
				       struct ts_config *conf, struct ts_state *state);
	void (*finish)(struct ts_config *conf, struct ts_state *state);
};

#ifdef __cplusplus
extern "C" {
#endif

int textsearch_register(struct ts_ops *ops);
int textsearch_unregister(struct ts_ops *ops);
struct ts_config *textsearch_prepare(const char *algo, const void *pattern, unsigned int len,
				     gfp_t gfp, int flags);
void textsearch_destroy(struct ts_config *conf);
unsigned int textsearch_find_continuous(struct ts_config *conf, struct ts_state *state,
					const void *data, unsigned int len);

#ifdef __cplusplus
}
#endif
