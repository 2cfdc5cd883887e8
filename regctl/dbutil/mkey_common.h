/*
 * Master-key helpers shared by the dump's key conversion and the master-key commands: the next
 * master key version, adding a master key to the master-key principal and re-encrypting an
 * entry's keys under another master key.
 */
#ifndef RIV5_DBUTIL_MKEY_COMMON_H
#define RIV5_DBUTIL_MKEY_COMMON_H

#include <riv5.h>
#include <riv5/kdb.h>

/* The newest key version of the entry plus one (1 after a wrap-around). */
riv5_kvno get_next_kvno(riv5_context context, riv5_db_entry *entry);

/* Adds new_mkey to the master entry at the next version (which must equal use_mkvno when that
 * is not 0), keeping every loaded master key encrypted under it. */
riv5_error_code add_new_mkey(riv5_context context, riv5_db_entry *master_entry,
                             const riv5_keyblock *new_mkey, riv5_kvno use_mkvno);

/* Re-encrypts every key of an ordinary entry under new_mkey, keeping versions and salts, and
 * records new_mkvno as its master key version. */
riv5_error_code reencrypt_keys(riv5_context context, riv5_db_entry *entry,
                               const riv5_keyblock *new_mkey, riv5_kvno new_mkvno);

/* The dump's conversion: the master entry gets the new key added, any other entry its keys
 * re-encrypted. */
riv5_error_code master_key_convert(riv5_context context, riv5_db_entry *entry,
                                   const riv5_keyblock *new_mkey, riv5_kvno new_mkvno);

#endif
