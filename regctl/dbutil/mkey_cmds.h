/*
 * Pieces the master-key commands share: the master-key principal's entry read and stored with
 * the failures they report, and closing the database at the end of a command.
 */
#ifndef RIV5_DBUTIL_MKEY_CMDS_H
#define RIV5_DBUTIL_MKEY_CMDS_H

#include <riv5.h>
#include <riv5/kdb.h>

/* The master-key principal, its text name and its entry. */
struct MasterEntry {
    riv5_principal princ = nullptr;
    char *name = nullptr;
    riv5_db_entry *entry = nullptr;

    MasterEntry() = default;
    MasterEntry(const MasterEntry &) = delete;
    MasterEntry &operator=(const MasterEntry &) = delete;
    ~MasterEntry();

    /* Forms the name and reads the entry; reports and counts a failure. */
    bool read();
    /* Sets the modification data to now and the master principal and stores the entry;
     * reports and counts a failure (after closing the database for the store itself). */
    bool store();
};

/* Closes the database when it is open. */
void close_db();

#endif
