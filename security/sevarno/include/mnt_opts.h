/* The security mount options as text (mnt_opts.cpp). */
#pragma once
#include <varno/security.h>
#include <varno/types.h>

#define CONTEXT_STR "context="
#define FSCONTEXT_STR "fscontext="
#define ROOTCONTEXT_STR "rootcontext="
#define DEFCONTEXT_STR "defcontext="
#define LABELSUPP_STR "seclabel"

extern "C" {
void sevarno_init_mnt_opts(struct security_mnt_opts *opts);
void sevarno_free_mnt_opts(struct security_mnt_opts *opts);
/* Moves the security options of orig (one page at most) to copy, "|"-separated. */
int sevarno_sb_copy_data(char *orig, char *copy);
int sevarno_parse_opts_str(char *options, struct security_mnt_opts *opts);
/* A context as the mount table shows it; with out null only the length. */
size_t sevarno_escape_opt(char *out, const char *ctx);
}
