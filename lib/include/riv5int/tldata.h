/*
 * riv5int/tldata.h: the one builder of tagged-data lists (riv5_tl_data), header-only C++. Each
 * element is a calloc'd node with a malloc'd copy of its bytes (or bytes it adopts), as the
 * lists' free routines expect; an element is linked only once both are allocated.
 */
#ifndef RIV5INT_TLDATA_H
#define RIV5INT_TLDATA_H

#ifdef __cplusplus

#include <cstdlib>
#include <cstring>

#include "riv5/kdb.h"

namespace riv5int {

class TlListBuilder {
public:
    // Appends after the elements already in *head.
    explicit TlListBuilder(riv5_tl_data **head) : tail_(head) {
        while (*tail_ != nullptr)
            tail_ = &(*tail_)->tl_data_next;
    }

    // A copy of n bytes at p (n at most 65535) as the next element; false when memory runs out.
    bool append(riv5_int16 type, const void *p, size_t n) {
        riv5_octet *contents = nullptr;
        if (n > 0) {
            contents = static_cast<riv5_octet *>(malloc(n));
            if (contents == nullptr)
                return false;
            memcpy(contents, p, n);
        }
        if (!adopt(type, contents, n)) {
            free(contents);
            return false;
        }
        return true;
    }

    // The n bytes at contents, already allocated as the list's free routine expects (null when
    // n is 0), as the next element, which then owns them; false when memory runs out, the
    // contents then still the caller's.
    bool adopt(riv5_int16 type, riv5_octet *contents, size_t n) {
        auto *t = static_cast<riv5_tl_data *>(calloc(1, sizeof(riv5_tl_data)));
        if (t == nullptr)
            return false;
        t->tl_data_type = type;
        t->tl_data_length = static_cast<riv5_ui_2>(n);
        t->tl_data_contents = contents;
        *tail_ = t;
        tail_ = &t->tl_data_next;
        return true;
    }

private:
    riv5_tl_data **tail_;
};

}  // namespace riv5int

#endif /* __cplusplus */

#endif /* RIV5INT_TLDATA_H */
