/* The work queue "crypto", for asynchronous implementations to finish requests on. */
#include <varno/crypto/algapi.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/workqueue.h>

extern "C" {

constinit struct workqueue_struct *kcrypto_wq;
EXPORT_SYMBOL(kcrypto_wq);

int crypto_wq_init(void);
int __init crypto_wq_init(void)
{
	kcrypto_wq = alloc_workqueue("crypto", WQ_MEM_RECLAIM | WQ_CPU_INTENSIVE, 1);
	if (unlikely(!kcrypto_wq))
		return -ENOMEM;
	return 0;
}
subsys_initcall(crypto_wq_init);

} // extern "C"
