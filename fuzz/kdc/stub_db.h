#ifndef FUZZ_KDC_STUB_DB_H
#define FUZZ_KDC_STUB_DB_H

#include <riv5/types.h>

// The clear key of the given index (0 aes256, 1 rc4) that every stub principal holds.
void stub_db_key(int index, riv5_keyblock *out);

struct realm_data;
struct kdc_handle;

// Fills `realm` as the record of FUZZ.REALM (a new library context, the TGS principal, default
// lifetimes) and makes `handle` a one-realm handle over `list` (one slot, set to realm).
void stub_realm_setup(realm_data *realm, kdc_handle *handle, realm_data **list);

#endif
