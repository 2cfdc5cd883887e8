// Error tables registration and extended error messages.
#include <stdarg.h>
#include <stdio.h>

#include <mutex>
#include <string>

#include "core_int.h"
#include "riv5int/i18n.h"

using namespace riv5core;

// The codec's table lives in the same library when the codec module is built in.
extern "C" void initialize_rvas_error_table(void) __attribute__((weak));

namespace {

// Returned in place of a heap copy when memory runs out. riv5_free_error_message recognises it by
// address, so the same array must be used throughout.
const char oom_text[] = "Out of memory while formatting an error message";

// The last message of a failed context constructor, shown for a null context.
struct NoContextMessage {
    std::mutex lock;
    riv5_error_code code = 0;
    std::string text;
    bool set = false;
};

// Created on first use, which C++ makes thread-safe; later access to the fields goes through the
// lock.
NoContextMessage &noctx()
{
    static NoContextMessage m;
    return m;
}

// vsnprintf into a std::string; throws bad_alloc on allocation failure.
std::string vformat(const char *fmt, va_list ap)
{
    va_list ap2;
    va_copy(ap2, ap);
    // The first pass only measures, and uses a copy because vsnprintf consumes its va_list. For
    // "abc" n is 3, the buffer gets 4 bytes for the NUL, and the final resize drops it.
    int n = vsnprintf(nullptr, 0, fmt, ap2);
    va_end(ap2);
    if (n < 0)
        return std::string();
    std::string s(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(s.data(), s.size(), fmt, ap);
    s.resize(static_cast<size_t>(n));
    return s;
}

// Replaces the context's message. If the copy fails, the code becomes 0 so that it never names a
// message that is not there.
void store(riv5_context ctx, riv5_error_code code, const std::string &text)
{
    free(ctx->err.msg);
    ctx->err.msg = dup_string(text);
    ctx->err.code = ctx->err.msg != nullptr ? code : 0;
}

// The current text for a code as a std::string (extended message or table text).
std::string current_text(riv5_context ctx, riv5_error_code code)
{
    // An extended message counts only for the code it was stored with; other codes get their table
    // text.
    if (ctx != nullptr && ctx->err.msg != nullptr && ctx->err.code == code)
        return ctx->err.msg;
    riv5int_init_error_tables();
    return dgettext(RIV5_TEXT_DOMAIN, error_message(code));
}

}  // namespace

namespace riv5core {

void set_noctx_message(riv5_error_code code, const std::string &text)
{
    NoContextMessage &m = noctx();
    std::lock_guard<std::mutex> g(m.lock);
    try {
        // The text is assigned first, as that step may throw; on failure the entry is marked
        // unset, so an old code is not shown with partial text.
        m.text = text;
        m.code = code;
        m.set = true;
    } catch (...) {
        m.set = false;
    }
}

void clear_noctx_message()
{
    NoContextMessage &m = noctx();
    std::lock_guard<std::mutex> g(m.lock);
    m.set = false;
    m.text.clear();
}

}  // namespace riv5core

extern "C" {

void riv5int_init_error_tables(void)
{
    // Runs once per process, so callers can invoke it freely before looking up a code.
    static std::once_flag once;
    std::call_once(once, [] {
        initialize_riv5_error_table();
        initialize_rv5m_error_table();
        initialize_riv5pl_error_table();
        initialize_prof_error_table();
        // A weak symbol that was not linked has a null address, so this test must precede the
        // call.
        if (initialize_rvas_error_table != nullptr)
            initialize_rvas_error_table();
        riv5int_i18n_init();
    });
}

// Prefers the context's own message for this code, or the process-wide one when ctx is null, then
// the table text. The result is never null and goes back through riv5_free_error_message.
const char *riv5_get_error_message(riv5_context ctx, riv5_error_code code)
{
    try {
        riv5int_init_error_tables();
        if (ctx != nullptr && ctx->err.msg != nullptr && ctx->err.code == code) {
            char *p = dup_string(ctx->err.msg);
            return p != nullptr ? p : oom_text;
        }
        if (ctx == nullptr) {
            NoContextMessage &m = noctx();
            // Held while the text is copied, since another thread may be replacing it.
            std::lock_guard<std::mutex> g(m.lock);
            if (m.set && m.code == code) {
                char *p = dup_string(m.text);
                return p != nullptr ? p : oom_text;
            }
        }
        char *p = dup_string(dgettext(RIV5_TEXT_DOMAIN, error_message(code)));
        return p != nullptr ? p : oom_text;
    } catch (...) {
        return oom_text;
    }
}

void riv5_free_error_message(riv5_context, const char *msg)
{
    if (msg == nullptr || msg == oom_text)
        return;
    free(const_cast<char *>(msg));
}

void riv5_vset_error_message(riv5_context ctx, riv5_error_code code, const char *fmt, va_list args)
{
    if (ctx == nullptr || fmt == nullptr)
        return;
    try {
        // Formatting is complete before store frees the old message, so an argument may point into
        // that message.
        store(ctx, code, vformat(fmt, args));
    } catch (...) {
        free(ctx->err.msg);
        ctx->err.msg = nullptr;
        ctx->err.code = 0;
    }
}

void riv5_set_error_message(riv5_context ctx, riv5_error_code code, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    riv5_vset_error_message(ctx, code, fmt, ap);
    va_end(ap);
}

void riv5_prepend_error_message(riv5_context ctx, riv5_error_code code, const char *fmt, ...)
{
    if (ctx == nullptr || fmt == nullptr)
        return;
    va_list ap;
    va_start(ap, fmt);
    try {
        // Puts new text before the current one: "reading file" and "Not found" become "reading
        // file: Not found". current_text returns its own copy, which survives store freeing the
        // old message. If building the text throws, the existing message stays.
        std::string text = vformat(fmt, ap) + ": " + current_text(ctx, code);
        store(ctx, code, text);
    } catch (...) {
    }
    va_end(ap);
}

void riv5_wrap_error_message(riv5_context ctx, riv5_error_code old_code, riv5_error_code new_code,
                             const char *fmt, ...)
{
    if (ctx == nullptr || fmt == nullptr)
        return;
    va_list ap;
    va_start(ap, fmt);
    try {
        // The text is looked up under old_code but stored under new_code, so afterwards only
        // new_code finds the message.
        std::string text = vformat(fmt, ap) + ": " + current_text(ctx, old_code);
        store(ctx, new_code, text);
    } catch (...) {
    }
    va_end(ap);
}

void riv5_clear_error_message(riv5_context ctx)
{
    if (ctx == nullptr)
        return;
    free(ctx->err.msg);
    ctx->err.msg = nullptr;
    ctx->err.code = 0;
}

void riv5_copy_error_message(riv5_context dest, riv5_context src)
{
    // Copying a context onto itself has to stop here, because clearing dest would wipe the source.
    if (dest == nullptr || dest == src)
        return;
    riv5_clear_error_message(dest);
    if (src == nullptr || src->err.msg == nullptr)
        return;
    // If this copy fails, dest stays cleared with code 0.
    dest->err.msg = dup_string(src->err.msg);
    if (dest->err.msg != nullptr)
        dest->err.code = src->err.code;
}

// Turns a library code into its offset from the table base: base + 25 gives 25. Codes outside
// offsets 0 to 128 collapse to the generic number, so only that range survives a round trip
// through riv5int_krberror_code.
riv5_int32 riv5int_krberror_number(riv5_error_code code)
{
    long long n = static_cast<long long>(code) - ERROR_TABLE_BASE_riv5;
    if (n >= 0 && n <= 128)
        return static_cast<riv5_int32>(n);
    return KRB_ERR_GENERIC;
}

riv5_error_code riv5int_krberror_code(riv5_int32 number)
{
    if (number >= 0 && number <= 128)
        return static_cast<riv5_error_code>(ERROR_TABLE_BASE_riv5 + number);
    return RIV5KRB_ERR_GENERIC;
}

}  // extern "C"
