// Constant-velocity Kalman filter of the output, and the range checks of the tracking options.
#include "tracking/MotionFilter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "tracking/GatewayData.h"

namespace dfe {

namespace {

constexpr double kLeastFirstVariance = 1e-4;    // m^2, the least of a new filter's position
constexpr double kFirstVelocityVariance = 4.0;  // (m/s)^2 of its velocity, at rest

// A bound as the messages show it: the shortest of %g.
std::string boundText(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

void requireRange(double value, double low, double high, const char* name) {
    if (!(value >= low && value <= high))
        throw std::invalid_argument(std::string(name) + " must be a number from " + boundText(low) +
                                    " to " + boundText(high));
}

}  // namespace

void requireTrackingOptions(const TrackingOptions& o) {
    const MotionFilterSettings& m = o.motionFilter;
    requireRange(m.movingAccel, 0.001, 100, "motionFilter.movingAccel");
    requireRange(m.stillAccel, 0.0001, 100, "motionFilter.stillAccel");
    requireRange(m.angleError, 0.01, 90, "motionFilter.angleError");
    requireRange(m.minNoise, 0.001, 100, "motionFilter.minNoise");
    requireRange(m.strengthNoise, 0.001, 1000, "motionFilter.strengthNoise");
    requireRange(m.gate, 1, 100, "motionFilter.gate");
    requireRange(m.gateSeconds, 0, 3600, "motionFilter.gateSeconds");
    requireRange(m.window, 1, GatewayData::historySize, "motionFilter.window");
    requireRange(o.bearingCheck.maxAngle, 1, 180, "bearingCheck.maxAngle");
    requireRange(o.bearingCheck.minBearings, 3, 64, "bearingCheck.minBearings");
    requireRange(o.freshnessPeriods, 0, 1000, "freshnessPeriods");
    requireRange(o.floorVote.margin, 0, 40, "floorVote.margin");
    requireRange(o.floorVote.silentPeriods, 1, 1000, "floorVote.silentPeriods");
}

void MotionFilter::reset(double x, double y, SystemTime t, double noise) {
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(noise)) return;
    running = true;
    px = x;
    py = y;
    velocityX = 0;
    velocityY = 0;
    p00 = std::max(noise * noise, kLeastFirstVariance);
    p01 = 0;
    p11 = kFirstVelocityVariance;
    time = t;
    outside = false;
}

void MotionFilter::stand() {
    velocityX = 0;
    velocityY = 0;
    p01 = 0;
    p11 = 0;
}

void MotionFilter::predict(double dt, double accel) {
    px += velocityX * dt;
    py += velocityY * dt;
    // White acceleration of spectral density q: Q = q [dt^3/3, dt^2/2; dt^2/2, dt].
    const double q = accel * accel;
    const double n00 = p00 + dt * (2 * p01 + dt * p11) + q * dt * dt * dt / 3;
    const double n01 = p01 + dt * p11 + q * dt * dt / 2;
    p11 += q * dt;
    p00 = n00;
    p01 = n01;
}

bool MotionFilter::update(double x, double y, double noise, double accel, SystemTime t,
                          const MotionFilterSettings& settings, double age) {
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(noise) || !std::isfinite(accel) ||
        !std::isfinite(age))
        return false;
    if (!running) {
        reset(x, y, t, noise);
        return true;
    }
    const double dt = std::max(0.0, static_cast<double>(detail::microsBetween(time, t)) / 1e6);
    if (t > time) time = t;
    predict(dt, accel);
    // The point measures the position `age` seconds ago: H = [1, -age] on (position, velocity).
    const double tau = std::max(0.0, age);
    const double r = noise * noise;
    const double h0 = p00 - tau * p01, h1 = p01 - tau * p11;  // P H^T
    const double s = h0 - tau * h1 + r;
    const double ex = x - (px - tau * velocityX), ey = y - (py - tau * velocityY);
    if ((ex * ex + ey * ey) / s > settings.gate * settings.gate) {
        if (!outside) {
            outside = true;
            outsideSince = time;
        }
        if (static_cast<double>(detail::microsBetween(outsideSince, time)) / 1e6 <
            settings.gateSeconds)
            return false;
        reset(x, y, time, noise);
        return true;
    }
    outside = false;
    const double k0 = h0 / s, k1 = h1 / s;
    px += k0 * ex;
    py += k0 * ey;
    velocityX += k1 * ex;
    velocityY += k1 * ey;
    p00 -= k0 * h0;
    p01 -= k0 * h1;
    p11 -= k1 * h1;
    return true;
}

}  // namespace dfe
