// Reading the parameters of a file name in the form the connection hands to
// the lower layers (core/uri.h makes it): the decoded path, a zero byte,
// then key/value pairs each followed by a zero byte, ended by an empty key.
// The OS layer and the pager read their own parameters ("psow", "nolock",
// ...) with these.
#pragma once

namespace korvex {

// Looks up the value of a parameter in a name produced by parseFileName;
// null when absent.
const char* uriParameter(const char* name, const char* key);

// The boolean reading of a parameter value: "1", "yes", "true", "on" are
// true, "0", "no", "false", "off" false (ASCII case ignored), anything else
// (or a missing value) the fallback.
bool uriBoolean(const char* value, bool fallback);

}  // namespace korvex
