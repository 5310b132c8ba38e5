/*
 * How hard a page migration may try: an asynchronous one never blocks, a
 * light synchronous one may wait for locks but not for write-back, a full
 * synchronous one may wait for everything and write pages out.
 */
#pragma once

enum migrate_mode {
	MIGRATE_ASYNC,
	MIGRATE_SYNC_LIGHT,
	MIGRATE_SYNC,
};
