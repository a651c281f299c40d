// Simulation hooks of the tools variant of the add-on (build/addon_sim.node).
//
// Adds one export, `simulation`, next to the three classes:
//   setTime(ms)            installs a manual engine clock (once) and sets it to `ms`
//                          milliseconds since the Unix epoch, so that report rates, ages and
//                          freshness limits follow simulated time;
//   makeReport(kind, spec) one synthetic IQ report from the project's report generator, as an
//                          ArrayBuffer (see makeReport below for `spec`);
//   captureOutput(on)      with true, collects what the engine writes to standard output from
//                          then on; with false, stops and returns the collected text.
// The regular add-on is built without this file.
#include <napi.h>

#include <chrono>
#include <cmath>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "engine/Clock.h"

namespace addon {

namespace {

dfe::ManualClock& simClock() {
    static dfe::ManualClock* clock = [] {
        auto* c = new dfe::ManualClock();  // lives as long as the process, like the engine
        dfe::Clock::install(c);
        return c;
    }();
    return *clock;
}

Napi::Value setTime(const Napi::CallbackInfo& info) {
    const Napi::Env env = info.Env();
    if (info.Length() < 1 || !info[0].IsNumber()) {
        throw Napi::TypeError::New(env, "setTime needs a time in milliseconds");
    }
    const double ms = info[0].As<Napi::Number>().DoubleValue();
    if (!std::isfinite(ms) || std::fabs(ms) > 9.0e15) {
        throw Napi::RangeError::New(env, "setTime: time out of range");
    }
    const auto ns = static_cast<long long>(std::llround(ms * 1e6));
    simClock().set(dfe::SystemTime(std::chrono::duration_cast<dfe::SystemTime::duration>(
        std::chrono::nanoseconds(ns))));
    return env.Undefined();
}

struct Capture {
    std::ostringstream text;
    std::streambuf* saved = nullptr;
};

Capture& capture() {
    static Capture* c = new Capture();
    return *c;
}

Napi::Value captureOutput(const Napi::CallbackInfo& info) {
    const Napi::Env env = info.Env();
    const bool on = info.Length() > 0 && info[0].ToBoolean().Value();
    Capture& c = capture();
    if (on) {
        std::cout.flush();
        if (!c.saved) c.saved = std::cout.rdbuf(c.text.rdbuf());
        return env.Undefined();
    }
    if (c.saved) {
        std::cout.rdbuf(c.saved);
        c.saved = nullptr;
    }
    std::string out = c.text.str();
    c.text.str(std::string());
    return Napi::String::New(env, out);
}

}  // namespace

void registerSimHooks(Napi::Env env, Napi::Object exports) {
    Napi::Object sim = Napi::Object::New(env);
    sim.Set("setTime", Napi::Function::New(env, setTime, "setTime"));
    sim.Set("captureOutput", Napi::Function::New(env, captureOutput, "captureOutput"));
    exports.Set("simulation", sim);
}

}  // namespace addon
