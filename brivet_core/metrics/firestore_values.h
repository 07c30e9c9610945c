// Conversion between plain JSON and Firestore's typed values (the REST wire
// form: {"integerValue": "7"}, {"mapValue": {"fields": {...}}}, ...).
//
// Writing: signed integers and unsigned ones up to INT64_MAX become
// integerValue (decimal text); an unsigned integer above INT64_MAX cannot be
// stored as a Firestore integer and becomes doubleValue (nearest double).
// Floating-point numbers stay doubleValue even when integral (1.0), so the
// integer/float distinction survives a round trip; NaN and the infinities
// are written as "NaN", "Infinity", "-Infinity".
//
// Reading: doubleValue is always a float (the service may print 1.0 as 1),
// integerValue always an integer; timestampValue, referenceValue and
// bytesValue read as their text, geoPointValue as {latitude, longitude},
// and a value of a kind this code does not know reads as null. Map fields
// keep the order of the reply.
#pragma once

#include "util/json_io.h"

namespace brivet::firestore {

// One plain JSON value to its typed form.
Json to_value(const Json& plain);

// One typed value to plain JSON. Throws std::runtime_error on a malformed
// value (not an object, an integerValue that is not a 64-bit integer, ...).
Json from_value(const Json& typed);

// A plain JSON object to a document's "fields" member (an object of typed
// values). Throws std::invalid_argument when `plain` is not an object.
Json to_fields(const Json& plain);

// A document's "fields" member to a plain JSON object; null or absent
// fields give an empty object.
Json from_fields(const Json& fields);

}  // namespace brivet::firestore
