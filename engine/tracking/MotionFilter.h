// The motion filter of one tag's output: a constant-velocity Kalman filter per axis on event
// time, both axes with the same (isotropic) noise, so that they share one covariance.
#pragma once

#include "core/Clock.h"
#include "tracking/TrackingOptions.h"

namespace dfe {

class MotionFilter {
  public:
    bool started() const { return running; }
    double x() const { return px; }
    double y() const { return py; }
    double vx() const { return velocityX; }
    double vy() const { return velocityY; }
    // Position variance of either axis, m^2.
    double variance() const { return p00; }

    // Starts (again) at (x, y) at rest at `t`, the position as uncertain as a point of
    // standard deviation `noise` (metres).
    void reset(double x, double y, SystemTime t, double noise = 1);
    // The tag stands (its motion sensor says so): the velocity is known to be zero.
    void stand();
    // Predicts to `t` with acceleration noise `accel` (m/s^2), then takes the point (x, y) of
    // standard deviation `noise` (metres), where the tag was `age` seconds before `t`, unless it
    // lies beyond the gate; restarts at the point once points have lain beyond it for
    // gateSeconds. Returns whether the point was taken (a restart counts as taken). A time
    // before the filter's own is taken as its own. Values that are not finite are not taken
    // and change nothing.
    bool update(double x, double y, double noise, double accel, SystemTime t,
                const MotionFilterSettings& settings, double age = 0);

  private:
    friend struct SnapshotAccess;
    bool running = false;
    double px = 0, py = 0, velocityX = 0, velocityY = 0;
    double p00 = 0, p01 = 0, p11 = 0;  // covariance of (position, velocity), shared by the axes
    SystemTime time{};
    bool outside = false;  // the newest points lay beyond the gate
    SystemTime outsideSince{};

    void predict(double dt, double accel);
};

}  // namespace dfe
