// How long tags stay: dropping tags unseen for too long and the least recently seen beyond the
// cap, so that the engine's memory does not grow with the identifiers it is sent.
#include <chrono>

#include "core/Algorithm.h"

namespace dfe {

TagCounts Algorithm::tagCounts() const {
    return TagCounts{beacons.size(), dropped.expired, dropped.evicted};
}

void Algorithm::dropUnseenTags(const std::string& source, bool configured, SystemTime now) {
    agingTime.advance(source, now, configured);
    const std::chrono::duration<double, std::milli> timeout(lifetime.tagTimeoutMs);
    dropped.expired += tagsBySeen.dropStale(
        beacons, [&](const Beacon& tag) { return agingTime.outlived(tag.newestRequest, timeout); });
}

void Algorithm::markSeen(const std::string& key, Beacon& tag) {
    tagsBySeen.touch(key, tag);
    dropped.evicted += tagsBySeen.dropBeyond(beacons, lifetime.maxTags);
}

}  // namespace dfe
