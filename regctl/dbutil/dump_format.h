/*
 * The database dump text format: its versions, the record writers the dump command runs for
 * each principal and policy, and the record readers the load command runs. The readers store
 * through a small table of operations (the database library's, or a test's).
 */
#ifndef RIV5_DBUTIL_DUMP_FORMAT_H
#define RIV5_DBUTIL_DUMP_FORMAT_H

#include <stdint.h>
#include <stdio.h>

#include <string>

#include <riv5.h>
#include <riv5/kdb.h>

extern "C" {
#include <et/com_err.h>
}

#include "dump_lex.h"

/* Flags of the writers and readers. */
#define FLAG_VERBOSE 0x1  /* name every principal written or stored */
#define FLAG_UPDATE 0x2   /* load into the existing database */
#define FLAG_OMIT_NRA 0x4 /* write the non-replicated attributes as 0 */

/* What the writers are handed. */
struct dump_args {
    const char *programname;
    FILE *ofile;
    riv5_context kcontext;
    char **names; /* name patterns (extended regular expressions), nnames of them */
    int nnames;
    int flags;
    /* Re-encrypts the keys of an entry before it is written (null: no conversion). */
    riv5_error_code (*convert)(riv5_context, riv5_db_entry *);
};

/* Where the readers store what they read. */
struct load_store {
    riv5_error_code (*put_principal)(riv5_context, riv5_db_entry *);
    riv5_error_code (*get_principal)(riv5_context, riv5_const_principal, riv5_db_entry **);
    riv5_error_code (*create_policy)(riv5_context, riv5_db_policy *);
    riv5_error_code (*put_policy)(riv5_context, riv5_db_policy *);
};

/* The database library's operations. */
extern const load_store db_load_store;

/* One reading of a dump file. */
struct load_io {
    const char *programname;
    const char *fname; /* for messages */
    riv5_context ctx;
    DumpIn *in;
    int flags;
    int linenum;
    const load_store *store;
    int store_errors; /* records that were read but could not be stored */
};

struct dump_format {
    const char *name;   /* label used in messages */
    const char *header; /* the text the file begins with */
    int updateonly;     /* can be loaded only with -update */
    int create_kadm5;   /* a full load then creates the administration principals */
    int iprop;          /* the header line carries the update-log position */
    int ipropx;         /* ... in its extensible form */
    riv5_error_code (*dump_princ)(dump_args *, riv5_db_entry *);
    void (*dump_policy)(dump_args *, riv5_db_policy *);
    /* Reads one record: 0 handled, 1 error, -1 no further record. */
    int (*load_record)(load_io *);
};

extern const dump_format old_version, beta6_version, beta7_version, mw_version, r1_3_version,
    r1_8_version, r1_11_version, iprop_version, ipropx_1_version;

/* The version an option word of dump and load names ("-old", "-b6", ...), or null. */
const dump_format *version_option(const char *word);

/* Versions a load recognises by their header line, in the order they are tried. */
extern const dump_format *const detectable_versions[6];

/* Parses the first line of an iprop dump. Returns 1 and fills the version and position for
 * one, 0 (with the messages the format prescribes) for anything else. */
int parse_iprop_header(const char *programname, const char *line, const dump_format **fmt,
                       uint32_t *serial, uint32_t *sec, uint32_t *usec);

/* Reads every record with the version's reader; 0 on success, else prints where it stopped
 * and returns 1. */
int restore_dump(load_io *io, const dump_format *fmt);

/* Whether a principal name matches one of the patterns (all match when there are none). */
bool name_matches(const char *programname, const char *name, char **names, int nnames);

/* The library's message for a code, as a string (the library's copy is released). */
std::string error_text(riv5_context ctx, riv5_error_code code);

/* Shared pieces of the writers. */
void dump_octets(FILE *f, const riv5_octet *p, unsigned int n);
void dump_tl_element(FILE *f, const riv5_tl_data *t);

/* Writers and readers of the legacy administration lines. */
riv5_error_code dump_mw_princ(dump_args *arg, riv5_db_entry *entry);
int process_mw_record(load_io *io);

/* Reader pieces the legacy form shares. */
int process_policy_6(load_io *io);
int read_record_word(load_io *io, std::string &word);

#endif
