// Line splitting: separators, double quotes, literal backslashes, empty words and bad quoting.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

const char *const names_noop[] = {"noop", nullptr};
void noop(int32_t, char **, int32_t, void *) {}
const request_entry entries[] = {{names_noop, noop, "Nothing.", 0}, {nullptr, nullptr, nullptr, 0}};
const request_table table = {SS_RQT_TBL_V2, entries};

// The invocation is made on the first call and shared by all tests here, since the static is
// initialized only once. ss_parse needs it for the name in its reports.
int32_t invocation_index() {
    static int32_t idx = [] {
        int32_t code = -1;
        int32_t i = ss_create_invocation("parsetest", "5.0", nullptr, &table, &code);
        EXPECT_EQ(code, 0);
        return i;
    }();
    return idx;
}

struct parse_case {
    const char *line;
    std::vector<std::string> words;
};

// Inside quotes a doubled quote stands for one: "say ""hi""" opens, keeps say, turns each pair
// into a quote around hi, and closes with the last. Outside quotes a pair merely opens and closes,
// so a""b gives ab, but alone it makes an empty word.
const parse_case cases[] = {
    {"", {}},
    {" \t  \t", {}},
    {"one", {"one"}},
    {"  lead\tand   trail \t", {"lead", "and", "trail"}},
    // A quoted third word keeps its blank and loses its quotes.
    {"add -x \"two words\" last", {"add", "-x", "two words", "last"}},
    {"\"\"", {""}},
    {"a \"\" b", {"a", "", "b"}},
    {"\"say \"\"hi\"\"\"", {"say \"hi\""}},
    {"a\"b c\"d", {"ab cd"}},
    {"a\"\"b", {"ab"}},
    {"\"tab\tinside\"", {"tab\tinside"}},
    {"\"x\"y\"z\"", {"xyz"}},
    // The backslash is an ordinary character, inside and outside quotes.
    {"back\\slash \"x\\ y\"", {"back\\slash", "x\\ y"}},
    {"end\\", {"end\\"}},
    {"\\\"a b\"", {"\\a b"}},
    {"a\\ b", {"a\\", "b"}},
};

class ParseTest : public ::testing::TestWithParam<parse_case> {};

TEST_P(ParseTest, SplitsIntoWords) {
    const parse_case &c = GetParam();
    // The parser needs a writable line, and argv points into this copy, so it must outlive the
    // checks.
    std::string buf = c.line;
    sstest::report_capture reports;
    int32_t argc = -1;
    char **argv = ss_parse(invocation_index(), buf.data(), &argc);
    ASSERT_NE(argv, nullptr);
    // This check is fatal because the loop uses argc to index the expected words. A blank line
    // gives a count of 0 with a non-null argv.
    ASSERT_EQ(argc, static_cast<int32_t>(c.words.size()));
    for (int32_t i = 0; i < argc; i++) {
        EXPECT_EQ(argv[i], c.words[i]) << "word " << i;
        // Words lie in the line buffer itself.
        EXPECT_GE(argv[i], buf.data());
        // The bound admits the terminating null, so an empty word may point there.
        EXPECT_LT(argv[i], buf.data() + buf.size() + 1);
    }
    EXPECT_EQ(argv[argc], nullptr);
    EXPECT_TRUE(reports.reports().empty());
    // Only the pointer array is freed; the words belong to buf.
    free(argv);
}

INSTANTIATE_TEST_SUITE_P(Lines, ParseTest, ::testing::ValuesIn(cases));

// In the third line the first quote opens, the next two stand for one literal quote, and nothing
// closes the string.
TEST(ParseErrors, UnbalancedQuotesAreReportedAndYieldNothing) {
    for (const char *line : {"\"open", "a \"b c", "ok \"\"\" more", "x\"y"}) {
        std::string buf = line;
        sstest::report_capture reports;
        int32_t argc = -1;
        char **argv = ss_parse(invocation_index(), buf.data(), &argc);
        EXPECT_EQ(argv, nullptr) << line;
        // Starting from -1 shows that a failed parse sets the count to 0 too.
        EXPECT_EQ(argc, 0) << line;
        ASSERT_EQ(reports.reports().size(), 1u) << line;
        EXPECT_EQ(reports.reports()[0].whoami, "parsetest");
        EXPECT_EQ(reports.reports()[0].code, 0);
        EXPECT_EQ(reports.reports()[0].text, "Unbalanced quotes in command line");
    }
}

}  // namespace
