// Feeds arbitrary bytes to the replay-cache file parser and runs the check-and-record decision
// over what it accepts.
#include <cstdint>
#include <cstdlib>

#include "../../lib/riv5/rcache/rc_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<riv5rc::Record> recs;
    if (!riv5rc::parse({data, size}, recs))
        return 0;
    if (riv5rc::kHeaderLength + recs.size() * riv5rc::kRecordLength != size)
        abort();
    riv5rc::Record in;
    in.time = 1000;
    riv5rc::Decision d = riv5rc::decide(recs, in, 1000, 300);
    if (d.verdict == riv5rc::Verdict::fresh && d.keep.empty())
        abort();
    return 0;
}
