// The administration tables keep the values the protocol fixes.
#include <gtest/gtest.h>

extern "C" {
#include <et/com_err.h>
}

#include "riv5/chpass_util_err.h"
#include "riv5/kadm5_err.h"

// Pins the numeric codes and two message texts of the administration and password-change error
// tables. Codes are a table base plus a position, and error_message knows the texts only after the
// initialize calls have registered both tables.
TEST(Kadm5Errors, FixedValuesAndTexts) {
    EXPECT_EQ(KADM5_FAILURE, 43787520);
    EXPECT_EQ(KADM5_RPC_ERROR, 43787528);
    EXPECT_EQ(KADM5_UNK_PRINC, 43787532);
    EXPECT_EQ(KADM5_BAD_CLIENT_PARAMS, 43787562);
    EXPECT_EQ(KADM5_BAD_SERVER_PARAMS, 43787563);
    EXPECT_EQ(KADM5_CANT_RESOLVE, 43787520 + 57);
    // This table starts 256 codes after the first: 43787520 + 256 = 43787776.
    EXPECT_EQ(CHPASS_UTIL_PASSWORD_CHANGED, 43787776);
    EXPECT_EQ(CHPASS_UTIL_NEW_PASSWORD_AGAIN_PROMPT, 43787776 + 12);
    initialize_kadm5_error_table();
    initialize_chpass_util_error_table();
    EXPECT_STREQ(error_message(KADM5_UNK_PRINC), "Principal does not exist");
    EXPECT_STREQ(error_message(CHPASS_UTIL_PASSWORD_REUSE), "New password was used before; choose another.");
}
