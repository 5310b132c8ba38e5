/*
 * The crypto manager: answers the registry on crypto_chain. A lookup that
 * found nothing is parsed as "template(parameter,...)" and a probe thread
 * asks the template for the instance; a newly registered algorithm gets a
 * test thread that runs its self-test and reports the verdict.
 */
#include "internal.h"
#include <varno/bug.h>
#include <varno/ctype.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kstrtox.h>
#include <varno/kthread.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

struct cryptomgr_param {
	struct rtattr *tb[CRYPTO_MAX_ATTRS + 2];

	struct {
		struct rtattr attr;
		struct crypto_attr_type data;
	} type;

	union {
		struct rtattr attr;
		struct {
			struct rtattr attr;
			struct crypto_attr_alg data;
		} alg;
		struct {
			struct rtattr attr;
			struct crypto_attr_u32 data;
		} nu32;
	} attrs[CRYPTO_MAX_ATTRS];

	char tmpl_name[CRYPTO_MAX_ALG_NAME];

	struct crypto_larval *larval;

	u32 otype;
	u32 omask;
};

struct crypto_test_param {
	char driver[CRYPTO_MAX_ALG_NAME];
	char alg[CRYPTO_MAX_ALG_NAME];
	u32 type;
};

bool name_char(char c) { return isalnum(c) || c == '-' || c == '_'; }

int cryptomgr_probe(void *data)
{
	auto *param = static_cast<struct cryptomgr_param *>(data);
	struct crypto_template *tmpl;
	struct crypto_instance *inst;
	int err;

	tmpl = crypto_lookup_template(param->tmpl_name);
	if (!tmpl)
		goto out;

	do {
		if (tmpl->create) {
			err = tmpl->create(tmpl, param->tb);
			continue;
		}

		inst = tmpl->alloc(param->tb);
		if (IS_ERR(inst)) {
			err = (int)PTR_ERR(inst);
		} else if ((err = crypto_register_instance(tmpl, inst))) {
			tmpl->free(inst);
		}
	} while (err == -EAGAIN && !signal_pending(current));

	module_put(tmpl->module);

out:
	complete_all(&param->larval->completion);
	crypto_alg_put(&param->larval->alg);
	kfree(param);
	return 0;
}

int cryptomgr_schedule_probe(struct crypto_larval *larval)
{
	struct task_struct *thread;
	struct cryptomgr_param *param;
	const char *name = larval->alg.cra_name;
	const char *p;
	unsigned int len;
	int i;

	param = static_cast<struct cryptomgr_param *>(kzalloc(sizeof(*param), GFP_KERNEL));
	if (!param)
		goto err;

	for (p = name; name_char(*p); p++)
		;

	len = (unsigned int)(p - name);
	if (!len || *p != '(')
		goto err_free_param;

	memcpy(param->tmpl_name, name, len);

	i = 0;
	for (;;) {
		int notnum = 0;

		name = ++p;

		for (; name_char(*p) || *p == '('; p++) {
			notnum |= !isdigit(*p);

			if (*p == '(') {
				int recursion = 0;

				for (;;) {
					if (!*++p)
						goto err_free_param;
					if (*p == '(')
						recursion++;
					else if (*p == ')' && !recursion--)
						break;
				}

				notnum = 1;
				p++;
				break;
			}
		}

		len = (unsigned int)(p - name);
		if (!len)
			goto err_free_param;

		if (notnum) {
			param->attrs[i].alg.attr.rta_len = sizeof(param->attrs[i].alg);
			param->attrs[i].alg.attr.rta_type = CRYPTOA_ALG;
			memcpy(param->attrs[i].alg.data.name, name, len < CRYPTO_MAX_ALG_NAME ? len : CRYPTO_MAX_ALG_NAME - 1);
		} else {
			param->attrs[i].nu32.attr.rta_len = sizeof(param->attrs[i].nu32);
			param->attrs[i].nu32.attr.rta_type = CRYPTOA_U32;
			param->attrs[i].nu32.data.num = (u32)simple_strtol(name, nullptr, 0);
		}

		param->tb[i + 1] = &param->attrs[i].attr;
		i++;

		if (i >= CRYPTO_MAX_ATTRS)
			goto err_free_param;

		if (*p == ')')
			break;

		if (*p != ',')
			goto err_free_param;
	}

	param->tb[i + 1] = nullptr;

	param->type.attr.rta_len = sizeof(param->type);
	param->type.attr.rta_type = CRYPTOA_TYPE;
	param->type.data.type = larval->alg.cra_flags & ~CRA_TESTED;
	param->type.data.mask = larval->mask & ~CRA_TESTED;
	param->tb[0] = &param->type.attr;

	param->otype = larval->alg.cra_flags;
	param->omask = larval->mask;

	crypto_alg_get(&larval->alg);
	param->larval = larval;

	thread = kthread_run(cryptomgr_probe, param, "cryptomgr_probe");
	if (IS_ERR(thread))
		goto err_put_larval;

	wait_for_completion_interruptible(&larval->completion);

	return NOTIFIER_RESULT_STOP;

err_put_larval:
	crypto_alg_put(&larval->alg);
err_free_param:
	kfree(param);
err:
	return NOTIFIER_RESULT_OK;
}

int cryptomgr_test(void *data)
{
	auto *param = static_cast<struct crypto_test_param *>(data);
	u32 type = param->type;
	int err = 0;

	if (!(type & CRA_TESTED))
		err = alg_test(param->driver, param->alg, type, CRA_TESTED);

	crypto_alg_tested(param->driver, err);

	kfree(param);
	return 0;
}

int cryptomgr_schedule_test(struct crypto_alg *alg)
{
	struct task_struct *thread;
	struct crypto_test_param *param;
	u32 type;

	param = static_cast<struct crypto_test_param *>(kzalloc(sizeof(*param), GFP_KERNEL));
	if (!param)
		goto err;

	memcpy(param->driver, alg->cra_driver_name, sizeof(param->driver));
	memcpy(param->alg, alg->cra_name, sizeof(param->alg));
	type = alg->cra_flags;

	/* An IV-carrying block cipher is tested through its IV generator. */
	if (!((type ^ CRA_TYPE_BLKCIPHER) & CRA_TYPE_BLKCIPHER_MASK) && !(type & CRA_GENIV) &&
	    ((alg->cra_flags & CRA_TYPE_MASK) == CRA_TYPE_BLKCIPHER ? alg->cra_u.blkcipher.ivsize
								   : alg->cra_u.ablkcipher.ivsize))
		type |= CRA_TESTED;

	param->type = type;

	thread = kthread_run(cryptomgr_test, param, "cryptomgr_test");
	if (IS_ERR(thread))
		goto err_free_param;

	return NOTIFIER_RESULT_STOP;

err_free_param:
	kfree(param);
err:
	return NOTIFIER_RESULT_OK;
}

int cryptomgr_notify(struct notifier_block *this_, unsigned long msg, void *data)
{
	switch (msg) {
	case CRYPTO_MSG_ALG_REQUEST:
		return cryptomgr_schedule_probe(static_cast<struct crypto_larval *>(data));
	case CRYPTO_MSG_ALG_REGISTER:
		return cryptomgr_schedule_test(static_cast<struct crypto_alg *>(data));
	}
	return NOTIFIER_RESULT_DONE;
}

constinit struct notifier_block cryptomgr_notifier = {
	.notifier_call = cryptomgr_notify,
	.next = nullptr,
	.priority = 0,
};


/* Built into the image, this never runs; kept for a modular build. */
[[maybe_unused]] void cryptomgr_exit()
{
	int err = crypto_unregister_notifier(&cryptomgr_notifier);
	BUG_ON(err);
}

} // namespace

extern "C" int cryptomgr_init(void);
int __init cryptomgr_init(void) { return crypto_register_notifier(&cryptomgr_notifier); }
subsys_initcall(cryptomgr_init);
