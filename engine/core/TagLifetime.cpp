#include "core/TagLifetime.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <vector>

namespace dfe {

void requireTagLifetime(const TagLifetime& t) {
    if (!std::isfinite(t.tagTimeoutMs) || !(t.tagTimeoutMs > 0))
        throw std::invalid_argument("tagTimeoutMs must be a finite number above 0");
    if (t.maxTags == 0) throw std::invalid_argument("maxTags must be at least 1");
    // Written so that not-a-number fails too; the upper end keeps every sum of times in range.
    if (!(t.maxLeadMs >= 0 && t.maxLeadMs <= kLatestTimestampMs))
        throw std::invalid_argument("maxLeadMs must be a number from 0 to 9200000000000");
}

void QuorumTime::record(const std::string& source, SystemTime t) {
    const auto [entry, added] = newest.try_emplace(source, t);
    if (added) {
        workOut();
        return;
    }
    const bool wasPast = entry->second > quorum;
    entry->second = std::max(entry->second, t);
    if (!wasPast && entry->second > quorum) ++past;
}

SystemTime QuorumTime::current() {
    if (2 * past > newest.size()) workOut();
    return quorum;
}

void QuorumTime::workOut() {
    std::vector<SystemTime> times;
    times.reserve(newest.size());
    for (const auto& entry : newest) times.push_back(entry.second);
    // The newest time that more than half of them reached: the (n / 2 + 1)-th newest.
    const auto k = times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2);
    std::nth_element(times.begin(), k, times.end(), std::greater<SystemTime>());
    quorum = *k;
    past = 0;
    for (SystemTime v : times) past += v > quorum ? 1 : 0;
}

SystemTime SharedEventTime::advance(const std::string& source, SystemTime t, bool counted) {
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
    if (counted) gateways.record(source, t);
    // Differences of times in range never overflow; the sum is formed only below `t`. The
    // quorum's time is asked for only when the request lies more than the lead past what it
    // was: nearer, the request ages the tags at its own time either way.
    SystemTime now = twoSourceTime();
    if (!gateways.empty()) {
        now = gateways.time();
        if (t - now > lead) now = gateways.current();
    }
    agedAt = t - now > lead ? now + lead : t;
    return agedAt;
}

}  // namespace dfe
