// The administration context and the registration of the administration error tables.
#include <mutex>

#include "riv5/kadm5_admin.h"
#include "riv5int/context.h"

extern "C" {
void initialize_kadm5_error_table(void);
void initialize_chpass_util_error_table(void);
}

extern "C" void kadm5int_init_error_tables(void) {
    static std::once_flag once;
    // Each entry point may ask for the tables, from several threads too. The first call registers
    // them, and calls made meanwhile wait until that is finished.
    std::call_once(once, [] {
        riv5int_init_error_tables();
        initialize_kadm5_error_table();
        initialize_chpass_util_error_table();
    });
}

extern "C" riv5_error_code kadm5_init_riv5_context(riv5_context *ctx) {
    kadm5int_init_error_tables();
    return riv5int_init_context_kdc(ctx);
}
