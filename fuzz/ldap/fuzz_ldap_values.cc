// The decoders of the directory's binary and text values; the first byte selects one.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "ldap_int.h"

// Picks one decoder with data[0] % 6 and hands it the remaining bytes. Where a decoder has a
// matching encoder, accepted input is encoded again and a mismatch calls abort(), which the fuzzer
// reports as a crash; rejected input is simply dropped.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    std::span<const uint8_t> v(data + 1, size - 1);
    std::string_view text(reinterpret_cast<const char *>(data + 1), size - 1);
    uint16_t pos;
    switch (data[0] % 6) {
    case 0: {
        riv5_key_data k;
        // pos and k are read only after a zero return. The check compares lengths, not bytes.
        if (kdbldap::parse_key_data(v, pos, k) == 0) {
            std::string again = kdbldap::key_data_value(pos, k);
            if (again.size() != v.size())
                abort();
            riv5_dbe_free_key_data_contents(nullptr, &k);
        }
        break;
    }
    case 1: {
        kdbldap::TlValue t{};
        if (kdbldap::parse_tl_data(v, t) == 0) {
            riv5_tl_data one = {};
            one.tl_data_type = t.type;
            one.tl_data_length = static_cast<riv5_ui_2>(t.contents.size());
            // one borrows the bytes held by t, so it must not be freed or outlive t.
            one.tl_data_contents = const_cast<riv5_octet *>(t.contents.data());
            if (kdbldap::tl_data_value(t.position, one).size() != v.size())
                abort();
        }
        // The same bytes as the one value of a stored list.
        riv5_tl_data *head = nullptr;
        riv5_int16 count = 0;
        kdbldap::read_tl_list({std::string(text)}, &head, count);
        while (head != nullptr) {
            // The link is read before its node is freed.
            riv5_tl_data *next = head->tl_data_next;
            free(head->tl_data_contents);
            free(head);
            head = next;
        }
        break;
    }
    case 2: {
        riv5_db_entry e = {};
        if (kdbldap::parse_e_data(v, e) == 0)
            free(e.e_data);
        break;
    }
    case 3: {
        uint32_t t;
        // Accepted text must be exactly what time_value prints, so a second spelling of the same
        // time would abort.
        if (kdbldap::parse_time(text, t) && kdbldap::time_value(t) != text)
            abort();
        break;
    }
    case 4: {
        int32_t n;
        kdbldap::parse_int(text, n);
        break;
    }
    default: {
        std::string out;
        kdbldap::from_hex(text, out);
        (void)kdbldap::dn_escape(text);
        (void)kdbldap::filter_escape(text);
        break;
    }
    }
    return 0;
}
