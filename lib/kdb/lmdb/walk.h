// The LMDB module's walker: one named database read in short read transactions, batch by
// batch, so the callback may write. Shared by the iteration of principals and of policies.
#ifndef KDB_LMDB_WALK_H
#define KDB_LMDB_WALK_H

#include "lmdb/module_int.h"

namespace kdb::lmdb {

// Walks one named database in short read transactions, so the callback may write. With
// `extra`, the record of the same key in that database comes along (empty when absent).
struct Item {
    const char *name;  // NUL-terminated
    std::span<const uint8_t> bytes;
    std::span<const uint8_t> extra;
};

// The records of one batch, copied out of the read transaction into one buffer (zeroed when
// done with, as the records hold key data).
class Batch {
public:
    ~Batch() { clear(); }
    void clear()
    {
        if (!buf_.empty())
            riv5int_zap(buf_.data(), buf_.size());
        buf_.clear();
        spans_.clear();
    }
    void add(std::string_view name, std::span<const uint8_t> bytes,
             std::span<const uint8_t> extra)
    {
        Spans sp;
        sp.name = put(name.data(), name.size(), true);
        sp.bytes = put(bytes.data(), bytes.size(), false);
        sp.extra = put(extra.data(), extra.size(), false);
        spans_.push_back(sp);
    }
    size_t size() const { return spans_.size(); }
    Item operator[](size_t i) const
    {
        const Spans &sp = spans_[i];
        return Item{reinterpret_cast<const char *>(buf_.data() + sp.name.first),
                    std::span<const uint8_t>(buf_.data() + sp.bytes.first, sp.bytes.second),
                    std::span<const uint8_t>(buf_.data() + sp.extra.first, sp.extra.second)};
    }

private:
    using Range = std::pair<size_t, size_t>;
    struct Spans {
        Range name, bytes, extra;
    };
    Range put(const void *p, size_t n, bool nul)
    {
        size_t at = buf_.size();
        const uint8_t *b = static_cast<const uint8_t *>(p);
        if (n > 0)
            buf_.insert(buf_.end(), b, b + n);
        if (nul)
            buf_.push_back(0);
        return Range{at, n};
    }
    std::vector<uint8_t> buf_;
    std::vector<Spans> spans_;
};

template <typename Decode, typename Call>
riv5_error_code walk(riv5_context ctx, Db *db, MDB_dbi Env::*which, MDB_dbi Env::*extra,
                     const char *match, Decode &&decode, Call &&call)
{
    std::string resume, name;
    bool first = true;
    Batch batch;
    for (;;) {
        batch.clear();
        bool more = false;
        {
            ReadTxn txn(db);
            riv5_error_code code = begin_read(ctx, db, txn);
            if (code != 0)
                return code;
            MDB_cursor *cur = nullptr;
            int rc = mdb_cursor_open(txn.get(), (*db->shared_env).*which, &cur);
            if (rc != 0)
                return report(ctx, rc);
            MDB_val k = val(resume), v;
            rc = mdb_cursor_get(cur, &k, &v, first ? MDB_FIRST : MDB_SET_RANGE);
            if (rc == 0 && !first &&
                std::string_view(static_cast<char *>(k.mv_data), k.mv_size) == resume)
                rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT);
            size_t seen = 0;
            while (rc == 0 && seen < kBatch) {
                name.assign(static_cast<char *>(k.mv_data), k.mv_size);
                seen++;
                resume = name;
                more = true;
                if (match == nullptr || fnmatch(match, name.c_str(), 0) == 0) {
                    std::span<const uint8_t> es;
                    MDB_val ev;
                    if (extra != nullptr &&
                        mdb_get(txn.get(), (*db->shared_env).*extra, &k, &ev) == 0)
                        es = span(ev);
                    batch.add(name, span(v), es);
                }
                rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT);
            }
            mdb_cursor_close(cur);
            if (rc != 0 && rc != MDB_NOTFOUND)
                return report(ctx, rc);
            if (rc == MDB_NOTFOUND)
                more = false;
        }
        first = false;
        for (size_t i = 0; i < batch.size(); i++) {
            riv5_error_code r = decode(batch[i]);
            if (r == 0)
                r = call();
            if (r != 0)
                return r;
        }
        if (!more)
            return 0;
    }
}

}  // namespace kdb::lmdb

#endif
