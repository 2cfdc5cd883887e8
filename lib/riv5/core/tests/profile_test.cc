// Configuration reader: syntax, includes, final markers and lookups.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "profile/tree.h"
#include "riv5.h"
#include "test_util.h"

namespace {

// One parser input with the result it must give. When code is not 0, the parser must also report
// this line, counted from 1.
struct SyntaxCase {
    const char *name;
    const char *text;
    long code;
    int line;  // line of the error (0 when the code is 0)
};

const SyntaxCase kSyntax[] = {
    {"empty", "", 0, 0},
    {"comments", "# c\n; c\n   # indented\n[s]\n", 0, 0},
    {"relation", "[libdefaults]\n default_realm = R\n", 0, 0},
    {"crlf", "[s]\r\na = b\r\n", 0, 0},
    {"empty value", "[s]\na =\n", 0, 0},
    {"quoted", "[s]\na = \"x\\ty\\\"z\"\n", 0, 0},
    {"quoted then junk", "[s]\na = \"x\" y\n", PROF_RELATION_SYNTAX, 2},
    {"unterminated quote", "[s]\na = \"x\n", PROF_RELATION_SYNTAX, 2},
    {"subsection", "[s]\na = {\n b = c\n}\n", 0, 0},
    {"final markers", "[s] *\na = {\n b = c\n} *\n", 0, 0},
    {"relation before section", "a = b\n[s]\n", PROF_SECTION_NOTOP, 1},
    {"bad header", "[s\n", PROF_SECTION_SYNTAX, 1},
    {"empty header", "[]\n", PROF_SECTION_SYNTAX, 1},
    {"header junk", "[s] x\n", PROF_SECTION_SYNTAX, 1},
    {"header inside subsection", "[s]\na = {\n[t]\n}\n", PROF_SECTION_SYNTAX, 3},
    {"no equals", "[s]\njunk\n", PROF_RELATION_SYNTAX, 2},
    {"stray brace", "[s]\n}\n", PROF_EXTRA_CBRACE, 2},
    {"missing brace", "[s]\na = {\n b = c\n", PROF_MISSING_CBRACE, 3},
    {"relative include", "include riv5.conf\n", PROF_FAIL_INCLUDE_FILE, 1},
    {"missing include", "include /nonexistent/riv5-x.conf\n", PROF_FAIL_INCLUDE_FILE, 1},
    {"missing includedir", "includedir /nonexistent/riv5-d\n", PROF_FAIL_INCLUDE_DIR, 1},
    {"value keeps hash", "[s]\na = b # not a comment\n", 0, 0},
};

TEST(ProfileSyntax, Table)
{
    for (const SyntaxCase &c : kSyntax) {
        // A fresh File for each case keeps sections of one text from leaking into the next.
        riv5prof::File f;
        std::string path;
        int line = 0;
        long ret = riv5prof::parse_text("t.conf", c.text, f, &path, &line);
        EXPECT_EQ(ret, c.code) << c.name;
        // Nothing is asserted about the line after a successful parse.
        if (c.code != 0) {
            EXPECT_EQ(line, c.line) << c.name;
        }
    }
}

TEST(ProfileSyntax, DepthLimit)
{
    // Subsections may nest 32 deep. The 33rd opening brace must fail at once with PROF_TOO_DEEP,
    // although none of the braces is closed and the text would otherwise end in
    // PROF_MISSING_CBRACE.
    std::string text = "[s]\n";
    for (int i = 0; i < 33; i++)
        text += "a = {\n";
    riv5prof::File f;
    EXPECT_EQ(riv5prof::parse_text("t", text, f, nullptr, nullptr), PROF_TOO_DEEP);
    text = "[s]\n";
    for (int i = 0; i < 32; i++)
        text += "a = {\n";
    // Closing all 32 levels leaves the depth as the one thing that could be refused, so code 0
    // shows that the limit itself is still allowed.
    for (int i = 0; i < 32; i++)
        text += "}\n";
    riv5prof::File g;
    EXPECT_EQ(riv5prof::parse_text("t", text, g, nullptr, nullptr), 0);
}

TEST(ProfileSyntax, IncludeLoopIsTooDeep)
{
    // The file includes itself by absolute path, because relative includes are refused. The
    // recursion must end in an error code instead of running on.
    TempDir d;
    std::string p = d.path() + "/loop.conf";
    d.write("loop.conf", "include " + p + "\n");
    profile_t prof = nullptr;
    const char *files[] = {p.c_str(), nullptr};
    EXPECT_EQ(profile_init(files, &prof), PROF_TOO_DEEP);
}

// Builds one profile from two files that share sections, so each test can see how values from the
// first and second file are combined.
class ProfileLookup : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // This file comes first in the search. It repeats kdc inside one realm, has a blank after
        // 42, holds one bad boolean and one bad integer, and marks its [final] section with '*'.
        a_ = dir_.write("a.conf",
                        "[libdefaults]\n"
                        " default_realm = A.EXAMPLE\n"
                        " flag = yes\n"
                        " bad = maybe\n"
                        " num = 42 \n"
                        " junk = 4x\n"
                        "[realms]\n"
                        " A.EXAMPLE = {\n"
                        "  kdc = k1\n"
                        "  kdc = k2\n"
                        " }\n"
                        "[final] *\n"
                        " v = first\n");
        // Repeats names from a.conf on purpose: default_realm for precedence, A.EXAMPLE for
        // merging across files, and [final] to show that its value stays hidden.
        b_ = dir_.write("b.conf",
                        "[libdefaults]\n"
                        " default_realm = B.EXAMPLE\n"
                        "[realms]\n"
                        " A.EXAMPLE = {\n"
                        "  kdc = k3\n"
                        " }\n"
                        " B.EXAMPLE = {\n"
                        "  kdc = b1\n"
                        " }\n"
                        "[final]\n"
                        " v = second\n");
        // The third path does not exist, and profile_init must still succeed with the two files
        // that do.
        const char *files[] = {a_.c_str(), b_.c_str(), "/nonexistent/riv5.conf", nullptr};
        ASSERT_EQ(profile_init(files, &prof_), 0);
    }
    void TearDown() override { profile_release(prof_); }

    // Collects the values under a path given without its terminator; path is taken by copy so the
    // null can be appended here. Any error gives an empty vector, so a test that cares about the
    // code calls profile_get_values itself.
    std::vector<std::string> values(std::vector<const char *> path)
    {
        path.push_back(nullptr);
        char **v = nullptr;
        std::vector<std::string> out;
        if (profile_get_values(prof_, path.data(), &v) != 0)
            return out;
        for (char **p = v; *p != nullptr; p++)
            out.emplace_back(*p);
        profile_free_list(v);
        return out;
    }

    TempDir dir_;
    std::string a_, b_;
    profile_t prof_ = nullptr;
};

TEST_F(ProfileLookup, ValuesInFileOrder)
{
    // The lookup continues into the second file after a match in the first: k1 and k2 come from
    // a.conf, then k3 from b.conf.
    EXPECT_EQ(values({"realms", "A.EXAMPLE", "kdc"}), (std::vector<std::string>{"k1", "k2", "k3"}));
    EXPECT_EQ(values({"realms", "B.EXAMPLE", "kdc"}), (std::vector<std::string>{"b1"}));
    char **v = nullptr;
    const char *missing[] = {"realms", "C.EXAMPLE", "kdc", nullptr};
    EXPECT_EQ(profile_get_values(prof_, missing, &v), PROF_NO_RELATION);
}

TEST_F(ProfileLookup, FirstFileWinsAndFinalStops)
{
    char *s = nullptr;
    // A single string takes the first match in file order, so B.EXAMPLE in b.conf is not seen.
    ASSERT_EQ(profile_get_string(prof_, "libdefaults", "default_realm", nullptr, nullptr, &s), 0);
    EXPECT_STREQ(s, "A.EXAMPLE");
    profile_release_string(s);
    // The '*' on [final] in a.conf ends the search for that section, which is why "second" is
    // missing here while kdc above merges.
    EXPECT_EQ(values({"final", "v"}), (std::vector<std::string>{"first"}));
    // An absent relation is not an error for the typed getters. They return 0 and hand out the
    // default, which is released like a found value; a null default gives a null string.
    ASSERT_EQ(profile_get_string(prof_, "libdefaults", "none", nullptr, "dflt", &s), 0);
    EXPECT_STREQ(s, "dflt");
    profile_release_string(s);
    ASSERT_EQ(profile_get_string(prof_, "libdefaults", "none", nullptr, nullptr, &s), 0);
    EXPECT_EQ(s, nullptr);
}

TEST_F(ProfileLookup, BooleansAndIntegers)
{
    int v = -1;
    EXPECT_EQ(profile_get_boolean(prof_, "libdefaults", "flag", nullptr, 0, &v), 0);
    EXPECT_EQ(v, 1);
    // A value that is present but unreadable is an error and does not fall back to the default of
    // 0.
    EXPECT_EQ(profile_get_boolean(prof_, "libdefaults", "bad", nullptr, 0, &v), PROF_BAD_BOOLEAN);
    EXPECT_EQ(profile_get_boolean(prof_, "libdefaults", "absent", nullptr, 1, &v), 0);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(profile_get_integer(prof_, "libdefaults", "num", nullptr, 0, &v), 0);
    EXPECT_EQ(v, 42);
    // The whole value must be a number: "4x" is refused rather than read as 4, while the blank
    // after 42 does no harm.
    EXPECT_EQ(profile_get_integer(prof_, "libdefaults", "junk", nullptr, 0, &v), PROF_BAD_INTEGER);
    EXPECT_EQ(profile_get_integer(prof_, "libdefaults", "absent", nullptr, 7, &v), 0);
    EXPECT_EQ(v, 7);
}

TEST_F(ProfileLookup, NamesAndIterator)
{
    char **names = nullptr;
    const char *realms[] = {"realms", nullptr};
    // The name list merges the files: A.EXAMPLE occurs in both but is listed once, at its first
    // position.
    ASSERT_EQ(profile_get_subsection_names(prof_, realms, &names), 0);
    ASSERT_NE(names[0], nullptr);
    EXPECT_STREQ(names[0], "A.EXAMPLE");
    EXPECT_STREQ(names[1], "B.EXAMPLE");
    EXPECT_EQ(names[2], nullptr);
    profile_free_list(names);
    const char *none[] = {"nosuch", nullptr};
    // A missing section has its own code here, unlike the value lookup, which reports
    // PROF_NO_RELATION.
    EXPECT_EQ(profile_get_relation_names(prof_, none, &names), PROF_NO_SECTION);

    void *it = nullptr;
    // Unlike the name list, the iterator visits each occurrence, so A.EXAMPLE is seen twice, once
    // for each file.
    ASSERT_EQ(profile_iterator_create(prof_, realms, 0, &it), 0);
    std::vector<std::string> seen;
    for (;;) {
        char *n = nullptr, *val = nullptr;
        ASSERT_EQ(profile_iterator(&it, &n, &val), 0);
        // The end is signalled by a null name together with code 0, so the code alone cannot stop
        // the loop.
        if (n == nullptr)
            break;
        EXPECT_EQ(val, nullptr);  // subsections have no value
        seen.emplace_back(n);
        profile_release_string(n);
    }
    profile_iterator_free(&it);
    EXPECT_EQ(seen, (std::vector<std::string>{"A.EXAMPLE", "A.EXAMPLE", "B.EXAMPLE"}));
}

TEST(ProfileFiles, IncludeAndIncludedir)
{
    // Of the five files in inc, only "a" and "b.conf" are read; the leading dot, the .txt ending
    // and the trailing '~' exclude the others. b.conf is written first but read second, as the
    // directory is taken in name order.
    TempDir d;
    d.write("inc/b.conf", "[s]\n v = b\n");
    d.write("inc/a", "[s]\n v = a\n");
    d.write("inc/.hidden", "[s]\n v = hidden\n");
    d.write("inc/c.txt", "[s]\n v = skipped\n");
    d.write("inc/d~", "[s]\n v = skipped2\n");
    std::string one = d.write("one.conf", "[s]\n v = main\n");
    // Included text takes effect where the directive stands, so the values come out as top, main,
    // a, b.
    std::string top = d.write("top.conf", "[s]\n v = top\ninclude " + one + "\nincludedir " +
                                              d.path() + "/inc\n");
    profile_t p = nullptr;
    ASSERT_EQ(profile_init_path(top.c_str(), &p), 0);
    const char *path[] = {"s", "v", nullptr};
    char **v = nullptr;
    ASSERT_EQ(profile_get_values(p, path, &v), 0);
    std::vector<std::string> got;
    for (char **q = v; *q; q++)
        got.emplace_back(*q);
    profile_free_list(v);
    profile_release(p);
    EXPECT_EQ(got, (std::vector<std::string>{"top", "main", "a", "b"}));
}

TEST(ProfileFiles, ErrorsNameFileAndLine)
{
    TempDir d;
    std::string bad = d.write("bad.conf", "[s]\n\nnot a relation\n");
    profile_t p = nullptr;
    EXPECT_EQ(profile_init_path(bad.c_str(), &p), PROF_RELATION_SYNTAX);
    // No context exists yet when a profile fails to load, so the detailed message must be
    // available with a null context.
    const char *msg = riv5_get_error_message(nullptr, PROF_RELATION_SYNTAX);
    EXPECT_NE(std::string(msg).find("bad.conf, line 3"), std::string::npos) << msg;
    riv5_free_error_message(nullptr, msg);
    // An empty list and missing files give an empty profile.
    ASSERT_EQ(profile_init_path("/nonexistent/a:/nonexistent/b", &p), 0);
    // A lookup in the empty profile behaves like any absent relation: code 0 and the null default.
    char *s = nullptr;
    EXPECT_EQ(profile_get_string(p, "a", "b", nullptr, nullptr, &s), 0);
    EXPECT_EQ(s, nullptr);
    profile_release(p);
}

}  // namespace
