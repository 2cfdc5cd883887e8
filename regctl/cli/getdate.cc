// The free-form date parser: a lexer with four word tables, a grammar of the forms administrators
// type (weekdays, dates, times of day, zones, relative offsets, "never"), and the calendar
// arithmetic that turns the parsed pieces into seconds since the epoch.
//
// The grammar is parsed deterministically with one token of lookahead; where a token could either
// continue the current item or start the next one, it continues the current item.
#include "getdate.h"

#include <cctype>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Turns typed date text into epoch seconds in stages that share one ParseState. get_date presets
// it with today's local date and zone, lex cuts the text into a token list closed by T_END, and
// Parser overwrites the fields the text names while counting the kinds of item. Convert then
// builds a starting moment, to which relative seconds, months and finally a weekday shift are
// added, in that order. Parser checks form only; field ranges are checked by Convert and
// ToSeconds. strdate stands apart and formats a time stamp.
enum Meridian { MER_AM = 0, MER_PM = 1, MER_24 = 2 };
enum DstMode { DST_ON = 0, DST_OFF = 1, DST_MAYBE = 2 };

// Named tokens start at 256 so that they cannot collide with single characters, which lex emits
// under their own byte value; the closing '\0' thus becomes T_END.
enum Token : int {
    T_END = 0,
    UNUMBER = 256,
    SNUMBER,
    MONTH,
    DAY,
    ZONE,
    DAYZONE,
    DST,
    MERIDIAN,
    MINUTE_UNIT,
    MONTH_UNIT,
    SEC_UNIT,
    AGO,
    NEVER,
    ID,
};

struct Lexeme {
    int type;
    int64_t value;
};

struct WordRow {
    const char *word;
    int type;
    int value;
};

// Months count from 1, as Convert expects, and weekdays from Sunday = 0, as tm_wday does. An
// abbreviation takes the first row whose first three letters match, so those must stay distinct
// between different months and days.
const WordRow MonthDayTable[] = {
    {"january", MONTH, 1},   {"february", MONTH, 2},  {"march", MONTH, 3},     {"april", MONTH, 4},
    {"may", MONTH, 5},       {"june", MONTH, 6},      {"july", MONTH, 7},      {"august", MONTH, 8},
    {"september", MONTH, 9}, {"sept", MONTH, 9},      {"october", MONTH, 10},  {"november", MONTH, 11},
    {"december", MONTH, 12}, {"sunday", DAY, 0},      {"monday", DAY, 1},      {"tuesday", DAY, 2},
    {"tues", DAY, 2},        {"wednesday", DAY, 3},   {"wednes", DAY, 3},      {"thursday", DAY, 4},
    {"thur", DAY, 4},        {"thurs", DAY, 4},       {"friday", DAY, 5},      {"saturday", DAY, 6},
    {nullptr, 0, 0},
};

// Minutes west of UTC; a daylight zone carries its region's standard-time offset.
const WordRow TimezoneTable[] = {
    {"gmt", ZONE, 0},        {"ut", ZONE, 0},         {"utc", ZONE, 0},        {"wet", ZONE, 0},
    {"bst", DAYZONE, 0},     {"wat", ZONE, 60},       {"at", ZONE, 120},       {"ast", ZONE, 240},
    {"adt", DAYZONE, 240},   {"est", ZONE, 300},      {"edt", DAYZONE, 300},   {"cst", ZONE, 360},
    {"cdt", DAYZONE, 360},   {"mst", ZONE, 420},      {"mdt", DAYZONE, 420},   {"pst", ZONE, 480},
    {"pdt", DAYZONE, 480},   {"yst", ZONE, 540},      {"ydt", DAYZONE, 540},   {"hst", ZONE, 600},
    {"hdt", DAYZONE, 600},   {"cat", ZONE, 600},      {"ahst", ZONE, 600},     {"nt", ZONE, 660},
    {"idlw", ZONE, 720},     {"cet", ZONE, -60},      {"met", ZONE, -60},      {"mewt", ZONE, -60},
    {"mest", DAYZONE, -60},  {"swt", ZONE, -60},      {"sst", DAYZONE, -60},   {"fwt", ZONE, -60},
    {"fst", DAYZONE, -60},   {"eet", ZONE, -120},     {"bt", ZONE, -180},      {"zp4", ZONE, -240},
    {"zp5", ZONE, -300},     {"zp6", ZONE, -360},     {"wast", ZONE, -420},    {"wadt", DAYZONE, -420},
    {"cct", ZONE, -480},     {"jst", ZONE, -540},     {"kst", ZONE, -540},     {"east", ZONE, -600},
    {"eadt", DAYZONE, -600}, {"gst", ZONE, -600},     {"kdt", ZONE, -600},     {"nzt", ZONE, -720},
    {"nzst", ZONE, -720},    {"nzdt", DAYZONE, -720}, {"idle", ZONE, -720},    {nullptr, 0, 0},
};

// Months have no fixed length, so they are counted apart from minutes: a fortnight is 14 * 1440 =
// 20160 minutes, but a year is 12 months.
const WordRow UnitsTable[] = {
    {"year", MONTH_UNIT, 12},      {"month", MONTH_UNIT, 1},    {"fortnight", MINUTE_UNIT, 20160},
    {"week", MINUTE_UNIT, 10080},  {"day", MINUTE_UNIT, 1440},  {"hour", MINUTE_UNIT, 60},
    {"minute", MINUTE_UNIT, 1},    {"min", MINUTE_UNIT, 1},     {"second", SEC_UNIT, 1},
    {"sec", SEC_UNIT, 1},          {nullptr, 0, 0},
};

// Ordinals are plain UNUMBER tokens, so "third monday" parses like "3 monday". "second" has no row
// here, because UnitsTable already claims it as a unit of time.
const WordRow OtherTable[] = {
    {"tomorrow", MINUTE_UNIT, 1440}, {"yesterday", MINUTE_UNIT, -1440}, {"today", MINUTE_UNIT, 0},
    {"now", MINUTE_UNIT, 0},         {"last", UNUMBER, -1},             {"this", MINUTE_UNIT, 0},
    {"next", UNUMBER, 2},            {"first", UNUMBER, 1},             {"third", UNUMBER, 3},
    {"fourth", UNUMBER, 4},          {"fifth", UNUMBER, 5},             {"sixth", UNUMBER, 6},
    {"seventh", UNUMBER, 7},         {"eighth", UNUMBER, 8},            {"ninth", UNUMBER, 9},
    {"tenth", UNUMBER, 10},          {"eleventh", UNUMBER, 11},         {"twelfth", UNUMBER, 12},
    {"ago", AGO, 1},                 {"never", NEVER, 0},               {nullptr, 0, 0},
};

const WordRow *find_exact(const WordRow *table, const std::string &word) {
    for (const WordRow *r = table; r->word != nullptr; r++)
        if (word == r->word)
            return r;
    return nullptr;
}

Lexeme from_row(const WordRow *r) { return {r->type, r->value}; }

// The tables are tried in a fixed order and the first hit wins. An unknown word becomes ID, which
// no grammar rule accepts, so the whole text is then refused.
Lexeme LookupWord(std::string word) {
    for (char &c : word)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

    // This test must come before the cut to three letters below, which would turn "a.m." into
    // "a.m".
    if (word == "am" || word == "a.m.")
        return {MERIDIAN, MER_AM};
    if (word == "pm" || word == "p.m.")
        return {MERIDIAN, MER_PM};

    // Three letters, or four ending in '.', abbreviate a month or a weekday.
    bool abbrev = word.size() == 3 || (word.size() == 4 && word[3] == '.');
    if (word.size() == 4 && word[3] == '.')
        word.resize(3);
    // With abbrev set only three letters are compared: "jun." has become "jun" and matches "june".
    // Longer short forms such as "sept" or "thurs" need rows of their own.
    for (const WordRow *r = MonthDayTable; r->word != nullptr; r++) {
        if (abbrev ? std::strncmp(word.c_str(), r->word, 3) == 0 : word == r->word)
            return from_row(r);
    }

    if (const WordRow *r = find_exact(TimezoneTable, word))
        return from_row(r);
    if (word == "dst")
        return {DST, 0};
    if (const WordRow *r = find_exact(UnitsTable, word))
        return from_row(r);
    if (!word.empty() && word.back() == 's') {
        if (const WordRow *r = find_exact(UnitsTable, word.substr(0, word.size() - 1)))
            return from_row(r);
    }
    if (const WordRow *r = find_exact(OtherTable, word))
        return from_row(r);

    // Dots are dropped for zone names only, so "g.m.t." is found as "gmt".
    if (word.find('.') != std::string::npos) {
        std::string plain;
        for (char c : word)
            if (c != '.')
                plain += c;
        if (const WordRow *r = find_exact(TimezoneTable, plain))
            return from_row(r);
    }
    return {ID, 0};
}

// Numbers are saturated far beyond any valid field so that arithmetic on them cannot overflow;
// such values are rejected later as out of range.
constexpr int64_t kNumberCap = INT64_C(1) << 40;

// Reports no errors itself: stray characters and unknown words go out as tokens that Parser
// refuses. Both exits append T_END first, so the list is never empty, and Parser relies on that.
std::vector<Lexeme> lex(std::string_view in) {
    std::vector<Lexeme> out;
    size_t i = 0;
    auto at = [&](size_t k) -> char { return k < in.size() ? in[k] : '\0'; };
    for (;;) {
        while (i < in.size() && std::isspace(static_cast<unsigned char>(in[i])))
            i++;
        char c = at(i);
        bool digit = std::isdigit(static_cast<unsigned char>(c));
        if (digit || c == '-' || c == '+') {
            int sign = 0;
            if (!digit) {
                sign = c == '-' ? -1 : 1;
                // In "17-jun-2013" the first hyphen is dropped here, while the second is followed
                // by a digit and yields SNUMBER -2013.
                if (!std::isdigit(static_cast<unsigned char>(at(i + 1)))) {
                    i++;  // a lone sign counts as white space
                    continue;
                }
                i++;
            }
            int64_t v = 0;
            while (std::isdigit(static_cast<unsigned char>(at(i)))) {
                if (v < kNumberCap)
                    v = v * 10 + (at(i) - '0');
                i++;
            }
            if (sign == 0)
                out.push_back({UNUMBER, v});
            else
                out.push_back({SNUMBER, sign < 0 ? -v : v});
            continue;
        }
        if (std::isalpha(static_cast<unsigned char>(c))) {
            std::string word;
            while (std::isalpha(static_cast<unsigned char>(at(i))) || at(i) == '.') {
                if (word.size() < 19)
                    word += at(i);
                i++;
            }
            out.push_back(LookupWord(word));
            continue;
        }
        // Text in parentheses is a comment and may nest. If it is not closed, the token list ends
        // there and the rest of the text is ignored.
        if (c == '(') {
            int depth = 0;
            do {
                char d = at(i);
                if (d == '\0') {
                    out.push_back({T_END, 0});
                    return out;
                }
                i++;
                if (d == '(')
                    depth++;
                else if (d == ')')
                    depth--;
            } while (depth > 0);
            continue;
        }
        out.push_back({static_cast<unsigned char>(c), 0});
        if (c == '\0')
            return out;
        i++;
    }
}

// Parts the text leaves out keep the presets of get_date, and the time of day defaults to
// midnight. timezone is in minutes west of UTC. The have_ fields are counts, not flags, so that
// get_date can refuse a second date or time.
struct ParseState {
    int64_t year = 0, month = 0, day = 0, hour = 0, minutes = 0, seconds = 0;
    int meridian = MER_24;
    int64_t timezone = 0;
    int dst = DST_MAYBE;
    int have_date = 0, have_time = 0, have_zone = 0, have_day = 0, have_rel = 0;
    int64_t day_ordinal = 0, day_number = 0;
    int64_t rel_seconds = 0, rel_month = 0;
};

// The grammar over a token list; returns false on a syntax error.
class Parser {
public:
    // Only references are kept, so both arguments must outlive the parser, and toks must hold at
    // least its closing token.
    Parser(const std::vector<Lexeme> &toks, ParseState &st) : toks_(toks), st_(st) {}

    // "never" is recognised only as the first word. It sets midnight on 1 January 1970 in zone 0,
    // which Convert turns into 0, and it counts as a date, so a further date is refused.
    bool parse() {
        if (peek().type == NEVER) {
            next();
            st_.year = 1970;
            st_.month = 1;
            st_.day = 1;
            st_.hour = st_.minutes = st_.seconds = 0;
            st_.dst = DST_OFF;
            st_.timezone = 0;
            st_.have_date++;
        }
        while (peek().type != T_END)
            if (!item())
                return false;
        return true;
    }

private:
    const Lexeme &peek(size_t ahead = 0) const {
        size_t k = pos_ + ahead;
        return k < toks_.size() ? toks_[k] : toks_.back();
    }
    // Stays on the last token instead of passing it, which keeps pos_ a valid index and lets rules
    // read T_END repeatedly.
    Lexeme next() {
        Lexeme l = peek();
        if (pos_ < toks_.size() - 1)
            pos_++;
        return l;
    }
    bool accept(int type) {
        if (peek().type != type)
            return false;
        next();
        return true;
    }
    static bool is_unit(int t) { return t == MINUTE_UNIT || t == SEC_UNIT || t == MONTH_UNIT; }

    // Turns a written hhmm offset east of UTC into minutes west. Remainder and division both keep
    // the sign: -0330 gives -(-30 + -3 * 60) = 210, and +0530 gives -330.
    static int64_t zone_from(int64_t hhmm) { return -(hhmm % 100 + (hhmm / 100) * 60); }

    bool item() {
        const Lexeme t = peek();
        switch (t.type) {
        case UNUMBER:
            return number_item();
        case SNUMBER:
            if (!is_unit(peek(1).type))
                return false;
            return relative();
        case MINUTE_UNIT:
        case SEC_UNIT:
        case MONTH_UNIT:
            return relative();
        case MONTH: {
            next();
            if (peek().type != UNUMBER)
                return false;
            st_.month = t.value;
            st_.day = next().value;
            // The year needs the comma in this form, because in "june 17 10:30" the number after
            // the day starts a time.
            if (accept(',')) {
                if (peek().type != UNUMBER)
                    return false;
                st_.year = next().value;
            }
            st_.have_date++;
            return true;
        }
        case DAY:
            next();
            st_.day_ordinal = 1;
            st_.day_number = t.value;
            accept(',');
            st_.have_day++;
            return true;
        case ZONE:
            next();
            st_.timezone = t.value;
            st_.dst = accept(DST) ? DST_ON : DST_OFF;
            st_.have_zone++;
            return true;
        case DAYZONE:
            next();
            st_.timezone = t.value;
            st_.dst = DST_ON;
            st_.have_zone++;
            return true;
        default:
            return false;
        }
    }

    // Items that begin with an unsigned number: times, dates, weekdays, relative offsets.
    bool number_item() {
        const Lexeme n = next();
        const Lexeme la = peek();
        switch (la.type) {
        case MERIDIAN:
            next();
            st_.hour = n.value;
            st_.minutes = st_.seconds = 0;
            st_.meridian = static_cast<int>(la.value);
            st_.have_time++;
            return true;
        case ':':
            next();
            return time_of_day(n.value);
        case DAY:
            next();
            st_.day_ordinal = n.value;
            st_.day_number = la.value;
            st_.have_day++;
            return true;
        case '/':
            next();
            if (peek().type != UNUMBER)
                return false;
            st_.month = n.value;
            st_.day = next().value;
            if (accept('/')) {
                if (peek().type != UNUMBER)
                    return false;
                st_.year = next().value;
            }
            st_.have_date++;
            return true;
        case SNUMBER: {  // 2013-06-17
            next();
            if (peek().type != SNUMBER)
                return false;
            st_.year = n.value;
            // The hyphens were read as signs, giving -6 and -17, so both values are negated.
            // "2013+06+17" gives month -6, which Convert refuses.
            st_.month = -la.value;
            st_.day = -next().value;
            st_.have_date++;
            return true;
        }
        case MONTH:  // 17 june [2013], 17-jun-2013
            next();
            st_.month = la.value;
            st_.day = n.value;
            if (peek().type == UNUMBER)
                st_.year = next().value;
            else if (peek().type == SNUMBER)
                st_.year = -next().value;
            st_.have_date++;
            return true;
        case MINUTE_UNIT:
        case SEC_UNIT:
        case MONTH_UNIT:
            pos_--;  // the number belongs to the relative unit
            return relative();
        default:
            return false;  // a bare number is not an item
        }
    }

    bool time_of_day(int64_t hour) {
        if (peek().type != UNUMBER)
            return false;
        st_.hour = hour;
        st_.minutes = next().value;
        st_.seconds = 0;
        if (accept(':')) {
            if (peek().type != UNUMBER)
                return false;
            st_.seconds = next().value;
        }
        // After a time a signed number is a zone even when a unit follows, since a token continues
        // the current item where it can. A written offset is complete, hence DST_OFF.
        if (peek().type == SNUMBER) {
            st_.meridian = MER_24;
            st_.dst = DST_OFF;
            st_.timezone = zone_from(next().value);
        } else if (peek().type == MERIDIAN) {
            st_.meridian = static_cast<int>(next().value);
        } else {
            st_.meridian = MER_24;
        }
        st_.have_time++;
        return true;
    }

    bool relative() {
        if (!relative_unit())
            return false;
        // The totals gathered so far are turned around, not just the last unit: "3 days 2 hours
        // ago" adds 259200 + 7200 and then negates the sum to -266400.
        if (accept(AGO)) {
            st_.rel_seconds = -st_.rel_seconds;
            st_.rel_month = -st_.rel_month;
        }
        st_.have_rel++;
        return true;
    }

    // Adds a * b * c to acc. A number capped by lex can still reach about 1.1e13, and that many
    // fortnights in seconds exceed 64 bits, so each step is checked and acc changes only when all
    // of them fit.
    bool add(int64_t &acc, int64_t a, int64_t b, int64_t c) {
        int64_t p, q, r;
        if (__builtin_mul_overflow(a, b, &p) || __builtin_mul_overflow(p, c, &q) ||
            __builtin_add_overflow(acc, q, &r))
            return false;
        acc = r;
        return true;
    }

    bool relative_unit() {
        int64_t count = 1;
        if (peek().type == UNUMBER || peek().type == SNUMBER)
            count = next().value;
        const Lexeme u = next();
        switch (u.type) {
        case MINUTE_UNIT:
            return add(st_.rel_seconds, count, u.value, 60);
        case SEC_UNIT:
            return add(st_.rel_seconds, count, 1, 1);
        case MONTH_UNIT:
            return add(st_.rel_month, count, u.value, 1);
        default:
            return false;
        }
    }

    const std::vector<Lexeme> &toks_;
    ParseState &st_;
    size_t pos_ = 0;
};

// Seconds since midnight, or -1 for a value out of range. On the 12-hour clock 12 am becomes hour
// 0 and 12 pm stays 12, so 12:30 am gives 1800.
int64_t ToSeconds(int64_t hours, int64_t minutes, int64_t seconds, int meridian) {
    if (minutes < 0 || minutes > 59 || seconds < 0 || seconds > 59)
        return -1;
    switch (meridian) {
    case MER_24:
        if (hours < 0 || hours > 23)
            return -1;
        break;
    case MER_AM:
        if (hours < 1 || hours > 12)
            return -1;
        if (hours == 12)
            hours = 0;
        break;
    case MER_PM:
        if (hours < 1 || hours > 12)
            return -1;
        if (hours != 12)
            hours += 12;
        break;
    default:
        return -1;
    }
    return hours * 3600 + minutes * 60 + seconds;
}

bool local_tm(int64_t when, struct tm *out) {
    time_t t = static_cast<time_t>(when);
    return localtime_r(&t, out) != nullptr;
}

// Returns epoch seconds, or -1. For 2 January 1970, 00:00, zone 300 and DST_OFF it gives 86400 +
// 18000 = 104400. A moment before the epoch comes out negative too, and the callers treat every
// negative result as failure.
int64_t Convert(const ParseState &st, int64_t month, int64_t day, int64_t year, int64_t hours,
                int64_t minutes, int64_t seconds, int meridian, int dst) {
    static const int month_days[12] = {31, 0, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 0)
        year = -year;
    // Years below 1900 count from 1900, the form tm_year has: 113 becomes 2013 and a typed 99
    // becomes 1999, while a typed 13 becomes 1913 and is refused.
    if (year < 1900)
        year += 1900;
    if (year < 1970 || year > 2038 || month < 1 || month > 12)
        return -1;
    bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    int feb = leap ? 29 : 28;
    int64_t mlen = month == 2 ? feb : month_days[month - 1];
    if (day < 1 || day > mlen)
        return -1;
    int64_t days = day - 1;
    for (int64_t m = 1; m < month; m++)
        days += m == 2 ? feb : month_days[m - 1];
    // y % 4 alone is enough here, because 2000, the only century year in this range, is a leap
    // year.
    for (int64_t y = 1970; y < year; y++)
        days += 365 + (y % 4 == 0 ? 1 : 0);
    int64_t tod = ToSeconds(hours, minutes, seconds, meridian);
    if (tod < 0)
        return -1;
    int64_t result = days * 86400 + st.timezone * 60 + tod;
    // Zones carry their standard-time offset, so daylight time takes off an hour. With DST_MAYBE
    // the standard-time result is looked up in the local zone to see whether that applies.
    if (dst == DST_ON) {
        result -= 3600;
    } else if (dst == DST_MAYBE) {
        struct tm tm;
        if (!local_tm(result, &tm))
            return -1;
        if (tm.tm_isdst > 0)
            result -= 3600;
    }
    return result;
}

// Gives the distance from start to future, adjusted by the difference of their local hours. If
// start is at 12:00 and future, whole days later, shows 13:00 because clocks went forward, (13 -
// 14) * 3600 takes the extra hour off.
bool DSTcorrect(int64_t start, int64_t future, int64_t *delta) {
    struct tm a, b;
    if (!local_tm(start, &a) || !local_tm(future, &b))
        return false;
    int64_t ha = (a.tm_hour + 1) % 24, hb = (b.tm_hour + 1) % 24;
    *delta = (future - start) + (ha - hb) * 3600;
    return true;
}

// From a Wednesday (3), Monday (1) is (1 - 3 + 7) % 7 = 5 days ahead. Ordinal 1 stops there, 2
// adds a week for 12 days, and -1 ("last") takes one off, landing 2 days back. If start already
// has that weekday, ordinal 1 stays on it.
bool RelativeDate(int64_t start, int64_t ordinal, int64_t weekday, int64_t *delta) {
    struct tm tm;
    if (!local_tm(start, &tm))
        return false;
    int64_t target = start + ((weekday - tm.tm_wday + 7) % 7) * 86400;
    target += 7 * 86400 * (ordinal > 0 ? ordinal - 1 : ordinal);
    return DSTcorrect(start, target, delta);
}

// Returns the seconds to add for a step of calendar months, or -1. The day of the month is kept,
// so 31 January plus one month asks Convert for 31 February and fails.
int64_t RelativeMonth(const ParseState &st, int64_t start, int64_t months) {
    if (months == 0)
        return 0;
    struct tm tm;
    if (!local_tm(start, &tm))
        return -1;
    // Counting months from January 1900 makes a step across New Year plain addition: December 2013
    // is 113 * 12 + 11 = 1367, and 1368 gives year 114, month index 0.
    int64_t m = static_cast<int64_t>(tm.tm_year) * 12 + tm.tm_mon + months;
    if (m < 0)
        return -1;
    int64_t result = Convert(st, m % 12 + 1, tm.tm_mday, m / 12, tm.tm_hour, tm.tm_min, tm.tm_sec,
                             MER_24, DST_MAYBE);
    if (result < 0)
        return -1;
    int64_t delta;
    if (!DSTcorrect(start, result, &delta))
        return -1;
    return delta;
}

// a - b in seconds for two broken-down times.
int64_t difftm(const struct tm &a, const struct tm &b) {
    // Adding 1899 counts the full years before each date, from which the leap days follow. 1
    // January 2013 minus 31 December 2012 is -365 + (503 - 502) + 365 = 1 day.
    int64_t ay = a.tm_year + (INT64_C(1900) - 1);
    int64_t by = b.tm_year + (INT64_C(1900) - 1);
    int64_t days = (a.tm_yday - b.tm_yday) + ((ay >> 2) - (by >> 2)) - (ay / 100 - by / 100) +
                   ((ay / 100 >> 2) - (by / 100 >> 2)) + (ay - by) * 365;
    return 60 * (60 * (24 * days + (a.tm_hour - b.tm_hour)) + (a.tm_min - b.tm_min)) +
           (a.tm_sec - b.tm_sec);
}

}  // namespace

extern "C" int64_t get_date(const char *text) {
    // Strings and vectors can throw when memory runs out; the catch below turns that into -1
    // instead of letting it out through the C interface.
    try {
        if (text == nullptr)
            return -1;
        time_t now = time(nullptr);
        struct tm gmt, local;
        if (gmtime_r(&now, &gmt) == nullptr || localtime_r(&now, &local) == nullptr)
            return -1;

        ParseState st;
        // The default zone is the standard-time offset: while daylight saving time is in force
        // now, the present difference holds its extra hour, which the conversion of each result
        // applies again where it is due.
        int64_t zone = static_cast<int16_t>(difftm(gmt, local) / 60);
        if (local.tm_isdst > 0)
            zone += 60;
        st.timezone = zone;
        st.year = local.tm_year;
        st.month = local.tm_mon + 1;
        st.day = local.tm_mday;

        std::vector<Lexeme> toks = lex(text);
        Parser parser(toks, st);
        if (!parser.parse())
            return -1;
        // Relative offsets may repeat because they add up, whereas a second date or time would
        // silently have replaced the first.
        if (st.have_time > 1 || st.have_zone > 1 || st.have_date > 1 || st.have_day > 1)
            return -1;

        int64_t start;
        if (st.have_date || st.have_time || st.have_day) {
            start = Convert(st, st.month, st.day, st.year, st.hour, st.minutes, st.seconds,
                            st.meridian, st.dst);
            if (start < 0)
                return -1;
        } else {
            start = now;
            // Without an offset, as for empty text or a lone zone, the clock reading is taken off
            // to go back to the start of the day. With one the present moment stays, so "now" and
            // "today" agree.
            if (!st.have_rel)
                start -= local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
        }

        start += st.rel_seconds;
        // Months work from the moment the seconds have moved: 30 January plus 2 days and 1 month
        // passes through 1 February to 1 March. The other order would ask for 30 February and
        // fail.
        int64_t months = RelativeMonth(st, start, st.rel_month);
        if (months == -1)
            return -1;
        start += months;

        // Next to a date the weekday is ignored; it is not checked for agreement with that date.
        if (st.have_day && !st.have_date) {
            int64_t delta;
            if (!RelativeDate(start, st.day_ordinal, st.day_number, &delta))
                return -1;
            start += delta;
        }
        return start == -1 ? 0 : start;
    } catch (...) {
        return -1;
    }
}

// The buffer is emptied first, so a failing localtime_r yields an empty string rather than the
// text of the previous call.
extern "C" char *strdate(int32_t when) {
    static char buf[40];
    time_t t = when;
    struct tm tm;
    buf[0] = '\0';
    if (localtime_r(&t, &tm) != nullptr)
        strftime(buf, sizeof(buf), "%a %b %d %H:%M:%S %Z %Y", &tm);
    return buf;
}
