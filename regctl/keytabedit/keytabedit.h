// The in-memory key list of keytabedit and the operations on it.
#ifndef RIV5_KEYTABEDIT_H
#define RIV5_KEYTABEDIT_H

#include <riv5.h>

// Describes a linked list of keytab entries, where a null head is an empty list. Operations that
// can change the head take its address; freeing takes the head by value, so callers must reset
// their own pointer afterwards.
typedef struct _kt_list {
    struct _kt_list *next;
    riv5_keytab_entry *entry;
} *kt_list;

riv5_error_code keytabedit_free_kt_list(riv5_context context, kt_list list);
riv5_error_code keytabedit_delete(riv5_context context, kt_list *list, int index);
riv5_error_code keytabedit_add(riv5_context context, kt_list *list, char *princ_str, riv5_kvno kvno,
                               char *enctype_str, int use_pass);
riv5_error_code keytabedit_read_keytab(riv5_context context, char *name, kt_list *list);
riv5_error_code keytabedit_read_srvtab(riv5_context context, char *name, kt_list *list);
riv5_error_code keytabedit_write_keytab(riv5_context context, kt_list list, char *name);

#endif
