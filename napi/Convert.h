// Argument checks, conversions and the one error policy shared by the three wrapper classes.
//
// Conversions never coerce: a value of the wrong type fails the Node-API conversion and raises
// that conversion's Napi::Error. An exception thrown by JavaScript code while a value is read
// (a throwing getter, a proxy trap) is carried as JsError and reaches the caller unchanged.
#pragma once

#include <napi.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/Algorithm.h"
#include "core/Gateway.h"
#include "core/Location.h"

namespace dfe_napi {

// A JavaScript exception raised by user code during a read; rethrown as it is.
struct JsError {
    Napi::Error error;
};

// Property `key` of `object` (primitives are boxed as by JavaScript property access).
Napi::Value getProperty(const Napi::Value& object, const char* key);
// Element `index` of `array`.
Napi::Value getElement(const Napi::Value& array, uint32_t index);
// Length of an array; raises the conversion error when `value` is not an array.
uint32_t arrayLength(const Napi::Value& value);

// Longest caller arrays the methods read element by element: each element costs a property
// read (and whatever a getter or proxy behind it does), so these keep one call from holding
// the thread for long. Far above any real site.
constexpr uint32_t kMaxGateways = 10000;      // constructors' gateway lists
constexpr uint32_t kMaxZonePoints = 100000;   // addZone points
constexpr uint32_t kMaxAntennaRecords = 256;  // setAntennaPos records
constexpr uint32_t kMaxAntennaNumbers = 64;   // numbers per setAntennaPos record
constexpr uint32_t kMaxGroupMembers = 10000;  // each array of an addBeaconsGroup record
// The length of the array `value`, refused with the TypeError "WHAT: N entries, at most
// LIMIT" beyond `limit` before any element is read.
uint32_t boundedLength(const Napi::Value& value, uint32_t limit, const std::string& what);

std::string toString(const Napi::Value& v);  // string required
double toDouble(const Napi::Value& v);       // number required
float toFloat(const Napi::Value& v);         // number required, narrowed to single precision
int32_t toInt(const Napi::Value& v);         // number required, Node-API 32-bit conversion

// The gateway list of the Algorithm and AoaRssiCombiner constructors.
std::vector<dfe::Gateway> toGateways(const Napi::Value& list);

// The first two constructor arguments both engine classes share: the gateway list and the
// default tag height (metres), checked in this order with the constructors' own messages.
struct GatewaysAndHeight {
    std::vector<dfe::Gateway> gateways;
    float height;
};
GatewaysAndHeight toGatewaysAndHeight(const Napi::CallbackInfo& info);

// The tag lifetime of the constructor options object {tagTimeoutMs?, maxTags?, maxLeadMs?} of
// both engine classes: anything but an object (undefined, a number, a string: ignored, as third
// arguments were before) gives the defaults; a missing or undefined property its default.
// Throws the TypeError "maxTags must be a whole number from 1 to 4294967295" (the engine checks
// the timeout and the lead).
dfe::TagLifetime toTagLifetime(const Napi::Env& env, const Napi::Value& options);

// The planar source count of the constructor options object {planarSourceCount?}: the default
// (accumulated) for anything but an object and for a missing or undefined property. Throws the
// TypeError 'planarSourceCount must be "accumulated" or "firstPass"' for any other value.
dfe::PlanarSourceCount toPlanarSourceCount(const Napi::Env& env, const Napi::Value& options);

// The opt-in tracking behaviour of the constructor options object of Algorithm:
// {motionFilter?, bearingCheck?, floorVote?, motionPerTransmission?, freshnessPeriods?}.
// motionFilter, bearingCheck and floorVote take true (on with the engine's values), false or
// undefined (off) or an object of settings over those values (on); freshnessPeriods a number (0:
// off). Throws a TypeError naming the setting and its range for a value out of range or of another
// type, and "motionFilter has no setting \"NAME\"" for an unknown field of such an object.
dfe::TrackingOptions toTrackingOptions(const Napi::Env& env, const Napi::Value& options);

// The freshness limit in seconds of the constructor options object {freshness?}: none for
// anything but an object and for a missing or undefined property. A value that is not a number
// gets the engine's range message.
std::optional<double> toFreshness(const Napi::Env& env, const Napi::Value& options);

// One polygon vertex [x, y, z, gate?, enterDistance?, leaveDistance?]: x, y, z numbers, gate
// read by truthiness, a missing or null distance 0. Without `withDistances` only the first
// four elements are read and both passage distances are 0.
dfe::ZonePoint toZonePoint(const Napi::Value& element, bool withDistances);

// An optional number: none for undefined, else the number (number required).
std::optional<double> toOptionalDouble(const Napi::Value& v);

// A position result {x, y, z, rssi, mapId, zoneId, locate_type, mac, timestamp}, timestamp in
// milliseconds since the Unix epoch.
Napi::Object fromLocation(const Napi::Env& env, const dfe::Location& l,
                          const std::string& locateType, const std::string& mac);

// The report argument of every report method: an ArrayBuffer, or any view of one (a Buffer,
// another typed array, a DataView), whose own bytes (from its byteOffset, byteLength long) are
// the report. Throws kBufferRefusal for anything else and "You need to pass a valid buffer" for
// an ArrayBuffer without storage (empty or detached); a view without storage has 0 bytes.
struct ReportBytes {
    const uint8_t* data = nullptr;
    size_t length = 0;
};
extern const char* const kBufferRefusal;
ReportBytes reportArgument(const Napi::Env& env, const Napi::Value& v);

// The snapshot of the constructor options object {snapshot?}: none for anything but an object
// and for a missing or undefined property; a Buffer, a typed array, a DataView or an
// ArrayBuffer (the TypeError "You need to pass a buffer" for anything else). The bytes are the
// caller's: read them before the call returns.
std::optional<ReportBytes> toSnapshotBytes(const Napi::Env& env, const Napi::Value& options);

// The key of the snapshot method of both engine classes: Symbol.for("dfe-locate.snapshot"), so
// that the classes' named methods stay as they are (`dfe-locate/snapshot` calls it).
Napi::Symbol snapshotKey(const Napi::Env& env);

// A Buffer holding `bytes` (taken over where the runtime allows external buffers, else copied).
Napi::Value snapshotBuffer(const Napi::Env& env, std::vector<std::uint8_t> bytes);
// Refuses a report shorter than `needed` bytes before any estimator reads it.
void requireReportLength(const Napi::Env& env, const ReportBytes& report, size_t needed);

// Throws the TypeError "Wrong number of arguments" unless at least `n` arguments were given.
void requireAtLeast(const Napi::CallbackInfo& info, size_t n);
// Throws the TypeError "Wrong number of arguments" unless exactly `n` arguments were given.
void requireExactly(const Napi::CallbackInfo& info, size_t n);
[[noreturn]] void throwTypeError(const Napi::Env& env, const std::string& message);

// The error with its stable code as `code` (docs/API.md lists them): the engine's code of its
// message (core/ErrorCodes.h), the binding's own for its argument refusals, else
// "DFE_INVALID_ARGUMENT" for a refused argument (`argument`, a TypeError) and "DFE_ERROR" for
// anything else. A user exception is never given one.
Napi::Error withCode(Napi::Error error, bool argument);
Napi::TypeError typeError(const Napi::Env& env, const std::string& message);

// Runs a method body under the Algorithm/CalcFuncs policy: any standard exception (engine
// errors and Node-API conversion failures alike) becomes a TypeError with the same message;
// exceptions thrown by user JavaScript propagate unchanged.
template <typename Body>
Napi::Value asTypeErrors(const Napi::Env& env, Body&& body) {
    try {
        return body();
    } catch (const JsError& e) {
        throw e.error;
    } catch (const Napi::Error& e) {
        throw typeError(env, e.Message());
    } catch (const std::exception& e) {
        throw typeError(env, e.what());
    }
}

// Runs a constructor or combiner body: Node-API errors and user exceptions pass unchanged; a
// value the engine refuses (std::invalid_argument) becomes a TypeError with its message; any
// other exception (in practice an allocation failure) becomes a JavaScript Error instead of
// crossing the Node-API boundary.
template <typename Body>
auto noEscape(const Napi::Env& env, Body&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const JsError& e) {
        throw e.error;
    } catch (const Napi::Error& e) {
        throw withCode(e, e.Get("name").ToString().Utf8Value() == "TypeError");
    } catch (const std::invalid_argument& e) {
        throw typeError(env, e.what());
    } catch (const std::exception& e) {
        throw withCode(Napi::Error::New(env, e.what()), false);
    }
}

}  // namespace dfe_napi
