// gss_display_status: the texts of the major status fields, and the minor codes through the
// registered error tables.
extern "C" {
#include <com_err.h>
}

#include <mutex>

#include "gss_int.h"

using namespace riv5gss;

namespace {

// Indexed by the calling-error field once it is shifted down to a small number. Slot 0 is null
// because a zero field means no calling error and is skipped, and the order of the texts must
// follow the numeric codes.
const char *const kCalling[] = {
    nullptr,
    "A required input parameter could not be read",
    "A required output parameter could not be written",
    "A parameter was malformed",
};

const char *const kRoutine[] = {
    nullptr,
    "An unsupported mechanism was requested",
    "An invalid name was supplied",
    "A supplied name was of an unsupported type",
    "Incorrect channel bindings were supplied",
    "An invalid status code was supplied",
    "A token had an invalid message integrity check",
    "No credentials were supplied, or the credentials were unavailable or inaccessible",
    "No context has been established",
    "A token was invalid",
    "A credential was invalid",
    "The referenced credentials have expired",
    "The context has expired",
    "Unspecified GSS failure; the minor code may give more information",
    "The quality of protection requested could not be provided",
    "The operation is forbidden by local security policy",
    "The operation or option is not available",
    "The requested credential element already exists",
    "The provided name was not a mechanism name",
};

// Indexed by bit position, not by value, so there is no null slot: bit 0 selects the first text,
// and several bits may be set in one status.
const char *const kSupplementary[] = {
    "The routine must be called again to complete its function",
    "The token was a duplicate of an earlier token",
    "The token's validity period has expired",
    "A later token has already been processed",
    "An expected per-message token was not received",
};

constexpr size_t kCallingCount = sizeof(kCalling) / sizeof(kCalling[0]);
constexpr size_t kRoutineCount = sizeof(kRoutine) / sizeof(kRoutine[0]);
constexpr size_t kSupplementaryCount = sizeof(kSupplementary) / sizeof(kSupplementary[0]);

// The texts of a major status in the order they are handed out.
bool major_texts(OM_uint32 status, std::vector<const char *> &out) {
    OM_uint32 calling = GSS_CALLING_ERROR(status) >> GSS_C_CALLING_ERROR_OFFSET;
    OM_uint32 routine = GSS_ROUTINE_ERROR(status) >> GSS_C_ROUTINE_ERROR_OFFSET;
    OM_uint32 supp = GSS_SUPPLEMENTARY_INFO(status);
    // Shifting by the table size leaves just the bits that have no text: with five entries, 0x20
    // >> 5 is 1, so such a status is refused as a whole and not described in part.
    if (calling >= kCallingCount || routine >= kRoutineCount || (supp >> kSupplementaryCount))
        return false;
    if (calling)
        out.push_back(kCalling[calling]);
    if (routine)
        out.push_back(kRoutine[routine]);
    for (size_t i = 0; i < kSupplementaryCount; i++)
        if (supp & (1u << i))
            out.push_back(kSupplementary[i]);
    // A status of zero still yields one text, which keeps message context 0 in range for it.
    if (out.empty())
        out.push_back("The routine completed successfully");
    return true;
}

}  // namespace

namespace riv5gss {

void init_error_tables() {
    // The tables are registered once per process, even when several threads make their first call
    // together.
    static std::once_flag once;
    std::call_once(once, [] {
        riv5int_init_error_tables();
        initialize_rvgm_error_table();
    });
}

}  // namespace riv5gss

extern "C" OM_uint32 gss_display_status(OM_uint32 *minor_status, OM_uint32 status_value,
                                        int status_type, gss_OID mech_type,
                                        OM_uint32 *message_context,
                                        gss_buffer_t status_string) {
    clear_buffer(status_string);
    return barrier(minor_status, [&]() -> Status {
        init_error_tables();
        if (!status_string || !message_context)
            return fail(GSS_S_CALL_INACCESSIBLE_WRITE, 0);
        if (status_type == GSS_C_MECH_CODE) {
            if (mech_type && !is_krb_oid(mech_type) && !is_spnego_oid(mech_type))
                return fail(GSS_S_BAD_MECH, 0);
            // The minor status travels as an unsigned 32-bit value while table codes are signed.
            // Going through int32_t restores the sign where long has 64 bits: 0xffffffff becomes
            // -1 and not 4294967295.
            set_buffer(status_string, error_message(static_cast<long>(
                                          static_cast<int32_t>(status_value))));
            *message_context = 0;
            return ok();
        }
        if (status_type != GSS_C_GSS_CODE)
            return fail(GSS_S_BAD_STATUS, 0);
        std::vector<const char *> texts;
        // The context comes from the caller, so it is checked against the list before it is used
        // as an index.
        if (!major_texts(status_value, texts) || *message_context >= texts.size())
            return fail(GSS_S_BAD_STATUS, 0);
        // One text is handed out per call. For GSS_S_FAILURE | GSS_S_DUPLICATE_TOKEN, context 0
        // returns the failure text and becomes 1; the next call returns the duplicate text and
        // sets it back to 0, which ends the caller's loop.
        set_buffer(status_string, texts[*message_context]);
        *message_context = *message_context + 1 < texts.size() ? *message_context + 1 : 0;
        return ok();
    });
}
