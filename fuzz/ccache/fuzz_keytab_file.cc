// Feeds arbitrary bytes to the keytab and SRVTAB decoders; decoded version-2 entries must encode
// back to records that decode to the same entries.
#include <cstdint>
#include <cstdlib>

#include "../../lib/riv5/keytab/kt_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<riv5kt::Entry> srv;
    riv5kt::decode_srvtab({data, size}, srv);

    riv5kt::Image img;
    if (riv5kt::decode({data, size}, img) != riv5kt::Status::ok)
        return 0;
    if (img.append_at > size)
        abort();
    if (img.version != 2)
        return 0;
    riv5int::WipedBytes again;
    riv5kt::encode_file_header(2, again);
    std::vector<const riv5kt::Entry *> entries;
    for (const auto &r : img.records) {
        if (r.offset + 4 + r.length > size)
            abort();
        if (r.kind != riv5kt::RecordKind::entry)
            continue;
        if (riv5kt::encode_record(r.entry, 2, again))
            entries.push_back(&r.entry);
    }
    riv5kt::Image img2;
    if (riv5kt::decode(again.span(), img2) != riv5kt::Status::ok || img2.records.size() != entries.size())
        abort();
    for (size_t i = 0; i < entries.size(); i++) {
        const auto &a = *entries[i], &b = img2.records[i].entry;
        if (img2.records[i].kind != riv5kt::RecordKind::entry || !(a.principal == b.principal) ||
            !(a.key == b.key) || a.enctype != b.enctype || a.timestamp != b.timestamp)
            abort();
        // A record with no 32-bit version (or a zero one) reads back with the 8-bit one.
        if (!a.vno8_only && a.vno != b.vno)
            abort();
    }
    return 0;
}
