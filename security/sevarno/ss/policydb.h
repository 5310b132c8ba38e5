/*
 * The in-memory form of one loaded policy and its binary reader.
 */
#pragma once
#include "avtab.h"
#include "conditional.h"
#include "context.h"
#include "ebitmap.h"
#include "hashtab.h"
#include "mls_types.h"

/* The image opens with this word, then the length of POLICYDB_STRING (8 here) and its characters
   without a terminating NUL. The writer emits all three before it looks at anything else in the
   database. */
#define POLICYDB_MAGIC 0xf97cff8c
#define POLICYDB_STRING "SE Varno"

/* Each value marks a step in the binary layout. The writer tests policyvers with >=, so a field
   added at one step stays in the layouts after it. Versions 15 to 19 lie within the MIN to MAX
   range, but policydb_write refuses them. */
#define POLICYDB_VERSION_BASE 15
#define POLICYDB_VERSION_BOOL 16
#define POLICYDB_VERSION_IPV6 17
#define POLICYDB_VERSION_MLS 19
#define POLICYDB_VERSION_AVTAB 20
#define POLICYDB_VERSION_RANGETRANS 21
#define POLICYDB_VERSION_POLCAP 22
#define POLICYDB_VERSION_PERMISSIVE 23
#define POLICYDB_VERSION_BOUNDARY 24
#define POLICYDB_VERSION_FILENAME_TRANS 25
#define POLICYDB_VERSION_ROLETRANS 26
#define POLICYDB_VERSION_NEW_OBJECT_DEFAULTS 27
#define POLICYDB_VERSION_DEFAULT_TYPE 28
#define POLICYDB_VERSION_CONSTRAINT_NAMES 29
#define POLICYDB_VERSION_XPERMS_IOCTL 30
#define POLICYDB_VERSION_MIN POLICYDB_VERSION_BASE
#define POLICYDB_VERSION_MAX POLICYDB_VERSION_XPERMS_IOCTL

/* These three bits share the single config word of the image header. A database with mls_enabled
   and allow_unknown set is written as 1 | 4 = 5. */
#define POLICYDB_CONFIG_MLS 1
#define REJECT_UNKNOWN 0x00000002
#define ALLOW_UNKNOWN 0x00000004

/* These index symtab, sym_val_to_name and the writer's callback table, and their order is also the
   order of the symbol sections in the image. Renumbering one changes the file format. */
#define SYM_COMMONS 0
#define SYM_CLASSES 1
#define SYM_ROLES 2
#define SYM_TYPES 3
#define SYM_USERS 4
#define SYM_BOOLS 5
#define SYM_LEVELS 6
#define SYM_CATS 7
#define SYM_NUM 8

/* The index of an ocontext list decides which union members of its entries are valid, and it fixes
   the order of the lists in the image. */
#define OCON_ISID 0
#define OCON_FS 1
#define OCON_PORT 2
#define OCON_NETIF 3
#define OCON_NODE 4
#define OCON_FSUSE 5
#define OCON_NODE6 6
#define OCON_NUM 7

#define OBJECT_R "object_r"
#define OBJECT_R_VAL 1

/* In the image these bits replace the separate primary and attribute bytes of type_datum from
   version 24 on. */
#define TYPEDATUM_PROPERTY_PRIMARY 0x0001
#define TYPEDATUM_PROPERTY_ATTRIBUTE 0x0002

/* Nesting limit of the bounds chains. */
#define POLICYDB_BOUNDS_MAXDEPTH 4

/* Constraint expressions. */
#define CEXPR_NOT 1
#define CEXPR_AND 2
#define CEXPR_OR 3
#define CEXPR_ATTR 4
#define CEXPR_NAMES 5
#define CEXPR_MAXDEPTH 5
/* Values for attr, a separate number space from expr_type: CEXPR_USER and CEXPR_NOT are both 1.
   They are single bits, so they combine, as in CEXPR_TYPE | CEXPR_TARGET = 12. */
#define CEXPR_USER 1
#define CEXPR_ROLE 2
#define CEXPR_TYPE 4
#define CEXPR_TARGET 8
#define CEXPR_XTARGET 16
#define CEXPR_L1L2 32
#define CEXPR_L1H2 64
#define CEXPR_H1L2 128
#define CEXPR_H1H2 256
#define CEXPR_L1H1 512
#define CEXPR_L2H2 1024
/* Values for op, again counted from 1 and not usable as bits. */
#define CEXPR_EQ 1
#define CEXPR_NEQ 2
#define CEXPR_DOM 3
#define CEXPR_DOMBY 4
#define CEXPR_INCOMP 5

struct perm_datum {
	u32 value;
};

struct common_datum {
	u32 value;
	struct symtab permissions;
};

struct type_set {
	struct ebitmap types;
	struct ebitmap negset;
	u32 flags;
};

/* One step of an expression. The writer stores names only for CEXPR_NAMES, and type_names may be
   null even then. */
struct constraint_expr {
	u32 expr_type;
	u32 attr;
	u32 op;
	struct ebitmap names;
	struct type_set *type_names;
	struct constraint_expr *next;
};

struct constraint_node {
	u32 permissions;
	struct constraint_expr *expr;
	struct constraint_node *next;
};

/* comkey is null when the class inherits no common permissions; the writer then stores a length of
   0 and no name. */
struct class_datum {
	u32 value;
	char *comkey;
	struct common_datum *comdatum;
	struct symtab permissions;
	struct constraint_node *constraints;
	struct constraint_node *validatetrans;
	char default_user;
	char default_role;
	char default_type;
	char default_range;
};

struct role_datum {
	u32 value;
	u32 bounds;
	struct ebitmap dominates;
	struct ebitmap types;
};

struct role_trans {
	u32 role;
	u32 type;
	u32 tclass;
	u32 new_role;
	struct role_trans *next;
};

struct role_allow {
	u32 role;
	u32 new_role;
	struct role_allow *next;
};

/* Hash key of filename_trans; the matching value is a filename_trans_datum. */
struct filename_trans {
	u32 stype;
	u32 ttype;
	u16 tclass;
	const char *name;
};

struct filename_trans_datum {
	u32 otype;
};

struct type_datum {
	u32 value;
	u32 bounds;
	unsigned char primary;
	unsigned char attribute;
};

struct user_datum {
	u32 value;
	u32 bounds;
	struct ebitmap roles;
	struct mls_range range;
	struct mls_level dfltlevel;
};

struct level_datum {
	struct mls_level *level;
	unsigned char isalias;
};

struct cat_datum {
	u32 value;
	unsigned char isalias;
};

/* Hash key of range_tr, whose values are struct mls_range. */
struct range_trans {
	u32 source_type;
	u32 target_type;
	u32 target_class;
};

struct cond_bool_datum {
	u32 value;
	int state;
};

/* Lists under different OCON_ indexes and under genfs share this type. name serves OCON_FS,
   OCON_NETIF, OCON_FSUSE and genfs, while context[1] is written just for OCON_FS and OCON_NETIF. */
struct ocontext {
	union {
		char *name;
		struct {
			u8 protocol;
			u16 low_port;
			u16 high_port;
		} port;
		struct {
			u32 addr;
			u32 mask;
		} node;
		struct {
			u32 addr[4];
			u32 mask[4];
		} node6;
	} u;
	/* sclass belongs to genfs entries and behavior to OCON_FSUSE entries. */
	union {
		u32 sclass;
		u32 behavior;
	} v;
	struct context context[2];
	u32 sid[2];
	struct ocontext *next;
};

struct genfs {
	char *fstype;
	struct ocontext *head;
	struct genfs *next;
};

struct policydb {
	int mls_enabled;
	struct symtab symtab[SYM_NUM];
	char **sym_val_to_name[SYM_NUM];
	struct class_datum **class_val_to_struct;
	struct role_datum **role_val_to_struct;
	struct user_datum **user_val_to_struct;
	struct type_datum **type_val_to_struct_array;
	struct avtab te_avtab;
	struct role_trans *role_tr;
	struct ebitmap filename_trans_ttypes;
	struct hashtab *filename_trans;
	struct cond_bool_datum **bool_val_to_struct;
	struct avtab te_cond_avtab;
	struct cond_node *cond_list;
	struct role_allow *role_allow;
	struct ocontext *ocontexts[OCON_NUM];
	struct genfs *genfs;
	struct hashtab *range_tr;
	/* Holds one bitmap per type value, p_types.nprim in all. */
	struct ebitmap *type_attr_map_array;
	struct ebitmap policycaps;
	struct ebitmap permissive_map;
	size_t len;
	unsigned int policyvers;
	unsigned int reject_unknown : 1;
	unsigned int allow_unknown : 1;
	u16 process_class;
	u32 process_trans_perms;
};

struct policydb_compat_info {
	int version;
	int sym_num;
	int ocon_num;
};

struct policy_file;
struct sidtab;

#define p_commons symtab[SYM_COMMONS]
#define p_classes symtab[SYM_CLASSES]
#define p_roles symtab[SYM_ROLES]
#define p_types symtab[SYM_TYPES]
#define p_users symtab[SYM_USERS]
#define p_bools symtab[SYM_BOOLS]
#define p_levels symtab[SYM_LEVELS]
#define p_cats symtab[SYM_CATS]

extern "C" {
int policydb_read(struct policydb *p, struct policy_file *fp);
/* Writes p as an image into fp's buffer; -EINVAL when it does not fit or p's version cannot be written. */
int policydb_write(struct policydb *p, struct policy_file *fp);
void policydb_destroy(struct policydb *p);
int policydb_load_isids(struct policydb *p, struct sidtab *s);
int policydb_class_isvalid(struct policydb *p, unsigned int cls);
int policydb_role_isvalid(struct policydb *p, unsigned int role);
int policydb_type_isvalid(struct policydb *p, unsigned int type);
int policydb_context_isvalid(struct policydb *p, struct context *c);
u16 string_to_security_class(struct policydb *p, const char *name);
u32 string_to_av_perm(struct policydb *p, u16 tclass, const char *name);
int mls_level_isvalid(struct policydb *p, struct mls_level *l);
int mls_range_isvalid(struct policydb *p, struct mls_range *r);
int mls_context_isvalid(struct policydb *p, struct context *c);
}

/* Both indexes are used as given: sym_num must be below SYM_NUM and element_nr must lie inside
   that table's name array. */
static inline char *sym_name(struct policydb *p, unsigned int sym_num, unsigned int element_nr)
{
	return p->sym_val_to_name[sym_num][element_nr];
}
