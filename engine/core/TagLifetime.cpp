#include "core/TagLifetime.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace dfe {

void requireTagLifetime(const TagLifetime& t) {
    if (!std::isfinite(t.tagTimeoutMs) || !(t.tagTimeoutMs > 0))
        throw std::invalid_argument("tagTimeoutMs must be a finite number above 0");
    if (t.maxTags == 0) throw std::invalid_argument("maxTags must be at least 1");
    // Written so that not-a-number fails too; the upper end keeps every sum of times in range.
    if (!(t.maxLeadMs >= 0 && t.maxLeadMs <= kLatestTimestampMs))
        throw std::invalid_argument("maxLeadMs must be a number from 0 to 9200000000000");
}

SystemTime SharedEventTime::advance(const std::string& source, SystemTime t) {
    if (sources == 0) {
        sources = 1;
        newestSource = source;
        newest = t;
    } else if (source == newestSource) {
        newest = std::max(newest, t);
    } else if (t > newest) {
        runnerUp = newest;  // the newest of the others now: no other source was ahead of it
        sources = 2;
        newestSource = source;
        newest = t;
    } else {
        runnerUp = sources == 2 ? std::max(runnerUp, t) : t;
        sources = 2;
    }
    // Differences of times in range never overflow; the sum is formed only below `t`.
    const SystemTime now = engineTime();
    agedAt = t - now > lead ? now + lead : t;
    return agedAt;
}

}  // namespace dfe
