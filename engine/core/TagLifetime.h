// How long an engine keeps the state of its tags, how many it keeps, and the time it ages them
// at. Ages are measured in event time: the time of the requests (their timestamp, or the clock
// when they carry none), never the clock alone.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "core/Clock.h"

namespace dfe {

struct SnapshotAccess;  // snapshot/Snapshot.cpp: writes and reads every field

// The options of an engine's tag lifetime (constructor options of both engine classes).
struct TagLifetime {
    // A tag whose newest request is more than this older than the current request (or newer:
    // stamped far ahead of the others) is dropped, and starts afresh should it report again. The
    // default, one hour, is far beyond any time over which a tag's state still shapes its results
    // (stale tracks are left out after five seconds), so a tag that reports at all keeps its
    // results unchanged.
    double tagTimeoutMs = 3600000;
    // Beyond this many tags, the least recently seen tag is dropped; the default holds the tags
    // of any real installation, and bounds the memory a stream of made-up identifiers can take.
    std::size_t maxTags = 100000;
    // How far past the engine's time (see SharedEventTime) one request ages the tags, however
    // far ahead it is stamped: such a request ages out only the tags unseen for the timeout
    // less this (keep it below the timeout). Ordinary feeds, whose gateways report within
    // milliseconds of each other, age their tags at their own times whatever the lead.
    double maxLeadMs = 10000;
};

// Refuses (std::invalid_argument) a timeout that is not a finite number above 0, a cap of 0 and
// a lead that is not a finite number of at least 0.
void requireTagLifetime(const TagLifetime& lifetime);

// The tags an engine keeps, and how many it dropped for age and for the cap.
struct TagCounts {
    std::size_t tags = 0;
    std::uint64_t expired = 0;
    std::uint64_t evicted = 0;
};

// The newest time that more than half of a set of sources have reached: the sources are the
// configured gateways heard so far, each with the newest time of its requests. However many of
// them send times far ahead, this time stays with the others as long as they are more; and it
// never goes back. Memory: one entry per source heard (the configured gateways).
class QuorumTime {
  public:
    bool empty() const { return newest.empty(); }
    // Records a request of `source` at `t`.
    void record(const std::string& source, SystemTime t);
    // The quorum's time. It is worked out again only when a source is heard for the first time
    // (it may then go back) and when more than half of the sources are past the time last
    // worked out; between those the sources' times only grow, so it cannot have moved.
    // Callers that need no more than "not above" ask for time() instead.
    SystemTime current();
    SystemTime time() const { return quorum; }

  private:
    friend struct SnapshotAccess;
    void workOut();

    std::map<std::string, SystemTime> newest;  // per source
    SystemTime quorum{};                       // the quorum's time as last worked out
    std::size_t past = 0;                      // sources whose newest time is after `quorum`
};

// The time an engine ages its tags at. Every request carries its own time, so requests stamped
// far ahead (gateways whose clocks are wrong, corrupted fields, forged reports) must not age out
// every other tag at once. A request ages the tags at its own time but at most the lead past
// the engine's time: the newest time that more than half of the configured gateways heard so
// far have reached (QuorumTime), so that any number of gateways short of a majority cannot
// move it. Requests from identifiers that are no configured gateway do not move it; until a
// configured gateway is heard (and in the combiner, whose sources are tags), the engine's time
// is the newest time two different sources have reached, or the only source's.
//
// While more than half of the gateways heard so far are silent, the engine's time stands at the
// newest time they reached: tags then age at most the lead past it, so they expire later, never
// sooner (their number stays within the cap).
class SharedEventTime {
  public:
    explicit SharedEventTime(double maxLeadMs)
        : lead(std::chrono::duration_cast<SystemTime::duration>(
              std::chrono::duration<double, std::milli>(maxLeadMs))) {}

    // Records a request of `source` at `t` (`counted`: the source is a configured gateway);
    // returns the time it ages the tags at: `t`, or the engine's time plus the lead when `t`
    // lies further ahead.
    SystemTime advance(const std::string& source, SystemTime t, bool counted = false);

    // Whether a tag whose newest request is at `last` has been unseen for more than `timeout`
    // as of the latest request: its newest request is more than that before the time the
    // request ages the tags at, or more than that after the newest time two sources have
    // reached (stamped far ahead of the others; its real reports are then refused as older,
    // until it goes).
    template <class Duration>
    bool outlived(SystemTime last, Duration timeout) const {
        return agedAt - last > timeout || last - std::max(agedAt, twoSourceTime()) > timeout;
    }

  private:
    friend struct SnapshotAccess;
    SystemTime twoSourceTime() const { return sources == 2 ? runnerUp : newest; }

    SystemTime::duration lead;
    SystemTime agedAt{};       // what the latest advance returned
    QuorumTime gateways;       // the configured gateways heard
    int sources = 0;           // sources heard, counted up to 2
    std::string newestSource;  // the source of the newest time
    SystemTime newest{};       // the newest time of any source
    SystemTime runnerUp{};     // the newest time of the other sources (with two of them)
};

// The entries of a registry (a map from a tag's key to an entry with a `seenOrder` member, 0
// before its first use) in the order of their latest use, least recent first. An entry whose
// mark differs from the one listed was dropped or renewed meanwhile; its listing is skipped.
class RecencyOrder {
  public:
    // Marks `entry`, kept under `key`, as the most recently used.
    template <class Entry>
    void touch(const std::string& key, Entry& entry) {
        // Already the most recently used (marks are given once, and a live entry's mark stays
        // listed): the order stands as it is.
        if (entry.seenOrder != 0 && entry.seenOrder + 1 == next) return;
        if (entry.seenOrder != 0) {
            const auto previous = order.find(entry.seenOrder);
            if (previous != order.end() && previous->second == key) {
                // The node is reused: no allocation per request.
                auto node = order.extract(previous);
                node.key() = next;
                order.insert(std::move(node));
                entry.seenOrder = next++;
                return;
            }
        }
        order.emplace(next, key);
        entry.seenOrder = next++;
    }

    // Drops the least recently used entries of `registry` while `stale(entry)` holds, stopping
    // at the first that is not; returns how many it dropped.
    template <class Registry, class Stale>
    std::uint64_t dropStale(Registry& registry, Stale stale) {
        return dropOldestWhile(registry, stale);
    }

    // Drops the least recently used entries of `registry` beyond `cap` (at least 1, so never the
    // one used last); returns how many it dropped.
    template <class Registry>
    std::uint64_t dropBeyond(Registry& registry, std::size_t cap) {
        return dropOldestWhile(registry, [&](const auto&) { return order.size() > cap; });
    }

  private:
    friend struct SnapshotAccess;
    // Drops the least recently used live entry while `drop(entry)` holds, and the listings of
    // entries dropped or renewed meanwhile on the way; returns how many entries it dropped.
    template <class Registry, class Drop>
    std::uint64_t dropOldestWhile(Registry& registry, Drop drop) {
        std::uint64_t dropped = 0;
        while (!order.empty()) {
            const auto oldest = order.begin();
            const auto entry = registry.find(oldest->second);
            if (entry != registry.end() && entry->second.seenOrder == oldest->first) {
                if (!drop(entry->second)) break;
                registry.erase(entry);
                ++dropped;
            }
            order.erase(oldest);
        }
        return dropped;
    }

    std::map<std::uint64_t, std::string> order;  // mark -> key
    std::uint64_t next = 1;
};

}  // namespace dfe
