#pragma once
// A canonical text of a second-reader tree, for comparing trees in tests:
//   n  null   b0 b1  booleans   i<decimal> integer   d<16 hex digits of the IEEE bits> double
//   s<len>:<hex bytes> string   a<n>[v,v]  array     o<n>{<len>:<hex name>=v,...} object
// The libjsonparser peer writes the same form for its own trees.
#include <string>

#include "core/util/json.h"

namespace vz::test {

// Written without recursion. Also checks every child's parent link; `linksOk` (when given)
// turns false on the first broken one.
std::string DumpJsonTree(const json_value* root, bool* linksOk = nullptr);

}  // namespace vz::test
