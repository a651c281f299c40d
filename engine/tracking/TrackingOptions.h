// Opt-in tracking behaviour of an engine object, chosen when it is made and copied into every
// tag it creates: the motion filter of the output, the consistency check of the bearings, one
// motion reading per transmission, and a freshness that scales with the tag's report period.
// Every part is off by default; an engine made without options tracks exactly as before.
#pragma once

namespace dfe {

// A constant-velocity Kalman filter of the output position on event time (metres, seconds).
// The defaults are the ones measured on the benchmark's buildings (docs/SIMULATOR.md).
struct MotionFilterSettings {
    bool enabled = false;
    // Standard deviation of the acceleration the filter allows while the tag moves / stands
    // (the motion sensor: standing after a few still readings; tags without one move), m/s^2.
    double movingAccel = 0.6;
    double stillAccel = 0.01;
    // Angle error of a bearing, degrees: projected on the floor it gives the measurement noise
    // of a solver point (height over the squared cosine of the bearing's angle from the vertical
    // times the error, combined over the bearings that took part). The points of one
    // transmission count together as one measurement.
    double angleError = 6.0;
    // Smallest measurement noise, metres (also the noise of a point whose bearings give none).
    double minNoise = 0.15;
    // Measurement noise of a strength-only solver point, metres.
    double strengthNoise = 3.0;
    // A solver point farther from the prediction than this many standard deviations of the
    // innovation is not taken; after `gateSeconds` of such points in a row the filter restarts at
    // the newest one (a jump that persists is real).
    double gate = 5.0;
    double gateSeconds = 0.5;
    // The window of a tag's per-gateway means and position medians: with the filter a tag
    // without fixed parameters runs on fixed ones with this window (1: each report as it comes).
    int window = 1;
};

// Drops a bearing that the others contradict: after solving, the bearing whose direction lies
// farthest (3-D angle, degrees) from the direction of the solved point, when that angle exceeds
// `maxAngle`, is dropped if the point of the other bearings lies more than `maxAngle` from its
// direction too, and the point solved again, while at least `minBearings` bearings remain.
struct BearingCheckSettings {
    bool enabled = false;
    double maxAngle = 25.0;
    int minBearings = 3;
};

// Chooses the tag's map (floor) by all the gateways that hear it instead of the nearest one
// alone: the received power (amplitude squared) of each map's gateways is summed, the tag's
// current map counting `margin` dB more, and the nearest gateway is the strongest one of the
// map with the largest sum, which the tag moves to at once. A gateway unheard for more than
// `silentPeriods` of the tag's report periods has lost the tag: it takes no part in the vote
// nor in the choice of the nearest gateway (without a known report period every fresh one
// does).
struct FloorVoteSettings {
    bool enabled = false;
    double margin = 3.0;
    double silentPeriods = 3.0;
};

struct TrackingOptions {
    MotionFilterSettings motionFilter;
    BearingCheckSettings bearingCheck;
    FloorVoteSettings floorVote;
    // Motion readings: one per transmission (the reports of one transmission through several
    // gateways carry the same reading), instead of one per request.
    bool motionPerTransmission = false;
    // A gateway stays fresh for at least this many of the tag's report periods after its latest
    // report (0: off), so that a slow tag keeps its gateways between two transmissions.
    double freshnessPeriods = 0;
};

// Refuses settings out of range with std::invalid_argument naming the setting and its range,
// for example "motionFilter.gate must be a number from 1 to 100".
void requireTrackingOptions(const TrackingOptions& options);

}  // namespace dfe
